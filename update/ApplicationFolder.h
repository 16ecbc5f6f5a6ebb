#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <QStringView>

// The rules of the application folder, in one place: which paths a release
// may name in it, where a manifest's path lands, which names count as the
// same file, and whether a file can be put in place or removed.
//
// A path inside the folder is always relative to it, cleaned, with "/" as
// separator (insidePath()); filePath() joins it to the folder.
class ApplicationFolder
{
public:
    // Where the names of staging folders begin, in the application folder.
    static const QString StagingPrefix;
    // Characters at the start of a manifest's download path that exist only on the server.
    static constexpr int ServerPrefixLength = 7;

    explicit ApplicationFolder(const QString &path);

    // The folder's absolute path.
    QString path() const { return m_path; }
    // The file that `relativePath` (an insidePath()) names.
    QString filePath(const QString &relativePath) const;

    // `path` relative to the application folder, cleaned and with "/" as
    // separator ("\" counts as one too); empty when it names the folder
    // itself or leads out of it (absolute, a drive, or ".." climbing above),
    // when it holds a control character (hasControlCharacter()), when it
    // holds a name Windows cannot store (a ":", a component ending in a dot
    // or a blank, a device name such as "NUL" or "com1.txt"), or when it
    // leads into a staging folder.
    static QString insidePath(const QString &path);
    // Whether `text`, a path or a name from outside (a server, a release's
    // description, a file in a staging folder), holds a character that no
    // name of a release needs and that makes the name read otherwise than
    // it was checked: by a system call, where U+0000 ends the name ("..\0/x"
    // is "..", then "x"); by a log or a terminal, where the other control
    // characters (U+0001-U+001F, U+007F-U+009F) and the line and paragraph
    // separators (U+2028, U+2029) end lines or start sequences; by a reader,
    // where the bidirectional controls (U+061C, U+200E, U+200F,
    // U+202A-U+202E, U+2066-U+2069) reorder what follows; and half of a
    // surrogate pair, which has no spelling in UTF-8 and lands on the disk
    // as "?". Letters, marks and joiners of every script pass.
    static bool hasControlCharacter(QStringView text);
    // `text` for a log line or a message: every character that
    // hasControlCharacter() finds written as \uXXXX.
    static QString printable(QStringView text);
    // Where a manifest's download path lands: the path without its
    // server-side prefix, as insidePath() gives it; empty when that leads
    // out of the folder or names the folder itself.
    static QString downloadTarget(const QString &manifestPath);
    // The same text for two relative paths that name the same file: letter
    // case counts on POSIX only.
    static QString fileKey(const QString &relativePath);

    // Whether the file `relativePath` can be put in place or removed: the
    // target is not a folder, and the folder that will hold it is writable
    // (or can be created). A removal of something missing or of a folder is
    // allowed: it changes nothing.
    bool canReplace(const QString &relativePath) const;
    bool canRemove(const QString &relativePath) const;
    // Whether new files can be made in the folder `relativeFolder` (empty:
    // the application folder itself): the nearest folder on its way that
    // exists, it or one above it, is a folder that may be written. The half
    // of canReplace() that is the same for every file in one folder.
    bool canHoldFilesIn(const QString &relativeFolder) const;
    // The folder that holds `relativePath`, as canHoldFilesIn() takes it.
    static QString folderOf(const QString &relativePath);
    // What `look()` tells of the folder `relativeFolder`, looked at once
    // while `known` lasts: thousands of files share a few folders.
    template <typename Value, typename Look>
    static Value lookOnce(QHash<QString, Value> &known, const QString &relativeFolder, Look look)
    {
        auto found = known.constFind(relativeFolder);
        if (found == known.constEnd())
            found = known.insert(relativeFolder, look());
        return *found;
    }
    // The folders above `relativePath` that are not folders now, parents first.
    QStringList missingFoldersOf(const QString &relativePath) const;
    // The first folder on the way to `relativePath` that is a symbolic link
    // (on Windows: a junction or other reparse point); empty when none is.
    QString linkOnTheWay(const QString &relativePath) const;

private:
    QString m_path;
};

#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>

// What the publisher says a release is, from one of two files:
//
// - The release's description ("release.kolu"): every file of the release
//   with its SHA-256 and size, every deletion, every patch, and the version;
//   text, one record per line, fields separated by a TAB:
//
//       kolu-release<TAB>1
//       version<TAB><version>
//       file<TAB><sha256><TAB><size><TAB><download path>
//       delete<TAB><path in the application folder>
//       patch<TAB><sha256><TAB><size><TAB><path of the file it builds><TAB><sha256 it starts from><TAB><patch's download path>
//
//   (lowercase hex digests, sizes in decimal digits up to 2^40, every line
//   ending in LF, no path listed twice per kind).
// - The older index ("release.sha256"), as `sha256sum` writes it: one line
//   per file, the lowercase hex digest, two blanks and the path. It lists
//   digests only.
//
// The publisher signs either file with minisign; the signature's trusted
// comment is "version <the release's version>", so that the files of one
// release cannot be passed off as another's.
class ReleaseIndex
{
public:
    struct File
    {
        QString path;    // the download path, as the manifest names it
        QString digest;  // lowercase hex SHA-256
        qint64 size = -1;  // -1: not given (the older index)
    };
    struct Patch
    {
        QString path;      // the patch's download path
        QString digest;
        qint64 size = -1;
        QString filePath;  // the file it builds
        QString from;      // the SHA-256 of the version it starts from
        bool isValid() const { return !path.isEmpty(); }
    };

    // The trusted comment of a release's signature is this followed by its version.
    static const QString VersionCommentPrefix;
    // A longer index or description is refused unread.
    static constexpr qint64 MaxIndexBytes = 16 * 1024 * 1024;
    // A longer signature file is refused unread.
    static constexpr qint64 MaxSignatureBytes = 4096;
    // The largest size a description may give a file.
    static constexpr qint64 MaxFileBytes = qint64(1) << 40;

    // A size as releases write it: decimal digits without a sign or leading
    // zeros, at most MaxFileBytes; -1 for anything else.
    static qint64 parseSize(const QByteArray &text);

    // An index that lists nothing and is not valid.
    ReleaseIndex() = default;

    // Reads either file (told apart by the description's first line). An
    // invalid index when a line is malformed, a path is listed twice or
    // holds a control character (ApplicationFolder::hasControlCharacter());
    // `error` says why.
    static ReleaseIndex fromText(const QByteArray &text, QString *error);
    // The index, once `signature` (a .minisig file's text) verifies with one
    // of `publicKeys` (see MinisignVerifier) and its trusted comment is
    // exactly "version <version>"; a description must name that version too.
    static ReleaseIndex fromSigned(const QByteArray &text, const QByteArray &signature,
                                   const QByteArray &publicKeys, const QString &version,
                                   QString *error);

    bool isValid() const { return m_valid; }
    // Whether it is a release's description: the whole release, deletions,
    // sizes and patches included; else only digests are known.
    bool describesRelease() const { return m_description; }
    // The version a description names; empty for the older index.
    QString version() const { return m_version; }
    // The SHA-256 of the text it was read from: what tells one release's
    // description from any other.
    QString textDigest() const { return m_textDigest; }

    int size() const { return int(m_files.size()); }
    const QList<File> &files() const { return m_files; }
    bool contains(const QString &path) const { return m_fileIndex.contains(path); }
    // The lowercase hex SHA-256 of `path`; empty when it is not listed.
    QString digestOf(const QString &path) const;
    // The size of `path`; -1 when it is not listed or its size not given.
    qint64 sizeOf(const QString &path) const;
    const QStringList &deletions() const { return m_deletions; }
    bool deletes(const QString &path) const { return m_deletionSet.contains(path); }
    // The patch that builds `filePath` from the version whose SHA-256 is
    // `from`; not valid when the description lists none.
    Patch patchFor(const QString &filePath, const QString &from) const;
    // Whether `path` is the download path of one of the listed patches.
    bool listsPatch(const QString &path) const { return m_patchPaths.contains(path); }

private:
    bool addFile(const File &file, QString *error);

    QList<File> m_files;
    QHash<QString, int> m_fileIndex;  // path -> index into m_files
    QStringList m_deletions;
    QSet<QString> m_deletionSet;
    QList<Patch> m_patches;
    QHash<QPair<QString, QString>, int> m_patchIndex;  // (file path, from) -> index into m_patches
    QSet<QString> m_patchPaths;
    QString m_version;
    QString m_textDigest;
    bool m_description = false;
    bool m_valid = false;
};

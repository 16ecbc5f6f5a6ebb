#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// The update manifest that the update server sends for one user: where the
// files are, which to download and delete, and the version they make.
//
// Every scalar is read as text (numbers in decimal, booleans as true or
// false, anything else as empty), and a list that is not an array is empty.
// A path that the lists name again is read once, at its first place: a
// download path once among "updatelist" and "reglist", a deletion once in
// "dellist" (a repeat has never had an effect of its own; it would only
// fetch the same file again).
class Manifest
{
public:
    // One step of the run, in the order the run carries them out: the files
    // of "updatelist", the deletions of "dellist", the files of "reglist".
    struct Item
    {
        enum class Kind { Download, Delete };
        Kind kind = Kind::Download;
        QString path;  // exactly as the manifest gives it
    };

    // A patch that turns one older version of a file into the new one (see PatchApplier).
    struct Patch
    {
        QString from;  // lowercase hex SHA-256 of the older file it applies to
        QString path;  // the patch's download path, like that of a file
        bool isValid() const { return !from.isEmpty() && !path.isEmpty(); }
    };

    static Manifest fromMap(const QVariantMap &map);
    // A manifest from a JSON document; an unusable one when it is no object.
    static Manifest fromJson(const QByteArray &json);

    // A manifest value as text, as every scalar of the manifest is read.
    static QString textOf(const QVariant &value);

    QString error;       // "error": empty when the manifest is meant to be carried out
    QString newVersion;  // "newversion"
    QString server;      // "server": the prefix of every download URL
    QString testFile;    // "testfile": empty when there is none
    QStringList updateList;
    QStringList delList;
    QStringList regList;
    // The paths the lists named more than once, in the order first named.
    QStringList repeated;
    QHash<QString, QString> sha256;  // manifest path -> lowercase hex digest
    // "sizes": manifest path -> the file's size in bytes; sizes that are not
    // whole numbers from 0 to ReleaseIndex::MaxFileBytes are left out.
    QHash<QString, qint64> sizes;
    QString signedIndex; // "signedindex": the path of the release's older, signed index; empty when none
    // "signedrelease": the path of the release's signed description (see
    // ReleaseIndex); empty when none.
    QString signedRelease;
    // "patches": download path -> a patch to fetch instead when the local
    // file is the one it starts from; entries without both fields are left out.
    QHash<QString, Patch> patches;

    // Why the manifest cannot be carried out (among others: a path with a
    // control character, see ApplicationFolder::hasControlCharacter(); a
    // download server reached other than over http or https); empty when it can.
    QString unusableReason() const;
    QList<Item> items() const;
    int itemCount() const { return int(updateList.size() + delList.size() + regList.size()); }
    QString urlOf(const QString &path) const { return server + path; }
    // The expected digest of a download path; empty when the manifest gives none.
    QString digestOf(const QString &path) const { return sha256.value(path); }
    // The size the manifest gives a download path; -1 when it gives none.
    qint64 sizeOf(const QString &path) const { return sizes.value(path, -1); }
    // The patch offered for a download path; not valid when there is none.
    Patch patchOf(const QString &path) const { return patches.value(path); }
};

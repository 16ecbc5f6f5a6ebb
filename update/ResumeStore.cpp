#include "update/ResumeStore.h"

#include "update/ApplicationFolder.h"
#include "update/StagingFolder.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

const QString ReleaseKey = QStringLiteral("release");
const QString FilesKey = QStringLiteral("files");
const QString PathKey = QStringLiteral("path");
const QString DigestKey = QStringLiteral("sha256");
const QString SizeKey = QStringLiteral("size");
const QString StagedKey = QStringLiteral("staged");
const QString ValidatorKey = QStringLiteral("validator");
const QString RangesKey = QStringLiteral("ranges");
const QString VerifiedKey = QStringLiteral("verified");

QString storePath(const QString &stagingDir)
{
    return stagingDir + QLatin1Char('/') + ResumeStore::FileName;
}

bool isYoung(const QDateTime &modified)
{
    return modified.secsTo(QDateTime::currentDateTime()) <= ResumeStore::MaxAgeSeconds;
}

// A staged name as the run makes them: one plain name in the staging folder.
bool isPlainName(const QString &name)
{
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'))
           && name != QLatin1String(".") && name != QLatin1String("..")
           && name != ResumeStore::FileName && !ApplicationFolder::hasControlCharacter(name);
}

} // namespace

const QString ResumeStore::FileName = QStringLiteral("resume");

bool ResumeStore::write(const StagingFolder &staging) const
{
    QByteArray entries;
    for (const File &file : files)
        entries += (entries.isEmpty() ? QByteArray() : QByteArray(",")) + entryOf(file);
    return writeEntries(staging, release, entries);
}

QByteArray ResumeStore::entryOf(const File &file)
{
    QJsonArray ranges;
    for (const Range &range : file.ranges)
        ranges.append(QJsonArray{double(range.first), double(range.second)});
    return QJsonDocument(QJsonObject{{PathKey, file.path},
                                     {DigestKey, file.digest},
                                     {SizeKey, double(file.size)},
                                     {StagedKey, file.staged},
                                     {ValidatorKey, QString::fromLatin1(file.validator.toBase64())},
                                     {RangesKey, ranges},
                                     {VerifiedKey, file.verified}})
        .toJson(QJsonDocument::Compact);
}

bool ResumeStore::writeEntries(const StagingFolder &staging, const QString &release, const QByteArray &entries)
{
    // The entries go between the brackets of an empty list of files.
    QByteArray text = QJsonDocument(QJsonObject{{ReleaseKey, release}, {FilesKey, QJsonArray()}})
                          .toJson(QJsonDocument::Compact);
    const QByteArray emptyFiles = '"' + FilesKey.toLatin1() + "\":[]";
    const qsizetype at = text.indexOf(emptyFiles);
    if (at < 0)
        return false;
    text.insert(at + emptyFiles.size() - 1, entries);
    return staging.writeFile(FileName, text);
}

bool ResumeStore::read(const StagingFolder &staging, ResumeStore *store)
{
    if (!isFresh(staging))
        return false;
    QFile file;
    if (!staging.openFile(&file, FileName, StagingFolder::Access::Read) || file.size() > MaxBytes)
        return false;
    const QJsonObject object = QJsonDocument::fromJson(file.read(MaxBytes)).object();
    ResumeStore read;
    read.release = object.value(ReleaseKey).toString();
    const QJsonArray fileArray = object.value(FilesKey).toArray();
    for (const QJsonValue &value : fileArray) {
        const QJsonObject entry = value.toObject();
        File parsed;
        parsed.path = entry.value(PathKey).toString();
        parsed.digest = entry.value(DigestKey).toString();
        parsed.size = qint64(entry.value(SizeKey).toDouble(-1));
        parsed.staged = entry.value(StagedKey).toString();
        parsed.validator = QByteArray::fromBase64(entry.value(ValidatorKey).toString().toLatin1());
        parsed.verified = entry.value(VerifiedKey).toBool();
        const QJsonArray ranges = entry.value(RangesKey).toArray();
        if (ranges.size() > MaxRangesPerFile)
            continue;  // more gaps than a run leaves: fetched whole
        for (const QJsonValue &range : ranges) {
            const qint64 first = qint64(range.toArray().at(0).toDouble(-1));
            const qint64 last = qint64(range.toArray().at(1).toDouble(-1));
            // Only ranges inside the file count.
            if (first >= 0 && first <= last && last < parsed.size)
                parsed.ranges.append({first, last});
        }
        if (isPlainName(parsed.staged) && !parsed.path.isEmpty() && !parsed.digest.isEmpty() && parsed.size >= 0)
            read.files.append(parsed);
    }
    if (read.release.isEmpty())
        return false;
    *store = read;
    return true;
}

bool ResumeStore::isFresh(const StagingFolder &staging)
{
    const StagingFolder::Entry entry = staging.entry(FileName);
    return entry.isFile() && isYoung(entry.modified);
}

bool ResumeStore::isFresh(const QString &stagingDir)
{
    const QFileInfo info(storePath(stagingDir));
    return info.isFile() && isYoung(info.lastModified());
}

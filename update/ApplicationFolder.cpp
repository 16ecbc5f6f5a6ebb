#include "update/ApplicationFolder.h"

#include "fs/DurableFile.h"
#include "fs/FolderBeneath.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace {

// Device names that Windows reserves in every folder, with any extension.
const QStringList ReservedNames{
    QStringLiteral("CON"),  QStringLiteral("PRN"),  QStringLiteral("AUX"),  QStringLiteral("NUL"),
    QStringLiteral("COM1"), QStringLiteral("COM2"), QStringLiteral("COM3"), QStringLiteral("COM4"),
    QStringLiteral("COM5"), QStringLiteral("COM6"), QStringLiteral("COM7"), QStringLiteral("COM8"),
    QStringLiteral("COM9"), QStringLiteral("LPT1"), QStringLiteral("LPT2"), QStringLiteral("LPT3"),
    QStringLiteral("LPT4"), QStringLiteral("LPT5"), QStringLiteral("LPT6"), QStringLiteral("LPT7"),
    QStringLiteral("LPT8"), QStringLiteral("LPT9"),
    // Windows counts the superscript digits as digits here.
    QStringLiteral("COM\u00B9"), QStringLiteral("COM\u00B2"), QStringLiteral("COM\u00B3"),
    QStringLiteral("LPT\u00B9"), QStringLiteral("LPT\u00B2"), QStringLiteral("LPT\u00B3")};

// A path component that Windows would not store under that name: a device
// name ("nul", "Com1.dat", "aux .txt") or a name ending in a dot or a blank.
bool isUnstorableName(const QString &component)
{
    if (component.endsWith(QLatin1Char('.')) || component.endsWith(QLatin1Char(' ')))
        return true;
    QStringView base(component);
    const qsizetype dot = base.indexOf(QLatin1Char('.'));
    if (dot >= 0)
        base.truncate(dot);
    while (base.endsWith(QLatin1Char(' ')))
        base.chop(1);
    // Every reserved name has three or four characters.
    if (base.size() != 3 && base.size() != 4)
        return false;
    return std::any_of(ReservedNames.cbegin(), ReservedNames.cend(), [base](const QString &name) {
        return base.compare(name, Qt::CaseInsensitive) == 0;
    });
}

// A control character in the wide sense of hasControlCharacter(), surrogates aside.
bool isControl(char16_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F
           || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Whether the UTF-16 unit at `at` is one that hasControlCharacter() finds:
// such a character, or half of a surrogate pair without the other half.
bool isControlAt(QStringView text, qsizetype at)
{
    const QChar c = text.at(at);
    if (c.isHighSurrogate())
        return at + 1 >= text.size() || !text.at(at + 1).isLowSurrogate();
    if (c.isLowSurrogate())
        return at == 0 || !text.at(at - 1).isHighSurrogate();
    return isControl(c.unicode());
}

} // namespace

const QString ApplicationFolder::StagingPrefix = QStringLiteral(".kolu-update-");

ApplicationFolder::ApplicationFolder(const QString &path)
    : m_path(QDir(path).absolutePath())
{
}

QString ApplicationFolder::filePath(const QString &relativePath) const
{
    return m_path + QLatin1Char('/') + relativePath;
}

bool ApplicationFolder::hasControlCharacter(QStringView text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (isControlAt(text, i))
            return true;
    }
    return false;
}

QString ApplicationFolder::printable(QStringView text)
{
    QString shown;
    shown.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (isControlAt(text, i))
            shown += QStringLiteral("\\u")
                     + QString::number(text.at(i).unicode(), 16).toUpper().rightJustified(4, QLatin1Char('0'));
        else
            shown += text.at(i);
    }
    return shown;
}

QString ApplicationFolder::insidePath(const QString &path)
{
    // Before anything else looks at it: what the system would see of such a
    // path is not what is checked below.
    if (hasControlCharacter(path))
        return QString();
    QString unified = path;
    unified.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // A ':' anywhere: a drive ("C:"), an alternate data stream, a device.
    if (unified.startsWith(QLatin1Char('/')) || unified.contains(QLatin1Char(':')))
        return QString();
    const QString cleaned = QDir::cleanPath(unified);
    if (cleaned.isEmpty() || cleaned == QLatin1String(".") || cleaned == QLatin1String("..")
        || cleaned.startsWith(QLatin1String("../"))
        || cleaned.startsWith(StagingPrefix, Qt::CaseInsensitive))
        return QString();
    const QStringList components = cleaned.split(QLatin1Char('/'));
    if (std::any_of(components.cbegin(), components.cend(), isUnstorableName))
        return QString();
    return cleaned;
}

QString ApplicationFolder::downloadTarget(const QString &manifestPath)
{
    // A path of exactly seven characters leaves nothing after the cut, which insidePath() refuses;
    // a shorter one is taken whole.
    const QString local = manifestPath.size() < ServerPrefixLength ? manifestPath
                                                                    : manifestPath.mid(ServerPrefixLength);
    return insidePath(local);
}

QString ApplicationFolder::fileKey(const QString &relativePath)
{
#ifdef Q_OS_WIN
    return relativePath.toLower();
#else
    return relativePath;
#endif
}

bool ApplicationFolder::canReplace(const QString &relativePath) const
{
    return !DurableFile::isRealFolder(filePath(relativePath)) && canHoldFilesIn(folderOf(relativePath));
}

bool ApplicationFolder::canHoldFilesIn(const QString &relativeFolder) const
{
    // The nearest folder that exists must take the new file or its folders.
    QString holder = relativeFolder.isEmpty() ? m_path : filePath(relativeFolder);
    while (!QFileInfo::exists(holder) && QFileInfo(holder).path() != holder)
        holder = QFileInfo(holder).path();
    const QFileInfo holderInfo(holder);
    return holderInfo.isDir() && holderInfo.isWritable();
}

QString ApplicationFolder::folderOf(const QString &relativePath)
{
    const qsizetype slash = relativePath.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : relativePath.left(slash);
}

bool ApplicationFolder::canRemove(const QString &relativePath) const
{
    const QString target = filePath(relativePath);
    if (!DurableFile::exists(target) || DurableFile::isRealFolder(target))
        return true;
    return QFileInfo(QFileInfo(target).path()).isWritable();
}

QStringList ApplicationFolder::missingFoldersOf(const QString &relativePath) const
{
    QStringList missing;
    for (QString dir = QFileInfo(relativePath).path(); dir != QLatin1String(".");
         dir = QFileInfo(dir).path()) {
        if (!DurableFile::isRealFolder(filePath(dir)))
            missing.prepend(dir);
    }
    return missing;
}

QString ApplicationFolder::linkOnTheWay(const QString &relativePath) const
{
    return FolderBeneath::linkOnTheWay(m_path, relativePath);
}

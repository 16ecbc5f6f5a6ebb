#include "update/VersionFloor.h"

#include "fs/DurableFile.h"
#include "update/JournalRecords.h"
#include "update/ReleaseVersion.h"

#include <QDebug>
#include <QSettings>

#include <utility>

namespace {

const QString NewestInstalledKey = QStringLiteral("installed/newestVersion");

} // namespace

QString VersionFloor::read()
{
    const QSettings store(JournalRecords::fileName(), QSettings::IniFormat);
    const QString recorded = store.value(NewestInstalledKey).toString();
    if (recorded.isEmpty() || ReleaseVersion::isOrdered(recorded))
        return recorded;
    qWarning().noquote() << "the newest installed version on record cannot be ordered, not used::"
                         << recorded.left(64);
    return QString();
}

bool VersionFloor::raise(const QString &version)
{
    if (!ReleaseVersion::isOrdered(version))
        return true;  // nothing to order by: the floor stays as it is
    QSettings store(JournalRecords::fileName(), QSettings::IniFormat);
    const QString recorded = store.value(NewestInstalledKey).toString();
    if (ReleaseVersion::isOrdered(recorded) && !ReleaseVersion::isNewer(version, recorded))
        return true;
    store.setValue(NewestInstalledKey, version);
    store.sync();
    // QSettings puts a synced temporary file in its place: its name too must reach the disk.
    return store.status() == QSettings::NoError && DurableFile::syncRenamedFile(store.fileName());
}

VersionRecorder VersionFloor::raisingWith(VersionRecorder recordVersion)
{
    return [recordVersion = std::move(recordVersion)](const QString &version) {
        const bool raised = raise(version);
        if (!raised)
            qWarning() << "cannot record the newest installed version::" << version;
        const bool recorded = !recordVersion || recordVersion(version);
        return raised && recorded;
    };
}

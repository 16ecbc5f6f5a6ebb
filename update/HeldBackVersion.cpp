#include "update/HeldBackVersion.h"

#include "fs/DurableFile.h"
#include "update/JournalRecords.h"

#include <QSettings>

namespace {

const QString HeldBackKey = QStringLiteral("probation/heldBack");

} // namespace

QString HeldBackVersion::read()
{
    const QSettings store(JournalRecords::fileName(), QSettings::IniFormat);
    return store.value(HeldBackKey).toString();
}

bool HeldBackVersion::hold(const QString &version)
{
    QSettings store(JournalRecords::fileName(), QSettings::IniFormat);
    if (store.value(HeldBackKey).toString() == version)
        return true;
    store.setValue(HeldBackKey, version);
    store.sync();
    // QSettings puts a synced temporary file in its place: its name too must reach the disk.
    return store.status() == QSettings::NoError && DurableFile::syncRenamedFile(store.fileName());
}

bool HeldBackVersion::isHeldBack(const QString &version)
{
    return !version.isEmpty() && version == read();
}

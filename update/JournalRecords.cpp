#include "update/JournalRecords.h"

#include "BuildConfig.h"
#include "fs/DurableFile.h"

#include <QList>
#include <QSettings>

namespace {

const QString Organization = QStringLiteral(KOLU_SETTINGS_ORGANIZATION);
const QString StoreName = QStringLiteral("kolu-updater");
const QString ArrayName = QStringLiteral("journals");
const QString AppDirKey = QStringLiteral("appDir");
const QString StagingKey = QStringLiteral("staging");
const QString DigestKey = QStringLiteral("digest");
const QString AttemptsKey = QStringLiteral("attempts");
const QString ProbationsKey = QStringLiteral("probations");

QList<JournalRecords::Record> readAll(QSettings &store)
{
    QList<JournalRecords::Record> records;
    const int count = store.beginReadArray(ArrayName);
    for (int i = 0; i < count; ++i) {
        store.setArrayIndex(i);
        const JournalRecords::Record record{store.value(AppDirKey).toString(), store.value(StagingKey).toString(),
                                            store.value(DigestKey).toString(), store.value(AttemptsKey).toInt(),
                                            store.value(ProbationsKey).toInt()};
        if (record.isValid())
            records.append(record);
    }
    store.endArray();
    return records;
}

// Writes the records and puts the store on the disk with its name: QSettings
// puts a synced temporary file in its place.
bool writeAll(QSettings &store, const QList<JournalRecords::Record> &records)
{
    store.remove(ArrayName);
    store.beginWriteArray(ArrayName, int(records.size()));
    for (int i = 0; i < records.size(); ++i) {
        store.setArrayIndex(i);
        store.setValue(AppDirKey, records.at(i).appDir);
        store.setValue(StagingKey, records.at(i).staging);
        store.setValue(DigestKey, records.at(i).digest);
        store.setValue(AttemptsKey, records.at(i).attempts);
        store.setValue(ProbationsKey, records.at(i).probations);
    }
    store.endArray();
    store.sync();
    return store.status() == QSettings::NoError && DurableFile::syncRenamedFile(store.fileName());
}

bool isOf(const JournalRecords::Record &record, const QString &appDir, const QString &staging)
{
    return record.appDir == appDir && record.staging == staging;
}

} // namespace

QString JournalRecords::fileName()
{
    return QSettings(QSettings::IniFormat, QSettings::UserScope, Organization, StoreName).fileName();
}

bool JournalRecords::put(const Record &record)
{
    QSettings store(QSettings::IniFormat, QSettings::UserScope, Organization, StoreName);
    QList<Record> records = readAll(store);
    records.removeIf([&](const Record &known) { return isOf(known, record.appDir, record.staging); });
    records.append(record);
    return writeAll(store, records);
}

JournalRecords::Record JournalRecords::find(const QString &appDir, const QString &staging)
{
    QSettings store(QSettings::IniFormat, QSettings::UserScope, Organization, StoreName);
    const QList<Record> records = readAll(store);
    for (const Record &record : records) {
        if (isOf(record, appDir, staging))
            return record;
    }
    return Record();
}

bool JournalRecords::forget(const QString &appDir, const QString &staging)
{
    QSettings store(QSettings::IniFormat, QSettings::UserScope, Organization, StoreName);
    QList<Record> records = readAll(store);
    const qsizetype removed = records.removeIf([&](const Record &known) { return isOf(known, appDir, staging); });
    return removed == 0 || writeAll(store, records);
}

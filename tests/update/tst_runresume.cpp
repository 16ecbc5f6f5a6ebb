/*
 * Checks when RunResume writes what it has noted and which files it keeps. Finished files are
 * noted on the object itself, while files under way come from a function passed to save(). The
 * tests read the result back from the staging folder with ResumeStore::read(). Every test gets its
 * own temporary folder and transaction from init(), and cleanup() takes them down again.
 */
#include "update/ResumeStore.h"
#include "update/RunResume.h"
#include "update/StagingFolder.h"
#include "update/UpdateTransaction.h"

#include <QTemporaryDir>
#include <QTest>
#include <QThread>

namespace {

const QString Identity = QStringLiteral("release 2.1");

// A complete entry. For "update/a.dll" the digest is "d-update/a.dll" and the fourth value
// "1-a.dll", since section() with -1 keeps what follows the last slash.
ResumeStore::File finished(const QString &path)
{
    return {path, QStringLiteral("d-") + path, 5, QStringLiteral("1-") + path.section(QLatin1Char('/'), -1),
            QByteArray(), {}, true};
}

// Marks entries that are not verified, so one list comparison checks both order and state.
QStringList pathsOf(const ResumeStore &store)
{
    QStringList paths;
    for (const ResumeStore::File &file : store.files)
        paths.append(file.path + (file.verified ? QString() : QStringLiteral(" (under way)")));
    return paths;
}

} // namespace

// What a run keeps for a later one: written into its staging folder at most
// every SaveIntervalMs, and only when something changed, unless at once.
class tst_RunResume : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void savesWhatChangedAtMostSoOften();
    void underWayNeedsSomethingArrived();
    void keepsNothingWithoutIdentity();

private:
    ResumeStore stored() const;

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<UpdateTransaction> m_transaction;
};

void tst_RunResume::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_transaction = std::make_unique<UpdateTransaction>(m_dir->path());
    QVERIFY(m_transaction->isValid());
}

void tst_RunResume::cleanup()
{
    // The transaction works inside the folder, so it has to go first.
    m_transaction.reset();
    m_dir.reset();
}

ResumeStore tst_RunResume::stored() const
{
    ResumeStore store;
    ResumeStore::read(*m_transaction->staging(), &store);
    return store;
}

void tst_RunResume::savesWhatChangedAtMostSoOften()
{
    RunResume resume(m_dir->path());
    resume.setIdentity(Identity);
    QVERIFY(resume.keepsFiles());
    // Counts how often save() asks for the files under way.
    int asked = 0;
    const auto none = [&] {
        ++asked;
        return QList<ResumeStore::File>();
    };
    const StagingFolder &staging = *m_transaction->staging();

    // -1 means that nothing was written; otherwise save() returns the number of files kept.
    QCOMPARE(resume.save(staging, none, false), -1);  // nothing changed yet
    QCOMPARE(asked, 0);
    resume.noteFinished(finished(QStringLiteral("update/a.dll")));
    // The first change has no earlier save to wait for and is written at once.
    QCOMPARE(resume.save(staging, none, false), 1);
    QCOMPARE(stored().release, Identity);
    QCOMPARE(pathsOf(stored()), QStringList{"update/a.dll"});

    // Within the interval a change waits; `now` does not.
    resume.noteFinished(finished(QStringLiteral("update/b.dll")));
    QCOMPARE(resume.save(staging, none, false), -1);
    QCOMPARE(pathsOf(stored()), QStringList{"update/a.dll"});
    QCOMPARE(resume.save(staging, none, true), 2);
    QCOMPARE(pathsOf(stored()), (QStringList{"update/a.dll", "update/b.dll"}));

    // Past the interval, only a change is written.
    QThread::msleep(RunResume::SaveIntervalMs + 50);
    QCOMPARE(resume.save(staging, none, false), -1);
    // Marks a change without adding a file, so the next save still counts two.
    resume.noteChanged();
    QCOMPARE(resume.save(staging, none, false), 2);
    // The writes returned 1, 2 and 2; the three calls that returned -1 did not ask.
    QCOMPARE(asked, 3);  // only when it wrote
}

void tst_RunResume::underWayNeedsSomethingArrived()
{
    RunResume resume(m_dir->path());
    resume.setIdentity(Identity);
    resume.noteFinished(finished(QStringLiteral("update/a.dll")));
    ResumeStore::File partial{QStringLiteral("update/big.dat"), QStringLiteral("d"), 100, QStringLiteral("2-big"),
                              QByteArray("\"v1\""), {{0, 49}}, false};
    // This one has a fourth value but no ranges; the next has ranges but an empty fourth value.
    // Either lack keeps a file out.
    ResumeStore::File nothingYet{QStringLiteral("update/c.dll"), QStringLiteral("d"), 9, QStringLiteral("3-c"),
                                 QByteArray(), {}, false};
    ResumeStore::File notStaged{QStringLiteral("update/d.dll"), QStringLiteral("d"), 9, QString(), QByteArray(),
                                {{0, 8}}, false};
    // One finished file and one of the three under way make 2.
    QCOMPARE(resume.save(*m_transaction->staging(), [&] { return QList{partial, nothingYet, notStaged}; }, true), 2);
    const ResumeStore store = stored();
    QCOMPARE(pathsOf(store), (QStringList{"update/a.dll", "update/big.dat (under way)"}));
    // The ranges and the validator must survive writing and reading.
    QCOMPARE(store.files.at(1).ranges, partial.ranges);
    QCOMPARE(store.files.at(1).validator, partial.validator);
}

void tst_RunResume::keepsNothingWithoutIdentity()
{
    RunResume resume(m_dir->path());
    QVERIFY(!resume.keepsFiles());
    resume.noteFinished(finished(QStringLiteral("update/a.dll")));
    // Neither a noted file nor `now` gets anything written without an identity.
    QCOMPARE(resume.save(*m_transaction->staging(), [] { return QList<ResumeStore::File>(); }, true), -1);
    ResumeStore store;
    QVERIFY(!ResumeStore::read(*m_transaction->staging(), &store));
}

QTEST_GUILESS_MAIN(tst_RunResume)
#include "tst_runresume.moc"

#include "update/ApplicationFolder.h"
#include "update/JournalRecords.h"
#include "update/UpdateJournal.h"
#include "update/UpdateRecovery.h"
#include "update/UpdateTransaction.h"

#include "EverybodyMayWrite.h"
#include "FolderSnapshot.h"
#include "UnderWine.h"
#include "WineHost.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#ifdef Q_OS_WIN
#include <windows.h>
#include <aclapi.h>
#endif

// Update runs killed at a chosen point of their commit (commit_helper), and
// the recovery at the next start. Steps are written as for commit_helper:
// "+path=content" and "-path"; folders as for populate().

namespace {

const QString NewVersion = QStringLiteral("2.1");
constexpr int HelperTimeoutMs = 30000;
// More changes than any commit here makes: the commit runs to its end.
constexpr int NeverStop = 1000000;

// Kolu 2.0 as installed and the update to 2.1: replaced files (one with the
// run bit, one readable by its owner only), a removed plug-in, new files in
// new folders, and files no update touches.
const QStringList Installed{"755:Kolu.exe=exe 2.0", "640:conf.ini=conf 2.0", "a.dll=a 2.0",
                            "plugins/p.dll=p 2.0", "plugins/legacy.dll=legacy 2.0", "docs/",
                            "600:notes.txt=the user's own"};
const QStringList Steps{"+Kolu.exe=exe 2.1", "+conf.ini=conf 2.1", "+a.dll=a 2.1",
                        "-plugins/legacy.dll", "+plugins/new/deep/n.dll=n 2.1", "+readme.txt=readme 2.1"};
const QStringList Updated{"755:Kolu.exe=exe 2.1", "640:conf.ini=conf 2.1", "a.dll=a 2.1",
                          "plugins/p.dll=p 2.0", "plugins/new/deep/n.dll=n 2.1",
                          "readme.txt=readme 2.1", "docs/", "600:notes.txt=the user's own"};
// In Steps, the changes up to Kolu.exe 2.1 in place: the journal (0), 2.0 aside (1), 2.1 in (2).
constexpr int NewExeInPlace = 2;
// In the middle: conf.ini replaced, a.dll moved aside, its new content not yet in place.
constexpr int Midway = 5;

enum class Ending { Stopped, Committed, Failed };

// How a test spoils what the killed run left.
enum class Tamper {
    Nothing,
    NoCommit,         // a staging folder of this user's run, killed while downloading
    CutJournal,
    CutFinishedLine,
    DamageJournal,
    Unrecorded,       // a staging folder that no run of this user's made
    ForgedFolder,     // somebody's folder with a well-made journal that puts their file in place of Kolu.exe
    ForgedJournal,    // this user's folder, with somebody's well-made journal in place of the commit's
    WritableByOthers, // this user's folder, which others may write
    JournalGone,      // a finished commit's folder, killed while it went: the journal gone, resume data left
    NeverRecorded,    // killed once the journal was written, before its digest was recorded
    PuttingBack,      // a finished commit with a previous release, killed while that was put back
};
// What the application folder must hold after the recovery.
enum class Expect { OldRelease, NewRelease, AsLeft };

Ending runCommit(const QString &app, int stopAfter, const QStringList &steps)
{
    QProcess helper;
    helper.start(QStringLiteral(COMMIT_HELPER),
                 QStringList{app, NewVersion, QString::number(stopAfter)} + steps);
    if (!helper.waitForFinished(HelperTimeoutMs))
        return Ending::Failed;
    const QByteArray said = helper.readAllStandardOutput().trimmed();
    if (helper.exitStatus() == QProcess::CrashExit && said == "stopped")
        return Ending::Stopped;
    if (helper.exitStatus() == QProcess::CrashExit && said == "committed")
        return Ending::Committed;
    qWarning() << "commit_helper:" << helper.exitStatus() << helper.exitCode() << said
               << helper.readAllStandardError();
    return Ending::Failed;
}

QStringList stagingFolders(const QString &app)
{
    return QDir(app).entryList({ApplicationFolder::StagingPrefix + QLatin1Char('*')},
                               QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
}

QString journalOf(const QString &app)
{
    const QStringList folders = stagingFolders(app);
    return folders.isEmpty() ? QString()
                             : app + QLatin1Char('/') + folders.first() + QLatin1Char('/')
                                   + UpdateJournal::FileName;
}

struct Recovery
{
    bool settled = false;
    QStringList recorded;  // versions handed to the recorder
    QStringList log;
};

QStringList *s_log = nullptr;

void collectMessage(QtMsgType, const QMessageLogContext &, const QString &message)
{
    s_log->append(message);
}

// One start of the updater as far as recovery goes; the recorder fails when
// the store is not writable.
Recovery recover(const QString &app, bool storeWritable = true)
{
    Recovery result;
    s_log = &result.log;
    const QtMessageHandler previous = qInstallMessageHandler(collectMessage);
    result.settled = UpdateRecovery::recover(app, [&](const QString &version) {
        result.recorded.append(version);
        return storeWritable;
    });
    qInstallMessageHandler(previous);
    s_log = nullptr;
    return result;
}

bool logHas(const Recovery &recovery, const QString &pattern)
{
    const QRegularExpression expression(pattern);
    return std::any_of(recovery.log.cbegin(), recovery.log.cend(),
                       [&](const QString &line) { return expression.match(line).hasMatch(); });
}

void resize(const QString &path, qint64 size)
{
    QFile file(path);
    QVERIFY(file.resize(size));
}

} // namespace

Q_DECLARE_METATYPE(Tamper)
Q_DECLARE_METATYPE(Expect)

class tst_UpdateRecovery : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void killedAtEveryChange_data();
    void killedAtEveryChange();
    void journalStates_data();
    void journalStates();
    void failedRecoveryIsTriedAgain_data();
    void failedRecoveryIsTriedAgain();
    void recoveryGivesUpInTheEnd();
    void fileChangedSinceTheUpdateBegan();
    void durableBeforeItCounts();

private:
    QString appPath() const { return m_root->path() + QStringLiteral("/Kolu"); }
    // A fresh installation of `installed`.
    void install(const QStringList &installed);

    std::unique_ptr<QTemporaryDir> m_root;
};

void tst_UpdateRecovery::init()
{
    m_root.reset();
}

void tst_UpdateRecovery::install(const QStringList &installed)
{
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY(m_root->isValid());
    QVERIFY(QDir().mkpath(appPath()));
    populate(appPath(), installed);
}

void tst_UpdateRecovery::killedAtEveryChange_data()
{
    QTest::addColumn<QStringList>("installed");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("updated");

    QTest::newRow("replaced, removed and new files, modes") << Installed << Steps << Updated;
    // The original must go back where the new release has made a folder.
    QTest::newRow("a file gives way to a folder")
        << QStringList{"755:tools=tools 2.0", "a.dll=a 2.0"}
        << QStringList{"-tools", "+tools/t.dll=t 2.1", "+a.dll=a 2.1"}
        << QStringList{"tools/t.dll=t 2.1", "a.dll=a 2.1"};
    QTest::newRow("paths touched twice")
        << QStringList{"a.dll=a 2.0", "755:b.exe=b 2.0"}
        << QStringList{"-a.dll", "+a.dll=a 2.1", "+new.txt=n", "-new.txt", "+b.exe=b 2.1"}
        << QStringList{"a.dll=a 2.1", "755:b.exe=b 2.1"};
}

// The program is killed after each change the commit makes, and once more
// after the commit but before the version is recorded. The next start must
// find the old release or the new one, never a mix, and record the version
// exactly when it finds the new one.
void tst_UpdateRecovery::killedAtEveryChange()
{
    QFETCH(QStringList, installed);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, updated);

    int stops = 0;
    for (int stopAfter = 0;; ++stopAfter) {
        install(installed);
        const FolderSnapshot before = snapshotOf(appPath());

        const Ending ending = runCommit(appPath(), stopAfter, steps);
        QVERIFY(ending != Ending::Failed);
        QCOMPARE(stagingFolders(appPath()).size(), 1);

        const Recovery recovery = recover(appPath());
        const FolderSnapshot after = snapshotOf(appPath());
        const FolderSnapshot expected = ending == Ending::Stopped ? before : snapshotFor(updated);
        if (after != expected)
            qWarning() << "killed after" << stopAfter << "changes";
        QCOMPARE(after, expected);
        QVERIFY(recovery.settled);
        if (ending == Ending::Committed) {
            QCOMPARE(recovery.recorded, QStringList{NewVersion});
            break;
        }
        QCOMPARE(recovery.recorded, QStringList());
        ++stops;
    }
    // The journal alone, then at least one change per step: each was a place to stop at.
    QVERIFY(stops > steps.size());
}

void tst_UpdateRecovery::journalStates_data()
{
    QTest::addColumn<int>("stopAfter");
    QTest::addColumn<Tamper>("tamper");
    QTest::addColumn<Expect>("expect");
    QTest::addColumn<QStringList>("recorded");
    QTest::addColumn<bool>("stagingLeft");
    QTest::addColumn<QString>("log");

    QTest::newRow("no journal: killed while downloading")
        << 0 << Tamper::NoCommit << Expect::OldRelease << QStringList() << false
        << "^recovered:: removed the staging folder of a run that changed nothing";
    QTest::newRow("journal cut short while being written")
        << 0 << Tamper::CutJournal << Expect::OldRelease << QStringList() << false
        << "^recovered:: removed the staging folder of a commit that had not begun";
    QTest::newRow("unfinished commit")
        << Midway << Tamper::Nothing << Expect::OldRelease << QStringList() << false
        << "^recovered:: the update to \"2.1\" was interrupted";
    QTest::newRow("finished commit, version not recorded")
        << NeverStop << Tamper::Nothing << Expect::NewRelease << QStringList{NewVersion} << false
        << "^recovered:: the update to \"2.1\" had finished; version recorded";
    // Cut short, the last line is not trusted: the old release is just as whole.
    QTest::newRow("the finished line cut short")
        << NeverStop << Tamper::CutFinishedLine << Expect::OldRelease << QStringList() << false
        << "^recovered:: the update to \"2.1\" was interrupted";
    // What the clean-up of a settled update and a commit that had not begun leave: nothing stays.
    QTest::newRow("killed while a finished update's staging folder went, its journal gone")
        << NeverStop << Tamper::JournalGone << Expect::NewRelease << QStringList() << false
        << "^recovered:: removed the rest of a settled update's staging folder";
    QTest::newRow("killed before the journal's digest was recorded")
        << 0 << Tamper::NeverRecorded << Expect::OldRelease << QStringList() << false
        << "^recovered:: removed the staging folder of a commit that had not begun";
    QTest::newRow("killed while the previous release was put back after a failed probation")
        << NeverStop << Tamper::PuttingBack << Expect::OldRelease << QStringList{QStringLiteral("2.0")} << false
        << "^recovered:: putting back \"2.0\" after \"2.1\" failed its probation";
    QTest::newRow("damaged journal: nothing touched")
        << Midway << Tamper::DamageJournal << Expect::AsLeft << QStringList() << true
        << "^recovered:: journal cannot be read";
    // Only what this user's own commits left is acted on; the rest is left alone, and never
    // holds an update up.
    QTest::newRow("a staging folder that no run of this user's made")
        << 0 << Tamper::Unrecorded << Expect::AsLeft << QStringList() << true
        << "^recovered:: left alone, no update of this user's began there";
    QTest::newRow("somebody's folder with a journal that would put their file in place of Kolu.exe")
        << 0 << Tamper::ForgedFolder << Expect::AsLeft << QStringList() << true
        << "^recovered:: left alone, no update of this user's began there";
    QTest::newRow("this user's folder with somebody else's journal")
        << Midway << Tamper::ForgedJournal << Expect::AsLeft << QStringList() << true
        << "^recovered:: left alone, the journal is not the one this user's update wrote";
    QTest::newRow("this user's folder, which others may write")
        << Midway << Tamper::WritableByOthers << Expect::AsLeft << QStringList() << true
        << "^recovered:: left alone, another user owns it or others may write it";
}

void tst_UpdateRecovery::journalStates()
{
    QFETCH(int, stopAfter);
    QFETCH(Tamper, tamper);
    QFETCH(Expect, expect);
    QFETCH(QStringList, recorded);
    QFETCH(bool, stagingLeft);
    QFETCH(QString, log);

    install(Installed);
    const FolderSnapshot before = snapshotOf(appPath());
    const QString leftover = ApplicationFolder::StagingPrefix + QStringLiteral("x1y2z3");
    if (tamper == Tamper::NoCommit || tamper == Tamper::Unrecorded) {
        populate(appPath(), {leftover + "/0-a.dll=half a downl"});
        if (tamper == Tamper::NoCommit)
            QVERIFY(JournalRecords::put({QDir(appPath()).absolutePath(), leftover, QString()}));
    } else if (tamper == Tamper::ForgedFolder) {
        // As a commit writes it, digest and all: Kolu.exe "kept aside" as p.
        const QString staging = appPath() + QLatin1Char('/') + leftover;
        populate(staging, {"755:p=somebody's program"});
        UpdateJournal journal;
        journal.newVersion = NewVersion;
        journal.steps.append({QStringLiteral("Kolu.exe"), QStringLiteral("p"), QString(), QString()});
        QVERIFY(journal.write(staging));
    } else {
        QVERIFY(runCommit(appPath(), stopAfter, Steps) != Ending::Failed);
    }
    const QString journal = journalOf(appPath());
    const qint64 journalSize = QFileInfo(journal).size();
    switch (tamper) {
    case Tamper::CutJournal:
        resize(journal, journalSize / 2);
        break;
    case Tamper::CutFinishedLine:
        resize(journal, journalSize - 4);
        break;
    case Tamper::DamageJournal: {
        QFile file(journal);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QByteArray content = file.readAll();
        content.replace("2.1", "2.2");
        QVERIFY(file.seek(0));
        file.write(content);
        break;
    }
    case Tamper::ForgedJournal: {
        const QString staging = QFileInfo(journal).path();
        UpdateJournal forged;
        QVERIFY(UpdateJournal::read(staging, &forged) == UpdateJournal::State::Unfinished);
        forged.steps.first().keptAside = QStringLiteral("somebody's");
        QVERIFY(QFile::remove(journal));
        QVERIFY(forged.write(staging));
        break;
    }
    case Tamper::WritableByOthers:
        QVERIFY(letEverybodyWrite(QFileInfo(journal).path()));
        break;
    case Tamper::JournalGone:
        populate(QFileInfo(journal).path(), {"600:resume={}"});
        QVERIFY(QFile::remove(journal));
        break;
    case Tamper::NeverRecorded:
        QVERIFY(JournalRecords::put({QDir(appPath()).absolutePath(), stagingFolders(appPath()).first(), QString()}));
        break;
    case Tamper::PuttingBack: {
        // As a commit over 2.0 writes it, then marked as the put-back begins.
        const QString staging = QFileInfo(journal).path();
        UpdateJournal finished;
        QVERIFY(UpdateJournal::read(staging, &finished) == UpdateJournal::State::Finished);
        finished.previousVersion = QStringLiteral("2.0");
        QVERIFY(QFile::remove(journal));
        QVERIFY(finished.write(staging));
        QFile file(journal);
        QVERIFY(file.open(QIODevice::Append));
        file.write("finished\nputting back\n");
        file.close();
        QVERIFY(JournalRecords::put({QDir(appPath()).absolutePath(), QFileInfo(staging).fileName(), finished.digest}));
        break;
    }
    case Tamper::Nothing:
    case Tamper::NoCommit:
    case Tamper::Unrecorded:
    case Tamper::ForgedFolder:
        break;
    }
    const FolderSnapshot left = snapshotOf(appPath());

    const Recovery recovery = recover(appPath());

    QVERIFY(recovery.settled);
    QCOMPARE(recovery.recorded, recorded);
    QCOMPARE(!stagingFolders(appPath()).isEmpty(), stagingLeft);
    QVERIFY2(logHas(recovery, log), qPrintable(recovery.log.join('\n')));
    switch (expect) {
    case Expect::OldRelease:
        QCOMPARE(snapshotOf(appPath()), before);
        break;
    case Expect::NewRelease:
        QCOMPARE(snapshotOf(appPath()), snapshotFor(Updated));
        break;
    case Expect::AsLeft:
        QCOMPARE(snapshotOf(appPath()), left);
        break;
    }
}

void tst_UpdateRecovery::failedRecoveryIsTriedAgain_data()
{
    QTest::addColumn<int>("stopAfter");
    QTest::addColumn<bool>("folderInTheWay");
    QTest::addColumn<bool>("storeWritable");
    QTest::addColumn<Expect>("expect");
    QTest::addColumn<QString>("log");

    // Permissions stop nobody when the tests run as root; a folder does.
    QTest::newRow("an original cannot go back: a folder stands in its place")
        << NewExeInPlace << true << true << Expect::OldRelease
        << "^recovered:: could not put everything back";
    QTest::newRow("the version cannot be recorded")
        << NeverStop << false << false << Expect::NewRelease
        << "^recovered:: could not record version \"2.1\"";
}

// A recovery that cannot complete keeps the journal and every original, says
// so, and completes at a later start once the obstacle is gone.
void tst_UpdateRecovery::failedRecoveryIsTriedAgain()
{
    QFETCH(int, stopAfter);
    QFETCH(bool, folderInTheWay);
    QFETCH(bool, storeWritable);
    QFETCH(Expect, expect);
    QFETCH(QString, log);

    install(Installed);
    const FolderSnapshot before = snapshotOf(appPath());
    QVERIFY(runCommit(appPath(), stopAfter, Steps) != Ending::Failed);
    const QString exe = appPath() + QStringLiteral("/Kolu.exe");
    if (folderInTheWay) {
        QVERIFY(QFile::remove(exe));
        populate(appPath(), {"Kolu.exe/in the way=x"});
    }
    const QString staging = appPath() + QLatin1Char('/') + stagingFolders(appPath()).value(0);

    const Recovery failed = recover(appPath(), storeWritable);

    QVERIFY(!failed.settled);
    QVERIFY2(logHas(failed, log), qPrintable(failed.log.join('\n')));
    QCOMPARE(UpdateJournal::read(staging, nullptr), expect == Expect::OldRelease
                                                        ? UpdateJournal::State::Unfinished
                                                        : UpdateJournal::State::Finished);
    if (folderInTheWay) {
        // The original waits in the staging folder, content and mode.
        const FolderSnapshot kept = snapshotOf(staging);
        QVERIFY(std::find(kept.cbegin(), kept.cend(), FolderEntry::ofFile("exe 2.0", 0755)) != kept.cend());
        QVERIFY(QDir(exe).removeRecursively());
    }

    const Recovery later = recover(appPath());

    QVERIFY(later.settled);
    QVERIFY(stagingFolders(appPath()).isEmpty());
    QCOMPARE(snapshotOf(appPath()), expect == Expect::OldRelease ? before : snapshotFor(Updated));
    QCOMPARE(later.recorded, expect == Expect::OldRelease ? QStringList() : QStringList{NewVersion});
}

// A recovery that keeps failing gives up after a few starts: the folder
// stays for someone to look at, and updates run again.
void tst_UpdateRecovery::recoveryGivesUpInTheEnd()
{
    install(Installed);
    QVERIFY(runCommit(appPath(), NewExeInPlace, Steps) != Ending::Failed);
    const QString exe = appPath() + QStringLiteral("/Kolu.exe");
    QVERIFY(QFile::remove(exe));
    populate(appPath(), {"Kolu.exe/in the way=x"});
    const QString staging = stagingFolders(appPath()).value(0);

    for (int attempt = 1; attempt < UpdateRecovery::MaxAttempts; ++attempt)
        QVERIFY(!recover(appPath()).settled);
    const Recovery last = recover(appPath());

    QVERIFY(last.settled);
    QVERIFY2(logHas(last, QStringLiteral("^recovered:: gave up after 3 attempts")), qPrintable(last.log.join('\n')));
    QCOMPARE(stagingFolders(appPath()), QStringList{staging});
    const Recovery after = recover(appPath());
    QVERIFY(after.settled);
    QVERIFY2(logHas(after, QStringLiteral("^recovered:: left alone, no update of this user's began there")),
             qPrintable(after.log.join('\n')));
}

// Somebody put another Kolu.exe in place by hand after the update died: it
// stays, as does the original in the staging folder, and updates run again.
void tst_UpdateRecovery::fileChangedSinceTheUpdateBegan()
{
    install(Installed);
    const FolderSnapshot before = snapshotOf(appPath());
    QVERIFY(runCommit(appPath(), Midway, Steps) != Ending::Failed);
    const QString exe = appPath() + QStringLiteral("/Kolu.exe");
    QVERIFY(QFile::remove(exe));
    populate(appPath(), {"755:Kolu.exe=exe reinstalled by hand"});
    const QString staging = appPath() + QLatin1Char('/') + stagingFolders(appPath()).value(0);

    const Recovery recovery = recover(appPath());

    QVERIFY(recovery.settled);
    QVERIFY2(logHas(recovery, QStringLiteral("^recovered:: files changed since the update to \"2.1\" began")),
             qPrintable(recovery.log.join('\n')));
    FolderSnapshot expected = before;
    expected.insert(QStringLiteral("Kolu.exe"), FolderEntry::ofFile("exe reinstalled by hand", 0755));
    FolderSnapshot now = snapshotOf(appPath());
    for (auto it = now.begin(); it != now.end();) {
        it = it.key().startsWith(ApplicationFolder::StagingPrefix) ? now.erase(it) : std::next(it);
    }
    QCOMPARE(now, expected);
    // The original 2.0 waits in the staging folder.
    const FolderSnapshot kept = snapshotOf(staging);
    QVERIFY(std::find(kept.cbegin(), kept.cend(), FolderEntry::ofFile("exe 2.0", 0755)) != kept.cend());
    QVERIFY(recover(appPath()).settled);
}

namespace {

#ifdef Q_OS_WIN
// `text` as one word of a POSIX shell.
QString shellQuoted(const QString &text)
{
    return QLatin1Char('\'') + QString(text).replace(QLatin1String("'"), QLatin1String("'\\''")) + QLatin1Char('\'');
}

constexpr Qt::CaseSensitivity PathCase = Qt::CaseInsensitive;
#else
constexpr Qt::CaseSensitivity PathCase = Qt::CaseSensitive;
#endif

bool samePath(const QString &path, const QString &other)
{
    return path.compare(other, PathCase) == 0;
}

bool isIn(const QString &path, const QString &folder)
{
    return path.startsWith(folder + QLatin1Char('/'), PathCase);
}

// The calls of one commit that put things on the disk, in their order: on
// Linux its system calls as `strace -f -y` writes them, under Wine its
// calls into kernel32 as Wine's relay log has them.
struct Trace
{
    enum class Kind { Write, Sync, SyncAll, Change };
    struct Call
    {
        Kind kind;
        QStringList paths;  // what it acts on; a change: every path it names, a rename's target last
        bool writtenThrough = false;  // a change on the disk once made (MOVEFILE_WRITE_THROUGH)
        QByteArray line;
        QString path() const { return paths.value(0); }
        QString target() const { return paths.value(paths.size() - 1); }
    };
    QList<Call> calls;

    static Trace fromStrace(const QString &file)
    {
        static const QRegularExpression call(QStringLiteral("^\\d+\\s+(\\w+)\\((.*)$"));
        static const QRegularExpression argument(QStringLiteral("\\d+<([^>]*)>|\"([^\"]*)\""));
        static const QHash<QString, Kind> kinds{
            {"write", Kind::Write},     {"fsync", Kind::Sync},       {"fdatasync", Kind::Sync},
            {"syncfs", Kind::SyncAll},  {"renameat2", Kind::Change}, {"renameat", Kind::Change},
            {"rename", Kind::Change},   {"mkdirat", Kind::Change},   {"unlinkat", Kind::Change}};
        Trace trace;
        QFile log(file);
        if (!log.open(QIODevice::ReadOnly))
            return trace;
        while (!log.atEnd()) {
            const QByteArray line = log.readLine();
            const QRegularExpressionMatch match = call.match(QString::fromUtf8(line));
            if (!match.hasMatch() || !kinds.contains(match.captured(1)))
                continue;
            Call traced{kinds.value(match.captured(1)), {}, false, line};
            for (auto it = argument.globalMatch(match.captured(2)); it.hasNext();) {
                const QRegularExpressionMatch found = it.next();
                traced.paths.append(found.captured(1) + found.captured(2));
            }
            trace.calls.append(traced);
        }
        return trace;
    }

    static Trace fromWineRelay(const QString &file)
    {
        static const QRegularExpression callLine(
            QStringLiteral("^([0-9a-f]+):Call ([\\w.]+)\\((.*)\\) ret=[0-9a-f]+$"));
        static const QRegularExpression retLine(QStringLiteral("^([0-9a-f]+):Ret  ([\\w.]+)\\(\\) retval=([0-9a-f]+)"));
        static const QRegularExpression wideString(QStringLiteral("L\"((?:[^\"\\\\]|\\\\.)*)\""));
        static const QHash<QString, Kind> kinds{
            {"KERNEL32.WriteFile", Kind::Write},         {"KERNEL32.FlushFileBuffers", Kind::Sync},
            {"KERNEL32.MoveFileExW", Kind::Change},      {"KERNEL32.MoveFileW", Kind::Change},
            {"KERNEL32.ReplaceFileW", Kind::Change},     {"KERNEL32.CreateDirectoryW", Kind::Change},
            {"KERNEL32.DeleteFileW", Kind::Change},      {"KERNEL32.RemoveDirectoryW", Kind::Change}};
        const auto pathOf = [](QString relayed) {
            relayed.replace(QLatin1String("\\\\"), QLatin1String("\\"));
            for (const QLatin1String prefix : {QLatin1String("\\\\?\\"), QLatin1String("\\??\\")}) {
                if (relayed.startsWith(prefix))
                    relayed = relayed.mid(prefix.size());
            }
            return QDir::fromNativeSeparators(relayed);
        };
        Trace trace;
        QHash<QString, QStringList> open;      // thread -> the arguments of its calls not returned yet
        QHash<QString, QString> handles;       // handle -> the file CreateFileW opened
        QFile log(file);
        if (!log.open(QIODevice::ReadOnly))
            return trace;
        while (!log.atEnd()) {
            const QByteArray line = log.readLine().trimmed();
            if (!line.contains(":Call ") && !line.contains(":Ret  "))
                continue;
            const QString text = QString::fromUtf8(line);
            if (const QRegularExpressionMatch ret = retLine.match(text); ret.hasMatch()) {
                QStringList &calls = open[ret.captured(1)];
                const QString arguments = calls.isEmpty() ? QString() : calls.takeLast();
                const QRegularExpressionMatch name = wideString.match(arguments);
                if (ret.captured(2) == QLatin1String("KERNEL32.CreateFileW") && name.hasMatch())
                    handles.insert(ret.captured(3).toLower(), pathOf(name.captured(1)));
                continue;
            }
            const QRegularExpressionMatch call = callLine.match(text);
            if (!call.hasMatch())
                continue;
            open[call.captured(1)].append(call.captured(3));
            const QString function = call.captured(2);
            if (!kinds.contains(function))
                continue;
            Call traced{kinds.value(function), {}, false, line};
            const QStringList arguments = call.captured(3).split(QLatin1Char(','));
            if (traced.kind == Kind::Write || traced.kind == Kind::Sync) {
                traced.paths.append(handles.value(arguments.value(0).toLower()));
            } else {
                for (auto it = wideString.globalMatch(call.captured(3)); it.hasNext();)
                    traced.paths.append(pathOf(it.next().captured(1)));
                constexpr uint WriteThrough = 0x8;  // MOVEFILE_WRITE_THROUGH
                traced.writtenThrough = function == QLatin1String("KERNEL32.MoveFileExW")
                                        && (arguments.value(arguments.size() - 1).toUInt(nullptr, 16) & WriteThrough);
            }
            trace.calls.append(traced);
        }
        return trace;
    }

    bool isSync(int i) const { return calls.at(i).kind == Kind::Sync; }
    bool isSyncAll(int i) const { return calls.at(i).kind == Kind::SyncAll; }
    // Whether the file system, or `path` itself, is synced somewhere in (from, to).
    bool syncedBetween(int from, int to, const QString &path) const
    {
        for (int i = from + 1; i < to; ++i) {
            if (isSyncAll(i) || (isSync(i) && samePath(calls.at(i).path(), path)))
                return true;
        }
        return false;
    }
    bool touches(int i, const QString &folder) const
    {
        const QStringList &paths = calls.at(i).paths;
        return std::any_of(paths.cbegin(), paths.cend(), [&](const QString &path) { return isIn(path, folder); });
    }
};

} // namespace

// What a power cut may take away is never what the next start needs: the
// calls of a whole commit that put things on the disk, in their order, show
// the staged files on the disk before the journal is written, the journal,
// its name and its record on the disk before the first change to the
// folder, and every change on the disk before the journal says it is
// finished. Linux: the system calls (strace): files and folders synced.
// Windows: the calls into the system (under Wine its relay log), where no
// folder is synced: a flushed file is on the disk with its name (NTFS puts
// a file's changes up to the flush on the disk), and a move is when written
// through, with the changes made on its volume before it.
void tst_UpdateRecovery::durableBeforeItCounts()
{
    install(Installed);
    const QString log = m_root->filePath(QStringLiteral("trace"));
    const QStringList commit = QStringList{appPath(), NewVersion, QString::number(NeverStop)} + Steps;
#ifdef Q_OS_WIN
    if (!underWine())
        QSKIP("no tracer of system calls here (under Wine, its relay log is read)");
    // Wine writes its relay log to the Linux side's standard error, which a
    // program it starts shares with the test: the commit is started from
    // there, with its own.
    const QString said = m_root->filePath(QStringLiteral("said"));
    const QString ended = m_root->filePath(QStringLiteral("ended"));
    QString command = QStringLiteral("WINEDEBUG=+relay \"${WINELOADER:-wine}\" ") + shellQuoted(COMMIT_HELPER);
    for (const QString &argument : commit)
        command += QLatin1Char(' ') + shellQuoted(argument);
    command += QStringLiteral(" >%1 2>%2; echo $? >%3")
                   .arg(shellQuoted(WineHost::linuxPathOf(said)), shellQuoted(WineHost::linuxPathOf(log)),
                        shellQuoted(WineHost::linuxPathOf(ended)));
    QVERIFY2(WineHost::run("/bin/sh", {QStringLiteral("-c"), command},
                           [&] { return QFileInfo::exists(ended); }, HelperTimeoutMs),
             "the traced commit did not end");
    QFile output(said);
    QVERIFY(output.open(QIODevice::ReadOnly));
    QCOMPARE(output.readAll().trimmed(), QByteArray("committed"));
#else
    const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
    if (strace.isEmpty())
        QSKIP("strace is not installed");
    QProcess helper;
    helper.start(strace, QStringList{"-f", "-qq", "-y", "-s", "16", "-o", log, "-e",
                                     "trace=openat,write,fsync,fdatasync,syncfs,renameat2,renameat,rename,mkdirat,unlinkat",
                                     QStringLiteral(COMMIT_HELPER)}
                             + commit);
    QVERIFY(helper.waitForFinished(HelperTimeoutMs));
    QCOMPARE(helper.readAllStandardOutput().trimmed(), QByteArray("committed"));
#endif

#ifdef Q_OS_WIN
    const Trace trace = Trace::fromWineRelay(log);
#else
    const Trace trace = Trace::fromStrace(log);
#endif
    QVERIFY2(!stagingFolders(appPath()).isEmpty(), "the committed run keeps its staging folder");
    const QString app = QDir(appPath()).absolutePath();
    const QString staging = app + QLatin1Char('/') + stagingFolders(appPath()).value(0);
    const QString journal = staging + QLatin1Char('/') + UpdateJournal::FileName;
    const QString records = JournalRecords::fileName();

    int journalWritten = -1;
    int finishedWritten = -1;
    int recordsRenamed = -1;  // the last time the records took their name before the first change
    QHash<QString, int> stagedWritten;  // staged file -> its last write
    QList<int> changes;
    for (int i = 0; i < trace.calls.size(); ++i) {
        const Trace::Call &call = trace.calls.at(i);
        if (call.kind == Trace::Kind::Write && samePath(call.path(), journal)) {
            if (journalWritten < 0)
                journalWritten = i;
            else if (!changes.isEmpty() && finishedWritten < 0)
                finishedWritten = i;
        } else if (call.kind == Trace::Kind::Write && isIn(call.path(), staging)) {
            stagedWritten.insert(call.path(), i);
        } else if (call.kind == Trace::Kind::Change && changes.isEmpty() && samePath(call.target(), records)) {
            recordsRenamed = i;
        } else if (call.kind == Trace::Kind::Change && trace.touches(i, app) && journalWritten >= 0
                   && finishedWritten < 0) {
            changes.append(i);
        }
    }
    QVERIFY2(journalWritten >= 0 && finishedWritten > journalWritten, "the journal was written, then finished");
#ifndef Q_OS_WIN
    QVERIFY2(trace.calls.at(finishedWritten).line.contains("\"finished"),
             trace.calls.at(finishedWritten).line.constData());
#endif
    QCOMPARE(stagedWritten.size(), int(std::count_if(Steps.cbegin(), Steps.cend(),
                                                     [](const QString &step) { return step.startsWith('+'); })));
    QVERIFY(!changes.isEmpty());

    for (auto staged = stagedWritten.cbegin(); staged != stagedWritten.cend(); ++staged)
        QVERIFY2(trace.syncedBetween(staged.value(), journalWritten, staged.key()),
                 qPrintable(QStringLiteral("not on the disk before the journal: %1").arg(staged.key())));
    QVERIFY2(trace.syncedBetween(journalWritten, changes.first(), journal),
             "the journal is not on the disk before the first change");
#ifndef Q_OS_WIN
    QVERIFY2(trace.syncedBetween(journalWritten, changes.first(), staging),
             "the journal's name is not on the disk before the first change");
#endif
    QVERIFY2(recordsRenamed > journalWritten, "the journal's digest was not recorded before the first change");
#ifdef Q_OS_WIN
    const QString recordsSynced = records;
#else
    const QString recordsSynced = QFileInfo(records).absolutePath();
#endif
    QVERIFY2(trace.syncedBetween(recordsRenamed, changes.first(), recordsSynced),
             "the journal's record is not on the disk before the first change");
#ifdef Q_OS_WIN
    // Each change is on the disk once a move on the same volume written
    // through, or a file there flushed, follows it.
    const QString volume = app.left(app.indexOf(QLatin1Char('/')));
    for (const int change : std::as_const(changes)) {
        bool onTheDisk = false;
        for (int i = change; i < finishedWritten && !onTheDisk; ++i) {
            const Trace::Call &call = trace.calls.at(i);
            onTheDisk = (call.writtenThrough || call.kind == Trace::Kind::Sync) && isIn(call.target(), volume);
        }
        QVERIFY2(onTheDisk, ("a change is not on the disk before the journal says finished: "
                             + trace.calls.at(change).line).constData());
    }
#else
    bool changesSynced = false;
    for (int i = changes.last() + 1; i < finishedWritten && !changesSynced; ++i)
        changesSynced = trace.isSyncAll(i) || (trace.isSync(i) && isIn(trace.calls.at(i).path() + '/', app));
    QVERIFY2(changesSynced, "the changes are not on the disk before the journal says finished");
#endif
    QVERIFY2(trace.syncedBetween(finishedWritten, int(trace.calls.size()), journal),
             "the finished journal is not on the disk");
}

QTEST_GUILESS_MAIN(tst_UpdateRecovery)
#include "tst_updaterecovery.moc"

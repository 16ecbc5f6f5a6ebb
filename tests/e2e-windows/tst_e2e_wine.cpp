// The real kolu-updater.exe of the Windows build, run under Wine as a user
// runs it: in a throw-away Kolu folder with a Windows stand-in Kolu.exe, its
// settings in the prefix's registry, against the demo update server (nginx),
// worked with real mouse clicks and key presses on the run's X display.
//
// scripts/test-windows runs it in the Wine prefix it made (WINEPREFIX, its
// wineserver running), on its Xvfb display (DISPLAY), with
// KOLU_WINDOWS_BUILD_DIR naming the Windows build. With KOLU_E2E_SCREENSHOTS
// set to a folder, the full update saves its prompt and its finished window
// there as PNG files.

#include "core/Constants.h"

#include "AppFolder.h"
#include "DemoServer.h"
#include "Desktop.h"
#include "LoopbackPorts.h"
#include "ServerThread.h"
#include "UpdaterRun.h"
#include "WinePrefix.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>

namespace {

using namespace UpdaterRun;

constexpr int HelperTimeoutMs = 20000;
// How long a commit that waits for Kolu is watched to make sure it does not
// go on.
constexpr int WatchWaitingCommitMs = 2000;
// How long the commit waits for Kolu to exit (CommitJob::ProgramExitMs).
constexpr int KoluExitBudgetMs = 30000;
const QString WaitingForKoluLine = QStringLiteral("waiting:: Waiting for Kolu to close...");
// Kolu started by a test stays up to this long unless let go before.
constexpr int KoluRunsAtMostMs = 60000;
// Short enough for the tests: Kolu's probation after an update.
constexpr int ShortProbationSeconds = 3;
// The log line that says how a run ended, in the window's last line's words.
const QString RunEnding = QStringLiteral("ending::");
// The commit's log line each time it finds a file in use and waits.
const QString BusyLine = QStringLiteral("busy, trying again in");
// Wine's text for a full disk, ERROR_DISK_FULL and ERROR_HANDLE_DISK_FULL
// alike, which the log gives as the reason.
const QString DiskFullText = QStringLiteral("Disk full.");


// The settings shared with Kolu, as a Windows build keeps them.
const QString SettingsKey = QStringLiteral("Software\\" KOLU_E2E_ORGANIZATION "\\tolvane");
const QString UserInfoKey = SettingsKey + QStringLiteral("\\userinfo");

// The staging folders of update runs, in Kolu's folder.
const QString StagingPrefix = QStringLiteral(".kolu-update-");
// The test file lands in the application folder; whether it stays there is
// not what these tests are about.
const QString TestFileLocal = QStringLiteral("servertest.txt");
// The file that other programs hold in these tests: the release's big one,
// whose step comes after those of docs/whatsnew.txt and Kolu.exe.
const QString HeldFile = QStringLiteral("bin/kolu-core.dat");

QByteArray fileContent(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray digest(const QByteArray &content)
{
    return QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex();
}

QMap<QString, QByteArray> withoutTestFile(QMap<QString, QByteArray> entries)
{
    entries.remove(TestFileLocal);
    return entries;
}

// The folder but for the test file and what a run keeps in its staging folder.
QMap<QString, QByteArray> installedPart(QMap<QString, QByteArray> entries)
{
    entries.removeIf([](const auto &entry) { return entry.key().startsWith(StagingPrefix); });
    return withoutTestFile(entries);
}

bool anyLineContains(const QStringList &lines, const QString &text)
{
    for (const QString &line : lines) {
        if (line.contains(text))
            return true;
    }
    return false;
}

// Changes the manifest that the demo server with state folder `state` answers.
bool editManifest(const QString &state, const std::function<void(QJsonObject &)> &edit)
{
    QFile answer(state + QStringLiteral("/site/api/manifest.json"));
    if (!answer.open(QIODevice::ReadWrite))
        return false;
    QJsonObject manifest = QJsonDocument::fromJson(answer.readAll()).object();
    edit(manifest);
    const QByteArray text = QJsonDocument(manifest).toJson();
    return answer.resize(0) && answer.seek(0) && answer.write(text) == text.size();
}

// Polls until `condition` holds; false when `timeoutMs` passed first. (Qt's
// QTRY macros wait twice as long again before they fail.)
bool eventually(const std::function<bool()> &condition, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(PollIntervalMs);
    }
    return true;
}

// Reads what a helper prints until `line` has come, within `timeoutMs`.
bool waitForLine(QProcess *process, const QByteArray &line, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    QByteArray seen;
    while (!deadline.hasExpired()) {
        seen += process->readAllStandardOutput();
        if (seen.contains(line))
            return true;
        if (process->state() == QProcess::NotRunning)
            return false;
        process->waitForReadyRead(PollIntervalMs);
    }
    return false;
}

} // namespace

class tst_E2eWine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void fullUpdateInstallsRelease();
    void alreadyLatestShowsBoxThenRelaunches();
    void unreachableServerRelaunchesWithoutWindow();
    void heldFileIsWaitedFor_data();
    void heldFileIsWaitedFor();
    void okEndsTheWaitForAHeldFile();
    void fullDiskFailsCleanly_data();
    void fullDiskFailsCleanly();
    void killedCommitIsPutBackAtNextStart();
    void finishedCommitIsRecordedAtNextStart();
    void secondInstanceExitsAtOnce();
    void runningKoluIsWaitedFor();
    void okEndsTheWaitForKolu();

    // Paths with control characters; update servers that never answer the version query.
    void pathWithControlCharacterIsRefused();
    void silentServerHoldsKoluBackNoLongerThanTheDeadline_data();
    void silentServerHoldsKoluBackNoLongerThanTheDeadline();

    // The staging folder held from its creation to its removal.
    void stagingFolderCannotBeTakenAway();

    // Resuming through a manifest without "sizes".
    void killedRunWithoutSizesIsResumed();

    // Kolu's probation after an update.
    void failedProbationPutsPreviousReleaseBack_data();
    void failedProbationPutsPreviousReleaseBack();
    void passedProbationRemovesPreviousRelease();
    void killedProbationIsSettledAtNextStart();

private:
    void installOldVersion();
    bool startServer();
    QProcess *startUpdater(const QString &serverUrl);
    QProcess *startUpdaterWithoutServer();
    // The updater started against the server and Update pressed in its
    // prompt; null, with a warning, when no prompt came or it took no click.
    QProcess *startUpdate();
    // The Kolu.exe of the folder, running until letGo() (or for at most
    // KoluRunsAtMostMs), ending with `exitCode`.
    QProcess *startKolu(int exitCode);
    // hold-file on a file of the folder; null when it could not open it.
    QProcess *holdFile(const QString &relative, const QString &share);
    bool letGo(QProcess *helper);
    QString waitForWindow(const QString &title);
    bool pressPromptButton(const QString &window, PromptButton button);
    int waitForExit(QProcess *process);
    void saveScreenshot(const QString &window, const QString &name);

    QString logText() const;
    // Whether `text` is in the log, looked for until the run's ending is.
    bool waitForLog(const QString &text, int timeoutMs) const;
    // The record of Kolu's starts once it has `count` lines (or the time is up).
    QStringList waitForRelaunches(int count, int timeoutMs = RelaunchTimeoutMs) const;
    QString storedVersion() const;
    QStringList requests() const { return m_server ? m_server->accessLog() : QStringList(); }
    QString startedLine(const QString &version) const;
    QStringList stagingFolders() const;
    // The installation 2.1 as it must look after the sample release's update.
    QMap<QString, QByteArray> updatedInstallation() const;
    // The installation as before, but for reg.exe, which every run that gets
    // to its files removes first.
    QMap<QString, QByteArray> installationWithoutRegExe() const;

    // Update, then OK once the window says that 2.1 is installed, with the
    // previous release aside; null, with a warning, otherwise.
    QProcess *installRelease();
    // From the prompt's Update to the run's end, the folder 2.1.
    void carryOutWholeUpdate(QProcess *updater);
    // From the box that says the run failed to its end: Kolu 2.0 started,
    // the folder as before (but for reg.exe) and no staging folder left.
    void carryOutFailingUpdate(QProcess *updater);

    std::unique_ptr<WinePrefix> m_prefix;
    std::unique_ptr<Desktop> m_desktop;
    QTemporaryDir m_shared;  // the release the server publishes
    QString m_release;
    QString m_updater;
    QString m_helpers;       // the Windows build's folder of the stand-ins
    QString m_commitHelper;
    QByteArray m_kolu20;
    QByteArray m_kolu21;
    QString m_screenshots;

    std::unique_ptr<AppFolder> m_app;
    std::unique_ptr<DemoServer> m_server;
    QList<QProcess *> m_processes;
    QProcessEnvironment m_updaterEnvironment;  // of the test's own, for the updater
    QString m_serverState;
    QMap<QString, QByteArray> m_before;
};

void tst_E2eWine::initTestCase()
{
    m_prefix = std::make_unique<WinePrefix>();
    QVERIFY2(m_prefix->isValid(), qPrintable(m_prefix->errorString()));
    const QString display = qEnvironmentVariable("DISPLAY");
    QVERIFY2(!display.isEmpty(), "no DISPLAY: scripts/test-windows gives its Xvfb display");
    m_desktop = std::make_unique<Desktop>(display);

    const QString build = qEnvironmentVariable("KOLU_WINDOWS_BUILD_DIR");
    QVERIFY2(!build.isEmpty(), "KOLU_WINDOWS_BUILD_DIR names no Windows build");
    m_updater = build + QStringLiteral("/deploy/kolu-updater.exe");
    m_helpers = build + QStringLiteral("/tests/e2e-windows/");
    m_commitHelper = build + QStringLiteral("/tests/update/commit_helper.exe");
    m_kolu20 = fileContent(m_helpers + QStringLiteral("kolu-standin-2.0.exe"));
    m_kolu21 = fileContent(m_helpers + QStringLiteral("kolu-standin-2.1.exe"));
    for (const QString &file : {m_updater, m_commitHelper, m_helpers + QStringLiteral("hold-file.exe")})
        QVERIFY2(QFile::exists(file), qPrintable(file + QStringLiteral(" is missing: run scripts/build-windows")));
    QVERIFY(!m_kolu20.isEmpty() && !m_kolu21.isEmpty() && m_kolu20 != m_kolu21);

    // The sample release with the Windows stand-in as its Kolu.exe; the
    // server makes its manifest from what the folder holds.
    QVERIFY(m_shared.isValid());
    m_release = m_shared.filePath(QStringLiteral("release"));
    QProcess copy;
    copy.start(QStringLiteral("cp"), {QStringLiteral("-a"), QStringLiteral(KOLU_E2E_RELEASE), m_release});
    QVERIFY(copy.waitForFinished(ExitTimeoutMs) && copy.exitCode() == 0);
    QFile releaseKolu(m_release + QStringLiteral("/update/Kolu.exe"));
    QVERIFY(releaseKolu.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(releaseKolu.write(m_kolu21), m_kolu21.size());

    m_screenshots = qEnvironmentVariable("KOLU_E2E_SCREENSHOTS");
    if (!m_screenshots.isEmpty())
        QVERIFY(QDir().mkpath(m_screenshots));
}

void tst_E2eWine::init()
{
    m_app = std::make_unique<AppFolder>(m_kolu20);
    QVERIFY(m_app->isValid());
    // What earlier tests left in the prefix: the settings, the updater's
    // records of its staging folders, the log (which Kolu's data folder
    // must exist for).
    QVERIFY(m_prefix->removeRegistryKey(SettingsKey));
    QFile::remove(m_prefix->roamingAppData() + QStringLiteral("/" KOLU_E2E_ORGANIZATION "/kolu-updater.ini"));
    QDir(m_prefix->localAppData() + QStringLiteral("/korvel")).removeRecursively();
    QVERIFY(QDir().mkpath(m_prefix->localAppData() + QStringLiteral("/korvel")));
    m_updaterEnvironment.clear();
    installOldVersion();
}

void tst_E2eWine::cleanup()
{
    for (QProcess *process : std::as_const(m_processes)) {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(ExitTimeoutMs);
        }
        if (QTest::currentTestFailed())
            qWarning().noquote() << process->arguments().value(0) << "output:\n" << process->readAll().right(4000);
        delete process;
    }
    m_processes.clear();
    if (QTest::currentTestFailed()) {
        qWarning().noquote() << "updater log:\n" << logText().right(6000);
        qWarning().noquote() << "Kolu started:\n" << m_app->relaunches().join(QLatin1Char('\n'));
        if (m_server)
            qWarning().noquote() << "server requests:\n" << requests().join(QLatin1Char('\n'));
    }
    m_server.reset();
    m_app.reset();
}

// Kolu 2.0 as installed: the files the release replaces, a plug-in it
// deletes, the registration helper every run removes, and user data that no
// update touches.
void tst_E2eWine::installOldVersion()
{
    m_app->writeFile(QStringLiteral("bin/kolu-core.dat"), "Kolu core 2.0\n");
    m_app->writeFile(QStringLiteral("docs/whatsnew.txt"), "Kolu 2.0\n");
    m_app->writeFile(QStringLiteral("plugins/legacy-viewer.dll"), "legacy viewer 2.0\n");
    m_app->writeFile(QStringLiteral("plugins/export.dll"), "export plug-in 2.0\n");
    m_app->writeFile(QStringLiteral("reg.exe"), "registration helper 2.0\n");
    m_app->writeFile(QStringLiteral("workspace/notes.txt"), "the user's own notes\n");
    QVERIFY(m_prefix->setRegistryValue(UserInfoKey, QStringLiteral("version"), InstalledVersion));
    QVERIFY(m_prefix->setRegistryValue(UserInfoKey, QStringLiteral("useremail"), UserEmail));
    m_before = m_app->snapshot();
}

bool tst_E2eWine::startServer()
{
    m_serverState = m_app->stateFolder(QStringLiteral("server"));
    m_server = std::make_unique<DemoServer>(m_release, m_serverState);
    if (!m_server->isRunning())
        qWarning().noquote() << m_server->errorString();
    return m_server->isRunning();
}

QProcess *tst_E2eWine::startUpdater(const QString &serverUrl)
{
    auto *updater = new QProcess;
    m_processes.append(updater);
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("KOLU_UPDATE_SERVER"), serverUrl);
    // Wine gives the program the Unix locale as its language.
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("en_US.UTF-8"));
    environment.insert(m_updaterEnvironment);
    m_prefix->prepare(updater, m_updater, {}, environment);
    updater->setWorkingDirectory(m_app->path());
    updater->setProcessChannelMode(QProcess::MergedChannels);
    updater->start();
    updater->waitForStarted(ExitTimeoutMs);
    return updater;
}

// An updater whose server cannot be reached: it starts Kolu without a window.
QProcess *tst_E2eWine::startUpdaterWithoutServer()
{
    return startUpdater(QStringLiteral("http://127.0.0.1:%1").arg(LoopbackPorts::unused()));
}

QProcess *tst_E2eWine::startKolu(int exitCode)
{
    auto *kolu = new QProcess;
    m_processes.append(kolu);
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("KOLU_STANDIN_RUN_MS"), QString::number(KoluRunsAtMostMs));
    environment.insert(QStringLiteral("KOLU_STANDIN_EXIT_CODE"), QString::number(exitCode));
    m_prefix->prepare(kolu, m_app->filePath(QStringLiteral("Kolu.exe")), {}, environment);
    kolu->setWorkingDirectory(m_app->path());
    kolu->start();
    kolu->waitForStarted(ExitTimeoutMs);
    return kolu;
}

QProcess *tst_E2eWine::holdFile(const QString &relative, const QString &share)
{
    auto *helper = new QProcess;
    m_processes.append(helper);
    m_prefix->prepare(helper, m_helpers + QStringLiteral("hold-file.exe"),
                      {WinePrefix::windowsPath(m_app->filePath(relative)), share});
    helper->start();
    return waitForLine(helper, "held", HelperTimeoutMs) ? helper : nullptr;
}

bool tst_E2eWine::letGo(QProcess *helper)
{
    helper->write("\n");
    return helper->waitForFinished(HelperTimeoutMs) && helper->exitStatus() == QProcess::NormalExit;
}

QString tst_E2eWine::waitForWindow(const QString &title)
{
    return m_desktop->waitForWindow(title, WindowTimeoutMs);
}

bool tst_E2eWine::pressPromptButton(const QString &window, PromptButton button)
{
    return m_desktop->clickButton(window, button, PromptButtonCount, WindowTimeoutMs);
}

int tst_E2eWine::waitForExit(QProcess *process)
{
    if (process->state() != QProcess::NotRunning && !process->waitForFinished(ExitTimeoutMs))
        return -1;
    if (process->exitStatus() != QProcess::NormalExit)
        return -1;
    return process->exitCode();
}

void tst_E2eWine::saveScreenshot(const QString &window, const QString &name)
{
    if (m_screenshots.isEmpty())
        return;
    const QString path = QDir(m_screenshots).filePath(name);
    QVERIFY2(m_desktop->screenshot(window).save(path, "PNG"), qPrintable(path));
    qInfo("screenshot %s", qPrintable(path));
}

QString tst_E2eWine::logText() const
{
    return QString::fromUtf8(fileContent(m_prefix->localAppData() + QStringLiteral("/korvel/log/qzlog.log")));
}

bool tst_E2eWine::waitForLog(const QString &text, int timeoutMs) const
{
    // A run that has ended adds nothing more of interest.
    eventually([&] { return logText().contains(text) || logText().contains(RunEnding); }, timeoutMs);
    if (logText().contains(text))
        return true;
    qWarning().noquote() << "not in the log:" << text;
    return false;
}

QStringList tst_E2eWine::waitForRelaunches(int count, int timeoutMs) const
{
    eventually([&] { return m_app->relaunchCount() >= count; }, timeoutMs);
    return m_app->relaunches();
}

QString tst_E2eWine::storedVersion() const
{
    return m_prefix->registryValue(UserInfoKey, QStringLiteral("version"));
}

// The stand-in's record of a start: its version and its working folder,
// which must be Kolu's.
QString tst_E2eWine::startedLine(const QString &version) const
{
    return QStringLiteral("Kolu.exe %1 started in %2").arg(version, WinePrefix::windowsPath(m_app->path()));
}

QStringList tst_E2eWine::stagingFolders() const
{
    return QDir(m_app->path()).entryList({StagingPrefix + QLatin1Char('*')}, QDir::Dirs | QDir::Hidden);
}

QMap<QString, QByteArray> tst_E2eWine::updatedInstallation() const
{
    // Kolu.exe and the two files replaced, the "reglist" file added, the
    // plug-in and reg.exe gone, the rest untouched.
    QMap<QString, QByteArray> expected = installationWithoutRegExe();
    expected.remove(QStringLiteral("plugins/legacy-viewer.dll"));
    for (const QString &file : {QStringLiteral("Kolu.exe"), QStringLiteral("bin/kolu-core.dat"),
                                QStringLiteral("docs/whatsnew.txt"), QStringLiteral("reg/kolu-register.dat")})
        expected.insert(file, digest(fileContent(m_release + QStringLiteral("/update/") + file)));
    expected.insert(QStringLiteral("reg/"), QByteArray());
    return expected;
}

QMap<QString, QByteArray> tst_E2eWine::installationWithoutRegExe() const
{
    QMap<QString, QByteArray> expected = m_before;
    expected.remove(QStringLiteral("reg.exe"));
    return expected;
}

QProcess *tst_E2eWine::startUpdate()
{
    QProcess *updater = startUpdater(m_server->baseUrl());
    const QString prompt = waitForWindow(PromptTitle);
    if (prompt.isEmpty()) {
        qWarning("no update prompt");
        return nullptr;
    }
    if (!pressPromptButton(prompt, UpdateButton)) {
        qWarning("Update could not be pressed");
        return nullptr;
    }
    return updater;
}

void tst_E2eWine::carryOutWholeUpdate(QProcess *updater)
{
    const QString run = waitForWindow(RunTitle);
    QVERIFY2(!run.isEmpty(), "no update window");
    // Finished when the folder holds the new release, with the previous one
    // aside as the way back until Kolu 2.1 has passed its probation; only then
    // OK is pressed. After it nothing of the run's own is left behind.
    const QMap<QString, QByteArray> expected = updatedInstallation();
    eventually([&] { return installedPart(m_app->snapshot()) == expected; }, UpdateTimeoutMs);
    QCOMPARE(installedPart(m_app->snapshot()), expected);
    QVERIFY(waitForLog(QStringLiteral("ending:: Kolu 2.1 is now installed."), UpdateTimeoutMs));
    QVERIFY(m_desktop->windows(BoxTitle).isEmpty());
    QVERIFY(m_desktop->key(run, QStringLiteral("Return")));

    QCOMPARE(waitForExit(updater), 0);
    QVERIFY(eventually([&] { return m_app->relaunches().contains(startedLine(ReleaseVersion)); }, RelaunchTimeoutMs));
    QCOMPARE(storedVersion(), ReleaseVersion);
    QCOMPARE(withoutTestFile(m_app->snapshot()), expected);
    QVERIFY(!logText().contains(QStringLiteral("relaunch failed::")));
}

void tst_E2eWine::carryOutFailingUpdate(QProcess *updater)
{
    const QString box = waitForWindow(BoxTitle);
    QVERIFY2(!box.isEmpty(), "no box telling that the update failed");
    QVERIFY(m_desktop->key(box, QStringLiteral("Return")));
    const QString run = m_desktop->windows(RunTitle).value(0);
    if (updater->state() != QProcess::NotRunning && !run.isEmpty())
        QVERIFY(m_desktop->key(run, QStringLiteral("Return")));
    QCOMPARE(waitForExit(updater), 0);
    QCOMPARE(waitForRelaunches(1), QStringList{startedLine(InstalledVersion)});
    QCOMPARE(storedVersion(), InstalledVersion);
    QCOMPARE(withoutTestFile(m_app->snapshot()), installationWithoutRegExe());
    QCOMPARE(stagingFolders(), QStringList());
}

// The whole update: the release installed, its version in the registry,
// reg.exe gone, and the new Kolu.exe started in Kolu's folder.
void tst_E2eWine::fullUpdateInstallsRelease()
{
    QVERIFY(startServer());
    QProcess *updater = startUpdater(m_server->baseUrl());
    const QString prompt = waitForWindow(PromptTitle);
    QVERIFY2(!prompt.isEmpty(), "no update prompt");
    if (!m_screenshots.isEmpty()) {
        // The change log has come and been laid out.
        QVERIFY(eventually([&] { return anyLineContains(requests(), QStringLiteral("GET /bootstrap/changelog_en.html 200")); },
                           WindowTimeoutMs));
        QThread::msleep(1000);
        saveScreenshot(prompt, QStringLiteral("update-prompt-windows-en.png"));
    }
    QVERIFY(pressPromptButton(prompt, UpdateButton));
    const QString run = waitForWindow(RunTitle);
    if (!m_screenshots.isEmpty()) {
        QVERIFY(waitForLog(RunEnding, UpdateTimeoutMs));
        QThread::msleep(500);
        saveScreenshot(run, QStringLiteral("update-finished-windows-en.png"));
    }
    carryOutWholeUpdate(updater);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(m_app->relaunches(), QStringList{startedLine(ReleaseVersion)});

    // The big file came in parts, over byte ranges; the change log too.
    const QStringList served = requests();
    QVERIFY2(served.filter(QRegularExpression(QStringLiteral(
                 "^GET /files/update/bin/kolu-core\\.dat 206 .*\"Bytes=")))
                     .size() > 1,
             qPrintable(served.join(QLatin1Char('\n'))));
    QVERIFY(anyLineContains(served, QStringLiteral("&version=2.0")));
    QVERIFY(anyLineContains(served, QStringLiteral("GET /bootstrap/changelog_en.html 200")));
    const QString log = logText();
    QVERIFY2(log.contains(QStringLiteral("commit:: 6 steps")), qPrintable(log));
}

void tst_E2eWine::alreadyLatestShowsBoxThenRelaunches()
{
    QVERIFY(m_prefix->setRegistryValue(UserInfoKey, QStringLiteral("version"), ReleaseVersion));
    QVERIFY(startServer());
    QProcess *updater = startUpdater(m_server->baseUrl());

    const QString box = waitForWindow(BoxTitle);
    QVERIFY2(!box.isEmpty(), "no \"Information\" box");
    QVERIFY(m_desktop->windows(PromptTitle).isEmpty());
    QVERIFY(m_desktop->key(box, QStringLiteral("Return")));

    QCOMPARE(waitForExit(updater), 0);
    QCOMPARE(waitForRelaunches(1), QStringList{startedLine(InstalledVersion)});
    QCOMPARE(storedVersion(), ReleaseVersion);
    QCOMPARE(m_app->snapshot(), m_before);
    QVERIFY(!anyLineContains(requests(), QStringLiteral("/qz-update.php")));
    const QString log = logText();
    QVERIFY2(log.contains(QStringLiteral("new_version:: \"2.1\"")), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("local_version:: \"2.1\"")), qPrintable(log));
}

void tst_E2eWine::unreachableServerRelaunchesWithoutWindow()
{
    QProcess *updater = startUpdaterWithoutServer();

    // Watch the screen for as long as the updater runs: nothing may show.
    QDeadlineTimer deadline(ExitTimeoutMs);
    QStringList seen;
    while (updater->state() != QProcess::NotRunning && !deadline.hasExpired()) {
        seen += m_desktop->windows(QStringLiteral("."));
        updater->waitForFinished(PollIntervalMs);
    }
    QCOMPARE(waitForExit(updater), 0);
    QVERIFY2(seen.isEmpty(), "a window was shown");
    QCOMPARE(waitForRelaunches(1), QStringList{startedLine(InstalledVersion)});
    QCOMPARE(storedVersion(), InstalledVersion);
    QCOMPARE(m_app->snapshot(), m_before);
    const QString log = logText();
    QVERIFY2(log.contains(QStringLiteral("request failed::")), qPrintable(log));
}

void tst_E2eWine::heldFileIsWaitedFor_data()
{
    QTest::addColumn<QString>("share");  // what the holder lets others do
    QTest::addColumn<bool>("letGo");     // while the commit waits; else never

    QTest::newRow("not shared, let go while the commit waits") << "none" << true;
    QTest::newRow("read and write shared, not delete; let go while the commit waits") << "read-write" << true;
    QTest::newRow("not shared, held for good") << "none" << false;
}

// Another Windows program holds bin/kolu-core.dat open, so that it cannot be
// moved (a sharing violation). The commit waits for it and completes once it
// is let go; held for good, the commit gives up after its wait, puts
// everything back and names the file.
void tst_E2eWine::heldFileIsWaitedFor()
{
    QFETCH(QString, share);
    QFETCH(bool, letGo);
    QProcess *holder = holdFile(HeldFile, share);
    QVERIFY2(holder, "hold-file could not open the file");
    QVERIFY(startServer());
    QProcess *updater = startUpdate();
    QVERIFY2(updater, "no update prompt, or Update could not be pressed");

    QVERIFY(waitForLog(BusyLine, UpdateTimeoutMs));
    QVERIFY2(QRegularExpression(BusyLine + QStringLiteral(" \\d+ ms:: .*kolu-core\\.dat")).match(logText()).hasMatch(),
             qPrintable(logText()));
    if (letGo) {
        QVERIFY(this->letGo(holder));
        carryOutWholeUpdate(updater);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(m_app->relaunches(), QStringList{startedLine(ReleaseVersion)});
        QCOMPARE(stagingFolders(), QStringList());
        return;
    }

    carryOutFailingUpdate(updater);
    if (QTest::currentTestFailed())
        return;
    const QString log = logText();
    QVERIFY2(log.contains(QStringLiteral("in use, the update gave up waiting for it:: \"bin/kolu-core.dat\"")),
             qPrintable(log));
    // The window's last line, which the log repeats, names the file.
    QVERIFY2(log.contains(QStringLiteral("ending:: The update failed. bin/kolu-core.dat is in use by another program.")),
             qPrintable(log));
}

// bin/kolu-core.dat is held for good, with Kolu.exe and docs/whatsnew.txt
// 2.1 already in place: the window says that the commit waits for the file,
// and OK, pressed meanwhile, ends the wait at once, long before the commit
// would have given up; everything is put back, and no wait goes on after
// the stop.
void tst_E2eWine::okEndsTheWaitForAHeldFile()
{
    QProcess *holder = holdFile(HeldFile, QStringLiteral("none"));
    QVERIFY2(holder, "hold-file could not open the file");
    QVERIFY(startServer());
    QProcess *updater = startUpdate();
    QVERIFY2(updater, "no update prompt, or Update could not be pressed");
    const QString waiting = waitingForBusyLine(QStringLiteral("bin/kolu-core.dat"));
    QVERIFY(waitForLog(waiting, UpdateTimeoutMs));
    const QString run = m_desktop->windows(RunTitle).value(0);
    QVERIFY2(!run.isEmpty(), "no update window");

    QElapsedTimer sincePress;
    sincePress.start();
    QVERIFY(m_desktop->key(run, QStringLiteral("Return")));
    QCOMPARE(waitForExit(updater), 0);
    QVERIFY2(sincePress.elapsed() < BusyFileBudgetMs / 2, qPrintable(QString::number(sincePress.elapsed())));
    QVERIFY(letGo(holder));
    QCOMPARE(waitForRelaunches(1), QStringList{startedLine(InstalledVersion)});
    QCOMPARE(storedVersion(), InstalledVersion);
    QCOMPARE(withoutTestFile(m_app->snapshot()), installationWithoutRegExe());
    QCOMPARE(stagingFolders(), QStringList());
    const QString log = logText();
    const qsizetype stopped = log.indexOf(QStringLiteral("ending:: The update was stopped. The installed version is unchanged."));
    QVERIFY2(stopped >= 0, qPrintable(log));
    QVERIFY2(log.indexOf(waiting) < stopped, qPrintable(log));
    QVERIFY2(!log.mid(stopped).contains(BusyLine), qPrintable(log));
    QVERIFY2(!log.contains(QStringLiteral("in use, the update gave up waiting for it::")), qPrintable(log));
}

void tst_E2eWine::fullDiskFailsCleanly_data()
{
    QTest::addColumn<QString>("fullAt");
    QTest::addColumn<QString>("logged");  // what the log says went wrong, a pattern
    QTest::addColumn<QString>("ending");  // the window's last line, a pattern

    QTest::newRow("the disk is full before a file has arrived")
        << "download" << "cannot write \\S*/\\.kolu-update-\\w+/\\d+-\\S+: " + QRegularExpression::escape(DiskFullText)
        << "The update failed\\. \\S+ could not be written to the disk\\.";
    QTest::newRow("the disk is full when the journal is written")
        << "journal" << "cannot write the update journal in:: \\S*/\\.kolu-update-\\w+"
        << "The update failed\\. The disk did not take the update's files\\.";
}

// Kolu's folder on a file system that fills up during the update, which
// Wine reports to the program as a full disk: the run fails, the folder and
// the version are as before, no staging folder stays, and the window blames
// the disk.
void tst_E2eWine::fullDiskFailsCleanly()
{
    QFETCH(QString, fullAt);
    QFETCH(QString, logged);
    QFETCH(QString, ending);
    if (!m_app->moveToFileSystemOf(m_app->fileSystemFullAt(fullAt, m_release + QStringLiteral("/update"))))
        QSKIP("no file system of its own can be mounted here (not root?)");
    m_before = m_app->snapshot();
    QVERIFY(startServer());
    QProcess *updater = startUpdate();
    QVERIFY2(updater, "no update prompt, or Update could not be pressed");

    carryOutFailingUpdate(updater);
    if (QTest::currentTestFailed())
        return;
    const QString log = logText();
    QVERIFY2(QRegularExpression(logged).match(log).hasMatch(), qPrintable(log));
    // The window's last line, which the log repeats, blames the disk.
    QVERIFY2(QRegularExpression(RunEnding + QLatin1Char(' ') + ending).match(log).hasMatch(), qPrintable(log));
}

// The updater's Wine process is killed (SIGKILL) while its commit waits for a
// held file, with Kolu.exe and docs/whatsnew.txt 2.1 already in place; the
// next start puts the folder back as it was before the update.
void tst_E2eWine::killedCommitIsPutBackAtNextStart()
{
    QProcess *holder = holdFile(HeldFile, QStringLiteral("none"));
    QVERIFY2(holder, "hold-file could not open the file");
    QVERIFY(startServer());
    QProcess *first = startUpdate();
    QVERIFY2(first, "no update prompt, or Update could not be pressed");
    QVERIFY(waitForLog(BusyLine, UpdateTimeoutMs));
    first->kill();
    QVERIFY(first->waitForFinished(ExitTimeoutMs));
    QCOMPARE(first->exitStatus(), QProcess::CrashExit);
    // Cut off in the middle: the new Kolu.exe in place, the journal beside.
    QCOMPARE(m_app->snapshot().value(QStringLiteral("Kolu.exe")), digest(m_kolu21));
    QCOMPARE(stagingFolders().size(), 1);
    QVERIFY(QFile::exists(m_app->filePath(stagingFolders().constFirst() + QStringLiteral("/journal"))));
    QVERIFY(letGo(holder));
    m_server.reset();

    QProcess *second = startUpdaterWithoutServer();
    QCOMPARE(waitForExit(second), 0);
    QCOMPARE(waitForRelaunches(1), QStringList{startedLine(InstalledVersion)});
    QCOMPARE(m_app->snapshot(), installationWithoutRegExe());
    QCOMPARE(storedVersion(), InstalledVersion);
    const QString log = logText();
    QVERIFY2(log.contains(QStringLiteral("recovered:: the folder is as it was before the update to \"2.1\"")),
             qPrintable(log));
}

// A commit (commit_helper.exe, the update's transaction alone) ends itself
// once all its files are in place, before any version is recorded; the
// updater's next start records 2.1 from its journal.
void tst_E2eWine::finishedCommitIsRecordedAtNextStart()
{
    QProcess helper;
    m_prefix->prepare(&helper, m_commitHelper,
                      {WinePrefix::windowsPath(m_app->path()), ReleaseVersion, QString::number(CommitToTheEnd),
                       QStringLiteral("+docs/whatsnew.txt=Kolu 2.1"), QStringLiteral("-plugins/legacy-viewer.dll"),
                       QStringLiteral("+reg/kolu-register.dat=register 2.1")});
    helper.start();
    QVERIFY(helper.waitForFinished(ExitTimeoutMs));
    QVERIFY2(helper.readAllStandardOutput().contains("committed"), qPrintable(helper.readAllStandardError()));
    QCOMPARE(storedVersion(), InstalledVersion);

    QProcess *updater = startUpdaterWithoutServer();
    QCOMPARE(waitForExit(updater), 0);
    QCOMPARE(waitForRelaunches(1), QStringList{startedLine(InstalledVersion)});
    QMap<QString, QByteArray> expected = m_before;
    expected.insert(QStringLiteral("docs/whatsnew.txt"), digest("Kolu 2.1"));
    expected.remove(QStringLiteral("plugins/legacy-viewer.dll"));
    expected.insert(QStringLiteral("reg/"), QByteArray());
    expected.insert(QStringLiteral("reg/kolu-register.dat"), digest("register 2.1"));
    QCOMPARE(m_app->snapshot(), expected);
    QCOMPARE(storedVersion(), ReleaseVersion);
    const QString log = logText();
    QVERIFY2(log.contains(QStringLiteral("recovered:: the update to \"2.1\" had finished")), qPrintable(log));
}

void tst_E2eWine::secondInstanceExitsAtOnce()
{
    QVERIFY(startServer());
    QProcess *first = startUpdater(m_server->baseUrl());
    const QString prompt = waitForWindow(PromptTitle);
    QVERIFY2(!prompt.isEmpty(), "no update prompt");

    QProcess *second = startUpdater(m_server->baseUrl());
    QCOMPARE(waitForExit(second), 0);
    QCOMPARE(m_desktop->windows(PromptTitle).size(), 1);
    QCOMPARE(first->state(), QProcess::Running);
    QCOMPARE(m_app->relaunchCount(), 0);
    QCOMPARE(requests().filter(QStringLiteral("/qz-getnewversion.php")).size(), 1);

    // The first goes on undisturbed.
    QVERIFY(pressPromptButton(prompt, NextTimeButton));
    QCOMPARE(waitForExit(first), 0);
    QCOMPARE(waitForRelaunches(1), QStringList{startedLine(InstalledVersion)});
    QCOMPARE(storedVersion(), InstalledVersion);
    QCOMPARE(m_app->snapshot(), m_before);
    QCOMPARE(logText().count(QStringLiteral("new_version::")), 1);
}

// Kolu is still running when every file has arrived: the commit waits until
// it has exited (whatever its exit code), then completes.
void tst_E2eWine::runningKoluIsWaitedFor()
{
    constexpr int KoluExitCode = 3;
    QProcess *kolu = startKolu(KoluExitCode);
    QCOMPARE(waitForRelaunches(1, WindowTimeoutMs), QStringList{startedLine(InstalledVersion)});
    QVERIFY(startServer());
    QProcess *updater = startUpdate();
    QVERIFY2(updater, "no update prompt, or Update could not be pressed");

    const QString waiting = QStringLiteral("running, waiting for it to exit::");
    QVERIFY(waitForLog(waiting, UpdateTimeoutMs));
    QVERIFY2(QRegularExpression(waiting + QStringLiteral(" \".*/Kolu\\.exe\"")).match(logText()).hasMatch(),
             qPrintable(logText()));
    // The window says so.
    QVERIFY(waitForLog(WaitingForKoluLine, UpdateTimeoutMs));
    // While Kolu runs nothing takes its place.
    QDeadlineTimer watch(WatchWaitingCommitMs);
    while (!watch.hasExpired()) {
        QCOMPARE(kolu->state(), QProcess::Running);
        QCOMPARE(installedPart(m_app->snapshot()), installationWithoutRegExe());
        QVERIFY(!logText().contains(QStringLiteral("commit::")));
        QThread::msleep(PollIntervalMs);
    }
    QVERIFY(letGo(kolu));
    QCOMPARE(kolu->exitCode(), KoluExitCode);

    carryOutWholeUpdate(updater);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(m_app->relaunches(), (QStringList{startedLine(InstalledVersion), startedLine(ReleaseVersion)}));
    const QString log = logText();
    QVERIFY2(log.indexOf(waiting) < log.indexOf(QStringLiteral("commit:: ")), qPrintable(log));
}

// Kolu runs on while the commit waits for it: the window says so, and OK
// ends the wait at once, long before the commit would have given up on
// Kolu; nothing was committed, and Kolu is started as after any stop.
void tst_E2eWine::okEndsTheWaitForKolu()
{
    QProcess *kolu = startKolu(0);
    QCOMPARE(waitForRelaunches(1, WindowTimeoutMs), QStringList{startedLine(InstalledVersion)});
    QVERIFY(startServer());
    QProcess *updater = startUpdate();
    QVERIFY2(updater, "no update prompt, or Update could not be pressed");
    QVERIFY(waitForLog(WaitingForKoluLine, UpdateTimeoutMs));
    const QString run = m_desktop->windows(RunTitle).value(0);
    QVERIFY2(!run.isEmpty(), "no update window");

    QElapsedTimer sincePress;
    sincePress.start();
    QVERIFY(m_desktop->key(run, QStringLiteral("Return")));
    QCOMPARE(waitForExit(updater), 0);
    QVERIFY2(sincePress.elapsed() < KoluExitBudgetMs / 4, qPrintable(QString::number(sincePress.elapsed())));
    QCOMPARE(kolu->state(), QProcess::Running);
    QVERIFY(letGo(kolu));
    QCOMPARE(waitForRelaunches(2), (QStringList{startedLine(InstalledVersion), startedLine(InstalledVersion)}));
    QCOMPARE(storedVersion(), InstalledVersion);
    QCOMPARE(withoutTestFile(m_app->snapshot()), installationWithoutRegExe());
    QCOMPARE(stagingFolders(), QStringList());
    const QString log = logText();
    QVERIFY2(log.contains(QStringLiteral("ending:: The update was stopped. The installed version is unchanged.")),
             qPrintable(log));
    QVERIFY2(!log.contains(QStringLiteral("commit::")), qPrintable(log));
}

// Paths with control characters; update servers that never answer the version query.

// A manifest whose deletion "..\0/victim.txt" names, to a system call, a
// file beside Kolu's folder: refused with the whole release, logged escaped.
void tst_E2eWine::pathWithControlCharacterIsRefused()
{
    const QString victim = QFileInfo(m_app->path()).path() + QStringLiteral("/victim.txt");
    const QByteArray victimContent = "somebody's file beside Kolu\n";
    QFile victimFile(victim);
    QVERIFY(victimFile.open(QIODevice::WriteOnly) && victimFile.write(victimContent) == victimContent.size());
    victimFile.close();
    const QString state = m_app->stateFolder(QStringLiteral("server"));
    m_server = std::make_unique<DemoServer>(m_release, state);
    QVERIFY2(m_server->isRunning(), qPrintable(m_server->errorString()));
    QVERIFY(editManifest(state, [](QJsonObject &manifest) {
        QJsonArray deletions = manifest.value(QStringLiteral("dellist")).toArray();
        deletions.append(QStringLiteral("..\u0000/victim.txt"));
        manifest.insert(QStringLiteral("dellist"), deletions);
    }));

    QProcess *updater = startUpdate();
    QVERIFY2(updater, "no update prompt, or Update could not be pressed");
    const QString box = waitForWindow(BoxTitle);
    if (!box.isEmpty())
        QVERIFY(m_desktop->key(box, QStringLiteral("Return")));
    // The update window stays, with what happened, until OK.
    const QString run = waitForWindow(RunTitle);
    QVERIFY2(!run.isEmpty(), "no update window");
    QVERIFY(eventually([&] { return m_desktop->windows(BoxTitle).isEmpty(); }, WindowTimeoutMs));
    QVERIFY(m_desktop->key(run, QStringLiteral("Return")));
    QCOMPARE(waitForExit(updater), 0);
    // Whatever the run did.
    QVERIFY2(fileContent(victim) == victimContent, "the file beside Kolu's folder was deleted or changed");
    QVERIFY2(!box.isEmpty(), "no box telling that the update failed");
    QCOMPARE(waitForRelaunches(1), QStringList{startedLine(InstalledVersion)});
    QCOMPARE(storedVersion(), InstalledVersion);
    QCOMPARE(m_app->snapshot(), m_before);
    const QString log = logText();
    QVERIFY2(log.contains(QStringLiteral("unusable manifest:: the path \"..\\u0000/victim.txt\" holds a control character")),
             qPrintable(log));
    QVERIFY2(!log.contains(QChar(0)), "a NUL in the log");
    QVERIFY(!anyLineContains(requests(), QStringLiteral("GET /files/")));
}

void tst_E2eWine::silentServerHoldsKoluBackNoLongerThanTheDeadline_data()
{
    QTest::addColumn<bool>("tls");
    QTest::newRow("a connection taken and never answered") << false;
    QTest::newRow("a TLS handshake (Schannel's) never answered") << true;
}

// Kolu starts within the version query's deadline of the query, and a
// margin for Wine's start of Kolu.exe, however the server keeps silent.
void tst_E2eWine::silentServerHoldsKoluBackNoLongerThanTheDeadline()
{
    QFETCH(bool, tls);
    constexpr int StartMarginMs = 3000;
    QElapsedTimer clock;
    clock.start();
    // When the query reached the server: the connection, or the request on it.
    std::atomic<qint64> queriedAt{-1};
    ServerThread silent;
    silent.with([&](HttpTestServer *server) {
        server->route("/qz-getnewversion.php", [&](const HttpTestServer::Request &, QTcpSocket *) {
            queriedAt = clock.elapsed();
        });
    });
    QString url = silent.url().toString();
    QTcpServer mute;
    if (tls) {
        QVERIFY(mute.listen(QHostAddress::LocalHost));
        connect(&mute, &QTcpServer::newConnection, this, [&] { queriedAt = clock.elapsed(); });
        url = QStringLiteral("https://127.0.0.1:%1").arg(mute.serverPort());
    }
    QProcess *updater = startUpdater(url);
    QCOMPARE(waitForRelaunches(1, 2 * Kolu::ServerRequestDeadlineMs), QStringList{startedLine(InstalledVersion)});
    const qint64 startedAt = clock.elapsed();
    QCOMPARE(waitForExit(updater), 0);
    QVERIFY(queriedAt >= 0);
    qInfo("Kolu started %lld ms after the query reached the server", startedAt - queriedAt);
    QVERIFY2(startedAt - queriedAt < Kolu::VersionQueryDeadlineMs + StartMarginMs,
             qPrintable(QString::number(startedAt - queriedAt)));
    const QString log = logText();
    QVERIFY2(log.contains(QStringLiteral("no whole answer within %1 ms").arg(Kolu::VersionQueryDeadlineMs)),
             qPrintable(log));
    QCOMPARE(storedVersion(), InstalledVersion);
    QCOMPARE(m_app->snapshot(), m_before);
}

// The staging folder held.

// In the middle of the downloads another Windows program tries to move the
// staging folder away, as it would to put a junction to a folder of the
// user's in its place: the run holds the folder without delete sharing, so
// the move fails, and the run goes on to install the release and remove its
// folder. (Wine makes no file links, and makes a folder link only from the
// Linux side, where it does not stop a rename: what Linux does with a
// folder taken away is tst_e2e's stagingFolderSwappedForALinkIsLeftAlone.)
void tst_E2eWine::stagingFolderCannotBeTakenAway()
{
    m_server = std::make_unique<DemoServer>(m_release, m_app->stateFolder(QStringLiteral("server")),
                                            QByteArrayLiteral("256k"));
    QVERIFY2(m_server->isRunning(), qPrintable(m_server->errorString()));
    QProcess *updater = startUpdate();
    QVERIFY2(updater, "no update prompt, or Update could not be pressed");
    QVERIFY(eventually([&] { return anyLineContains(requests(), QStringLiteral("GET /files/update/bin/kolu-core.dat 206")); },
                       UpdateTimeoutMs));
    const QStringList staging = stagingFolders();
    QCOMPARE(staging.size(), 1);

    const QString moveFolder = m_helpers + QStringLiteral("move-folder.exe");
    QVERIFY2(QFile::exists(moveFolder), qPrintable(moveFolder + QStringLiteral(" is missing: run scripts/build-windows")));
    auto *mover = new QProcess;
    m_processes.append(mover);
    m_prefix->prepare(mover, moveFolder,
                      {WinePrefix::windowsPath(m_app->filePath(staging.first())),
                       WinePrefix::windowsPath(m_app->filePath(QStringLiteral("moved-away")))});
    mover->start();
    QVERIFY(mover->waitForFinished(HelperTimeoutMs));
    const QByteArray said = mover->readAllStandardOutput().trimmed();
    // ERROR_SHARING_VIOLATION: the folder is open without delete sharing.
    QCOMPARE(said, QByteArrayLiteral("failed 32"));
    QCOMPARE(stagingFolders(), staging);
    QVERIFY(!QFileInfo::exists(m_app->filePath(QStringLiteral("moved-away"))));

    carryOutWholeUpdate(updater);
}

// Resuming through a manifest without "sizes".

// The updater is killed with about half the release on the disk, fetched
// through a manifest with "sha256" and without "sizes"; the next run takes
// over what arrived, at the sizes the server's first answers told, and
// fetches not much more than the rest.
void tst_E2eWine::killedRunWithoutSizesIsResumed()
{
    const QString state = m_app->stateFolder(QStringLiteral("server"));
    m_server = std::make_unique<DemoServer>(m_release, state, QByteArrayLiteral("256k"));
    QVERIFY2(m_server->isRunning(), qPrintable(m_server->errorString()));
    qint64 releaseBytes = 0;
    QVERIFY(editManifest(state, [&](QJsonObject &manifest) {
        // As an older server sends it: no sizes, and no release description
        // or index either, which would give the sizes.
        QVERIFY(manifest.contains(QStringLiteral("sizes")));
        for (const QString &key : {QStringLiteral("sizes"), QStringLiteral("signedrelease"),
                                   QStringLiteral("signedindex")})
            manifest.remove(key);
        QStringList paths{manifest.value(QStringLiteral("testfile")).toString()};
        for (const QString &list : {QStringLiteral("updatelist"), QStringLiteral("reglist")}) {
            for (const QJsonValue &path : manifest.value(list).toArray())
                paths.append(path.toString());
        }
        for (const QString &path : std::as_const(paths))
            releaseBytes += QFileInfo(m_release + QLatin1Char('/') + path).size();
    }));
    QVERIFY(releaseBytes > 0);

    QProcess *first = startUpdate();
    QVERIFY2(first, "no update prompt, or Update could not be pressed");
    QVERIFY(eventually([&] { return m_app->stagedBytes() >= releaseBytes / 2; }, UpdateTimeoutMs));
    first->kill();
    QVERIFY(first->waitForFinished(ExitTimeoutMs));
    const qint64 arrived = m_app->stagedBytes();
    // nginx logs a request once its connection has closed.
    QThread::msleep(500);
    const qsizetype firstRequests = requests().size();

    QProcess *second = startUpdate();
    QVERIFY2(second, "no update prompt, or Update could not be pressed");
    carryOutWholeUpdate(second);
    if (QTest::currentTestFailed())
        return;
    const qint64 servedSecond = DemoServer::servedFileBytes(requests().mid(firstRequests));
    qInfo("release %lld bytes; the killed run had %lld on the disk; the second run fetched %lld", releaseBytes,
          arrived, servedSecond);
    const QString log = logText();
    QVERIFY2(log.contains(QRegularExpression(QStringLiteral("resuming:: [1-9]"))), qPrintable(log));
    // Far from the whole release, which a run that resumes nothing fetches
    // again; the parts under way at the kill may come again.
    QVERIFY2(servedSecond <= releaseBytes * 3 / 4, qPrintable(QString::number(servedSecond)));
}

QProcess *tst_E2eWine::installRelease()
{
    QProcess *updater = startUpdate();
    if (!updater)
        return nullptr;
    const QString run = waitForWindow(RunTitle);
    if (run.isEmpty() || !eventually([&] { return logText().contains(RunEnding); }, UpdateTimeoutMs)
        || !logText().contains(QStringLiteral("ending:: Kolu 2.1 is now installed."))) {
        qWarning("the update did not install 2.1");
        return nullptr;
    }
    // The previous release waits aside as the way back.
    const QStringList staging = stagingFolders();
    if (staging.size() != 1 || !QFile::exists(m_app->filePath(staging.first() + QStringLiteral("/journal")))) {
        qWarning() << "no way back kept::" << staging;
        return nullptr;
    }
    if (!m_desktop->key(run, QStringLiteral("Return"))) {
        qWarning("OK could not be pressed");
        return nullptr;
    }
    return updater;
}

void tst_E2eWine::failedProbationPutsPreviousReleaseBack_data()
{
    QTest::addColumn<QString>("variable");  // of Kolu.exe's, through the updater's environment
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("failure");   // as the log says it

    QTest::newRow("Kolu.exe 2.1 exits at once with code 3")
        << "KOLU_STANDIN_EXIT_CODE" << "3" << "Kolu 2.1 ended with exit code 3";
    QTest::newRow("Kolu.exe 2.1 ends by an access violation")
        << "KOLU_STANDIN_CRASH" << "1" << "Kolu 2.1 ended with exception 0xC0000005";
    QTest::newRow("Kolu.exe is missing from the folder after the update")
        << QString() << QString() << "Kolu 2.1 could not be started: ";
}

// A release whose Kolu.exe does not start: the previous release is put back
// exactly (files, the read-only flag that is all a Windows file keeps of its
// mode), its version in the registry, Kolu 2.0 started and the user told;
// the same version is not offered again.
void tst_E2eWine::failedProbationPutsPreviousReleaseBack()
{
    QFETCH(QString, variable);
    QFETCH(QString, value);
    QFETCH(QString, failure);
    m_updaterEnvironment.insert(QStringLiteral("KOLU_PROBATION_SECONDS"), QString::number(ShortProbationSeconds));
    if (!variable.isEmpty()) {
        m_updaterEnvironment.insert(variable, value);
    } else {
        // The manifest no longer brings Kolu.exe and deletes the installed one.
        QVERIFY(startServer());
        QVERIFY(editManifest(m_serverState, [](QJsonObject &manifest) {
            QJsonArray updates = manifest.value(QStringLiteral("updatelist")).toArray();
            for (qsizetype i = updates.size() - 1; i >= 0; --i) {
                if (updates.at(i).toString() == QLatin1String("update/Kolu.exe"))
                    updates.removeAt(i);
            }
            manifest.insert(QStringLiteral("updatelist"), updates);
            QJsonArray deletions = manifest.value(QStringLiteral("dellist")).toArray();
            deletions.append(QStringLiteral("Kolu.exe"));
            manifest.insert(QStringLiteral("dellist"), deletions);
        }));
    }
    QVERIFY(QFile::setPermissions(m_app->filePath(QStringLiteral("docs/whatsnew.txt")),
                                  QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    const QMap<QString, QByteArray> expected = installationWithoutRegExe();
    const QFile::Permissions readOnly = QFile::permissions(m_app->filePath(QStringLiteral("docs/whatsnew.txt")));
    if (!m_server)
        QVERIFY(startServer());

    QProcess *updater = installRelease();
    QVERIFY2(updater, "the update did not install 2.1 with its way back");
    const QString box = waitForWindow(BoxTitle);
    QVERIFY2(!box.isEmpty(), "no box telling that 2.0 was put back");
    const QStringList started = variable.isEmpty()
                                    ? QStringList{startedLine(InstalledVersion)}
                                    : QStringList{startedLine(ReleaseVersion), startedLine(InstalledVersion)};
    QCOMPARE(waitForRelaunches(int(started.size())), started);
    QCOMPARE(m_app->snapshot(), expected);
    QCOMPARE(QFile::permissions(m_app->filePath(QStringLiteral("docs/whatsnew.txt"))), readOnly);
    QCOMPARE(storedVersion(), InstalledVersion);
    QVERIFY(m_desktop->key(box, QStringLiteral("Return")));
    QCOMPARE(waitForExit(updater), 0);
    const QString log = logText();
    QVERIFY2(log.contains(QStringLiteral("probation failed:: ") + failure), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("ending:: Kolu 2.1 could not start, so Kolu 2.0 was put back.")),
             qPrintable(log));

    // The server still offers 2.1: no prompt, Kolu 2.0 starts, nothing changes.
    QProcess *again = startUpdater(m_server->baseUrl());
    QDeadlineTimer deadline(ExitTimeoutMs);
    QStringList seen;
    while (again->state() != QProcess::NotRunning && !deadline.hasExpired()) {
        seen += m_desktop->windows(QStringLiteral("^(Kolu|update Kolu\\.\\.\\.|Information)$"));
        again->waitForFinished(PollIntervalMs);
    }
    QCOMPARE(waitForExit(again), 0);
    QVERIFY2(seen.isEmpty(), qPrintable(seen.join(QLatin1Char(' '))));
    QCOMPARE(waitForRelaunches(int(started.size()) + 1).size(), started.size() + 1);
    QCOMPARE(m_app->snapshot(), expected);
    QCOMPARE(storedVersion(), InstalledVersion);
    QVERIFY2(logText().contains(QStringLiteral("held back:: \"2.1\"")), qPrintable(logText()));
}

// A Kolu 2.1 that still runs when its probation ends: it passes, and the
// previous release's files are gone.
void tst_E2eWine::passedProbationRemovesPreviousRelease()
{
    m_updaterEnvironment.insert(QStringLiteral("KOLU_PROBATION_SECONDS"), QString::number(ShortProbationSeconds));
    m_updaterEnvironment.insert(QStringLiteral("KOLU_STANDIN_RUN_MS"), QStringLiteral("8000"));
    QVERIFY(startServer());
    QProcess *updater = installRelease();
    QVERIFY2(updater, "the update did not install 2.1 with its way back");
    QCOMPARE(waitForExit(updater), 0);
    QCOMPARE(waitForRelaunches(1), QStringList{startedLine(ReleaseVersion)});
    QCOMPARE(withoutTestFile(m_app->snapshot()), updatedInstallation());
    QCOMPARE(storedVersion(), ReleaseVersion);
    const QString log = logText();
    QVERIFY2(log.contains(QStringLiteral("probation passed:: Kolu 2.1 still runs after %1 s").arg(ShortProbationSeconds)),
             qPrintable(log));
}

// The updater's Wine process killed while it watches Kolu 2.1: the next start
// watches it again, and the folder is one whole release with its version.
void tst_E2eWine::killedProbationIsSettledAtNextStart()
{
    m_updaterEnvironment.insert(QStringLiteral("KOLU_PROBATION_SECONDS"), QStringLiteral("6"));
    m_updaterEnvironment.insert(QStringLiteral("KOLU_STANDIN_RUN_MS"), QStringLiteral("20000"));
    QVERIFY(startServer());
    QProcess *first = installRelease();
    QVERIFY2(first, "the update did not install 2.1 with its way back");
    QVERIFY(eventually([&] { return logText().contains(QStringLiteral("probation:: Kolu 2.1 watched")); },
                       RelaunchTimeoutMs));
    first->kill();
    QVERIFY(first->waitForFinished(ExitTimeoutMs));
    QCOMPARE(stagingFolders().size(), 1);
    m_server.reset();

    QProcess *second = startUpdaterWithoutServer();
    QCOMPARE(waitForExit(second), 0);
    QCOMPARE(waitForRelaunches(2), (QStringList{startedLine(ReleaseVersion), startedLine(ReleaseVersion)}));
    QCOMPARE(withoutTestFile(m_app->snapshot()), updatedInstallation());
    QCOMPARE(storedVersion(), ReleaseVersion);
    const QString log = logText();
    QVERIFY2(log.contains(QStringLiteral("its probation not decided yet")), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("probation passed:: Kolu 2.1 still runs after 6 s")), qPrintable(log));
}

QTEST_GUILESS_MAIN(tst_E2eWine)

#include "tst_e2e_wine.moc"

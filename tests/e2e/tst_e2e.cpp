// The real kolu-updater, run as a user runs it: in a throw-away application
// folder with its own settings store, on a private X display, against the
// demo update server (nginx), and worked with real mouse clicks and key
// presses.

#include "AppFolder.h"
#include "DemoServer.h"
#include "Desktop.h"
#include "LoopbackPorts.h"
#include "XvfbDisplay.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <QThread>

#include <memory>

#include <sys/prctl.h>
#include <csignal>

namespace {

// Bounds, not expectations: a wait that runs out fails the test instead of
// hanging it. Starting the web engine on a busy machine takes a while.
constexpr int WindowTimeoutMs = 45000;
constexpr int ExitTimeoutMs = 30000;
constexpr int UpdateTimeoutMs = 90000;
constexpr int RelaunchTimeoutMs = 10000;
constexpr int PollIntervalMs = 100;
// More changes than any commit here makes: commit_helper lets it run to its end.
constexpr int CommitToTheEnd = 1000000;

// Throttle of the download area for the interrupted run: the big file's
// parts take seconds, so the server can be taken away in the middle.
const QByteArray SlowRate = QByteArrayLiteral("256k");

const QString PromptTitle = QStringLiteral("^Kolu$");
const QString RunTitle = QStringLiteral("^update Kolu\\.\\.\\.$");
const QString BoxTitle = QStringLiteral("^Information$");

enum PromptButton { UpdateButton, NextTimeButton, IgnoreButton, PromptButtonCount };

const QString InstalledVersion = QStringLiteral("2.0");
const QString ReleaseVersion = QStringLiteral("2.1");
const QString UserEmail = QStringLiteral("demo.user@example.org");
const QString UnknownEmail = QStringLiteral("nobody@example.org");

// The test file lands in the application folder; whether it stays there is
// not what these tests are about.
const QString TestFileLocal = QStringLiteral("servertest.txt");

QByteArray releaseFile(const QString &path)
{
    QFile file(QStringLiteral(KOLU_E2E_RELEASE) + QLatin1Char('/') + path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QMap<QString, QByteArray> withoutTestFile(QMap<QString, QByteArray> entries)
{
    entries.remove(TestFileLocal);
    return entries;
}

bool anyLineContains(const QStringList &lines, const QString &text)
{
    for (const QString &line : lines) {
        if (line.contains(text))
            return true;
    }
    return false;
}

} // namespace

class tst_E2e : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void alreadyLatestShowsBoxThenRelaunches();
    void unreachableServerRelaunchesWithoutWindow();
    void promptChoiceEndsWithRelaunch_data();
    void promptChoiceEndsWithRelaunch();
    void unknownUserIsToldAndNothingChanges();
    void fullUpdateInstallsRelease();
    void serverGoingAwayLeavesInstallationAsItWas();
    void secondInstanceExitsAtOnce();
    void interruptedUpdateIsSettledAtStart_data();
    void interruptedUpdateIsSettledAtStart();
    void failedRelaunchIsLogged();

private:
    void installOldVersion();
    bool startServer(const QByteArray &rate = QByteArrayLiteral("0"));
    QProcess *startUpdaterWithoutServer();
    QProcess *startUpdater(const QString &serverUrl,
                           const QString &locale = QStringLiteral("en_US.UTF-8"));
    QString waitForWindow(const QString &title);
    bool pressPromptButton(const QString &window, PromptButton button);
    int waitForExit(QProcess *process);
    QStringList requests() const { return m_server ? m_server->accessLog() : QStringList(); }

    std::unique_ptr<XvfbDisplay> m_display;
    std::unique_ptr<Desktop> m_desktop;
    std::unique_ptr<AppFolder> m_app;
    std::unique_ptr<DemoServer> m_server;
    QList<QProcess *> m_updaters;
    QMap<QString, QByteArray> m_before;
};

void tst_E2e::init()
{
    m_display = std::make_unique<XvfbDisplay>();
    QVERIFY2(m_display->isRunning(), qPrintable(m_display->errorString()));
    m_desktop = std::make_unique<Desktop>(m_display->name());
    m_app = std::make_unique<AppFolder>();
    QVERIFY(m_app->isValid());
    installOldVersion();
}

void tst_E2e::cleanup()
{
    for (QProcess *updater : std::as_const(m_updaters)) {
        if (updater->state() != QProcess::NotRunning) {
            updater->kill();
            updater->waitForFinished(ExitTimeoutMs);
        }
        if (QTest::currentTestFailed()) {
            qWarning().noquote() << "updater output:\n" << updater->readAll().right(4000);
            qWarning().noquote() << "updater log:\n" << m_app->logText().right(4000);
        }
        delete updater;
    }
    m_updaters.clear();
    if (QTest::currentTestFailed() && m_server)
        qWarning().noquote() << "server requests:\n" << requests().join(QLatin1Char('\n'));
    m_server.reset();
    m_desktop.reset();
    m_display.reset();
    m_app.reset();
}

// Kolu 2.0 as installed: the files the release replaces, a plug-in it
// deletes, the registration helper every run removes, and user data that no
// update touches.
void tst_E2e::installOldVersion()
{
    m_app->writeFile(QStringLiteral("bin/kolu-core.dat"), "Kolu core 2.0\n");
    m_app->writeFile(QStringLiteral("docs/whatsnew.txt"), "Kolu 2.0\n");
    m_app->writeFile(QStringLiteral("plugins/legacy-viewer.dll"), "legacy viewer 2.0\n");
    m_app->writeFile(QStringLiteral("plugins/export.dll"), "export plug-in 2.0\n");
    m_app->writeFile(QStringLiteral("reg.exe"), "registration helper 2.0\n");
    m_app->writeFile(QStringLiteral("workspace/notes.txt"), "the user's own notes\n");
    m_app->setUserInfo(InstalledVersion, UserEmail);
    m_before = m_app->snapshot();
}

bool tst_E2e::startServer(const QByteArray &rate)
{
    m_server = std::make_unique<DemoServer>(QStringLiteral(KOLU_E2E_RELEASE),
                                            m_app->stateFolder(QStringLiteral("server")), rate);
    if (!m_server->isRunning())
        qWarning().noquote() << m_server->errorString();
    return m_server->isRunning();
}

QProcess *tst_E2e::startUpdater(const QString &serverUrl, const QString &locale)
{
    auto *updater = new QProcess;
    m_updaters.append(updater);
    updater->setProgram(QStringLiteral(KOLU_E2E_UPDATER));
    updater->setWorkingDirectory(m_app->path());
    updater->setProcessEnvironment(m_app->environment(m_display->name(), serverUrl, locale));
    updater->setProcessChannelMode(QProcess::MergedChannels);
    updater->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    updater->start();
    updater->waitForStarted(ExitTimeoutMs);
    return updater;
}

// An updater whose server cannot be reached: it starts Kolu without a window.
QProcess *tst_E2e::startUpdaterWithoutServer()
{
    return startUpdater(QStringLiteral("http://127.0.0.1:%1").arg(LoopbackPorts::unused()));
}

QString tst_E2e::waitForWindow(const QString &title)
{
    return m_desktop->waitForWindow(title, WindowTimeoutMs);
}

bool tst_E2e::pressPromptButton(const QString &window, PromptButton button)
{
    return m_desktop->clickButton(window, button, PromptButtonCount, WindowTimeoutMs);
}

int tst_E2e::waitForExit(QProcess *process)
{
    if (process->state() != QProcess::NotRunning && !process->waitForFinished(ExitTimeoutMs))
        return -1;
    if (process->exitStatus() != QProcess::NormalExit)
        return -1;
    return process->exitCode();
}

void tst_E2e::alreadyLatestShowsBoxThenRelaunches()
{
    m_app->setUserInfo(ReleaseVersion, UserEmail);
    const QMap<QString, QByteArray> before = m_app->snapshot();
    QVERIFY(startServer());
    QProcess *updater = startUpdater(m_server->baseUrl());

    const QString box = waitForWindow(BoxTitle);
    QVERIFY2(!box.isEmpty(), "no \"Information\" box");
    QVERIFY(m_desktop->windows(PromptTitle).isEmpty());
    QVERIFY(m_desktop->key(box, QStringLiteral("Return")));

    QCOMPARE(waitForExit(updater), 0);
    QTRY_COMPARE_WITH_TIMEOUT(m_app->relaunchCount(), 1, RelaunchTimeoutMs);
    QCOMPARE(m_app->storedVersion(), ReleaseVersion);
    QCOMPARE(m_app->snapshot(), before);
    QVERIFY(!anyLineContains(requests(), QStringLiteral("/qz-update.php")));
    // The log goes to the user's data folder, with the versions compared.
    const QString log = m_app->logText();
    QVERIFY2(log.contains(QStringLiteral("new_version:: \"2.1\"")), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("local_version:: \"2.1\"")), qPrintable(log));
}

void tst_E2e::unreachableServerRelaunchesWithoutWindow()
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
    QTRY_COMPARE_WITH_TIMEOUT(m_app->relaunchCount(), 1, RelaunchTimeoutMs);
    QCOMPARE(m_app->storedVersion(), InstalledVersion);
    QCOMPARE(m_app->snapshot(), m_before);
}

void tst_E2e::promptChoiceEndsWithRelaunch_data()
{
    QTest::addColumn<int>("button");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("changelog");  // the page the prompt shows
    QTest::newRow("Next Time, English") << int(NextTimeButton) << "en_US.UTF-8" << "changelog_en.html";
    QTest::newRow("Ignore, Chinese") << int(IgnoreButton) << "zh_CN.UTF-8" << "changelog_zh.html";
    QTest::newRow("Next Time, Japanese") << int(NextTimeButton) << "ja_JP.UTF-8" << "changelog_ja.html";
}

// Both leave everything as it was and start Kolu; Ignore stores nothing.
void tst_E2e::promptChoiceEndsWithRelaunch()
{
    QFETCH(int, button);
    QFETCH(QString, locale);
    QFETCH(QString, changelog);
    QVERIFY(startServer());
    QProcess *updater = startUpdater(m_server->baseUrl(), locale);

    const QString prompt = waitForWindow(PromptTitle);
    QVERIFY2(!prompt.isEmpty(), "no update prompt");
    QVERIFY(pressPromptButton(prompt, PromptButton(button)));

    QCOMPARE(waitForExit(updater), 0);
    QTRY_COMPARE_WITH_TIMEOUT(m_app->relaunchCount(), 1, RelaunchTimeoutMs);
    QCOMPARE(m_app->storedVersion(), InstalledVersion);
    QCOMPARE(m_app->snapshot(), m_before);
    const QStringList served = requests();
    QVERIFY2(anyLineContains(served, QStringLiteral("GET /bootstrap/") + changelog + QStringLiteral(" 200")),
             qPrintable(served.join(QLatin1Char('\n'))));
    QVERIFY(!anyLineContains(served, QStringLiteral("/qz-update.php")));
}

void tst_E2e::unknownUserIsToldAndNothingChanges()
{
    m_app->setUserInfo(InstalledVersion, UnknownEmail);
    const QMap<QString, QByteArray> before = m_app->snapshot();
    QVERIFY(startServer());
    QProcess *updater = startUpdater(m_server->baseUrl());

    const QString prompt = waitForWindow(PromptTitle);
    QVERIFY2(!prompt.isEmpty(), "no update prompt");
    QVERIFY(pressPromptButton(prompt, UpdateButton));
    const QString box = waitForWindow(BoxTitle);
    QVERIFY2(!box.isEmpty(), "no box for the unknown user");
    QVERIFY(m_desktop->key(box, QStringLiteral("Return")));
    const QString run = waitForWindow(RunTitle);
    QVERIFY2(!run.isEmpty(), "no update window");
    QVERIFY(m_desktop->key(run, QStringLiteral("Return")));

    QCOMPARE(waitForExit(updater), 0);
    QTRY_COMPARE_WITH_TIMEOUT(m_app->relaunchCount(), 1, RelaunchTimeoutMs);
    QCOMPARE(m_app->storedVersion(), InstalledVersion);
    QCOMPARE(m_app->snapshot(), before);
    QVERIFY(!anyLineContains(requests(), QStringLiteral("/files/")));
}

void tst_E2e::fullUpdateInstallsRelease()
{
    // The release replaces Kolu.exe with a file published without a run bit.
    const QString kolu = m_app->filePath(QStringLiteral("Kolu.exe"));
    const QFile::Permissions installedPermissions = QFile::permissions(kolu);
    QVERIFY(installedPermissions & QFile::ExeOwner);
    QVERIFY(!releaseFile(QStringLiteral("update/Kolu.exe")).isEmpty());
    QVERIFY(!(QFile::permissions(QStringLiteral(KOLU_E2E_RELEASE "/update/Kolu.exe")) & QFile::ExeOwner));

    QVERIFY(startServer());
    QProcess *updater = startUpdater(m_server->baseUrl());

    const QString prompt = waitForWindow(PromptTitle);
    QVERIFY2(!prompt.isEmpty(), "no update prompt");
    QVERIFY(pressPromptButton(prompt, UpdateButton));
    const QString run = waitForWindow(RunTitle);
    QVERIFY2(!run.isEmpty(), "no update window");

    // The installation 2.1 as it must look: Kolu.exe and the two files
    // replaced, the "reglist" file added, the plug-in and reg.exe gone, the
    // rest untouched.
    QMap<QString, QByteArray> expected = m_before;
    expected.remove(QStringLiteral("plugins/legacy-viewer.dll"));
    expected.remove(QStringLiteral("reg.exe"));
    const auto digest = [](const QByteArray &content) {
        return QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex();
    };
    expected.insert(QStringLiteral("Kolu.exe"), digest(releaseFile(QStringLiteral("update/Kolu.exe"))));
    expected.insert(QStringLiteral("bin/kolu-core.dat"), digest(releaseFile(QStringLiteral("update/bin/kolu-core.dat"))));
    expected.insert(QStringLiteral("docs/whatsnew.txt"), digest(releaseFile(QStringLiteral("update/docs/whatsnew.txt"))));
    expected.insert(QStringLiteral("reg/"), QByteArray());
    expected.insert(QStringLiteral("reg/kolu-register.dat"), digest(releaseFile(QStringLiteral("update/reg/kolu-register.dat"))));

    // Finished when the folder holds exactly that (nothing of the run's own
    // left behind); only then OK is pressed.
    QTRY_COMPARE_WITH_TIMEOUT(withoutTestFile(m_app->snapshot()), expected, UpdateTimeoutMs);
    QVERIFY(m_desktop->windows(BoxTitle).isEmpty());
    QVERIFY(m_desktop->key(run, QStringLiteral("Return")));

    QCOMPARE(waitForExit(updater), 0);
    // The new Kolu.exe kept the run bit of the old one: it is what started.
    QCOMPARE(QFile::permissions(kolu), installedPermissions);
    QTRY_COMPARE_WITH_TIMEOUT(m_app->relaunchCount(), 1, RelaunchTimeoutMs);
    QCOMPARE(m_app->storedVersion(), ReleaseVersion);
    QCOMPARE(withoutTestFile(m_app->snapshot()), expected);
    QVERIFY(!m_app->logText().contains(QStringLiteral("relaunch failed::")));

    // The big file came in parts, over byte ranges.
    const QStringList served = requests();
    QVERIFY2(served.filter(QRegularExpression(QStringLiteral(
                 "^GET /files/update/bin/kolu-core\\.dat 206 .*\"Bytes=")))
                     .size() > 1,
             qPrintable(served.join(QLatin1Char('\n'))));
    QVERIFY(anyLineContains(served, QStringLiteral("&version=2.0")));
}

void tst_E2e::serverGoingAwayLeavesInstallationAsItWas()
{
    QVERIFY(startServer(SlowRate));
    QProcess *updater = startUpdater(m_server->baseUrl());

    const QString prompt = waitForWindow(PromptTitle);
    QVERIFY2(!prompt.isEmpty(), "no update prompt");
    QVERIFY(pressPromptButton(prompt, UpdateButton));
    const QString run = waitForWindow(RunTitle);
    QVERIFY2(!run.isEmpty(), "no update window");

    // The small file has arrived and the first part of the big one too: take
    // the server away while the other parts travel.
    QTRY_VERIFY_WITH_TIMEOUT(anyLineContains(requests(), QStringLiteral("GET /files/update/bin/kolu-core.dat 206")),
                             UpdateTimeoutMs);
    QVERIFY(anyLineContains(requests(), QStringLiteral("GET /files/update/docs/whatsnew.txt 20")));
    QThread::msleep(500);
    m_server->kill();

    const QString box = waitForWindow(BoxTitle);
    QVERIFY2(!box.isEmpty(), "no box telling that the update failed");
    QVERIFY(m_desktop->key(box, QStringLiteral("Return")));
    if (updater->state() != QProcess::NotRunning && !m_desktop->windows(RunTitle).isEmpty())
        QVERIFY(m_desktop->key(run, QStringLiteral("Return")));

    QCOMPARE(waitForExit(updater), 0);
    QTRY_COMPARE_WITH_TIMEOUT(m_app->relaunchCount(), 1, RelaunchTimeoutMs);
    QCOMPARE(m_app->storedVersion(), InstalledVersion);
    // Byte for byte as before, except reg.exe, which every run removes first.
    QMap<QString, QByteArray> expected = m_before;
    expected.remove(QStringLiteral("reg.exe"));
    QCOMPARE(withoutTestFile(m_app->snapshot()), expected);
}

void tst_E2e::secondInstanceExitsAtOnce()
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
    QTRY_COMPARE_WITH_TIMEOUT(m_app->relaunchCount(), 1, RelaunchTimeoutMs);
}

void tst_E2e::interruptedUpdateIsSettledAtStart_data()
{
    QTest::addColumn<int>("stopAfter");  // changes made to the folder before the kill
    QTest::addColumn<bool>("finished");

    // The journal, Kolu.exe 2.0 aside, 2.1 in place, whatsnew.txt 2.0 aside.
    QTest::newRow("killed while the files take their places") << 3 << false;
    QTest::newRow("killed after the commit, before the version was recorded") << CommitToTheEnd << true;
}

// An update killed in the middle (SIGKILL, by commit_helper), then the real
// updater started: before it asks for a new version, the folder is whole
// again, the old release or the new one with its version recorded.
void tst_E2e::interruptedUpdateIsSettledAtStart()
{
    QFETCH(int, stopAfter);
    QFETCH(bool, finished);

    // Kolu.exe 2.1 notes its start beside the folder, as 2.0 does.
    const QByteArray newKolu =
        "#!/bin/sh\necho \"Kolu.exe 2.1 started\" >> \"$(dirname \"$0\")/../kolu-started.log\"\n";
    const QStringList steps{QStringLiteral("+Kolu.exe=") + QString::fromUtf8(newKolu),
                            QStringLiteral("+docs/whatsnew.txt=Kolu 2.1\n"),
                            QStringLiteral("-plugins/legacy-viewer.dll"),
                            QStringLiteral("+reg/kolu-register.dat=register 2.1")};
    QProcess helper;
    helper.start(QStringLiteral(KOLU_E2E_COMMIT_HELPER),
                 QStringList{m_app->path(), ReleaseVersion, QString::number(stopAfter)} + steps);
    QVERIFY(helper.waitForFinished(ExitTimeoutMs));
    QCOMPARE(helper.exitStatus(), QProcess::CrashExit);
    QVERIFY(m_app->snapshot() != m_before);

    QProcess *updater = startUpdaterWithoutServer();
    QCOMPARE(waitForExit(updater), 0);
    QTRY_COMPARE_WITH_TIMEOUT(m_app->relaunchCount(), 1, RelaunchTimeoutMs);

    QMap<QString, QByteArray> expected = m_before;
    if (finished) {
        const auto digest = [](const QByteArray &content) {
            return QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex();
        };
        expected.insert(QStringLiteral("Kolu.exe"), digest(newKolu));
        expected.insert(QStringLiteral("docs/whatsnew.txt"), digest("Kolu 2.1\n"));
        expected.remove(QStringLiteral("plugins/legacy-viewer.dll"));
        expected.insert(QStringLiteral("reg/"), QByteArray());
        expected.insert(QStringLiteral("reg/kolu-register.dat"), digest("register 2.1"));
    }
    QCOMPARE(m_app->snapshot(), expected);
    QCOMPARE(m_app->storedVersion(), finished ? ReleaseVersion : InstalledVersion);
    const QString log = m_app->logText();
    QVERIFY2(log.contains(finished ? QStringLiteral("recovered:: the update to \"2.1\" had finished")
                                   : QStringLiteral("recovered:: the folder is as it was")),
             qPrintable(log));
}

// Kolu.exe without its run bit: the updater cannot start it and says why.
void tst_E2e::failedRelaunchIsLogged()
{
    const QString kolu = m_app->filePath(QStringLiteral("Kolu.exe"));
    QVERIFY(QFile::setPermissions(kolu, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup
                                            | QFile::ReadOther));

    QProcess *updater = startUpdaterWithoutServer();
    QCOMPARE(waitForExit(updater), 0);

    const QString log = m_app->logText();
    QVERIFY2(log.contains(QStringLiteral("relaunch failed:: \"%1\"").arg(kolu))
                 && log.contains(QStringLiteral("Permission denied")),
             qPrintable(log));
    QCOMPARE(m_app->relaunchCount(), 0);
}

QTEST_GUILESS_MAIN(tst_E2e)

#include "tst_e2e.moc"

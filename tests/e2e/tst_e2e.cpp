// The real kolu-updater, run as a user runs it: in a throw-away application
// folder with its own settings store, on a private X display, against the
// demo update server (nginx), and worked with real mouse clicks and key
// presses.

#include "core/Constants.h"

#include "AppFolder.h"
#include "DemoServer.h"
#include "Desktop.h"
#include "LoopbackPorts.h"
#include "ReleaseSigner.h"
#include "ServerThread.h"
#include "TestAuthority.h"
#include "TinyProxy.h"
#include "UpdaterRun.h"
#include "XvfbDisplay.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <QThread>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>

#include <functional>
#include <limits>
#include <memory>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

namespace {

using namespace UpdaterRun;

// Throttle of the download area for the interrupted run: the big file's
// parts take seconds, so the server can be taken away in the middle.
const QByteArray SlowRate = QByteArrayLiteral("256k");

const QString UnknownEmail = QStringLiteral("nobody@example.org");

// The test file lands in the application folder; whether it stays there is
// not what these tests are about.
const QString TestFileLocal = QStringLiteral("servertest.txt");

// The two builds of the program: as configured by default (no release key),
// and with the demo's public key as its release key.
const QString UnsignedUpdater = QStringLiteral(KOLU_E2E_UPDATER);
const QString SignedUpdater = QStringLiteral(KOLU_E2E_SIGNED_UPDATER);

QByteArray releaseFile(const QString &path, const QString &release = QStringLiteral(KOLU_E2E_RELEASE))
{
    QFile file(release + QLatin1Char('/') + path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QMap<QString, QByteArray> withoutTestFile(QMap<QString, QByteArray> entries)
{
    entries.remove(TestFileLocal);
    return entries;
}

// Short enough for the tests: Kolu's probation after an update.
constexpr int ShortProbationSeconds = 2;

// A stand-in Kolu.exe 2.1 that notes its start beside the folder, as 2.0
// does, and then does what `rest` says.
QByteArray koluThat(const QByteArray &rest)
{
    return "#!/bin/sh\necho \"Kolu.exe 2.1 started\" >> \"$(dirname \"$0\")/../kolu-started.log\"\n" + rest;
}

// The permissions of everything in `folder`, by relative path.
QMap<QString, QFile::Permissions> permissionsIn(const QString &folder)
{
    QMap<QString, QFile::Permissions> permissions;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        permissions.insert(QDir(folder).relativeFilePath(path), QFile::permissions(path));
    }
    return permissions;
}

QStringList stagingFolders(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral(".kolu-update-*")}, QDir::Dirs | QDir::Hidden);
}

// Without the staging folders and what they hold.
QMap<QString, QByteArray> withoutStaging(QMap<QString, QByteArray> entries)
{
    entries.removeIf([](const QMap<QString, QByteArray>::iterator &entry) {
        return entry.key().startsWith(QLatin1String(".kolu-update-"));
    });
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

// The bytes of the sample release's files, the test file among them.
qint64 sampleReleaseBytes()
{
    qint64 bytes = 0;
    for (const QString &path : {QStringLiteral("update/servertest.txt"), QStringLiteral("update/Kolu.exe"),
                                QStringLiteral("update/bin/kolu-core.dat"), QStringLiteral("update/docs/whatsnew.txt"),
                                QStringLiteral("update/reg/kolu-register.dat")})
        bytes += releaseFile(path).size();
    return bytes;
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
    void fullUpdateInstallsRelease_data();
    void fullUpdateInstallsRelease();
    void untrustedReleaseChangesNothing_data();
    void untrustedReleaseChangesNothing();
    void signedReleaseAloneDecides_data();
    void signedReleaseAloneDecides();
    void hostileDownloadServer_data();
    void hostileDownloadServer();
    void forgedJournalIsLeftAlone();
    void linkInTheFolderRefusesTheRelease();
    void busyFileIsWaitedFor_data();
    void busyFileIsWaitedFor();
    void okEndsTheWaitForABusyFile();
    void fullDiskFailsCleanly_data();
    void fullDiskFailsCleanly();
    void failedWriteBackFailsCleanly();
    void killedRunIsResumed();
    void tricklingVersionAnswerDoesNotHoldKoluBack_data();
    void tricklingVersionAnswerDoesNotHoldKoluBack();
    void sheddingDownloadServerIsWaitedFor();
    void httpsUpdateServer_data();
    void httpsUpdateServer();
    void wholeUpdateThroughProxy();
    void serverGoingAwayLeavesInstallationAsItWas();
    void secondInstanceExitsAtOnce();
    void interruptedUpdateIsSettledAtStart_data();
    void interruptedUpdateIsSettledAtStart();
    void failedRelaunchIsLogged();
    void failedProbationPutsPreviousReleaseBack_data();
    void failedProbationPutsPreviousReleaseBack();
    void passedProbationRemovesPreviousRelease_data();
    void passedProbationRemovesPreviousRelease();
    void killedProbationIsSettledAtNextStart_data();
    void killedProbationIsSettledAtNextStart();

    // The plan and the versions: the test file, repeated paths, a version
    // that goes back.
    void releaseFileAsTheTestFile_data();
    void releaseFileAsTheTestFile();
    void repeatedPathsAreCarriedOutOnce_data();
    void repeatedPathsAreCarriedOutOnce();
    void signedDescriptionNamingAFileTwice_data();
    void signedDescriptionNamingAFileTwice();
    void versionNeverGoesBack_data();
    void versionNeverGoesBack();

    // Paths with control characters, from the manifest or the signed description.
    void pathWithControlCharacterIsRefused_data();
    void pathWithControlCharacterIsRefused();

    // Resuming through a manifest without "sizes".
    void killedRunWithoutSizesIsResumed_data();
    void killedRunWithoutSizesIsResumed();

    // The staging folder held from its creation to its removal, and the
    // leftovers of an earlier run taken over as recovery would take them.
    void stagingFolderSwappedForALinkIsLeftAlone();
    void leftoverIsTakenOverWithCare_data();
    void leftoverIsTakenOverWithCare();

private:
    void installOldVersion();
    bool startServer(const QByteArray &rate = QByteArrayLiteral("0"), const QStringList &options = {},
                     const QString &release = QStringLiteral(KOLU_E2E_RELEASE));
    // A copy of the sample release that the test may change, in a state folder.
    QString copyOfRelease();
    // Changes one of the demo server's answers ("manifest", "new-version").
    bool editAnswer(const QString &name, const std::function<void(QJsonObject &)> &edit);
    QProcess *startUpdaterWithoutServer();
    QProcess *startUpdater(const QString &serverUrl,
                           const QString &locale = QStringLiteral("en_US.UTF-8"));
    // The updater started against the server and Update pressed in its
    // prompt; null, with a warning, when no prompt came or it took no click.
    QProcess *startUpdate();
    QString waitForWindow(const QString &title);
    // The installation 2.1 as it must look after the sample release's update.
    // `release`: the release folder the server publishes, for its Kolu.exe.
    QMap<QString, QByteArray> updatedInstallation(const QString &release = QStringLiteral(KOLU_E2E_RELEASE)) const;
    // Update, then OK once the folder is 2.1: the user's part of a whole update.
    void carryOutWholeUpdate(const QString &release = QStringLiteral(KOLU_E2E_RELEASE));
    // Update, then OK once the window says that 2.1 is installed.
    QProcess *installRelease();
    // A copy of the sample release whose Kolu.exe is `kolu` (published
    // without its run bit, as the sample's); with an empty one the release
    // has no Kolu.exe and deletes the installed one.
    QString releaseWithKolu(const QByteArray &kolu);
    // Update, then the updater killed once `when` holds, during its downloads.
    void killRunWhen(const std::function<bool()> &when);
    // Update, then the box that says it was refused or failed, then OK.
    void carryOutRefusedUpdate();
    // carryOutRefusedUpdate() of a run that fails on the way, which leaves
    // the folder as before it (reg.exe gone, as after every run that gets to
    // its files) and no staging folder.
    void carryOutFailingUpdate();
    bool pressPromptButton(const QString &window, PromptButton button);
    int waitForExit(QProcess *process);
    QStringList requests() const { return m_server ? m_server->accessLog() : QStringList(); }

    std::unique_ptr<XvfbDisplay> m_display;
    std::unique_ptr<Desktop> m_desktop;
    std::unique_ptr<AppFolder> m_app;
    std::unique_ptr<DemoServer> m_server;
    QList<QProcess *> m_updaters;
    QMap<QString, QByteArray> m_before;
    QString m_program;  // the build of the updater that runs
    QProcessEnvironment m_extraEnvironment;
    // When set: the folder that the updater sees as /etc/ssl/certs.
    QString m_systemCertificates;
    QString m_serverState;  // the demo server's state folder
    // A program and its first arguments that the updater is run under (strace).
    QStringList m_wrapper;
};

void tst_E2e::init()
{
    m_display = std::make_unique<XvfbDisplay>();
    QVERIFY2(m_display->isRunning(), qPrintable(m_display->errorString()));
    m_desktop = std::make_unique<Desktop>(m_display->name());
    m_app = std::make_unique<AppFolder>();
    QVERIFY(m_app->isValid());
    m_program = UnsignedUpdater;
    m_extraEnvironment.clear();
    m_systemCertificates.clear();
    m_wrapper.clear();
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

bool tst_E2e::startServer(const QByteArray &rate, const QStringList &options, const QString &release)
{
    m_serverState = m_app->stateFolder(QStringLiteral("server"));
    m_server = std::make_unique<DemoServer>(release, m_serverState, rate, options);
    if (!m_server->isRunning())
        qWarning().noquote() << m_server->errorString();
    return m_server->isRunning();
}

QString tst_E2e::copyOfRelease()
{
    const QString release = m_app->stateFolder(QStringLiteral("release"));
    QProcess copy;
    copy.start(QStringLiteral("cp"), {QStringLiteral("-a"), QStringLiteral(KOLU_E2E_RELEASE "/."), release});
    return copy.waitForFinished(ExitTimeoutMs) && copy.exitCode() == 0 ? release : QString();
}

bool tst_E2e::editAnswer(const QString &name, const std::function<void(QJsonObject &)> &edit)
{
    QFile file(m_serverState + QStringLiteral("/site/api/") + name + QStringLiteral(".json"));
    if (!file.open(QIODevice::ReadWrite))
        return false;
    QJsonObject answer = QJsonDocument::fromJson(file.readAll()).object();
    edit(answer);
    const QByteArray text = QJsonDocument(answer).toJson();
    return file.resize(0) && file.seek(0) && file.write(text) == text.size();
}

QProcess *tst_E2e::startUpdater(const QString &serverUrl, const QString &locale)
{
    auto *updater = new QProcess;
    m_updaters.append(updater);
    updater->setProgram(m_program);
    if (!m_systemCertificates.isEmpty()) {
        // unshare and sh end in exec: the process is the updater's all along.
        updater->setProgram(QStringLiteral("unshare"));
        updater->setArguments({QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"),
                               QStringLiteral("sh"), QStringLiteral("-c"),
                               QStringLiteral("mount --bind \"$1\" /etc/ssl/certs && exec \"$2\""),
                               QStringLiteral("sh"), m_systemCertificates, m_program});
    }
    if (!m_wrapper.isEmpty()) {
        updater->setProgram(m_wrapper.first());
        updater->setArguments(m_wrapper.mid(1) + QStringList{m_program});
    }
    updater->setWorkingDirectory(m_app->path());
    QProcessEnvironment environment = m_app->environment(m_display->name(), serverUrl, locale);
    environment.insert(m_extraEnvironment);
    updater->setProcessEnvironment(environment);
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

QMap<QString, QByteArray> tst_E2e::updatedInstallation(const QString &release) const
{
    // Kolu.exe and the two files replaced, the "reglist" file added, the
    // plug-in and reg.exe gone, the rest untouched.
    QMap<QString, QByteArray> expected = m_before;
    expected.remove(QStringLiteral("plugins/legacy-viewer.dll"));
    expected.remove(QStringLiteral("reg.exe"));
    const auto digest = [](const QByteArray &content) {
        return QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex();
    };
    expected.insert(QStringLiteral("Kolu.exe"), digest(releaseFile(QStringLiteral("update/Kolu.exe"), release)));
    expected.insert(QStringLiteral("bin/kolu-core.dat"), digest(releaseFile(QStringLiteral("update/bin/kolu-core.dat"))));
    expected.insert(QStringLiteral("docs/whatsnew.txt"), digest(releaseFile(QStringLiteral("update/docs/whatsnew.txt"))));
    expected.insert(QStringLiteral("reg/"), QByteArray());
    expected.insert(QStringLiteral("reg/kolu-register.dat"), digest(releaseFile(QStringLiteral("update/reg/kolu-register.dat"))));
    return expected;
}

QProcess *tst_E2e::startUpdate()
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

void tst_E2e::killRunWhen(const std::function<bool()> &when)
{
    QProcess *updater = startUpdate();
    QVERIFY2(updater, "no update prompt, or Update could not be pressed");
    QTRY_VERIFY_WITH_TIMEOUT(when(), UpdateTimeoutMs);
    updater->kill();
    QVERIFY(updater->waitForFinished(ExitTimeoutMs));
}

void tst_E2e::carryOutWholeUpdate(const QString &release)
{
    QProcess *updater = startUpdate();
    QVERIFY2(updater, "no update prompt, or Update could not be pressed");
    const QString run = waitForWindow(RunTitle);
    QVERIFY2(!run.isEmpty(), "no update window");

    // Finished when the window says so: the folder holds the new release, and
    // the previous one waits aside as the way back until Kolu has passed its
    // probation; only then OK is pressed. After it nothing of the run's own is
    // left behind.
    const QMap<QString, QByteArray> expected = updatedInstallation(release);
    QTRY_VERIFY_WITH_TIMEOUT(m_app->logText().contains(QStringLiteral("ending::")), UpdateTimeoutMs);
    QVERIFY2(m_app->logText().contains(QStringLiteral("ending:: Kolu 2.1 is now installed.")),
             qPrintable(m_app->logText()));
    QCOMPARE(withoutStaging(withoutTestFile(m_app->snapshot())), expected);
    QVERIFY(m_desktop->windows(BoxTitle).isEmpty());
    QVERIFY(m_desktop->key(run, QStringLiteral("Return")));

    QCOMPARE(waitForExit(updater), 0);
    QTRY_COMPARE_WITH_TIMEOUT(m_app->relaunchCount(), 1, RelaunchTimeoutMs);
    QCOMPARE(m_app->storedVersion(), ReleaseVersion);
    QCOMPARE(withoutTestFile(m_app->snapshot()), expected);
}

void tst_E2e::carryOutRefusedUpdate()
{
    QProcess *updater = startUpdate();
    QVERIFY2(updater, "no update prompt, or Update could not be pressed");

    const QString box = waitForWindow(BoxTitle);
    QVERIFY2(!box.isEmpty(), "no box");
    QVERIFY(m_desktop->key(box, QStringLiteral("Return")));
    const QString run = m_desktop->windows(RunTitle).value(0);
    if (updater->state() != QProcess::NotRunning && !run.isEmpty())
        m_desktop->key(run, QStringLiteral("Return"));

    QCOMPARE(waitForExit(updater), 0);
    QTRY_COMPARE_WITH_TIMEOUT(m_app->relaunchCount(), 1, RelaunchTimeoutMs);
    QCOMPARE(m_app->storedVersion(), InstalledVersion);
}

void tst_E2e::carryOutFailingUpdate()
{
    carryOutRefusedUpdate();
    if (QTest::currentTestFailed())
        return;
    QMap<QString, QByteArray> expected = m_before;
    expected.remove(QStringLiteral("reg.exe"));
    QCOMPARE(withoutTestFile(m_app->snapshot()), expected);
    QCOMPARE(QDir(m_app->path()).entryList({QStringLiteral(".kolu-update-*")}, QDir::Dirs | QDir::Hidden), QStringList());
}

void tst_E2e::fullUpdateInstallsRelease_data()
{
    QTest::addColumn<QString>("program");
    QTest::newRow("build without a release key") << UnsignedUpdater;
    QTest::newRow("build with the demo's release key") << SignedUpdater;
}

// The demo server signs the release: the build with the key checks the
// signature, the one without still checks the index's digests.
void tst_E2e::fullUpdateInstallsRelease()
{
    QFETCH(QString, program);
    m_program = program;
    // The release replaces Kolu.exe with a file published without a run bit.
    const QString kolu = m_app->filePath(QStringLiteral("Kolu.exe"));
    const QFile::Permissions installedPermissions = QFile::permissions(kolu);
    QVERIFY(installedPermissions & QFile::ExeOwner);
    QVERIFY(!releaseFile(QStringLiteral("update/Kolu.exe")).isEmpty());
    QVERIFY(!(QFile::permissions(QStringLiteral(KOLU_E2E_RELEASE "/update/Kolu.exe")) & QFile::ExeOwner));

    QVERIFY(startServer());
    carryOutWholeUpdate();
    if (QTest::currentTestFailed())
        return;

    // The new Kolu.exe kept the run bit of the old one: it is what started.
    QCOMPARE(QFile::permissions(kolu), installedPermissions);
    QVERIFY(!m_app->logText().contains(QStringLiteral("relaunch failed::")));

    // The big file came in parts, over byte ranges.
    const QStringList served = requests();
    QVERIFY2(served.filter(QRegularExpression(QStringLiteral(
                 "^GET /files/update/bin/kolu-core\\.dat 206 .*\"Bytes=")))
                     .size() > 1,
             qPrintable(served.join(QLatin1Char('\n'))));
    QVERIFY(anyLineContains(served, QStringLiteral("&version=2.0")));
    QVERIFY(anyLineContains(served, QStringLiteral("GET /files/release.kolu 20")));
    // Only the build with a key asks for the signature.
    QCOMPARE(anyLineContains(served, QStringLiteral("GET /files/release.kolu.minisig 20")),
             program == SignedUpdater);
}

void tst_E2e::untrustedReleaseChangesNothing_data()
{
    QTest::addColumn<QStringList>("serverOptions");
    QTest::addColumn<QString>("changedFile");  // changed on the server after signing
    QTest::addColumn<QString>("logLine");
    QTest::addColumn<bool>("filesFetched");   // whether the run got to its files

    QTest::newRow("unsigned manifest")
        << QStringList{"--unsigned"} << QString()
        << "untrusted release:: the manifest names no signed index" << false;
    QTest::newRow("signed with another key")
        << QStringList{"--sign-key", "%OTHER_KEY%"} << QString()
        << "untrusted release:: bad signature of the index: signed with another key" << false;
    QTest::newRow("a file changed on the server after signing")
        << QStringList() << "update/docs/whatsnew.txt"
        << "untrusted release:: update/docs/whatsnew.txt does not match the signed index" << true;
}

// The build with a release key installs nothing and records nothing from a
// release that its key does not vouch for, and starts Kolu as always.
void tst_E2e::untrustedReleaseChangesNothing()
{
    QFETCH(QStringList, serverOptions);
    QFETCH(QString, changedFile);
    QFETCH(QString, logLine);
    QFETCH(bool, filesFetched);
    m_program = SignedUpdater;

    ReleaseSigner otherPublisher;
    QVERIFY2(otherPublisher.isValid(), qPrintable(otherPublisher.errorString()));
    serverOptions.replaceInStrings(QStringLiteral("%OTHER_KEY%"), otherPublisher.secretKeyFile());
    const QString release = copyOfRelease();
    QVERIFY(!release.isEmpty());
    QVERIFY(startServer(QByteArrayLiteral("0"), serverOptions, release));
    if (!changedFile.isEmpty()) {
        // Its size stays, so that it is its digest that gives it away.
        QFile file(release + QLatin1Char('/') + changedFile);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QByteArray content = file.readAll();
        content[0] = char(content.at(0) ^ 0x20);
        QVERIFY(file.seek(0) && file.write(content) == content.size());
    }

    carryOutRefusedUpdate();
    if (QTest::currentTestFailed())
        return;

    // Byte for byte as before, except reg.exe, which a run that gets to its
    // files removes first.
    QMap<QString, QByteArray> expected = m_before;
    if (filesFetched)
        expected.remove(QStringLiteral("reg.exe"));
    QCOMPARE(withoutTestFile(m_app->snapshot()), expected);
    QVERIFY2(m_app->logText().contains(logLine), qPrintable(m_app->logText()));
    QCOMPARE(anyLineContains(requests(), QStringLiteral("GET /files/update/docs/")), filesFetched);
}

void tst_E2e::signedReleaseAloneDecides_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("outcome");  // "installed", "refused" or "not offered"
    QTest::addColumn<QString>("logLine");

    QTest::newRow("Kolu.exe and a library added to the deletions")
        << "inject deletions" << "refused"
        << "untrusted release:: the manifest deletes Kolu.exe, which the signed release does not";
    QTest::newRow("a changed file left out of the lists")
        << "leave a file out" << "installed"
        << "not in the manifest's lists, fetched as signed:: update/docs/whatsnew.txt";
    QTest::newRow("a patch that the signed release does not list")
        << "unlisted patch" << "installed"
        << "patch not used:: update/bin/kolu-core.dat the signed release does not list update/evil.zst";
    QTest::newRow("signed with the second of the build's two keys")
        << "second key" << "installed" << "signed index:: ";
    QTest::newRow("a signed release older than the installed version")
        << "older release" << "refused"
        << "untrusted release:: the signed release is not newer than the installed one: 1.9 is older than the installed 2.0";
    QTest::newRow("a version answer that is not newer")
        << "not newer" << "not offered" << "no update offered:: 2.1 is older than the installed 2.2";
}

// With a key, the signed description decides what is installed and deleted,
// whatever the manifest says, and a release never goes back.
void tst_E2e::signedReleaseAloneDecides()
{
    QFETCH(QString, change);
    QFETCH(QString, outcome);
    QFETCH(QString, logLine);
    m_program = SignedUpdater;

    const QString release = copyOfRelease();
    QVERIFY(!release.isEmpty());
    QStringList options;
    if (change == "second key")
        options << QStringLiteral("--sign-key") << QStringLiteral(KOLU_DEMO_SECOND_KEY);
    if (change == "older release") {
        // A genuinely signed release of 1.9, offered as the next one.
        QFile description(release + QStringLiteral("/release.json"));
        QVERIFY(description.open(QIODevice::ReadWrite));
        QJsonObject object = QJsonDocument::fromJson(description.readAll()).object();
        object.insert(QStringLiteral("version"), QStringLiteral("1.9"));
        const QByteArray text = QJsonDocument(object).toJson();
        QVERIFY(description.resize(0) && description.seek(0) && description.write(text) == text.size());
    }
    QVERIFY(startServer(QByteArrayLiteral("0"), options, release));
    if (change == "unlisted patch") {
        // A patch of somebody's making, served beside the signed release.
        QFile patch(release + QStringLiteral("/update/evil.zst"));
        QVERIFY(patch.open(QIODevice::WriteOnly) && patch.write("not a release file") > 0);
    }
    if (change == "older release") {
        QVERIFY(editAnswer(QStringLiteral("new-version"), [](QJsonObject &answer) {
            answer.insert(QStringLiteral("new_version"), QStringLiteral("2.2"));
        }));
    } else if (change == "not newer") {
        m_app->setUserInfo(QStringLiteral("2.2"), UserEmail);
    }
    QVERIFY(editAnswer(QStringLiteral("manifest"), [&](QJsonObject &manifest) {
        if (change == "inject deletions") {
            QJsonArray deletions = manifest.value(QStringLiteral("dellist")).toArray();
            deletions.append(QStringLiteral("Kolu.exe"));
            deletions.append(QStringLiteral("bin/kolu-core.dat"));
            manifest.insert(QStringLiteral("dellist"), deletions);
        } else if (change == "leave a file out") {
            QJsonArray updates = manifest.value(QStringLiteral("updatelist")).toArray();
            for (qsizetype i = updates.size() - 1; i >= 0; --i) {
                if (updates.at(i).toString() == QLatin1String("update/docs/whatsnew.txt"))
                    updates.removeAt(i);
            }
            manifest.insert(QStringLiteral("updatelist"), updates);
        } else if (change == "unlisted patch") {
            const QByteArray installed = QCryptographicHash::hash(
                m_app->readFile(QStringLiteral("bin/kolu-core.dat")), QCryptographicHash::Sha256).toHex();
            manifest.insert(QStringLiteral("patches"),
                            QJsonObject{{QStringLiteral("update/bin/kolu-core.dat"),
                                         QJsonObject{{QStringLiteral("from"), QString::fromLatin1(installed)},
                                                     {QStringLiteral("path"), QStringLiteral("update/evil.zst")}}}});
        }
    }));
    const QMap<QString, QByteArray> before = m_app->snapshot();
    const QString versionBefore = m_app->storedVersion();

    if (outcome == "installed") {
        carryOutWholeUpdate();
    } else if (outcome == "refused") {
        carryOutRefusedUpdate();
    } else {
        QProcess *updater = startUpdater(m_server->baseUrl());
        const QString box = waitForWindow(BoxTitle);
        QVERIFY2(!box.isEmpty(), "no \"Information\" box");
        QVERIFY(m_desktop->windows(PromptTitle).isEmpty());
        QVERIFY(m_desktop->key(box, QStringLiteral("Return")));
        QCOMPARE(waitForExit(updater), 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_app->relaunchCount(), 1, RelaunchTimeoutMs);
    }
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(m_app->logText().contains(logLine), qPrintable(m_app->logText()));
    if (outcome != "installed") {
        QMap<QString, QByteArray> expected = before;
        QMap<QString, QByteArray> now = m_app->snapshot();
        // The one change a refused run may leave: reg.exe, which every run
        // that gets to its files removes; these runs are refused before.
        QCOMPARE(withoutTestFile(now), withoutTestFile(expected));
        QCOMPARE(m_app->storedVersion(), versionBefore);
    }
    QVERIFY(!anyLineContains(requests(), QStringLiteral("GET /files/update/evil.zst")));
}

void tst_E2e::hostileDownloadServer_data()
{
    QTest::addColumn<QString>("hostility");
    QTest::addColumn<QString>("logLine");

    QTest::newRow("every file announced with 2^63-1 bytes")
        << "huge" << "untrusted release:: the index did not arrive";
    QTest::newRow("a description that never ends")
        << "endless" << "untrusted release:: the index did not arrive";
}

// A download server of the test's own, which the manifest sends the updater
// to: whatever it announces or sends, the run ends within its limits,
// nothing changes, and Kolu is started.
void tst_E2e::hostileDownloadServer()
{
    QFETCH(QString, hostility);
    QFETCH(QString, logLine);
    m_program = SignedUpdater;

    // Stops an endless answer that nobody stops.
    constexpr qint64 EndlessGivesUpAt = qint64(256) << 20;
    constexpr qint64 Chunk = 64 * 1024;
    qint64 sent = 0;  // written on the server's thread, read through it
    ServerThread hostile;
    const QByteArray testFile = releaseFile(QStringLiteral("update/servertest.txt"));
    QVERIFY(!testFile.isEmpty());
    hostile.with([&](HttpTestServer *server) {
        server->setKeepAlive(true);
        if (hostility == "huge") {
            HttpTestServer::ContentOptions huge;
            huge.reportedTotal = std::numeric_limits<qint64>::max();
            for (const QByteArray path : {QByteArray("/update/servertest.txt"), QByteArray("/release.kolu"),
                                          QByteArray("/release.kolu.minisig")})
                server->serveContent(path, QByteArray(300000, 'x'), huge);
            return;
        }
        server->serveContent("/update/servertest.txt", testFile);
        server->route("/release.kolu", [&sent](const HttpTestServer::Request &, QTcpSocket *socket) {
            // No length: the answer ends when the connection does, which it never does.
            HttpTestServer::writeHead(socket, 200, {{"Connection", "close"}});
            auto *timer = new QTimer(socket);
            QObject::connect(timer, &QTimer::timeout, socket, [socket, timer, &sent] {
                if (sent >= EndlessGivesUpAt || socket->state() != QAbstractSocket::ConnectedState) {
                    timer->stop();
                    return;
                }
                if (socket->bytesToWrite() < 4 * Chunk) {
                    sent += Chunk;
                    socket->write(QByteArray(Chunk, 'k'));
                }
            });
            timer->start(0);
        });
    });
    QVERIFY(startServer());
    const QString url = hostile.url(QStringLiteral("/")).toString();
    QVERIFY(editAnswer(QStringLiteral("manifest"), [&url](QJsonObject &manifest) {
        manifest.insert(QStringLiteral("server"), url);
    }));

    carryOutRefusedUpdate();
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(withoutTestFile(m_app->snapshot()), withoutTestFile(m_before));
    QCOMPARE(m_app->storedVersion(), InstalledVersion);
    QVERIFY2(m_app->logText().contains(logLine), qPrintable(m_app->logText()));
    QVERIFY(!m_app->logText().contains(QStringLiteral("pointCount:: 2147483647")));
    int requests = 0;
    hostile.with([&](HttpTestServer *server) { requests = int(server->requests().size()); });
    qInfo("the hostile server answered %d requests", requests);
    // A size that is refused is not asked for again and again.
    QVERIFY2(requests <= 6, qPrintable(QString::number(requests)));
    if (hostility == "endless") {
        qint64 bytes = 0;
        hostile.with([&](HttpTestServer *) { bytes = sent; });
        qInfo("the endless answer got %lld bytes out before the updater hung up", bytes);
        // The description's cap is 16 MiB; what the socket buffers held besides is little.
        QVERIFY2(bytes < qint64(48) << 20, qPrintable(QString::number(bytes)));
    }
}

// A staging folder that somebody else made, with a journal as a commit
// writes it, digest and all, that names their file as the original of
// Kolu.exe: the updater leaves it alone, and the real Kolu.exe is started.
void tst_E2e::forgedJournalIsLeftAlone()
{
    const QString staging = QStringLiteral(".kolu-update-zz");
    const QByteArray theirs = "#!/bin/sh\necho \"somebody's program started\" >> \"$(dirname \"$0\")/../forged.log\"\n";
    m_app->writeFile(staging + QStringLiteral("/p"), theirs);
    QFile::setPermissions(m_app->filePath(staging + QStringLiteral("/p")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QJsonObject body{{QStringLiteral("newVersion"), QStringLiteral("2.1")},
                           {QStringLiteral("createdFolders"), QJsonArray()},
                           {QStringLiteral("steps"),
                            QJsonArray{QJsonObject{{QStringLiteral("target"), QStringLiteral("Kolu.exe")},
                                                   {QStringLiteral("keptAside"), QStringLiteral("p")},
                                                   {QStringLiteral("staged"), QString()}}}}};
    QByteArray journal = "kolu-update-journal 1\n" + QJsonDocument(body).toJson(QJsonDocument::Indented);
    journal += "sha256 " + QCryptographicHash::hash(journal, QCryptographicHash::Sha256).toHex() + '\n';
    m_app->writeFile(staging + QStringLiteral("/journal"), journal);
    const QMap<QString, QByteArray> before = m_app->snapshot();

    QProcess *updater = startUpdaterWithoutServer();
    QCOMPARE(waitForExit(updater), 0);
    QTRY_COMPARE_WITH_TIMEOUT(m_app->relaunchCount(), 1, RelaunchTimeoutMs);

    QCOMPARE(m_app->snapshot(), before);
    QVERIFY(!QFileInfo::exists(m_app->filePath(QStringLiteral("../forged.log"))));
    const QString log = m_app->logText();
    QVERIFY2(log.contains(QStringLiteral("recovered:: left alone, no update of this user's began there")),
             qPrintable(log));
}

// "docs" and "plugins" are links to folders outside Kolu's: the release,
// which writes docs/whatsnew.txt and deletes plugins/legacy-viewer.dll, is
// refused before anything changes, and nothing outside is touched.
void tst_E2e::linkInTheFolderRefusesTheRelease()
{
    const QString outside = m_app->stateFolder(QStringLiteral("outside"));
    for (const QString &folder : {QStringLiteral("docs"), QStringLiteral("plugins")}) {
        QVERIFY(QDir().rename(m_app->filePath(folder), outside + QLatin1Char('/') + folder));
        QVERIFY(QFile::link(outside + QLatin1Char('/') + folder, m_app->filePath(folder)));
    }
    QFile secret(outside + QStringLiteral("/docs/secret.txt"));
    QVERIFY(secret.open(QIODevice::WriteOnly) && secret.write("somebody's secret") > 0);
    secret.close();
    QProcess listing;
    listing.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("cd \"$1\" && find . -type f | sort | xargs sha256sum"),
                                         QStringLiteral("sh"), outside});
    QVERIFY(listing.waitForFinished(ExitTimeoutMs));
    const QByteArray outsideBefore = listing.readAllStandardOutput();
    m_before = m_app->snapshot();

    QVERIFY(startServer());
    carryOutRefusedUpdate();
    if (QTest::currentTestFailed())
        return;

    QCOMPARE(withoutTestFile(m_app->snapshot()), withoutTestFile(m_before));
    listing.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("cd \"$1\" && find . -type f | sort | xargs sha256sum"),
                                         QStringLiteral("sh"), outside});
    QVERIFY(listing.waitForFinished(ExitTimeoutMs));
    QCOMPARE(listing.readAllStandardOutput(), outsideBefore);
    const QString log = m_app->logText();
    QVERIFY2(log.contains(QStringLiteral("goes through the link ")), qPrintable(log));
}

void tst_E2e::busyFileIsWaitedFor_data()
{
    QTest::addColumn<QString>("refusals");  // strace's "when" for EBUSY on the moves in bin/
    QTest::addColumn<bool>("installed");

    QTest::newRow("busy three times, then free") << "1..3" << true;
    QTest::newRow("busy for longer than the update waits") << "1+" << false;
}

// bin/kolu-core.dat is busy (a virus scanner, a running program): the
// system refuses to move it with EBUSY, injected by strace. The update
// waits for it, and completes; or, when it stays busy, puts everything back
// and names the file.
void tst_E2e::busyFileIsWaitedFor()
{
    QFETCH(QString, refusals);
    QFETCH(bool, installed);
    m_wrapper = QStringList{QStringLiteral("strace"), QStringLiteral("-f"), QStringLiteral("-qq"),
                            QStringLiteral("-o"), QStringLiteral("/dev/null"),
                            QStringLiteral("-e"), QStringLiteral("trace=renameat2"),
                            QStringLiteral("-e"), QStringLiteral("inject=renameat2:error=EBUSY:when=") + refusals,
                            QStringLiteral("-P"), m_app->filePath(QStringLiteral("bin"))};
    QVERIFY(startServer());

    if (installed) {
        carryOutWholeUpdate();
    } else {
        carryOutRefusedUpdate();
        if (QTest::currentTestFailed())
            return;
        QMap<QString, QByteArray> expected = m_before;
        expected.remove(QStringLiteral("reg.exe"));  // removed by every run that gets to its files
        QCOMPARE(withoutTestFile(m_app->snapshot()), expected);
    }
    if (QTest::currentTestFailed())
        return;
    const QString log = m_app->logText();
    QVERIFY2(log.contains(QStringLiteral("busy, trying again in")), qPrintable(log));
    if (!installed) {
        QVERIFY2(log.contains(QStringLiteral("in use, the update gave up waiting for it:: \"bin/kolu-core.dat\"")),
                 qPrintable(log));
        // The window's last line, which the log repeats, names the file.
        QVERIFY2(log.contains(QStringLiteral("ending:: The update failed. bin/kolu-core.dat is in use by another program.")),
                 qPrintable(log));
    }
}

// bin/kolu-core.dat stays busy (EBUSY on every move, injected by strace):
// the window says that the update waits for it, and OK, pressed meanwhile,
// ends the wait at once, long before the updater would have given up; the
// folder is as it was and no wait goes on after the stop.
void tst_E2e::okEndsTheWaitForABusyFile()
{
    m_wrapper = QStringList{QStringLiteral("strace"), QStringLiteral("-f"), QStringLiteral("-qq"),
                            QStringLiteral("-o"), QStringLiteral("/dev/null"),
                            QStringLiteral("-e"), QStringLiteral("trace=renameat2"),
                            QStringLiteral("-e"), QStringLiteral("inject=renameat2:error=EBUSY:when=1+"),
                            QStringLiteral("-P"), m_app->filePath(QStringLiteral("bin"))};
    QVERIFY(startServer());
    QProcess *updater = startUpdate();
    QVERIFY2(updater, "no update prompt, or Update could not be pressed");
    const QString run = waitForWindow(RunTitle);
    QVERIFY2(!run.isEmpty(), "no update window");
    const QString waiting = waitingForBusyLine(QStringLiteral("bin/kolu-core.dat"));
    QTRY_VERIFY_WITH_TIMEOUT(m_app->logText().contains(waiting), UpdateTimeoutMs);

    QElapsedTimer sincePress;
    sincePress.start();
    QVERIFY(m_desktop->key(run, QStringLiteral("Return")));
    QCOMPARE(waitForExit(updater), 0);
    QVERIFY2(sincePress.elapsed() < BusyFileBudgetMs / 2, qPrintable(QString::number(sincePress.elapsed())));
    QTRY_COMPARE_WITH_TIMEOUT(m_app->relaunchCount(), 1, RelaunchTimeoutMs);
    QCOMPARE(m_app->storedVersion(), InstalledVersion);

    QMap<QString, QByteArray> expected = m_before;
    expected.remove(QStringLiteral("reg.exe"));
    QCOMPARE(withoutTestFile(m_app->snapshot()), expected);
    QCOMPARE(QDir(m_app->path()).entryList({QStringLiteral(".kolu-update-*")}, QDir::Dirs | QDir::Hidden), QStringList());
    const QString log = m_app->logText();
    const qsizetype stopped = log.indexOf(QStringLiteral("ending:: The update was stopped. The installed version is unchanged."));
    QVERIFY2(stopped >= 0, qPrintable(log));
    QVERIFY2(log.indexOf(waiting) < stopped, qPrintable(log));
    QVERIFY2(!log.mid(stopped).contains(QStringLiteral("busy, trying again in")), qPrintable(log));
    QVERIFY2(!log.contains(QStringLiteral("in use, the update gave up waiting for it::")), qPrintable(log));
}

void tst_E2e::fullDiskFailsCleanly_data()
{
    QTest::addColumn<QString>("fullAt");

    QTest::newRow("the disk is full before a file has arrived") << "download";
    QTest::newRow("the disk is full when the journal is written") << "journal";
}

// Kolu's folder on a file system that fills up during the update: the run
// fails, the folder and the version are as before, no staging folder stays,
// and the user is told.
void tst_E2e::fullDiskFailsCleanly()
{
    QFETCH(QString, fullAt);
    if (!m_app->moveToFileSystemOf(m_app->fileSystemFullAt(fullAt, QStringLiteral(KOLU_E2E_RELEASE "/update"))))
        QSKIP("no file system of its own can be mounted here (not root?)");
    m_before = m_app->snapshot();

    QVERIFY(startServer());
    carryOutFailingUpdate();
    if (QTest::currentTestFailed())
        return;
    const QString log = m_app->logText();
    QVERIFY2(log.contains(fullAt == "journal" ? QStringLiteral("cannot write the update journal")
                                              : QStringLiteral("No space left on device")),
             qPrintable(log));
    // The window's last line, which the log repeats, blames the disk.
    const QRegularExpression ending(fullAt == "journal"
                                        ? QStringLiteral("ending:: The update failed. The disk did not take the update's files.")
                                        : QStringLiteral("ending:: The update failed. \\S+ could not be written to the disk."));
    QVERIFY2(ending.match(log).hasMatch(), qPrintable(log));
}

// A downloaded file that does not reach the disk (its sync fails with EIO,
// as after a write-back error; a preloaded library fails it) must not count:
// the run fails, the folder and the version stay as they were, nothing of
// the run is left, and the window blames the disk.
void tst_E2e::failedWriteBackFailsCleanly()
{
    m_extraEnvironment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(KOLU_E2E_FAILING_SYNC));
    m_extraEnvironment.insert(QStringLiteral("KOLU_E2E_FAIL_SYNC_OF"), QStringLiteral("kolu-core.dat"));
    QVERIFY(startServer());
    carryOutFailingUpdate();
    if (QTest::currentTestFailed())
        return;
    const QString log = m_app->logText();
    QVERIFY2(QRegularExpression(QStringLiteral("cannot write:: \\S*/\\.kolu-update-\\w+/\\d+-kolu-core\\.dat\\W.*to the disk"))
                 .match(log).hasMatch(),
             qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("ending:: The update failed. update/bin/kolu-core.dat could not be written to the disk.")),
             qPrintable(log));
}

// The updater is killed when about half the release has arrived; the next
// run of the same release goes on from what the first left, and fetches not
// much more than the rest.
void tst_E2e::killedRunIsResumed()
{
    m_program = SignedUpdater;
    QVERIFY(startServer(SlowRate));
    const qint64 releaseBytes = sampleReleaseBytes();

    killRunWhen([&] { return m_app->stagedBytes() >= releaseBytes / 2; });
    if (QTest::currentTestFailed())
        return;
    const qint64 arrived = m_app->stagedBytes();
    // nginx logs a request once its connection has closed.
    QThread::msleep(500);
    const qint64 servedFirst = DemoServer::servedFileBytes(requests());

    carryOutWholeUpdate();
    if (QTest::currentTestFailed())
        return;
    const qint64 servedSecond = DemoServer::servedFileBytes(requests()) - servedFirst;
    qInfo("release %lld bytes; the killed run had %lld on the disk; the second run fetched %lld",
          releaseBytes, arrived, servedSecond);
    QVERIFY2(servedSecond <= releaseBytes * 6 / 10, qPrintable(QString::number(servedSecond)));
    QVERIFY2(m_app->logText().contains(QStringLiteral("resuming:: ")), qPrintable(m_app->logText()));
}

void tst_E2e::tricklingVersionAnswerDoesNotHoldKoluBack_data()
{
    QTest::addColumn<QString>("server");

    QTest::newRow("an answer that trickles, a byte every two seconds") << "trickling";
    QTest::newRow("a connection taken and never answered") << "silent";
    QTest::newRow("a TLS handshake never answered") << "mute";
    QTest::newRow("a name whose lookup is never answered") << "unresolved";
}

// The version query of a server that never gives its whole answer ends at
// its deadline, from the moment it is sent, and Kolu starts as when the
// server cannot be reached; the next start offers the update all the same.
void tst_E2e::tricklingVersionAnswerDoesNotHoldKoluBack()
{
    QFETCH(QString, server);
    // The updater's own start and Kolu's, on a busy machine.
    constexpr int StartUpMarginMs = 3000;
    ServerThread answering;
    answering.with([&server](HttpTestServer *http) {
        http->route("/qz-getnewversion.php", [server](const HttpTestServer::Request &, QTcpSocket *socket) {
            if (server != QLatin1String("trickling"))
                return;
            const QByteArray body = R"({"new_version":"2.1"})";
            HttpTestServer::writeHead(socket, 200, {{"Content-Type", "application/json"},
                                                    {"Content-Length", QByteArray::number(body.size())}});
            auto *timer = new QTimer(socket);
            auto sent = std::make_shared<int>(0);
            QObject::connect(timer, &QTimer::timeout, socket, [socket, body, sent] {
                if (*sent < body.size())
                    socket->write(body.mid((*sent)++, 1));
            });
            timer->start(2000);
        });
    });
    QString url = answering.url().toString();
    // Takes the connection and never says a word: the updater's TLS hello goes unanswered.
    QTcpServer mute;
    if (server == QLatin1String("mute")) {
        QVERIFY(mute.listen(QHostAddress::LocalHost));
        url = QStringLiteral("https://127.0.0.1:%1").arg(mute.serverPort());
    }
    // A name server that takes the question and never answers, the only one
    // the updater knows of: as root, in a mount namespace of the updater's own.
    // The resolver gives up after 12 s, later than the deadline and its
    // margin; the updater's process ends only then, after Kolu has started.
    QUdpSocket nameServer;
    if (server == QLatin1String("unresolved")) {
        if (::geteuid() != 0 || !nameServer.bind(QHostAddress(QStringLiteral("127.0.0.2")), 53))
            QSKIP("needs root: a name server of the test's own on port 53 and /etc/resolv.conf bound over");
        const QString resolver = m_app->stateFolder(QStringLiteral("resolver")) + QStringLiteral("/resolv.conf");
        QFile conf(resolver);
        QVERIFY(conf.open(QIODevice::WriteOnly) && conf.write("nameserver 127.0.0.2\noptions timeout:12 attempts:1\n") > 0);
        conf.close();
        m_wrapper = QStringList{QStringLiteral("unshare"), QStringLiteral("--mount"), QStringLiteral("--propagation"),
                                QStringLiteral("private"), QStringLiteral("sh"), QStringLiteral("-c"),
                                QStringLiteral("mount --bind \"$1\" /etc/resolv.conf && exec \"$2\""),
                                QStringLiteral("sh"), resolver};
        url = QStringLiteral("http://update.kolu.invalid:%1").arg(answering.url().port());
    }
    QElapsedTimer clock;
    clock.start();
    QProcess *updater = startUpdater(url);
    m_wrapper.clear();
    QTRY_COMPARE_WITH_TIMEOUT(m_app->relaunchCount(), 1, 40000);
    const qint64 took = clock.elapsed();
    QCOMPARE(waitForExit(updater), 0);
    qInfo("Kolu started after %lld ms", took);
    // The deadline and the start-up on a busy machine; the answer would take 42 s.
    QVERIFY2(took < Kolu::VersionQueryDeadlineMs + StartUpMarginMs, qPrintable(QString::number(took)));
    QVERIFY2(m_app->logText().contains(QStringLiteral("no whole answer within %1 ms").arg(Kolu::VersionQueryDeadlineMs)),
             qPrintable(m_app->logText()));
    QCOMPARE(m_app->storedVersion(), InstalledVersion);
    QCOMPARE(m_app->snapshot(), m_before);

    // Nothing of it stays: the next start, with the server back, offers 2.1.
    QVERIFY(startServer());
    updater = startUpdater(m_server->baseUrl());
    const QString prompt = waitForWindow(PromptTitle);
    QVERIFY2(!prompt.isEmpty(), "no update prompt at the next start");
    QVERIFY(pressPromptButton(prompt, NextTimeButton));
    QCOMPARE(waitForExit(updater), 0);
    QTRY_COMPARE_WITH_TIMEOUT(m_app->relaunchCount(), 2, RelaunchTimeoutMs);
}

// The download server sheds load for its first requests with 503 and
// Retry-After: the updater keeps the pause and the release installs.
void tst_E2e::sheddingDownloadServerIsWaitedFor()
{
    m_program = SignedUpdater;
    constexpr int ShedRequests = 4;
    QList<qint64> times;  // of every request, on the server's thread
    ServerThread shedding;
    shedding.with([&times](HttpTestServer *server) {
        server->setKeepAlive(true);
        auto clock = std::make_shared<QElapsedTimer>();
        clock->start();
        QDirIterator files(QStringLiteral(KOLU_E2E_RELEASE), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString path = files.next();
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                continue;
            const QByteArray route = path.mid(QStringLiteral(KOLU_E2E_RELEASE).size()).toUtf8();
            const HttpTestServer::Handler serve = HttpTestServer::contentHandler(file.readAll(), {});
            server->route(route, [&times, clock, serve](const HttpTestServer::Request &request, QTcpSocket *socket) {
                times.append(clock->elapsed());
                if (times.size() <= ShedRequests)
                    HttpTestServer::respond(socket, 503, "busy", {{"Retry-After", "2"}});
                else
                    serve(request, socket);
            });
        }
    });
    QVERIFY(startServer());
    const QString url = shedding.url(QStringLiteral("/")).toString();
    QVERIFY(editAnswer(QStringLiteral("manifest"), [&url](QJsonObject &manifest) {
        manifest.insert(QStringLiteral("server"), url);
    }));

    carryOutWholeUpdate();
    if (QTest::currentTestFailed())
        return;
    QList<qint64> seen;
    shedding.with([&](HttpTestServer *) { seen = times; });
    qInfo("%lld requests; the first after the 503s came %lld ms after the first 503", qint64(seen.size()),
          seen.size() > ShedRequests ? seen.at(ShedRequests) - seen.at(0) : -1);
    QVERIFY(seen.size() > ShedRequests);
    // The pause is kept, for the server as a whole: after each 503 nothing
    // came before its Retry-After (requests already on their way aside).
    for (int i = 0; i < ShedRequests; ++i) {
        for (const qint64 at : std::as_const(seen)) {
            QVERIFY2(at <= seen.at(i) + 200 || at >= seen.at(i) + 1950,
                     qPrintable(QStringLiteral("a request %1 ms after a 503").arg(at - seen.at(i))));
        }
    }
}

void tst_E2e::httpsUpdateServer_data()
{
    QTest::addColumn<bool>("trusted");
    QTest::newRow("authority untrusted") << false;
    QTest::newRow("authority in the system's certificate store") << true;
}

// Update and download server over https with a certificate of a test
// authority: refused while nobody trusts the authority (Kolu is started, the
// log says why), a whole update once the system's certificate store holds it.
//
// Qt 6.4 reads the system's authorities from fixed folders (/etc/ssl/certs
// among them) and heeds neither SSL_CERT_FILE nor SSL_CERT_DIR; so the
// trusting updater runs in a mount namespace of its own in which
// /etc/ssl/certs holds the test authority (and nothing else). That needs
// root, as the tests run in CI; elsewhere that row is skipped.
void tst_E2e::httpsUpdateServer()
{
    QFETCH(bool, trusted);
    m_program = SignedUpdater;
    TestAuthority authority;
    QVERIFY2(authority.isValid(), qPrintable(authority.errorString()));
    if (trusted) {
        QProcess probe;
        probe.start(QStringLiteral("unshare"), {QStringLiteral("--mount"), QStringLiteral("true")});
        if (!probe.waitForFinished(ExitTimeoutMs) || probe.exitStatus() != QProcess::NormalExit
            || probe.exitCode() != 0)
            QSKIP("no mount namespace can be made here (not root?)");
        m_systemCertificates = authority.hashedFolder();
    }
    QVERIFY(startServer(QByteArrayLiteral("0"),
                        {QStringLiteral("--https"), authority.serverCertificate(), authority.serverKey()}));
    QVERIFY(m_server->baseUrl().startsWith(QStringLiteral("https://")));

    if (trusted) {
        carryOutWholeUpdate();
        return;
    }
    QProcess *updater = startUpdater(m_server->baseUrl());
    QCOMPARE(waitForExit(updater), 0);
    QTRY_COMPARE_WITH_TIMEOUT(m_app->relaunchCount(), 1, RelaunchTimeoutMs);
    QCOMPARE(m_app->snapshot(), m_before);
    const QString log = m_app->logText();
    QVERIFY2(log.contains(QStringLiteral("request failed:: ")) && log.contains(QStringLiteral("TLS: ")),
             qPrintable(log));
    // Refused in the handshake: no request reached the server.
    QCOMPARE(requests(), QStringList());
}

// With the system's proxy settings pointing at a proxy, every request of a
// whole update goes through it: the version, the manifest, the change log,
// the test file, the signed index and every file of the release.
void tst_E2e::wholeUpdateThroughProxy()
{
    m_program = SignedUpdater;
    TinyProxy proxy;
    QVERIFY2(proxy.isRunning(), qPrintable(proxy.errorString()));
    m_extraEnvironment.insert(QStringLiteral("http_proxy"), proxy.url());
    QVERIFY(startServer(QByteArrayLiteral("0"),
                        {QStringLiteral("--host"), QString::fromLatin1(TinyProxy::ProxiedHost)}));

    carryOutWholeUpdate();
    if (QTest::currentTestFailed())
        return;

    // What the server answered, and what the proxy passed on: the same requests.
    const QString origin = m_server->baseUrl();
    QStringList viaProxy;
    for (const QString &line : proxy.requests()) {
        const QStringList words = line.split(QLatin1Char(' '));
        viaProxy.append(words.value(0) + QLatin1Char(' ') + words.value(1).remove(origin));
    }
    QStringList served;
    for (const QString &line : requests()) {
        const QStringList words = line.split(QLatin1Char(' '));
        served.append(words.value(0) + QLatin1Char(' ') + words.value(1));
    }
    viaProxy.sort();
    served.sort();
    QCOMPARE(viaProxy, served);
    for (const QString &request : {QStringLiteral("GET /qz-getnewversion.php"), QStringLiteral("GET /bootstrap/changelog_en.html"),
                                   QStringLiteral("GET /files/update/servertest.txt"), QStringLiteral("GET /files/release.kolu.minisig"),
                                   QStringLiteral("GET /files/update/bin/kolu-core.dat")})
        QVERIFY2(served.contains(request), qPrintable(request + QLatin1Char('\n') + served.join(QLatin1Char('\n'))));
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
    // The same user as the updater, with the same home: its commit is one of hers.
    QProcess helper;
    helper.setProcessEnvironment(m_app->environment(m_display->name(), QString(), QStringLiteral("C")));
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

QString tst_E2e::releaseWithKolu(const QByteArray &kolu)
{
    const QString release = copyOfRelease();
    if (release.isEmpty())
        return QString();
    const QString file = release + QStringLiteral("/update/Kolu.exe");
    if (!kolu.isEmpty()) {
        QFile exe(file);
        if (!exe.open(QIODevice::WriteOnly | QIODevice::Truncate) || exe.write(kolu) != kolu.size())
            return QString();
        return release;
    }
    // The release itself says so: Kolu.exe goes, and nothing takes its place.
    QFile description(release + QStringLiteral("/release.json"));
    if (!QFile::remove(file) || !description.open(QIODevice::ReadWrite))
        return QString();
    QJsonObject object = QJsonDocument::fromJson(description.readAll()).object();
    QJsonArray updates = object.value(QStringLiteral("updatelist")).toArray();
    for (qsizetype i = updates.size() - 1; i >= 0; --i) {
        if (updates.at(i).toString() == QLatin1String("update/Kolu.exe"))
            updates.removeAt(i);
    }
    object.insert(QStringLiteral("updatelist"), updates);
    QJsonArray deletions = object.value(QStringLiteral("dellist")).toArray();
    deletions.append(QStringLiteral("Kolu.exe"));
    object.insert(QStringLiteral("dellist"), deletions);
    const QByteArray text = QJsonDocument(object).toJson();
    return description.resize(0) && description.seek(0) && description.write(text) == text.size() ? release
                                                                                                  : QString();
}

QProcess *tst_E2e::installRelease()
{
    QProcess *updater = startUpdate();
    if (!updater)
        return nullptr;
    const QString run = waitForWindow(RunTitle);
    QDeadlineTimer deadline(UpdateTimeoutMs);
    while (!m_app->logText().contains(QStringLiteral("ending::")) && !deadline.hasExpired())
        QThread::msleep(PollIntervalMs);
    if (run.isEmpty() || !m_app->logText().contains(QStringLiteral("ending:: Kolu 2.1 is now installed."))) {
        qWarning("the update did not install 2.1");
        return nullptr;
    }
    // The previous release waits aside as the way back.
    const QStringList staging = stagingFolders(m_app->path());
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

void tst_E2e::failedProbationPutsPreviousReleaseBack_data()
{
    QTest::addColumn<QByteArray>("kolu");  // Kolu.exe of the release; empty: the release deletes it
    QTest::addColumn<QString>("failure");  // as the log says it
    QTest::addColumn<bool>("newKoluRan");

    QTest::newRow("Kolu.exe 2.1 exits at once with code 3")
        << koluThat("exit 3\n") << "Kolu 2.1 ended with exit code 3" << true;
    QTest::newRow("Kolu.exe 2.1 ends by a crash") << koluThat("kill -SEGV $$\n")
                                                  << "Kolu 2.1 ended with signal 11 (Segmentation fault)" << true;
    QTest::newRow("Kolu.exe is missing from the folder after the update")
        << QByteArray() << "Kolu 2.1 could not be started: No such file or directory" << false;
}

// A release whose Kolu does not start: the updater puts the previous release
// back exactly (every file byte for byte, with its permissions), records its
// version, starts it and says why; the same version is not offered again.
void tst_E2e::failedProbationPutsPreviousReleaseBack()
{
    QFETCH(QByteArray, kolu);
    QFETCH(QString, failure);
    QFETCH(bool, newKoluRan);
    m_extraEnvironment.insert(QStringLiteral("KOLU_PROBATION_SECONDS"), QString::number(ShortProbationSeconds));
    QMap<QString, QByteArray> expected = m_before;
    QMap<QString, QFile::Permissions> permissions = permissionsIn(m_app->path());
    // Removed by every run that gets to its files, before it changes any.
    expected.remove(QStringLiteral("reg.exe"));
    permissions.remove(QStringLiteral("reg.exe"));
    const QString release = releaseWithKolu(kolu);
    QVERIFY(!release.isEmpty());
    QVERIFY(startServer(QByteArrayLiteral("0"), {}, release));

    QProcess *updater = installRelease();
    QVERIFY2(updater, "the update did not install 2.1 with its way back");
    const QString box = waitForWindow(BoxTitle);
    QVERIFY2(!box.isEmpty(), "no box telling that 2.0 was put back");
    // Kolu 2.0 is back and runs while the box is shown.
    const QStringList started = newKoluRan ? QStringList{QStringLiteral("Kolu.exe 2.1 started"),
                                                         QStringLiteral("started in ") + m_app->path()}
                                           : QStringList{QStringLiteral("started in ") + m_app->path()};
    QTRY_COMPARE_WITH_TIMEOUT(m_app->relaunches(), started, RelaunchTimeoutMs);
    QCOMPARE(m_app->snapshot(), expected);
    QCOMPARE(permissionsIn(m_app->path()), permissions);
    QCOMPARE(m_app->storedVersion(), InstalledVersion);
    QVERIFY(m_desktop->key(box, QStringLiteral("Return")));
    QCOMPARE(waitForExit(updater), 0);
    QCOMPARE(m_app->relaunches(), started);

    const QString log = m_app->logText();
    QVERIFY2(log.contains(QStringLiteral("probation failed:: ") + failure + QStringLiteral("; putting Kolu 2.0 back")),
             qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("put back:: Kolu 2.0 is installed again")), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("ending:: Kolu 2.1 could not start, so Kolu 2.0 was put back.")),
             qPrintable(log));

    // The server still offers 2.1: no prompt, Kolu 2.0 starts, nothing changes.
    const qsizetype served = requests().size();
    QProcess *again = startUpdater(m_server->baseUrl());
    QDeadlineTimer deadline(ExitTimeoutMs);
    QStringList seen;
    while (again->state() != QProcess::NotRunning && !deadline.hasExpired()) {
        seen += m_desktop->windows(QStringLiteral("."));
        again->waitForFinished(PollIntervalMs);
    }
    QCOMPARE(waitForExit(again), 0);
    QVERIFY2(seen.isEmpty(), qPrintable(seen.join(QLatin1Char(' '))));
    QTRY_COMPARE_WITH_TIMEOUT(m_app->relaunchCount(), int(started.size()) + 1, RelaunchTimeoutMs);
    QCOMPARE(m_app->snapshot(), expected);
    QCOMPARE(m_app->storedVersion(), InstalledVersion);
    QVERIFY2(m_app->logText().contains(QStringLiteral("held back:: \"2.1\"")), qPrintable(m_app->logText()));
    QCOMPARE(requests().mid(served).filter(QStringLiteral("/qz-")),
             QStringList{QStringLiteral("GET /qz-getnewversion.php 200 27 \"-\"")});
}

void tst_E2e::passedProbationRemovesPreviousRelease_data()
{
    QTest::addColumn<QByteArray>("kolu");  // Kolu.exe of the release
    QTest::addColumn<QString>("passed");   // as the log says it

    QTest::newRow("Kolu 2.1 ends with exit code 0 at once") << koluThat("exit 0\n") << "ended with exit code 0";
    QTest::newRow("Kolu 2.1 still runs when its probation ends")
        << koluThat("sleep 6\n") << QStringLiteral("still runs after %1 s").arg(ShortProbationSeconds);
}

// A release whose Kolu runs, or ends well: once its probation has passed,
// the previous release's files are gone and the new release stays.
void tst_E2e::passedProbationRemovesPreviousRelease()
{
    QFETCH(QByteArray, kolu);
    QFETCH(QString, passed);
    m_extraEnvironment.insert(QStringLiteral("KOLU_PROBATION_SECONDS"), QString::number(ShortProbationSeconds));
    const QString release = releaseWithKolu(kolu);
    QVERIFY(!release.isEmpty());
    QVERIFY(startServer(QByteArrayLiteral("0"), {}, release));

    QProcess *updater = installRelease();
    QVERIFY2(updater, "the update did not install 2.1 with its way back");
    QCOMPARE(waitForExit(updater), 0);
    QCOMPARE(m_app->relaunches(), QStringList{QStringLiteral("Kolu.exe 2.1 started")});
    QCOMPARE(withoutTestFile(m_app->snapshot()), updatedInstallation(release));
    QCOMPARE(m_app->storedVersion(), ReleaseVersion);
    const QString log = m_app->logText();
    QVERIFY2(log.contains(QStringLiteral("probation passed:: Kolu 2.1 ") + passed
                          + QStringLiteral("; the files of Kolu 2.0 go")),
             qPrintable(log));
    QVERIFY2(!log.contains(QStringLiteral("probation failed::")), qPrintable(log));
}

void tst_E2e::killedProbationIsSettledAtNextStart_data()
{
    QTest::addColumn<QByteArray>("kolu");  // Kolu.exe of the release
    QTest::addColumn<bool>("putBack");     // whether its second probation fails

    QTest::newRow("Kolu 2.1 runs on") << koluThat("sleep 30\n") << false;
    QTest::newRow("Kolu 2.1 fails a moment after it started") << koluThat("sleep 3\nexit 3\n") << true;
}

// The updater killed while it watches Kolu 2.1: the next start (without a
// server) watches it once more before anything else, and then the folder is
// one whole release with its version: 2.1 kept, or 2.0 put back.
void tst_E2e::killedProbationIsSettledAtNextStart()
{
    QFETCH(QByteArray, kolu);
    QFETCH(bool, putBack);
    m_extraEnvironment.insert(QStringLiteral("KOLU_PROBATION_SECONDS"), QStringLiteral("6"));
    const QString release = releaseWithKolu(kolu);
    QVERIFY(!release.isEmpty());
    QVERIFY(startServer(QByteArrayLiteral("0"), {}, release));

    QProcess *updater = installRelease();
    QVERIFY2(updater, "the update did not install 2.1 with its way back");
    QTRY_VERIFY_WITH_TIMEOUT(m_app->logText().contains(QStringLiteral("probation:: Kolu 2.1 watched")),
                             RelaunchTimeoutMs);
    updater->kill();
    QVERIFY(updater->waitForFinished(ExitTimeoutMs));
    QCOMPARE(stagingFolders(m_app->path()).size(), 1);
    m_server.reset();

    QProcess *next = startUpdaterWithoutServer();
    if (putBack) {
        const QString box = waitForWindow(BoxTitle);
        QVERIFY2(!box.isEmpty(), "no box telling that 2.0 was put back");
        QVERIFY(m_desktop->key(box, QStringLiteral("Return")));
    }
    QCOMPARE(waitForExit(next), 0);
    QTRY_COMPARE_WITH_TIMEOUT(m_app->relaunchCount(), putBack ? 3 : 2, RelaunchTimeoutMs);
    QMap<QString, QByteArray> expected = m_before;
    expected.remove(QStringLiteral("reg.exe"));
    if (!putBack)
        expected = updatedInstallation(release);
    QCOMPARE(withoutTestFile(m_app->snapshot()), expected);
    QCOMPARE(m_app->storedVersion(), putBack ? InstalledVersion : ReleaseVersion);
    const QString log = m_app->logText();
    QVERIFY2(log.contains(QStringLiteral("recovered:: the update to \"2.1\" had finished; version recorded, its "
                                         "probation not decided yet")),
             qPrintable(log));
    QVERIFY2(log.contains(putBack ? QStringLiteral("probation failed:: Kolu 2.1 ended with exit code 3")
                                  : QStringLiteral("probation passed:: Kolu 2.1 still runs after 6 s")),
             qPrintable(log));
}

// The plan and the versions.

void tst_E2e::releaseFileAsTheTestFile_data()
{
    QTest::addColumn<QString>("testFile");  // a file of the release, left out of "updatelist"
    QTest::addColumn<bool>("missing");      // the server does not have it
    QTest::addColumn<QString>("logLine");

    QTest::newRow("a file too big for a test file")
        << "update/bin/kolu-core.dat" << false
        << "not in the manifest's lists, fetched as signed:: update/bin/kolu-core.dat";
    QTest::newRow("a file the server does not have")
        << "update/docs/whatsnew.txt" << true << "update run failed:: update/docs/whatsnew.txt";
}

// The manifest names a file of the signed release as its test file and
// leaves it out of its lists; the test file does not arrive, which counts as
// passed. The file is still fetched under its signed size and digest, and
// installed, or the run fails: never 2.1 recorded over the file of 2.0.
void tst_E2e::releaseFileAsTheTestFile()
{
    QFETCH(QString, testFile);
    QFETCH(bool, missing);
    QFETCH(QString, logLine);
    m_program = SignedUpdater;

    const QString release = copyOfRelease();
    QVERIFY(!release.isEmpty());
    QVERIFY(startServer(QByteArrayLiteral("0"), {}, release));
    if (missing)
        QVERIFY(QFile::remove(release + QLatin1Char('/') + testFile));
    QVERIFY(editAnswer(QStringLiteral("manifest"), [&testFile](QJsonObject &manifest) {
        manifest.insert(QStringLiteral("testfile"), testFile);
        QJsonArray updates = manifest.value(QStringLiteral("updatelist")).toArray();
        for (qsizetype i = updates.size() - 1; i >= 0; --i) {
            if (updates.at(i).toString() == testFile)
                updates.removeAt(i);
        }
        manifest.insert(QStringLiteral("updatelist"), updates);
    }));

    if (missing)
        carryOutFailingUpdate();
    else
        carryOutWholeUpdate();
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(m_app->logText().contains(logLine), qPrintable(m_app->logText()));
}

void tst_E2e::repeatedPathsAreCarriedOutOnce_data()
{
    QTest::addColumn<QString>("program");
    QTest::newRow("build without a release key") << UnsignedUpdater;
    QTest::newRow("build with the demo's release key") << SignedUpdater;
}

// A manifest that lists one file 13 times, in "updatelist" and in
// "reglist", and one deletion 7 times: each is carried out once, at its
// first place, and the file is asked for once.
void tst_E2e::repeatedPathsAreCarriedOutOnce()
{
    QFETCH(QString, program);
    m_program = program;

    const QString whatsnew = QStringLiteral("update/docs/whatsnew.txt");
    QVERIFY(startServer());
    QVERIFY(editAnswer(QStringLiteral("manifest"), [&whatsnew](QJsonObject &manifest) {
        QJsonArray updates = manifest.value(QStringLiteral("updatelist")).toArray();
        QJsonArray registered = manifest.value(QStringLiteral("reglist")).toArray();
        QJsonArray deletions = manifest.value(QStringLiteral("dellist")).toArray();
        for (int i = 0; i < 6; ++i) {
            updates.append(whatsnew);
            registered.append(whatsnew);
            deletions.append(QStringLiteral("plugins/legacy-viewer.dll"));
        }
        manifest.insert(QStringLiteral("updatelist"), updates);
        manifest.insert(QStringLiteral("reglist"), registered);
        manifest.insert(QStringLiteral("dellist"), deletions);
    }));

    carryOutWholeUpdate();
    if (QTest::currentTestFailed())
        return;
    const QStringList asked = requests().filter(QRegularExpression(QStringLiteral("^GET /files/update/docs/whatsnew\\.txt ")));
    QCOMPARE(asked.size(), 1);
    QVERIFY2(m_app->logText().contains(QStringLiteral("listed more than once, carried out once:: ") + whatsnew),
             qPrintable(m_app->logText()));
}

void tst_E2e::signedDescriptionNamingAFileTwice_data()
{
    QTest::addColumn<QString>("change");  // to the signed description, signed again with a key of the build
    QTest::addColumn<QString>("logLine");

    QTest::newRow("a file line repeated")
        << "repeat" << "untrusted release:: the index lists update/docs/whatsnew.txt twice";
    QTest::newRow("the same file under a second prefix, with other content")
        << "second prefix"
        << "untrusted release:: the signed release names docs/whatsnew.txt twice, as update/docs/whatsnew.txt "
           "and as updat2/docs/whatsnew.txt";
    QTest::newRow("a file that the description deletes too")
        << "deleted too"
        << "untrusted release:: the signed release names docs/whatsnew.txt twice, as update/docs/whatsnew.txt "
           "and as docs/whatsnew.txt";
}

// A signed description that names one file of the folder twice leaves its
// fate to the order of the manifest's lists: it is refused as unusable,
// before anything changes.
void tst_E2e::signedDescriptionNamingAFileTwice()
{
    QFETCH(QString, change);
    QFETCH(QString, logLine);
    m_program = SignedUpdater;

    const QString release = copyOfRelease();
    QVERIFY(!release.isEmpty());
    QVERIFY(startServer(QByteArrayLiteral("0"), {}, release));
    QFile description(release + QStringLiteral("/release.kolu"));
    QVERIFY(description.open(QIODevice::ReadWrite));
    QByteArray text = description.readAll();
    const QByteArray whatsnew = "\tupdate/docs/whatsnew.txt\n";
    const qsizetype end = text.indexOf(whatsnew);
    QVERIFY(end > 0);
    if (change == "repeat") {
        const qsizetype start = text.lastIndexOf('\n', end) + 1;
        text += text.mid(start, end + whatsnew.size() - start);
    } else if (change == "second prefix") {
        const QByteArray other = "Kolu 2.1, from another folder\n";
        QVERIFY(QDir().mkpath(release + QStringLiteral("/updat2/docs")));
        QFile file(release + QStringLiteral("/updat2/docs/whatsnew.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(other) == other.size());
        text += "file\t" + QCryptographicHash::hash(other, QCryptographicHash::Sha256).toHex() + '\t'
                + QByteArray::number(other.size()) + "\tupdat2/docs/whatsnew.txt\n";
    } else {
        text += "delete\tdocs/whatsnew.txt\n";
    }
    QVERIFY(description.resize(0) && description.seek(0) && description.write(text) == text.size());
    description.close();
    QProcess minisign;
    minisign.start(QStringLiteral("minisign"),
                   {QStringLiteral("-S"), QStringLiteral("-W"), QStringLiteral("-s"), QStringLiteral(KOLU_DEMO_SECOND_KEY),
                    QStringLiteral("-m"), description.fileName(), QStringLiteral("-x"),
                    description.fileName() + QStringLiteral(".minisig"), QStringLiteral("-t"),
                    QStringLiteral("version ") + ReleaseVersion});
    minisign.closeWriteChannel();
    QVERIFY(minisign.waitForFinished(ExitTimeoutMs));
    QVERIFY2(minisign.exitStatus() == QProcess::NormalExit && minisign.exitCode() == 0,
             minisign.readAllStandardError().constData());

    carryOutRefusedUpdate();
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(withoutTestFile(m_app->snapshot()), withoutTestFile(m_before));
    QVERIFY2(m_app->logText().contains(logLine), qPrintable(m_app->logText()));
}

void tst_E2e::versionNeverGoesBack_data()
{
    QTest::addColumn<QString>("installedBy");  // how 2.1 came: a "run", or the "recovery" of a finished commit
    QTest::addColumn<QString>("offeredAs");    // the version answer for the signed release of 1.9
    QTest::addColumn<QString>("logLine");

    const QString refused = QStringLiteral("untrusted release:: the signed release is not newer than the newest one "
                                           "installed here: 1.9 is older than the installed 2.1");
    QTest::newRow("installed by a run, 1.9 offered as itself")
        << "run" << "1.9" << "no update offered:: 1.9 is older than the installed 2.1";
    QTest::newRow("installed by a run, 1.9 offered as 2.2") << "run" << "2.2" << refused;
    QTest::newRow("recorded at the start after a finished commit, 1.9 offered as 2.2")
        << "recovery" << "2.2" << refused;
}

// Kolu 2.1 is installed, then the settings shared with Kolu lose the
// installed version (as when Kolu's settings are reset); a genuinely signed
// release of 1.9 is offered. The build with a key goes by the newest version
// it installed itself: 1.9 is not offered, or refused, and the folder stays.
void tst_E2e::versionNeverGoesBack()
{
    QFETCH(QString, installedBy);
    QFETCH(QString, offeredAs);
    QFETCH(QString, logLine);
    m_program = SignedUpdater;

    if (installedBy == "run") {
        QVERIFY(startServer());
        carryOutWholeUpdate();
        if (QTest::currentTestFailed())
            return;
        m_server.reset();
    } else {
        QProcess helper;
        helper.setProcessEnvironment(m_app->environment(m_display->name(), QString(), QStringLiteral("C")));
        helper.start(QStringLiteral(KOLU_E2E_COMMIT_HELPER),
                     QStringList{m_app->path(), ReleaseVersion, QString::number(CommitToTheEnd),
                                 QStringLiteral("+docs/whatsnew.txt=Kolu 2.1\n"),
                                 QStringLiteral("-plugins/legacy-viewer.dll")});
        QVERIFY(helper.waitForFinished(ExitTimeoutMs));
        QCOMPARE(helper.exitStatus(), QProcess::CrashExit);
        QProcess *updater = startUpdaterWithoutServer();
        QCOMPARE(waitForExit(updater), 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_app->relaunchCount(), 1, RelaunchTimeoutMs);
        QCOMPARE(m_app->storedVersion(), ReleaseVersion);
    }
    m_app->setUserInfo(QString(), UserEmail);
    const QMap<QString, QByteArray> installed = m_app->snapshot();
    const int relaunches = m_app->relaunchCount();

    // A signed release of 1.9 with a file of its own.
    const QString release = copyOfRelease();
    QVERIFY(!release.isEmpty());
    QFile description(release + QStringLiteral("/release.json"));
    QVERIFY(description.open(QIODevice::ReadWrite));
    QJsonObject object = QJsonDocument::fromJson(description.readAll()).object();
    object.insert(QStringLiteral("version"), QStringLiteral("1.9"));
    const QByteArray text = QJsonDocument(object).toJson();
    QVERIFY(description.resize(0) && description.seek(0) && description.write(text) == text.size());
    description.close();
    QFile whatsnew(release + QStringLiteral("/update/docs/whatsnew.txt"));
    QVERIFY(whatsnew.open(QIODevice::WriteOnly | QIODevice::Truncate) && whatsnew.write("Kolu 1.9\n") > 0);
    whatsnew.close();
    QVERIFY(startServer(QByteArrayLiteral("0"), {}, release));
    QVERIFY(editAnswer(QStringLiteral("new-version"), [&offeredAs](QJsonObject &answer) {
        answer.insert(QStringLiteral("new_version"), offeredAs);
    }));

    QProcess *updater = startUpdater(m_server->baseUrl());
    if (offeredAs != "1.9") {
        const QString prompt = waitForWindow(PromptTitle);
        QVERIFY2(!prompt.isEmpty(), "no update prompt");
        QVERIFY(pressPromptButton(prompt, UpdateButton));
    }
    const QString box = waitForWindow(BoxTitle);
    QVERIFY2(!box.isEmpty(), "no box");
    if (offeredAs == "1.9")
        QVERIFY(m_desktop->windows(PromptTitle).isEmpty());
    QVERIFY(m_desktop->key(box, QStringLiteral("Return")));
    const QString run = m_desktop->windows(RunTitle).value(0);
    if (updater->state() != QProcess::NotRunning && !run.isEmpty())
        m_desktop->key(run, QStringLiteral("Return"));
    QCOMPARE(waitForExit(updater), 0);
    QTRY_COMPARE_WITH_TIMEOUT(m_app->relaunchCount(), relaunches + 1, RelaunchTimeoutMs);

    QCOMPARE(m_app->snapshot(), installed);
    QCOMPARE(m_app->storedVersion(), QString());
    QVERIFY2(m_app->logText().contains(logLine), qPrintable(m_app->logText()));
}

// Paths with control characters, from the manifest or the signed description.
namespace {

// A deletion that the system, not the folder's rules, reads as one of a file
// beside the application folder: the NUL ends the name "..".
const QString DeletionThroughNul = QStringLiteral("..\u0000/victim.txt");

// Signs `file` as a publisher does (minisign -S), with `key`, for `version`.
bool signAs(const QString &file, const QString &key, const QString &version)
{
    QProcess minisign;
    minisign.start(QStringLiteral("minisign"),
                   {QStringLiteral("-S"), QStringLiteral("-W"), QStringLiteral("-s"), key, QStringLiteral("-m"), file,
                    QStringLiteral("-x"), file + QStringLiteral(".minisig"), QStringLiteral("-t"),
                    QStringLiteral("version ") + version});
    minisign.write("\n");
    minisign.closeWriteChannel();
    return minisign.waitForFinished(ExitTimeoutMs) && minisign.exitStatus() == QProcess::NormalExit
           && minisign.exitCode() == 0;
}

} // namespace

void tst_E2e::pathWithControlCharacterIsRefused_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("logLine");

    QTest::newRow("build without a key: the manifest's dellist")
        << UnsignedUpdater
        << "unusable manifest:: the path \"..\\u0000/victim.txt\" holds a control character";
    // A signer's mistake: the description alone decides with a key, and it
    // deletes what the manifest leaves out.
    QTest::newRow("build with a key: a deletion of the signed description")
        << SignedUpdater
        << "untrusted release:: line %LINE% names the path \"..\\u0000/victim.txt\", which holds a control character";
}

// "..\0/victim.txt" passes every rule of the folder as a name of its own, and
// the system takes it for "../victim.txt": it is refused before it is joined
// to anything, the whole release with it, and the log shows it escaped.
void tst_E2e::pathWithControlCharacterIsRefused()
{
    QFETCH(QString, program);
    QFETCH(QString, logLine);
    m_program = program;
    const QString victim = QFileInfo(m_app->path()).path() + QStringLiteral("/victim.txt");
    QFile victimFile(victim);
    QVERIFY(victimFile.open(QIODevice::WriteOnly) && victimFile.write("somebody's file beside Kolu\n") > 0);
    victimFile.close();

    const QString release = copyOfRelease();
    QVERIFY(!release.isEmpty());
    QVERIFY(startServer(QByteArrayLiteral("0"), {QStringLiteral("--sign-key"), QStringLiteral(KOLU_DEMO_SECOND_KEY)},
                        release));
    if (program == UnsignedUpdater) {
        QVERIFY(editAnswer(QStringLiteral("manifest"), [](QJsonObject &manifest) {
            QJsonArray deletions = manifest.value(QStringLiteral("dellist")).toArray();
            deletions.append(DeletionThroughNul);
            manifest.insert(QStringLiteral("dellist"), deletions);
        }));
        // Sent as JSON sends it.
        QFile answer(m_serverState + QStringLiteral("/site/api/manifest.json"));
        QVERIFY(answer.open(QIODevice::ReadOnly));
        QVERIFY(answer.readAll().contains(R"("..\u0000/victim.txt")"));
    } else {
        QFile description(release + QStringLiteral("/release.kolu"));
        QVERIFY(description.open(QIODevice::Append));
        QVERIFY(description.write("delete\t" + DeletionThroughNul.toUtf8() + '\n') > 0);
        description.close();
        QVERIFY(description.open(QIODevice::ReadOnly));
        logLine.replace(QStringLiteral("%LINE%"), QString::number(description.readAll().count('\n')));
        description.close();
        QVERIFY(signAs(description.fileName(), QStringLiteral(KOLU_DEMO_SECOND_KEY), ReleaseVersion));
    }

    carryOutRefusedUpdate();
    // Whatever the run did.
    QVERIFY2(QFile::exists(victim), "the file beside Kolu's folder was deleted");
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(QFileInfo(victim).size(), qint64(qstrlen("somebody's file beside Kolu\n")));
    QCOMPARE(withoutTestFile(m_app->snapshot()), m_before);
    const QString log = m_app->logText();
    QVERIFY2(log.contains(logLine), qPrintable(log));
    QVERIFY2(!log.contains(QChar(0)), "a NUL in the log");
    // Without a key nothing is fetched; with one the test file and the description.
    QCOMPARE(anyLineContains(requests(), QStringLiteral("GET /files/")), program == SignedUpdater);
    QVERIFY(!anyLineContains(requests(), QStringLiteral("GET /files/update/docs/")));
}

// Resuming through a manifest without "sizes", as every older server
// sends it: the size and the ETag of the first answer are kept with the
// ranges, and the digest checks the file at the end.

void tst_E2e::killedRunWithoutSizesIsResumed_data()
{
    QTest::addColumn<bool>("touched");  // the big file given a new ETag between the runs
    QTest::newRow("the same file on the server") << false;
    // nginx's ETag is the file's time and size: the content stays, the ETag
    // does not, and what the killed run kept of it may not be mixed in.
    QTest::newRow("the big file touched on the server") << true;
}

// The unsigned build against a manifest with "sha256" and without "sizes",
// killed with about half the release on the disk: the next run takes over
// the files that arrived and the ranges of the big one, and fetches only the
// rest; a file whose ETag changed in between comes whole.
void tst_E2e::killedRunWithoutSizesIsResumed()
{
    QFETCH(bool, touched);
    const QString release = copyOfRelease();
    QVERIFY(!release.isEmpty());
    QVERIFY(startServer(SlowRate, {QStringLiteral("--unsigned")}, release));
    QVERIFY(editAnswer(QStringLiteral("manifest"), [](QJsonObject &manifest) {
        manifest.remove(QStringLiteral("sizes"));
    }));
    const QString core = QStringLiteral("update/bin/kolu-core.dat");
    const qint64 coreBytes = releaseFile(core).size();
    const qint64 releaseBytes = sampleReleaseBytes();

    killRunWhen([&] { return m_app->stagedBytes() >= releaseBytes / 2; });
    if (QTest::currentTestFailed())
        return;
    const qint64 arrived = m_app->stagedBytes();
    // nginx logs a request once its connection has closed.
    QThread::msleep(500);
    const qsizetype firstRequests = requests().size();
    if (touched) {
        const QString path = release + QLatin1Char('/') + core;
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(60), QFileDevice::FileModificationTime));
    }

    carryOutWholeUpdate();
    if (QTest::currentTestFailed())
        return;
    const QStringList second = requests().mid(firstRequests);
    const qint64 servedSecond = DemoServer::servedFileBytes(second);
    qInfo("release %lld bytes; the killed run had %lld on the disk; the second run fetched %lld",
          releaseBytes, arrived, servedSecond);
    const QString log = m_app->logText();
    // The killed run's files are taken over, not removed with its folder.
    QVERIFY2(log.contains(QRegularExpression(QStringLiteral("resuming:: [1-9]"))), qPrintable(log));
    const QStringList coreRequests = second.filter(QStringLiteral("GET /files/") + core + QLatin1Char(' '));
    QVERIFY(!coreRequests.isEmpty());
    if (touched) {
        // Asked with If-Range, answered whole: the file starts again.
        QVERIFY2(servedSecond >= coreBytes, qPrintable(second.join(QLatin1Char('\n'))));
        QVERIFY2(log.contains(QStringLiteral("resume refused::")), qPrintable(log));
        return;
    }
    // The big file went on from what the killed run had kept of it, at the
    // size its first answer told then.
    const QRegularExpressionMatch resumed
        = QRegularExpression(QStringLiteral("Resume download file from \\S*/kolu-core\\.dat at (\\d+) of (\\d+) bytes"))
              .match(log);
    QVERIFY2(resumed.hasMatch(), qPrintable(log));
    const qint64 kept = resumed.captured(1).toLongLong();
    QCOMPARE(resumed.captured(2).toLongLong(), coreBytes);
    QVERIFY2(kept >= coreBytes / 4, qPrintable(resumed.captured(0)));
    // Only ranges of what was missing: no answer of the big file is whole.
    qint64 coreServed = 0;
    for (const QString &line : coreRequests) {
        QVERIFY2(line.contains(QLatin1String(" 206 ")) && line.contains(QLatin1String("\"Bytes=")), qPrintable(line));
        coreServed += line.section(QLatin1Char(' '), 3, 3).toLongLong();
    }
    qInfo("the big file: %lld bytes kept, %lld served again", kept, coreServed);
    // Its rest, and little more: a range cut short for another connection
    // may have had bytes on the way that the server counts.
    QVERIFY2(coreServed <= coreBytes - kept + 1024 * 1024, qPrintable(second.join(QLatin1Char('\n'))));
    QVERIFY(!anyLineContains(second, QStringLiteral("GET /files/update/docs/whatsnew.txt ")));
}

// The staging folder held, and leftovers taken over as recovery would.

namespace {

// What a folder outside Kolu's holds: every file's path, mode and SHA-256.
QStringList listingOf(const QString &folder)
{
    QStringList listing;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat info;
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
            continue;
        QFile file(path);
        const QByteArray digest = file.open(QIODevice::ReadOnly)
                                      ? QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex()
                                      : QByteArray();
        listing.append(QStringLiteral("%1 %2 %3")
                           .arg(QDir(folder).relativeFilePath(path))
                           .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'))
                           .arg(QString::fromLatin1(digest)));
    }
    listing.sort();
    return listing;
}

QJsonObject jsonOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
}

bool writeJson(const QString &path, const QJsonObject &object)
{
    QFile file(path);
    const QByteArray text = QJsonDocument(object).toJson();
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

const QString BigFile = QStringLiteral("update/bin/kolu-core.dat");

} // namespace

// In the middle of the downloads another program that may write Kolu's
// folder renames the staging folder away and puts a link to a folder of
// the user's in its place; then the server goes away. The run works on in
// the folder it made, and its clean-up leaves the link alone: every file of
// the user's is as it was, and nothing was added there.
void tst_E2e::stagingFolderSwappedForALinkIsLeftAlone()
{
    const QString userFiles = m_app->stateFolder(QStringLiteral("user-files"));
    const QString movedAway = m_app->stateFolder(QStringLiteral("moved-away"));
    QDir().mkpath(userFiles + QStringLiteral("/thesis"));
    for (const auto &[name, content] : {std::pair{"thesis/chapter-1.tex", "\\chapter{Introduction}\n"},
                                        std::pair{".bashrc", "export EDITOR=vi\n"},
                                        std::pair{"resume", "Curriculum vitae\n"}}) {
        QFile file(userFiles + QLatin1Char('/') + QLatin1String(name));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(content) > 0);
    }
    const QStringList userFilesBefore = listingOf(userFiles);

    QVERIFY(startServer(SlowRate));
    QProcess *updater = startUpdate();
    QVERIFY2(updater, "no update prompt, or Update could not be pressed");
    const QString run = waitForWindow(RunTitle);
    QVERIFY2(!run.isEmpty(), "no update window");
    QTRY_VERIFY_WITH_TIMEOUT(anyLineContains(requests(), QStringLiteral("GET /files/update/bin/kolu-core.dat 206")),
                             UpdateTimeoutMs);

    const QStringList staging = QDir(m_app->path()).entryList({QStringLiteral(".kolu-update-*")},
                                                               QDir::Dirs | QDir::Hidden);
    QCOMPARE(staging.size(), 1);
    const QString name = staging.first();
    QVERIFY(QDir().rename(m_app->filePath(name), movedAway + QLatin1Char('/') + name));
    QVERIFY(QFile::link(userFiles, m_app->filePath(name)));
    // The resume data is kept every 250 ms: a few rounds of it go by.
    QThread::msleep(1000);
    m_server->kill();

    const QString box = waitForWindow(BoxTitle);
    QVERIFY2(!box.isEmpty(), "no box telling that the update failed");
    QVERIFY(m_desktop->key(box, QStringLiteral("Return")));
    if (updater->state() != QProcess::NotRunning && !m_desktop->windows(RunTitle).isEmpty())
        QVERIFY(m_desktop->key(run, QStringLiteral("Return")));
    QCOMPARE(waitForExit(updater), 0);
    QTRY_COMPARE_WITH_TIMEOUT(m_app->relaunchCount(), 1, RelaunchTimeoutMs);

    QCOMPARE(listingOf(userFiles), userFilesBefore);
    QCOMPARE(m_app->storedVersion(), InstalledVersion);
    QMap<QString, QByteArray> expected = m_before;
    expected.remove(QStringLiteral("reg.exe"));
    expected.insert(name + QLatin1Char('/'), QByteArray());  // the link, which is not the updater's
    QCOMPARE(withoutTestFile(m_app->snapshot()), expected);
    // What arrived went into the folder the run made, wherever it is now.
    QVERIFY(!QDir(movedAway + QLatin1Char('/') + name).entryList(QDir::Files | QDir::Hidden).isEmpty());
    const QString log = m_app->logText();
    QVERIFY2(log.contains(QStringLiteral("staging folder:: not the folder this run holds any more, left alone::")),
             qPrintable(log));
}

void tst_E2e::leftoverIsTakenOverWithCare_data()
{
    QTest::addColumn<QString>("planted");

    // A folder swapped in under the leftover's name while the prompt is
    // shown: every staged name a link to the user's private key, the small
    // files marked arrived and checked, the big one under way.
    QTest::newRow("staged names that are links to a private file") << "links";
    // Far more gaps than any run leaves: one request each.
    QTest::newRow("a file under way with 5,000 one-byte gaps") << "gaps";
    QTest::newRow("a staged file larger than its release file") << "oversized";
    QTest::newRow("a leftover that others may write") << "writable";
}

// A run of the release is killed in the middle of its downloads; while the
// next run shows its prompt, its leftover is changed as somebody else could
// change it. The next run takes over only what is a plain file of its own
// and as a run leaves it, never follows a link, and fetches the rest: the
// update succeeds and nothing of the user's is touched.
void tst_E2e::leftoverIsTakenOverWithCare()
{
    QFETCH(QString, planted);
    m_program = SignedUpdater;
    QVERIFY(startServer(SlowRate));

    // Killed once the small files have arrived and the big one is under way.
    QString leftover;
    QJsonObject resume;
    const auto underWay = [&] {
        const QStringList staging = QDir(m_app->path()).entryList({QStringLiteral(".kolu-update-*")},
                                                                   QDir::Dirs | QDir::Hidden);
        if (staging.size() != 1)
            return false;
        leftover = m_app->filePath(staging.first());
        resume = jsonOf(leftover + QStringLiteral("/resume"));
        bool verified = false;
        bool partial = false;
        for (const QJsonValue &entry : resume.value(QStringLiteral("files")).toArray()) {
            verified = verified || entry[QStringLiteral("verified")].toBool();
            partial = partial || (entry[QStringLiteral("path")].toString() == BigFile
                                  && !entry[QStringLiteral("ranges")].toArray().isEmpty());
        }
        return verified && partial;
    };
    killRunWhen(underWay);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(underWay());
    // The second run goes at full speed, from the same release.
    m_server.reset();
    QVERIFY(startServer());

    const QString key = m_app->stateFolder(QStringLiteral("ssh")) + QStringLiteral("/id_ed25519");
    {
        QFile file(key);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("-----BEGIN OPENSSH PRIVATE KEY-----\n") > 0);
    }
    QVERIFY(QFile::setPermissions(key, QFile::ReadOwner | QFile::WriteOwner));
    const QStringList keyBefore = listingOf(QFileInfo(key).path());

    QProcess *updater = startUpdater(m_server->baseUrl());
    const QString prompt = waitForWindow(PromptTitle);
    QVERIFY2(!prompt.isEmpty(), "no update prompt");

    QJsonArray files = resume.value(QStringLiteral("files")).toArray();
    QMap<QString, QByteArray> leftAlone;  // what must stay in Kolu's folder besides the release
    if (planted == "links") {
        const QString movedAway = m_app->stateFolder(QStringLiteral("moved-away"));
        QVERIFY(QDir().rename(leftover, movedAway + QStringLiteral("/leftover")));
        QVERIFY(QDir().mkdir(leftover));
        QVERIFY(QFile::setPermissions(leftover, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        for (qsizetype i = 0; i < files.size(); ++i) {
            QJsonObject entry = files.at(i).toObject();
            QVERIFY(QFile::link(key, leftover + QLatin1Char('/') + entry[QStringLiteral("staged")].toString()));
            if (entry[QStringLiteral("path")].toString() != BigFile)
                entry[QStringLiteral("verified")] = true;
            files[i] = entry;
        }
    } else if (planted == "gaps") {
        for (qsizetype i = 0; i < files.size(); ++i) {
            QJsonObject entry = files.at(i).toObject();
            if (entry[QStringLiteral("path")].toString() != BigFile)
                continue;
            QJsonArray ranges;
            for (int gap = 0; gap < 5000; ++gap)
                ranges.append(QJsonArray{2 * gap, 2 * gap});
            entry[QStringLiteral("ranges")] = ranges;
            files[i] = entry;
        }
    } else if (planted == "oversized") {
        for (const QJsonValue &entry : std::as_const(files)) {
            if (entry[QStringLiteral("path")].toString() != BigFile)
                continue;
            QFile staged(leftover + QLatin1Char('/') + entry[QStringLiteral("staged")].toString());
            QVERIFY(staged.open(QIODevice::ReadWrite));
            QVERIFY(staged.resize(releaseFile(BigFile).size() + (1 << 20)));
        }
    } else if (planted == "writable") {
        QVERIFY(QFile::setPermissions(leftover, QFile::permissions(leftover) | QFile::WriteOther | QFile::ReadOther
                                                    | QFile::ExeOther));
    }
    resume[QStringLiteral("files")] = files;
    QVERIFY(writeJson(leftover + QStringLiteral("/resume"), resume));
    if (planted == "writable") {
        const QMap<QString, QByteArray> now = m_app->snapshot();
        const QString prefix = QFileInfo(leftover).fileName() + QLatin1Char('/');
        for (auto it = now.cbegin(); it != now.cend(); ++it) {
            if (it.key().startsWith(prefix) || it.key() == prefix)
                leftAlone.insert(it.key(), it.value());
        }
    }

    QVERIFY(pressPromptButton(prompt, UpdateButton));
    const QString run = waitForWindow(RunTitle);
    QVERIFY2(!run.isEmpty(), "no update window");
    QTRY_VERIFY_WITH_TIMEOUT(m_app->logText().contains(QStringLiteral("ending::")), UpdateTimeoutMs);
    QVERIFY2(m_app->logText().contains(QStringLiteral("ending:: Kolu 2.1 is now installed.")),
             qPrintable(m_app->logText()));
    QMap<QString, QByteArray> expected = updatedInstallation();
    expected.insert(leftAlone);
    QVERIFY(m_desktop->windows(BoxTitle).isEmpty());
    QVERIFY(m_desktop->key(run, QStringLiteral("Return")));
    QCOMPARE(waitForExit(updater), 0);
    // The way back went once Kolu 2.1 had passed its probation.
    QCOMPARE(withoutTestFile(m_app->snapshot()), expected);
    QCOMPARE(m_app->storedVersion(), ReleaseVersion);

    // The key was never opened for writing nor given other permissions.
    QCOMPARE(listingOf(QFileInfo(key).path()), keyBefore);
    const QString log = m_app->logText();
    QVERIFY2(log.contains(QStringLiteral("resuming:: ")), qPrintable(log));
    if (planted == "gaps") {
        // Fetched whole it takes a request per MiB and the short pieces that
        // end it (about 110 here); each gap would take one of its own.
        const qsizetype bigRequests = requests().filter(QStringLiteral("GET /files/update/bin/kolu-core.dat ")).size();
        qInfo("%lld requests for %s", qint64(bigRequests), qPrintable(BigFile));
        QVERIFY2(bigRequests <= 300, qPrintable(QString::number(bigRequests)));
    }
    if (planted == "writable")
        QVERIFY2(log.contains(QStringLiteral("resuming:: left alone, another user owns it or others may write it")),
                 qPrintable(log));
}

QTEST_GUILESS_MAIN(tst_E2e)

#include "tst_e2e.moc"

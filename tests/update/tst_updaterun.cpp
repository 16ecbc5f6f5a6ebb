#include "update/UpdateRun.h"

#include "update/CommitJob.h"
#include "update/ItemJob.h"
#include "update/JournalRecords.h"
#include "update/ResumeStore.h"
#include "update/StagingFolder.h"

#include "EverybodyMayWrite.h"
#include "FolderSnapshot.h"
#include "HeldFile.h"
#include "HttpTestServer.h"
#include "ReleaseSigner.h"
#include "TestLinks.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <memory>

#ifndef Q_OS_WIN
#include <csignal>
#include <sys/resource.h>
#endif

namespace {

const QByteArray TestFileContent = "server ok\n";
// How long the fixture holds back an answer, so that requests overlap.
constexpr int AnswerDelayMs = 30;

QString sha256Hex(const QByteArray &content)
{
    return QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
}

// Content that differs per file and per byte, of the given size.
QByteArray contentFor(const QString &path, int size)
{
    const QByteArray seed = QCryptographicHash::hash(path.toUtf8(), QCryptographicHash::Sha256);
    QByteArray content;
    content.reserve(size);
    for (int i = 0; content.size() < size; ++i)
        content += seed.at(i % seed.size()) ^ char(i / seed.size());
    return content;
}

// What a run reported, in the order it reported it.
struct RunRecord
{
    QList<int> started;
    QList<QPair<int, bool>> finished;
    qint64 lastReceived = -1;
    qint64 lastTotal = -1;
    UpdateRun::Error error = UpdateRun::NoError;
    FailureCause cause = FailureCause::None;
    QStringList recorded;  // versions handed to the version recorder
};

// What a run fetches of a file that an earlier run left half of.
enum BigServed {
    OnlyTheRest,           // the missing half, no more
    WholeFile,             // all of it again: what was left is not used
    TheRestThenWholeFile,  // the missing half, then, as the file fails its check, all of it
};

const QString IndexPath = QStringLiteral("release.kolu");
const QString OlderIndexPath = QStringLiteral("release.sha256");

} // namespace

class tst_UpdateRun : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void filesShareTheConnections_data();
    void filesShareTheConnections();
    void nextRequestFollowsWithoutWaiting();
    void connectionsTakeRequestsAheadFromTheStart();
    void serverClosingKeptConnectionsSilently();
    void failureLeavesFolderAsItWas_data();
    void failureLeavesFolderAsItWas();
    void unchangedFilesAreNotFetched();
    void signedRelease_data();
    void signedRelease();
    void notNewerThanTheNewestInstalled_data();
    void notNewerThanTheNewestInstalled();
    void leftoverOfAnEarlierRun_data();
    void leftoverOfAnEarlierRun();
    void closedRunIsResumed_data();
    void closedRunIsResumed();
    void noWaitIsToldOnceTheRunHasEnded();

private:
    QString appPath() const { return m_root->path() + QStringLiteral("/app"); }
    // Serves `content` at the manifest path, each answer held back a little;
    // counts the files being answered at once.
    void serve(const QString &path, const QByteArray &content,
               const HttpTestServer::ContentOptions &options = {});
    Manifest manifestOf(const QStringList &updates) const;
    RunRecord carryOut(const Manifest &manifest, int maxConnections,
                       const QByteArray &releaseKey = QByteArray());
    int requestsFor(const QString &path, const QByteArray &method = "GET") const;

    std::unique_ptr<QTemporaryDir> m_root;
    std::unique_ptr<HttpTestServer> m_server;
    int m_answering = 0;
    int m_mostAnswering = 0;
    std::unique_ptr<ReleaseSigner> m_signer;       // the publisher the runs trust
    std::unique_ptr<ReleaseSigner> m_otherSigner;
    // What carryOut() gives the run as the installed version and the newest one installed before.
    QString m_installedVersion;
    QString m_versionFloor;
    // How carryOut() names the application folder to the run: appPath() unless a case says otherwise.
    QString m_runFolder;
};

void tst_UpdateRun::initTestCase()
{
    m_signer = std::make_unique<ReleaseSigner>();
    m_otherSigner = std::make_unique<ReleaseSigner>();
    QVERIFY2(m_signer->isValid(), qPrintable(m_signer->errorString()));
    QVERIFY2(m_otherSigner->isValid(), qPrintable(m_otherSigner->errorString()));
}

void tst_UpdateRun::init()
{
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY(m_root->isValid());
    m_runFolder.clear();
    populate(appPath(), {"Kolu.exe=exe 2.0", "a.dll=a 2.0", "old.txt=old", "reg.exe=reg"});
    m_server = std::make_unique<HttpTestServer>();
    m_answering = 0;
    m_mostAnswering = 0;
    m_installedVersion.clear();
    m_versionFloor.clear();
    serve(QStringLiteral("update/test.txt"), TestFileContent);
}

void tst_UpdateRun::cleanup()
{
    m_server.reset();
    m_root.reset();
}

void tst_UpdateRun::serve(const QString &path, const QByteArray &content,
                          const HttpTestServer::ContentOptions &options)
{
    const HttpTestServer::Handler answer = HttpTestServer::contentHandler(content, options);
    m_server->route("/files/" + path.toUtf8(),
                    [this, answer](const HttpTestServer::Request &request, QTcpSocket *socket) {
                        m_mostAnswering = qMax(m_mostAnswering, ++m_answering);
                        QTimer::singleShot(AnswerDelayMs, socket, [this, answer, request, socket] {
                            --m_answering;
                            answer(request, socket);
                        });
                    });
}

Manifest tst_UpdateRun::manifestOf(const QStringList &updates) const
{
    Manifest manifest;
    manifest.newVersion = QStringLiteral("2.1");
    manifest.server = m_server->url(QStringLiteral("/files/")).toString();
    manifest.testFile = QStringLiteral("update/test.txt");
    manifest.updateList = updates;
    return manifest;
}

RunRecord tst_UpdateRun::carryOut(const Manifest &manifest, int maxConnections,
                                  const QByteArray &releaseKey)
{
    RunRecord record;
    UpdateRun run(manifest, m_runFolder.isEmpty() ? appPath() : m_runFolder);
    run.setMaxConnections(maxConnections);
    run.setReleaseKey(releaseKey);
    run.setInstalledVersion(m_installedVersion);
    run.setVersionFloor(m_versionFloor);
    run.setVersionRecorder([&record](const QString &version) {
        record.recorded.append(version);
        return true;
    });
    connect(&run, &UpdateRun::itemStarted, this, [&](int index) { record.started.append(index); });
    connect(&run, &UpdateRun::itemFinished, this,
            [&](int index, bool ok) { record.finished.append({index, ok}); });
    connect(&run, &UpdateRun::transferProgress, this, [&](qint64 received, qint64 total, qint64) {
        record.lastReceived = received;
        record.lastTotal = total;
    });
    QSignalSpy result(&run, &UpdateRun::result);
    run.start();
    if (!result.wait(30000))
        qWarning("the run did not end");
    record.error = run.runError();
    record.cause = run.failureCause();
    if (run.runError() != UpdateRun::NoError)
        qDebug().noquote() << "run error:" << run.errorString();
    return record;
}

int tst_UpdateRun::requestsFor(const QString &path, const QByteArray &method) const
{
    int count = 0;
    const QList<HttpTestServer::Request> requests = m_server->requestsFor("/files/" + path.toUtf8());
    for (const HttpTestServer::Request &request : requests)
        count += request.method == method ? 1 : 0;
    return count;
}

void tst_UpdateRun::filesShareTheConnections_data()
{
    QTest::addColumn<int>("smallFiles");
    QTest::addColumn<int>("largeFiles");  // of more than 1 MiB
    QTest::addColumn<int>("maxConnections");
    QTest::addColumn<bool>("keepAlive");

    QTest::newRow("40 small files over 4 kept-alive connections") << 40 << 0 << 4 << true;
    QTest::newRow("small and large files over 16 connections") << 30 << 2 << 16 << true;
    QTest::newRow("a server that closes after every answer") << 20 << 1 << 3 << false;
}

// Every file arrives whole over at most the allowed connections, several
// files at once; a small file costs one request and no size probe, a large
// one one request per part; kept-alive connections serve many files.
void tst_UpdateRun::filesShareTheConnections()
{
    QFETCH(int, smallFiles);
    QFETCH(int, largeFiles);
    QFETCH(int, maxConnections);
    QFETCH(bool, keepAlive);
    m_server->setKeepAlive(keepAlive);

    QStringList updates;
    QStringList expected{"Kolu.exe=exe 2.0", "a.dll=a 2.0", "old.txt=old",
                         "test.txt=" + QString::fromUtf8(TestFileContent)};
    QHash<QString, QByteArray> contents;
    qint64 totalBytes = 0;
    for (int i = 0; i < smallFiles + largeFiles; ++i) {
        const bool large = largeFiles > 0 && i % 15 == 7;
        largeFiles -= large ? 1 : 0;
        const QString path = QStringLiteral("update/res/file%1.dat").arg(i);
        // Large files of three parts, and of one part that is more than the first request.
        const int largeSize = largeFiles % 2 ? 3 * 1048576 + 4321 : 1048576 + 1048576 / 2;
        const QByteArray content = contentFor(path, large ? largeSize : 100 + i * 997);
        serve(path, content);
        updates.append(path);
        contents.insert(path, content);
        totalBytes += content.size();
    }
    QCOMPARE(largeFiles, 0);

    const RunRecord record = carryOut(manifestOf(updates), maxConnections);

    QCOMPARE(record.error, UpdateRun::NoError);
    FolderSnapshot snapshot = snapshotOf(appPath());
    for (const QString &path : std::as_const(updates))
        QVERIFY2(snapshot.take(path.mid(7)) == contents.value(path), qPrintable(path));
    QCOMPARE(snapshot, snapshotFor(expected + QStringList{"res/"}));

    // Reported in list order, each item once.
    QList<int> order;
    QList<QPair<int, bool>> finished;
    for (int i = 0; i < updates.size(); ++i) {
        order.append(i);
        finished.append({i, true});
    }
    QCOMPARE(record.started, order);
    QCOMPARE(record.finished, finished);
    QCOMPARE(record.lastReceived, totalBytes + TestFileContent.size());
    QCOMPARE(record.lastTotal, record.lastReceived);

    for (const QString &path : std::as_const(updates)) {
        QCOMPARE(requestsFor(path, "HEAD"), 0);
        // The first request asks for the first quarter MiB; the rest comes
        // in the other parts (at least one), which may go out in pieces.
        // Three parts of 3 MiB and a bit, else the first request and one more.
        const qint64 size = contents.value(path).size();
        const int parts = size > 3 * 1048576 ? 3 : 2;
        if (size > 256 * 1024)
            QVERIFY(requestsFor(path) >= parts);
        else
            QCOMPARE(requestsFor(path), 1);
    }
    QVERIFY2(m_server->mostOpenConnections() <= maxConnections,
             qPrintable(QString::number(m_server->mostOpenConnections())));
    QVERIFY2(m_mostAnswering > 1, "the files never travelled side by side");
    const int requests = int(m_server->requests().size());
    if (keepAlive)
        QVERIFY2(m_server->acceptedConnections() <= maxConnections,
                 qPrintable(QString::number(m_server->acceptedConnections())));
    else
        QCOMPARE(m_server->acceptedConnections(), requests);
}

// On a connection the server keeps alive, the next request goes out while
// the answer to the one before is still coming, not a round trip after it.
void tst_UpdateRun::nextRequestFollowsWithoutWaiting()
{
    m_server->setKeepAlive(true);
    serve(QStringLiteral("update/first.dat"), "first");
    const QByteArray slowPath = "/files/update/slow.dat";
    bool nextWasThere = false;
    m_server->route(slowPath, [&](const HttpTestServer::Request &request, QTcpSocket *socket) {
        QTimer::singleShot(300, socket, [&, request, socket] {
            nextWasThere = !m_server->requestsFor("/files/update/next.dat").isEmpty();
            HttpTestServer::contentHandler("slow", {})(request, socket);
        });
    });
    serve(QStringLiteral("update/next.dat"), "next");

    const RunRecord record = carryOut(
        manifestOf({"update/first.dat", "update/slow.dat", "update/next.dat"}), 1);

    QCOMPARE(record.error, UpdateRun::NoError);
    QCOMPARE(m_server->acceptedConnections(), 1);
    QVERIFY(nextWasThere);
    QCOMPARE(snapshotOf(appPath()).value("next.dat"), QByteArray("next"));
}

// Once the test file's connection has shown that the server keeps its
// connections alive, the others take requests one behind the other from the
// start: none waits a round trip for an answer of its own first.
void tst_UpdateRun::connectionsTakeRequestsAheadFromTheStart()
{
    constexpr int Connections = 4;
    constexpr int HoldMs = 300;
    m_server->setKeepAlive(true);
    QStringList updates;
    QHash<QString, QByteArray> contents;
    QHash<int, int> aheadOf;  // connection -> its requests when its first file answer went out
    for (int i = 0; i < 6 * Connections; ++i) {
        const QString path = QStringLiteral("update/res/file%1.dat").arg(i);
        const QByteArray content = contentFor(path, 3000 + i);
        const HttpTestServer::Handler answer = HttpTestServer::contentHandler(content, {});
        m_server->route("/files/" + path.toUtf8(),
                        [&, answer](const HttpTestServer::Request &request, QTcpSocket *socket) {
                            if (aheadOf.contains(request.connection)) {
                                answer(request, socket);
                                return;
                            }
                            // Held back: what comes on the connection meanwhile was sent ahead.
                            aheadOf.insert(request.connection, 0);
                            QTimer::singleShot(HoldMs, socket, [&, answer, request, socket] {
                                const QList<HttpTestServer::Request> &all = m_server->requests();
                                aheadOf[request.connection] = int(std::count_if(
                                    all.cbegin(), all.cend(), [&request](const HttpTestServer::Request &r) {
                                        return r.connection == request.connection;
                                    }));
                                answer(request, socket);
                            });
                        });
        updates.append(path);
        contents.insert(path, content);
    }

    const RunRecord record = carryOut(manifestOf(updates), Connections);

    QCOMPARE(record.error, UpdateRun::NoError);
    const FolderSnapshot snapshot = snapshotOf(appPath());
    for (const QString &path : std::as_const(updates))
        QCOMPARE(snapshot.value(path.mid(7)), contents.value(path));
    QCOMPARE(m_server->acceptedConnections(), Connections);
    QCOMPARE(aheadOf.size(), Connections);
    for (auto it = aheadOf.cbegin(); it != aheadOf.cend(); ++it)
        QVERIFY2(it.value() >= 3, qPrintable(QStringLiteral("connection %1 had %2 requests before its first answer")
                                                 .arg(it.key()).arg(it.value())));
}

// A server (or proxy) that promises to keep the connection and closes it
// after each answer all the same: a request sent on such a connection goes
// again on a new one, and counts as no failed try.
void tst_UpdateRun::serverClosingKeptConnectionsSilently()
{
    m_server->setKeepAlive(true);
    QStringList updates;
    QHash<QString, QByteArray> contents;
    for (int i = 0; i < 12; ++i) {
        const QString path = QStringLiteral("update/res/file%1.dat").arg(i);
        const QByteArray content = contentFor(path, 2000 + i);
        const HttpTestServer::Handler answer = HttpTestServer::contentHandler(content, {});
        // One answer per connection; a second request finds it closed.
        m_server->route("/files/" + path.toUtf8(),
                        [answer](const HttpTestServer::Request &request, QTcpSocket *socket) {
                            if (socket->property("answered").toBool()) {
                                socket->abort();
                                return;
                            }
                            socket->setProperty("answered", true);
                            answer(request, socket);
                        });
        updates.append(path);
        contents.insert(path, content);
    }

    static int retries = 0;
    retries = 0;
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext &, const QString &message) {
            retries += message.contains(QLatin1String(" retry ")) ? 1 : 0;
        });
    const RunRecord record = carryOut(manifestOf(updates), 2);
    qInstallMessageHandler(previous);

    QCOMPARE(record.error, UpdateRun::NoError);
    QCOMPARE(retries, 0);
    const FolderSnapshot snapshot = snapshotOf(appPath());
    for (const QString &path : std::as_const(updates))
        QCOMPARE(snapshot.value(path.mid(7)), contents.value(path));
}

void tst_UpdateRun::failureLeavesFolderAsItWas_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("badSize");  // of the file that fails; 0: as small as the others
    QTest::addColumn<FailureCause>("cause");
    QTest::newRow("404") << "404" << 0 << FailureCause::NotArrived;
    QTest::newRow("connection dropped every time") << "drop" << 0 << FailureCause::NotArrived;
    QTest::newRow("digest differs") << "digest" << 0 << FailureCause::Mismatch;
    // Large enough to be hashed as it arrives.
    QTest::newRow("digest differs, hashed on arrival")
        << "digest" << int(ItemJob::DigestOnArrivalBytes + 4321) << FailureCause::Mismatch;
    QTest::newRow("path leads out of the folder") << "outside" << 0 << FailureCause::Server;
#ifndef Q_OS_WIN
    // A file size limit of the process: the system says "File too large",
    // never that the disk is full, and the disk is to blame all the same.
    QTest::newRow("the disk does not take the file's bytes") << "disk" << 300000 << FailureCause::Disk;
#endif
}

// One bad file among many: the run fails at that item, the items before it
// are reported done in order, and the folder is as before (but for reg.exe,
// which every run removes), with no staging folder left.
void tst_UpdateRun::failureLeavesFolderAsItWas()
{
    QFETCH(QString, fault);
    QFETCH(int, badSize);
    QFETCH(FailureCause, cause);
    m_server->setKeepAlive(true);
    constexpr int Files = 20;
    constexpr int Bad = 10;
    QStringList updates;
    Manifest manifest = manifestOf({});
    for (int i = 0; i < Files; ++i) {
        QString path = QStringLiteral("update/res/file%1.dat").arg(i);
        const QByteArray content = contentFor(path, i == Bad && badSize > 0 ? badSize : 5000 + i);
        if (i == Bad && badSize > 0)
            manifest.sizes.insert(path, content.size());
        if (i == Bad && fault == "outside") {
            path = QStringLiteral("update/../../evil.dll");
        } else if (i == Bad && fault == "drop") {
            HttpTestServer::ContentOptions dropping;
            dropping.dropAfter = 100;
            serve(path, content, dropping);
        } else if (i == Bad && fault == "digest") {
            serve(path, content);
            manifest.sha256.insert(path, sha256Hex("something else"));
        } else if (i != Bad || fault != "404") {
            serve(path, content);
        }
        updates.append(path);
    }
    manifest.updateList = updates;
    manifest.delList = QStringList{"old.txt"};
    QFile::remove(appPath() + "/reg.exe");
    const FolderSnapshot before = snapshotOf(m_root->path());

#ifndef Q_OS_WIN
    // Every file of the run but the bad one stays below the limit.
    struct rlimit sizeLimit;
    QVERIFY(::getrlimit(RLIMIT_FSIZE, &sizeLimit) == 0);
    const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
    const auto restore = qScopeGuard([&] {
        ::setrlimit(RLIMIT_FSIZE, &sizeLimit);
        std::signal(SIGXFSZ, oldSignal);
    });
    if (fault == "disk") {
        struct rlimit lower = sizeLimit;
        lower.rlim_cur = 128 * 1024;
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &lower) == 0);
    }
#endif
    const RunRecord record = carryOut(manifest, 4);

    QCOMPARE(record.error, UpdateRun::ItemFailed);
    QCOMPARE(record.cause, cause);
    QList<QPair<int, bool>> finished;
    for (int i = 0; i < Bad; ++i)
        finished.append({i, true});
    finished.append({Bad, false});
    QCOMPARE(record.finished, finished);
    QCOMPARE(record.started.last(), Bad);
    QCOMPARE(snapshotOf(m_root->path()), before);
}

// A file that already has the content the manifest's digest names is not
// fetched again, yet reported like any other.
void tst_UpdateRun::unchangedFilesAreNotFetched()
{
    populate(appPath(), {"same.dll=same 2.1"});
    serve(QStringLiteral("update/same.dll"), "same 2.1");
    serve(QStringLiteral("update/a.dll"), "a 2.1");
    Manifest manifest = manifestOf({"update/same.dll", "update/a.dll"});
    manifest.sha256.insert(QStringLiteral("update/same.dll"), sha256Hex("same 2.1"));
    manifest.sha256.insert(QStringLiteral("update/a.dll"), sha256Hex("a 2.1"));

    const RunRecord record = carryOut(manifest, 4);

    QCOMPARE(record.error, UpdateRun::NoError);
    QCOMPARE(record.finished, (QList<QPair<int, bool>>{{0, true}, {1, true}}));
    QCOMPARE(requestsFor(QStringLiteral("update/same.dll")), 0);
    QCOMPARE(requestsFor(QStringLiteral("update/a.dll")), 1);
    QCOMPARE(snapshotOf(appPath()),
             snapshotFor({"Kolu.exe=exe 2.0", "a.dll=a 2.1", "old.txt=old", "same.dll=same 2.1",
                          "test.txt=" + QString::fromUtf8(TestFileContent)}));
}

void tst_UpdateRun::signedRelease_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("withKey");
    QTest::addColumn<int>("error");
    QTest::addColumn<bool>("itemsFetched");  // whether any file of the lists was asked for

    const int none = UpdateRun::NoError;
    const int untrusted = UpdateRun::UntrustedRelease;
    const int failed = UpdateRun::ItemFailed;
    QTest::newRow("signed release") << "" << true << none << true;
    QTest::newRow("signed release, no key in the build") << "" << false << none << true;
    QTest::newRow("unsigned manifest") << "no signedindex" << true << untrusted << false;
    QTest::newRow("an index of the older kind") << "older index" << true << untrusted << false;
    QTest::newRow("an index of the older kind, no key") << "older index" << false << none << true;
    QTest::newRow("unsigned manifest, no key") << "no signedindex" << false << none << true;
    QTest::newRow("index missing") << "index missing" << true << untrusted << false;
    QTest::newRow("index missing, no key") << "index missing" << false << untrusted << false;
    QTest::newRow("signature missing") << "signature missing" << true << untrusted << false;
    QTest::newRow("signature missing, no key") << "signature missing" << false << none << true;
    QTest::newRow("signed with another key") << "another key" << true << untrusted << false;
    QTest::newRow("signed for another version") << "another version" << true << untrusted << false;
    QTest::newRow("index changed after signing") << "index changed" << true << untrusted << false;
    QTest::newRow("index changed, no key: its digest still counts")
        << "index changed" << false << failed << true;
    QTest::newRow("a file changed after signing") << "file changed" << true << failed << true;
    // The signed release alone decides: a list that names more is the server's doing.
    QTest::newRow("a file the index does not list") << "file not indexed" << true << untrusted << false;
    QTest::newRow("the manifest's digest agrees with a changed file")
        << "manifest digest of a changed file" << true << failed << true;
    QTest::newRow("test file changed after signing") << "test file changed" << true << untrusted << false;
    QTest::newRow("test file not in the index") << "test file not indexed" << true << untrusted << false;
    QTest::newRow("test file not in the index, no key") << "test file not indexed" << false << none << true;
}

// A release whose signed index vouches for every file installs; any file,
// index or signature that does not check out leaves the folder as it was and
// records nothing, and before the first file of the lists is fetched when
// the release as a whole cannot be trusted.
void tst_UpdateRun::signedRelease()
{
    QFETCH(QString, fault);
    QFETCH(bool, withKey);
    QFETCH(int, error);
    QFETCH(bool, itemsFetched);

    const QString a = QStringLiteral("update/a.dll");
    const QString b = QStringLiteral("update/bin/b.dll");
    const QString test = QStringLiteral("update/test.txt");
    QList<ReleaseSigner::File> published{{test, TestFileContent}, {a, "a 2.1"}, {b, "b 2.1"}};
    QList<ReleaseSigner::File> indexed = published;
    Manifest manifest = manifestOf({a, b});
    manifest.delList = QStringList{"old.txt"};
    manifest.signedRelease = IndexPath;
    QString indexPath = IndexPath;
    ReleaseSigner *signer = m_signer.get();
    QString comment = QStringLiteral("version 2.1");

    if (fault == "no signedindex") {
        manifest.signedRelease.clear();
    } else if (fault == "older index") {
        manifest.signedRelease.clear();
        manifest.signedIndex = indexPath = OlderIndexPath;
    }
    else if (fault == "another key")
        signer = m_otherSigner.get();
    else if (fault == "another version")
        comment = QStringLiteral("version 2.0");
    else if (fault == "file changed")
        published[2].second = "b 2.1, changed on the server";
    else if (fault == "file not indexed")
        indexed.removeAt(2);
    else if (fault == "manifest digest of a changed file") {
        published[2].second = "b 2.1, changed on the server";
        manifest.sha256.insert(b, sha256Hex(published[2].second));
    } else if (fault == "test file changed")
        published[0].second = "server ok, changed on the server\n";
    else if (fault == "test file not indexed")
        indexed.removeAt(0);

    const auto indexOf = [&](const QList<ReleaseSigner::File> &files) {
        return indexPath == OlderIndexPath ? ReleaseSigner::indexOf(files)
                                           : ReleaseSigner::descriptionOf(files, manifest.delList);
    };
    QByteArray index = indexOf(indexed);
    const QByteArray signature = signer->sign(index, comment);
    QVERIFY2(!signature.isEmpty(), qPrintable(signer->errorString()));
    if (fault == "index changed")
        index = indexOf({published[0], published[1], {b, "b from somebody else"}});
    for (const ReleaseSigner::File &file : std::as_const(published))
        serve(file.first, file.second);
    if (fault != "index missing")
        serve(indexPath, index);
    if (fault != "signature missing")
        serve(indexPath + ".minisig", signature);

    QFile::remove(appPath() + "/reg.exe");  // removed by every run that gets to its files
    const FolderSnapshot before = snapshotOf(m_root->path());
    if (error == UpdateRun::UntrustedRelease)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^untrusted release:: "));

    const RunRecord record = carryOut(manifest, 4, withKey ? m_signer->publicKey() : QByteArray());

    QCOMPARE(int(record.error), error);
    QCOMPARE(requestsFor(a) + requestsFor(b) > 0, itemsFetched);
    QCOMPARE(requestsFor(indexPath + ".minisig") > 0, withKey && !manifest.signedRelease.isEmpty());
    if (error != UpdateRun::NoError) {
        QCOMPARE(snapshotOf(m_root->path()), before);
        QCOMPARE(record.recorded, QStringList());
        return;
    }
    QCOMPARE(record.recorded, QStringList{"2.1"});
    QCOMPARE(snapshotOf(appPath()),
             snapshotFor({"Kolu.exe=exe 2.0", "a.dll=a 2.1", "bin/b.dll=b 2.1", "bin/",
                          "test.txt=" + QString::fromUtf8(published[0].second)}));
}

void tst_UpdateRun::notNewerThanTheNewestInstalled_data()
{
    QTest::addColumn<QString>("installed");  // as the shared settings say
    QTest::addColumn<QString>("floor");      // the newest version installed here before
    QTest::addColumn<bool>("installs");

    QTest::newRow("nothing recorded anywhere") << "" << "" << true;
    QTest::newRow("2.0 installed, 2.0 the newest before") << "2.0" << "2.0" << true;
    QTest::newRow("the installed version lost, 2.1 installed before") << "" << "2.1" << false;
    QTest::newRow("the installed version lost, 2.2 installed before") << "" << "2.2" << false;
    QTest::newRow("an older version put back by hand") << "2.0" << "2.1" << false;
    QTest::newRow("the newest before below the installed one") << "2.0" << "1.9" << true;
}

// A signed release must be newer than the installed version and than the
// newest one installed here before, whichever is newer; a refused one is
// refused before any of its files is fetched.
void tst_UpdateRun::notNewerThanTheNewestInstalled()
{
    QFETCH(QString, installed);
    QFETCH(QString, floor);
    QFETCH(bool, installs);

    const QString a = QStringLiteral("update/a.dll");
    const QList<ReleaseSigner::File> files{{QStringLiteral("update/test.txt"), TestFileContent}, {a, "a 2.1"}};
    const QByteArray index = ReleaseSigner::descriptionOf(files);
    serve(a, "a 2.1");
    serve(IndexPath, index);
    serve(IndexPath + ".minisig", m_signer->sign(index, QStringLiteral("version 2.1")));
    Manifest manifest = manifestOf({a});
    manifest.signedRelease = IndexPath;
    m_installedVersion = installed;
    m_versionFloor = floor;
    const FolderSnapshot before = snapshotOf(m_root->path());
    if (!installs) {
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(
            "^untrusted release:: the signed release is not newer than the newest one installed here: 2.1 is"));
    }

    const RunRecord record = carryOut(manifest, 4, m_signer->publicKey());

    QCOMPARE(record.error, installs ? UpdateRun::NoError : UpdateRun::UntrustedRelease);
    QCOMPARE(record.recorded, installs ? QStringList{"2.1"} : QStringList());
    QCOMPARE(requestsFor(a) > 0, installs);
    if (!installs)
        QCOMPARE(snapshotOf(m_root->path()), before);
}

void tst_UpdateRun::leftoverOfAnEarlierRun_data()
{
    QTest::addColumn<QString>("leftover");
    QTest::addColumn<bool>("sized");        // the manifest has "sizes"
    QTest::addColumn<bool>("checkedKept");  // a.dll, which arrived and was checked
    QTest::addColumn<int>("bigServed");     // of big.dat, which arrived half

    QTest::newRow("the same release") << "same" << true << true << int(OnlyTheRest);
    QTest::newRow("another release") << "other release" << true << false << int(WholeFile);
    // The digest checks the whole file in the end, whatever its bytes came with.
    QTest::newRow("a partial file without a validator") << "no validator" << true << true << int(OnlyTheRest);
    QTest::newRow("a staging folder nobody recorded") << "unrecorded" << true << false << int(WholeFile);
    // Recorded as checked, but its bytes never reached the disk (a power cut).
    QTest::newRow("a checked file that no longer matches") << "corrupt" << true << false << int(OnlyTheRest);
    // What somebody else may have made of it since recovery looked at it.
    QTest::newRow("a checked file that is a link to a private file") << "linked checked" << true << false
                                                                      << int(OnlyTheRest);
    QTest::newRow("a file under way that is a link to a private file") << "linked partial" << true << true
                                                                        << int(WholeFile);
    QTest::newRow("a file under way with more gaps than a run leaves") << "gaps" << true << true << int(WholeFile);
    QTest::newRow("a file under way larger than its release file") << "oversized" << true << true << int(WholeFile);
    QTest::newRow("a staging folder that others may write") << "writable" << true << false << int(WholeFile);

    // The sizes are those the server's first answers told the killed run.
    QTest::newRow("without sizes") << "same" << false << true << int(OnlyTheRest);
    QTest::newRow("without sizes, a partial file without a validator")
        << "no validator" << false << true << int(OnlyTheRest);
    // Without a validator only the size tells that the server's file changed.
    QTest::newRow("without sizes, the server's file now of another size")
        << "another size" << false << true << int(WholeFile);
    QTest::newRow("without sizes, a size beyond what a file may bring")
        << "absurd size" << false << false << int(WholeFile);
    // The same size, other bytes: the digest finds it, and the file comes whole once more.
    QTest::newRow("without sizes, a partial file without a validator that is not the file")
        << "not the file" << false << true << int(TheRestThenWholeFile);
    // An older version kept no size where the manifest gave none: such entries are not used.
    QTest::newRow("without sizes, entries of an older version") << "older" << false << false << int(WholeFile);
}

// An earlier run of the release was killed with one file checked and half
// of another: the next run takes both over, fetches only what is missing
// (asking If-Range where the server gave an ETag), and removes what an
// earlier run left that is of no use.
void tst_UpdateRun::leftoverOfAnEarlierRun()
{
    QFETCH(QString, leftover);
    QFETCH(bool, sized);
    QFETCH(bool, checkedKept);
    QFETCH(int, bigServed);
    m_server->setKeepAlive(true);

    const QString a = QStringLiteral("update/a.dll");
    const QString big = QStringLiteral("update/big.dat");
    const QByteArray aContent = "a 2.1";
    const QByteArray bigContent = contentFor(big, 3 * 1048576 + 777);
    HttpTestServer::ContentOptions tagged;
    tagged.etag = "\"big-1\"";
    serve(a, aContent);
    serve(big, bigContent, tagged);
    Manifest manifest = manifestOf({a, big});
    manifest.sha256.insert(a, sha256Hex(aContent));
    manifest.sha256.insert(big, sha256Hex(bigContent));
    if (sized) {
        manifest.sizes.insert(a, aContent.size());
        manifest.sizes.insert(big, bigContent.size());
    }

    // What the killed run left: a.dll checked, big.dat's first half.
    const QString staging = ApplicationFolder::StagingPrefix + QStringLiteral("earlier");
    const QString stagingDir = appPath() + QLatin1Char('/') + staging;
    const qint64 half = bigContent.size() / 2;
    populate(stagingDir, {"0-a.dll=" + (leftover == "corrupt" ? QStringLiteral("a 2.X") : QString::fromUtf8(aContent))});
    {
        QByteArray kept = bigContent.left(half);
        if (leftover == "not the file")
            kept[half / 2] = char(kept.at(half / 2) ^ 0x55);
        QFile partial(stagingDir + QStringLiteral("/1-big.dat"));
        QVERIFY(partial.open(QIODevice::WriteOnly));
        partial.write(leftover == "oversized" ? bigContent + "more than the release has" : kept);
    }
    // A file of the user's that a name in the staging folder leads to.
    const QString privateFile = m_root->path() + QStringLiteral("/id_ed25519");
    populate(m_root->path(), {"id_ed25519=the user's key"});
    QVERIFY(QFile::setPermissions(privateFile, QFile::ReadOwner | QFile::WriteOwner));
    const FolderEntry privateBefore = snapshotOf(m_root->path()).value(QStringLiteral("id_ed25519"));
    TestLinks links;
    if (leftover.startsWith(QLatin1String("linked"))) {
        const QString why = TestLinks::whyNot(privateFile);
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
        const QString name = leftover == "linked checked" ? QStringLiteral("0-a.dll") : QStringLiteral("1-big.dat");
        QVERIFY(QFile::remove(stagingDir + QLatin1Char('/') + name));
        QVERIFY(links.make(privateFile, stagingDir + QLatin1Char('/') + name));
    }
    QList<ResumeStore::Range> bigRanges{{0, half - 1}};
    if (leftover == "gaps") {
        bigRanges.clear();
        for (int gap = 0; gap <= ResumeStore::MaxRangesPerFile; ++gap)
            bigRanges.append({2 * gap, 2 * gap});
    }
    constexpr qint64 Absurd = qint64(1) << 50;
    const qint64 aSize = leftover == "absurd size" ? Absurd : leftover == "older" ? -1 : aContent.size();
    const qint64 bigSize = leftover == "absurd size" ? Absurd
                           : leftover == "older"     ? -1
                           : leftover == "another size" ? bigContent.size() + 1000
                                                        : bigContent.size();
    const bool validated = leftover != "no validator" && leftover != "another size" && leftover != "not the file";
    ResumeStore store;
    store.release = leftover == "other release" ? QStringLiteral("manifest 0123") : QString();
    store.files = {{a, sha256Hex(aContent), aSize, QStringLiteral("0-a.dll"), QByteArray(), {}, true},
                   {big, sha256Hex(bigContent), bigSize, QStringLiteral("1-big.dat"),
                    validated ? QByteArray("\"big-1\"") : QByteArray(), bigRanges, false}};
    if (store.release.isEmpty())
        store.release = ReleasePlan::releaseIdentity(manifest, ReleaseIndex(), false);
    {
        // Let go before the run: Windows removes no folder that is held.
        const std::unique_ptr<StagingFolder> held = StagingFolder::open(appPath(), staging);
        QVERIFY(held && store.write(*held));
    }
    if (leftover != "unrecorded")
        QVERIFY(JournalRecords::put({QDir(appPath()).absolutePath(), staging, QString()}));
    if (leftover == "writable")
        QVERIFY(letEverybodyWrite(stagingDir));

    const RunRecord record = carryOut(manifest, 4);

    QCOMPARE(record.error, UpdateRun::NoError);
    QCOMPARE(snapshotOf(appPath()).value(QStringLiteral("big.dat")).content, bigContent);
    QCOMPARE(requestsFor(a), checkedKept ? 0 : 1);
    qint64 servedBig = 0;
    qint64 firstAsked = bigContent.size();
    bool ifRange = false;
    for (const HttpTestServer::Request &request : m_server->requestsFor("/files/" + big.toUtf8())) {
        qint64 first = 0;
        qint64 last = 0;
        QVERIFY(HttpTestServer::parseRange(request.header("range"), &first, &last));
        firstAsked = qMin(firstAsked, first);
        servedBig += qMin<qint64>(last, bigContent.size() - 1) - first + 1;
        ifRange = ifRange || request.header("if-range") == "\"big-1\"";
    }
    const qint64 size = bigContent.size();
    switch (bigServed) {
    case OnlyTheRest:
        QVERIFY2(firstAsked >= half, qPrintable(QString::number(firstAsked)));
        QVERIFY2(servedBig <= size - half, qPrintable(QString::number(servedBig)));
        // Every range of a resumed file with an ETag asks If-Range, from its first request on.
        QVERIFY(ifRange || !validated);
        break;
    case WholeFile:
        QVERIFY2(servedBig >= size, qPrintable(QString::number(servedBig)));
        break;
    case TheRestThenWholeFile:
        QVERIFY2(servedBig >= 2 * size - half, qPrintable(QString::number(servedBig)));
        break;
    }
    // The leftover is gone unless it was nobody's to take.
    QCOMPARE(QFileInfo::exists(stagingDir), leftover == "unrecorded" || leftover == "writable");
    // Nothing reached the user's file: neither written nor given other permissions.
    QCOMPARE(snapshotOf(m_root->path()).value(QStringLiteral("id_ed25519")), privateBefore);
}

void tst_UpdateRun::closedRunIsResumed_data()
{
    QTest::addColumn<bool>("sized");       // the manifest has "sizes"
    QTest::addColumn<QByteArray>("etag");  // big.dat's; empty: the server sends none
    QTest::addColumn<QString>("spelling");  // appended to the folder's path as both runs are given it

    QTest::newRow("with sizes") << true << QByteArray("\"big-1\"") << QString();
    QTest::newRow("without sizes") << false << QByteArray("\"big-1\"") << QString();
    QTest::newRow("without sizes or an ETag") << false << QByteArray() << QString();
    // The same folder however it is written: its records name it as one.
    QTest::newRow("folder with a slash at its end") << true << QByteArray("\"big-1\"") << QStringLiteral("/");
    QTest::newRow("folder with a dot at its end") << true << QByteArray("\"big-1\"") << QStringLiteral("/.");
}

// A run closed while big.dat travels keeps a.dll and the ranges of big.dat
// that have arrived, with the size and the ETag the server's first answer
// told where the manifest gives no size; the next run fetches none of that
// again.
void tst_UpdateRun::closedRunIsResumed()
{
    QFETCH(bool, sized);
    QFETCH(QByteArray, etag);
    QFETCH(QString, spelling);
    m_runFolder = appPath() + spelling;
    m_server->setKeepAlive(true);

    const QString a = QStringLiteral("update/a.dll");
    const QString big = QStringLiteral("update/big.dat");
    const QByteArray aContent = "a 2.1";
    const QByteArray bigContent = contentFor(big, 3 * 1048576 + 777);
    const qint64 half = bigContent.size() / 2;
    serve(a, aContent);
    HttpTestServer::ContentOptions options;
    options.etag = etag;
    const HttpTestServer::Handler answer = HttpTestServer::contentHandler(bigContent, options);
    // While `stalling`, nothing comes of the file's second half.
    const auto stalling = std::make_shared<bool>(true);
    m_server->route("/files/" + big.toUtf8(), [answer, half, stalling](const HttpTestServer::Request &request,
                                                                       QTcpSocket *socket) {
        qint64 first = 0;
        qint64 last = 0;
        if (!*stalling || !HttpTestServer::parseRange(request.header("range"), &first, &last) || first < half)
            answer(request, socket);
    });
    Manifest manifest = manifestOf({a, big});
    manifest.sha256.insert(a, sha256Hex(aContent));
    manifest.sha256.insert(big, sha256Hex(bigContent));
    if (sized) {
        manifest.sizes.insert(a, aContent.size());
        manifest.sizes.insert(big, bigContent.size());
    }

    ResumeStore kept;
    {
        UpdateRun run(manifest, m_runFolder);
        run.setMaxConnections(4);
        run.start();
        // Closed once what has arrived is kept: a.dll whole, some of big.dat.
        const auto keptSoFar = [this, &kept] {
            const QStringList staging = QDir(appPath()).entryList({ApplicationFolder::StagingPrefix + '*'},
                                                                  QDir::Dirs | QDir::Hidden);
            if (staging.size() != 1)
                return false;
            const std::unique_ptr<StagingFolder> folder = StagingFolder::open(appPath(), staging.first());
            if (!folder || !ResumeStore::read(*folder, &kept))
                return false;
            return kept.files.size() == 2 && !kept.files.at(1).ranges.isEmpty();
        };
        QTRY_VERIFY_WITH_TIMEOUT(keptSoFar(), 10000);
        run.kill();
        QVERIFY(keptSoFar());
    }
    std::sort(kept.files.begin(), kept.files.end(),
              [](const ResumeStore::File &x, const ResumeStore::File &y) { return x.path < y.path; });
    const ResumeStore::File keptA = kept.files.at(0);
    const ResumeStore::File keptBig = kept.files.at(1);
    QCOMPARE(keptA.path, a);
    QVERIFY(keptA.verified);
    QCOMPARE(keptA.size, qint64(aContent.size()));
    QCOMPARE(keptBig.path, big);
    QVERIFY(!keptBig.verified);
    QCOMPARE(keptBig.size, qint64(bigContent.size()));
    QCOMPARE(keptBig.validator, etag);

    *stalling = false;
    m_server->clearRequests();
    const RunRecord record = carryOut(manifest, 4);

    QCOMPARE(record.error, UpdateRun::NoError);
    QCOMPARE(snapshotOf(appPath()).value(QStringLiteral("big.dat")).content, bigContent);
    QCOMPARE(requestsFor(a), 0);
    // No byte that was kept is asked for again.
    qint64 keptBytes = 0;
    for (const ResumeStore::Range &range : std::as_const(keptBig.ranges))
        keptBytes += range.second - range.first + 1;
    qint64 asked = 0;
    for (const HttpTestServer::Request &request : m_server->requestsFor("/files/" + big.toUtf8())) {
        qint64 first = 0;
        qint64 last = 0;
        QVERIFY(HttpTestServer::parseRange(request.header("range"), &first, &last));
        for (const ResumeStore::Range &range : std::as_const(keptBig.ranges))
            QVERIFY2(last < range.first || first > range.second, request.header("range").constData());
        QCOMPARE(request.header("if-range"), etag);
        asked += qMin<qint64>(last, bigContent.size() - 1) - first + 1;
    }
    QCOMPARE(asked, bigContent.size() - keptBytes);
}

// a.dll is in use when the run commits; the run is stopped just after the
// commit's thread has told of another wait, which is still on its way to
// the run's thread: once the run has ended it tells of no wait any more (a
// window would say "Waiting for a.dll" after "stopped").
void tst_UpdateRun::noWaitIsToldOnceTheRunHasEnded()
{
    const QString a = QStringLiteral("update/a.dll");
    serve(a, "a 2.1");
    Manifest manifest = manifestOf({a});
    manifest.sha256.insert(a, sha256Hex("a 2.1"));
    HeldFile held;
    if (!held.hold(appPath() + QStringLiteral("/a.dll")))
        QSKIP("no file can be held here (on Linux: run through `unshare -Urm`)");

    UpdateRun run(manifest, appPath());
    QSignalSpy waiting(&run, &UpdateRun::waitingForBusyFile);
    QSignalSpy ended(&run, &Job::result);
    run.start();
    QVERIFY(waiting.wait());
    auto *commit = run.findChild<CommitJob *>();
    QVERIFY(commit);
    // Heard on the commit's thread, after the run's own connection has queued it.
    std::atomic_int told{0};
    connect(commit, &CommitJob::waitingForFile, commit, [&told] { ++told; }, Qt::DirectConnection);
    // Nothing is handled meanwhile: the next wait's notice stays queued.
    while (told == 0)
        QThread::msleep(10);
    run.kill();
    QCOMPARE(ended.count(), 1);
    QCOMPARE(run.runError(), UpdateRun::Aborted);
    const qsizetype toldBefore = waiting.count();

    QCoreApplication::processEvents();
    QCOMPARE(waiting.count(), toldBefore);
    held.release();
    QCOMPARE(snapshotOf(appPath()).value(QStringLiteral("a.dll")).content, QByteArray("a 2.0"));
}

QTEST_GUILESS_MAIN(tst_UpdateRun)
#include "tst_updaterun.moc"

// A loaded or slow server on release day: pauses for a server that sheds
// load, fewer connections to it, trickling answers given up, and a file
// resumed from what an interrupted run left.
#include "download/DownloadControl.h"
#include "download/DownloadPool.h"
#include "http/HttpConnection.h"
#include "http/HttpFields.h"
#include "http/ServerLoad.h"
#include "HttpTestServer.h"
#include "TestBytes.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QLocale>
#include <QPointer>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QTimer>

namespace {

const QByteArray Path = "/release/app.bin";

// The file an interrupted download is resumed of, and what becomes of it.
constexpr qint64 ResumedFileBytes = 5 * 1024 * 1024 + 3;
enum ResumeOutcome {
    Resumed,       // only what was missing is fetched
    Changed,       // the file on the server is not the one the kept bytes came from: it comes whole again
    StartedAgain,  // what was kept is not used: the whole file comes
};

// Sends `body` with `status`, `bytesPerTick` bytes every `tickMs`, for as
// long as the socket lives.
void trickle(QTcpSocket *socket, int status, const QByteArray &body, const QList<HttpTestServer::Header> &headers,
             int bytesPerTick, int tickMs)
{
    QList<HttpTestServer::Header> all = headers;
    all.append({"Content-Length", QByteArray::number(body.size())});
    HttpTestServer::writeHead(socket, status, all);
    auto *timer = new QTimer(socket);
    auto sent = std::make_shared<qsizetype>(0);
    QObject::connect(timer, &QTimer::timeout, socket, [socket, body, bytesPerTick, sent] {
        if (*sent >= body.size())
            return;
        socket->write(body.mid(*sent, bytesPerTick));
        *sent += bytesPerTick;
    });
    timer->start(tickMs);
}

struct Outcome
{
    bool finished = false;
    bool succeeded = false;
    QString error;
    DownloadError cause = DownloadError::NoError;
    DownloadResult result;
    qint64 elapsedMs = 0;
};

// The file at `path` opened as a caller hands it over, emptied unless `keep`.
QFile *openedTarget(const QString &path, bool keep = false)
{
    auto *file = new QFile(path);
    file->open(QIODevice::ReadWrite | (keep ? QIODevice::NotOpen : QIODevice::Truncate) | QIODevice::Unbuffered);
    return file;
}

// A download of `url` into the file at `path`.
DownloadRequest requestFor(const QUrl &url, const QString &path, bool keep = false)
{
    DownloadRequest request;
    request.url = url;
    request.file = openedTarget(path, keep);
    return request;
}

// Runs `control` to its end, within `deadlineMs`.
Outcome fetch(DownloadControl &control, int deadlineMs)
{
    Outcome outcome;
    QElapsedTimer clock;
    clock.start();
    QObject::connect(&control, &DownloadControl::FileDownloadFinished, &control, [&](const DownloadResult &result) {
        outcome.finished = true;
        outcome.succeeded = result.succeeded();
        outcome.error = result.errorString;
        outcome.cause = result.error;
        outcome.result = result;
        outcome.elapsedMs = clock.elapsed();
    });
    control.start();
    QTest::qWaitFor([&] { return outcome.finished; }, deadlineMs);
    return outcome;
}

} // namespace

class tst_ReleaseDay : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void retryAfterValues_data();
    void retryAfterValues();
    void serverLoadPausesAndLimits();
    void shedLoadIsWaitedFor_data();
    void shedLoadIsWaitedFor();
    void busyServerIsGivenUp();
    void tricklingAnswerGoesElsewhere_data();
    void tricklingAnswerGoesElsewhere();
    void slowPartGoesElsewhere();
    void resumesWhatArrived_data();
    void resumesWhatArrived();
    void killKeepsWhatArrived();

private:
    QTemporaryDir m_dir;
};

void tst_ReleaseDay::cleanup()
{
    ServerLoad::setMaxTotalWait(0);
}

void tst_ReleaseDay::retryAfterValues_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<qint64>("milliseconds");

    QTest::newRow("seconds") << QByteArray("2") << true << qint64(2000);
    QTest::newRow("zero") << QByteArray("0") << true << qint64(0);
    QTest::newRow("spaces around") << QByteArray(" 7 ") << true << qint64(7000);
    QTest::newRow("HTTP date ahead") << QByteArray("Wed, 16 Dec 2026 12:00:30 GMT") << true << qint64(30000);
    QTest::newRow("HTTP date past") << QByteArray("Wed, 16 Dec 2026 11:00:00 GMT") << true << qint64(0);
    QTest::newRow("past qint64") << QByteArray("99999999999999999999999") << true
                                 << std::numeric_limits<qint64>::max();
    QTest::newRow("negative") << QByteArray("-1") << false << qint64(0);
    QTest::newRow("fraction") << QByteArray("1.5") << false << qint64(0);
    QTest::newRow("empty") << QByteArray() << false << qint64(0);
    QTest::newRow("words") << QByteArray("soon") << false << qint64(0);
    QTest::newRow("date without zone") << QByteArray("Wed, 16 Dec 2026 12:00:30") << false << qint64(0);
}

void tst_ReleaseDay::retryAfterValues()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, valid);
    QFETCH(qint64, milliseconds);
    const QDateTime now(QDate(2026, 12, 16), QTime(12, 0, 0), Qt::UTC);
    qint64 parsed = -1;
    QCOMPARE(HttpFields::parseRetryAfter(value, now, &parsed), valid);
    if (valid)
        QCOMPARE(parsed, milliseconds);
}

void tst_ReleaseDay::serverLoadPausesAndLimits()
{
    ServerLoad load(16);
    QCOMPARE(load.connectionLimit(), 16);

    // A wave of 503s: the first halves the limit and pauses for at least the
    // Retry-After; the answers of requests already under way do not halve again.
    QVERIFY(load.shedLoad(1000, 2000, 0));
    QCOMPARE(load.connectionLimit(), 8);
    QVERIFY(load.isHeld(2999));
    QCOMPARE(load.heldUntilMs(), qint64(3000));
    QVERIFY(load.shedLoad(1500, 2000, 0));
    QCOMPARE(load.connectionLimit(), 8);
    QCOMPARE(load.heldUntilMs(), qint64(3500));  // asked for longer: it holds longer

    // The next wave, after the pause, halves again; never below one.
    for (int i = 0; i < 6; ++i)
        QVERIFY(load.shedLoad(load.heldUntilMs(), 0, 0));
    QCOMPARE(load.connectionLimit(), 1);

    // Good answers give back one connection per limit's worth of them.
    load.answered();
    QCOMPARE(load.connectionLimit(), 2);
    load.answered();
    QCOMPARE(load.connectionLimit(), 2);
    load.answered();
    QCOMPARE(load.connectionLimit(), 3);

    // Without a Retry-After the pause is the full-jitter back-off: random up
    // to 1 s doubled per failure in a row.
    ServerLoad backOff(4);
    QVERIFY(backOff.failed(0, 999999));
    QVERIFY(backOff.heldUntilMs() <= ServerLoad::BackOffBaseMs);
    QVERIFY(backOff.failed(backOff.heldUntilMs(), 0xFFFFFFFF));
    QVERIFY(backOff.failed(backOff.heldUntilMs(), 0xFFFFFFFF));
    QVERIFY(backOff.totalWaitMs() <= 1000 + 2000 + 4000);
    QCOMPARE(backOff.connectionLimit(), 4);  // failures do not take connections away

    // The pauses add up to a cap; then the server is given up.
    ServerLoad::setMaxTotalWait(5000);
    ServerLoad capped(4);
    QVERIFY(capped.shedLoad(0, 3000, 0));
    QVERIFY(!capped.shedLoad(3000, 3000, 0));
    QVERIFY(capped.isGivenUp());
    QVERIFY(!capped.failed(9000, 0));
}

void tst_ReleaseDay::shedLoadIsWaitedFor_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("retryAfter");
    QTest::addColumn<int>("waitMs");  // at least, between a 503 and the next request

    QTest::newRow("503 seconds") << 503 << QByteArray("1") << 1000;
    QTest::newRow("429 seconds") << 429 << QByteArray("1") << 1000;
    QTest::newRow("503 HTTP date") << 503 << QByteArray("in 3 s") << 1000;
    QTest::newRow("503 without Retry-After") << 503 << QByteArray() << 0;
}

void tst_ReleaseDay::shedLoadIsWaitedFor()
{
    QFETCH(int, status);
    QFETCH(QByteArray, retryAfter);
    QFETCH(int, waitMs);
    if (retryAfter == "in 3 s") {
        retryAfter = QLocale::c()
                         .toString(QDateTime::currentDateTimeUtc().addSecs(3), u"ddd, dd MMM yyyy HH:mm:ss 'GMT'")
                         .toLatin1();
    }

    // The first three requests are shed; then the server serves.
    const QByteArray content = randomBytes(3 * 1024 * 1024 + 77);
    HttpTestServer server;
    server.setKeepAlive(true);
    QList<qint64> times;
    QElapsedTimer clock;
    clock.start();
    const HttpTestServer::Handler serve = HttpTestServer::contentHandler(content, {});
    server.route(Path, [&](const HttpTestServer::Request &request, QTcpSocket *socket) {
        times.append(clock.elapsed());
        if (times.size() <= 3) {
            QList<HttpTestServer::Header> headers;
            if (!retryAfter.isEmpty())
                headers.append({"Retry-After", retryAfter});
            HttpTestServer::respond(socket, status, "busy", headers);
            return;
        }
        serve(request, socket);
    });

    const QString target = m_dir.filePath(QStringLiteral("shed.bin"));
    DownloadControl control(requestFor(server.url(QString::fromLatin1(Path)), target));
    const Outcome outcome = fetch(control, 60000);
    QVERIFY2(outcome.succeeded, qPrintable(outcome.error));
    QCOMPARE(readFile(target), content);

    // No storm: three shed requests, then one per part (three of 3 MiB and
    // a bit) and not many more.
    const int parts = 3;
    QVERIFY2(times.size() <= 3 + parts + 2, qPrintable(QString::number(times.size())));
    // The pause is kept: nothing goes to the server before the Retry-After.
    if (waitMs > 0)
        QVERIFY2(times.at(1) - times.at(0) >= waitMs - 50, qPrintable(QString::number(times.at(1) - times.at(0))));
}

void tst_ReleaseDay::busyServerIsGivenUp()
{
    // A server that sheds load for ever: the run waits no longer than the cap.
    ServerLoad::setMaxTotalWait(2500);
    HttpTestServer server;
    int requests = 0;
    server.route(Path, [&](const HttpTestServer::Request &, QTcpSocket *socket) {
        ++requests;
        HttpTestServer::respond(socket, 503, "busy", {{"Retry-After", "1"}});
    });
    DownloadControl control(requestFor(server.url(QString::fromLatin1(Path)), m_dir.filePath(QStringLiteral("busy.bin"))));
    const Outcome outcome = fetch(control, 30000);
    QVERIFY(outcome.finished);
    QVERIFY(!outcome.succeeded);
    QCOMPARE(outcome.cause, DownloadError::Server);
    QVERIFY2(outcome.error.contains(QLatin1String("busy")), qPrintable(outcome.error));
    QVERIFY2(outcome.elapsedMs < 10000, qPrintable(QString::number(outcome.elapsedMs)));
    QVERIFY2(requests <= 4, qPrintable(QString::number(requests)));
}

void tst_ReleaseDay::tricklingAnswerGoesElsewhere_data()
{
    QTest::addColumn<int>("tricklingRequests");
    QTest::addColumn<bool>("succeeds");

    QTest::newRow("first request trickles") << 1 << true;
    QTest::newRow("every request trickles") << 1000 << false;
}

void tst_ReleaseDay::tricklingAnswerGoesElsewhere()
{
    QFETCH(int, tricklingRequests);
    QFETCH(bool, succeeds);

    const QByteArray content = randomBytes(200 * 1024);
    HttpTestServer server;
    server.setKeepAlive(true);
    int requests = 0;
    const HttpTestServer::Handler serve = HttpTestServer::contentHandler(content, {});
    server.route(Path, [&](const HttpTestServer::Request &request, QTcpSocket *socket) {
        if (++requests <= tricklingRequests) {
            trickle(socket, 200, content, {}, 1, 50);  // one byte every 50 ms
            return;
        }
        serve(request, socket);
    });
    const QString target = m_dir.filePath(QString::fromLatin1(QTest::currentDataTag()));
    DownloadPool pool;
    pool.setSlowWindow(600);
    DownloadRequest request = requestFor(server.url(QString::fromLatin1(Path)), target);
    request.pool = &pool;
    DownloadControl control(request);
    const Outcome outcome = fetch(control, 30000);
    QVERIFY(outcome.finished);
    QCOMPARE(outcome.succeeded, succeeds);
    if (succeeds) {
        QCOMPARE(readFile(target), content);
    } else {
        QVERIFY2(outcome.error.contains(QLatin1String("too slow")), qPrintable(outcome.error));
        QCOMPARE(outcome.cause, DownloadError::Network);
        QCOMPARE(outcome.result.rangesDone, QList<RangeLedger::Range>());
    }
    // Bounded: a few windows and back-offs, not the trickle's 10,000 seconds.
    QVERIFY2(outcome.elapsedMs < 15000, qPrintable(QString::number(outcome.elapsedMs)));
}

// One range answered far slower than the others (but above the floor for
// trickling answers): the rest of it goes to another connection while the
// others still run, not only once they are done.
void tst_ReleaseDay::slowPartGoesElsewhere()
{
    const QByteArray content = randomBytes(8 * 1024 * 1024);
    HttpTestServer server;
    server.setKeepAlive(true);
    qint64 slowFirst = -1;
    qint64 slowLast = -1;
    qint64 movedAtMs = -1;  // when the rest of the slow range was asked for
    QElapsedTimer clock;
    clock.start();
    server.route(Path, [&](const HttpTestServer::Request &request, QTcpSocket *socket) {
        qint64 first = 0;
        qint64 last = 0;
        if (!HttpTestServer::parseRange(request.header("Range"), &first, &last)) {
            HttpTestServer::respond(socket, 400, "no range");
            return;
        }
        last = qMin<qint64>(last, content.size() - 1);
        int bytesPerTick = 16 * 1024;  // 160 KiB/s: a part of 1 MiB takes over 6 s
        if (slowFirst < 0 && first > 0) {
            slowFirst = first;
            slowLast = last;
            bytesPerTick = 1024;  // 10 KiB/s
        } else if (first > slowFirst && first <= slowLast && movedAtMs < 0) {
            movedAtMs = clock.elapsed();
        }
        trickle(socket, 206, content.mid(first, last - first + 1),
                {{"Content-Range", "bytes " + QByteArray::number(first) + '-' + QByteArray::number(last) + '/'
                                       + QByteArray::number(content.size())}},
                bytesPerTick, 100);
    });
    const QString target = m_dir.filePath(QStringLiteral("slowpart.bin"));
    DownloadControl control(requestFor(server.url(QString::fromLatin1(Path)), target));
    const Outcome outcome = fetch(control, 60000);
    QVERIFY2(outcome.succeeded, qPrintable(outcome.error));
    QCOMPARE(readFile(target), content);
    QVERIFY(slowFirst > 0);
    QVERIFY2(movedAtMs >= 0 && movedAtMs < 5500, qPrintable(QString::number(movedAtMs)));
}

void tst_ReleaseDay::resumesWhatArrived_data()
{
    QTest::addColumn<QByteArray>("serverEtag");  // empty: the server sends none
    QTest::addColumn<int>("serverGrew");         // bytes the server's file has beyond the kept one's
    QTest::addColumn<QByteArray>("keptEtag");
    QTest::addColumn<qint64>("expectedSize");    // -1: not known ahead (then at most twice the file)
    QTest::addColumn<qint64>("resumeSize");
    QTest::addColumn<int>("outcome");

    const qint64 size = ResumedFileBytes;
    QTest::newRow("same file") << QByteArray("\"v2\"") << 0 << QByteArray("\"v2\"") << size << size << int(Resumed);
    QTest::newRow("changed on the server")
        << QByteArray("\"v3\"") << 0 << QByteArray("\"v2\"") << size << size << int(Changed);
    // The size that the first answer told an earlier run.
    QTest::newRow("its size not known ahead")
        << QByteArray("\"v2\"") << 0 << QByteArray("\"v2\"") << qint64(-1) << size << int(Resumed);
    QTest::newRow("no ETag") << QByteArray() << 0 << QByteArray() << qint64(-1) << size << int(Resumed);
    QTest::newRow("no ETag, the file grew on the server")
        << QByteArray() << 1000 << QByteArray() << qint64(-1) << size << int(Changed);
    // Resume data that the limits refuse is not used: the file starts again.
    QTest::newRow("a size other than the expected one")
        << QByteArray("\"v2\"") << 0 << QByteArray("\"v2\"") << size << size + 1 << int(StartedAgain);
    QTest::newRow("a size beyond the bound")
        << QByteArray("\"v2\"") << 0 << QByteArray("\"v2\"") << qint64(-1) << (qint64(1) << 40)
        << int(StartedAgain);
}

void tst_ReleaseDay::resumesWhatArrived()
{
    QFETCH(QByteArray, serverEtag);
    QFETCH(int, serverGrew);
    QFETCH(QByteArray, keptEtag);
    QFETCH(qint64, expectedSize);
    QFETCH(qint64, resumeSize);
    QFETCH(int, outcome);

    const QByteArray content = randomBytes(ResumedFileBytes);
    const QByteArray served = content + randomBytes(serverGrew);
    HttpTestServer server;
    server.setKeepAlive(true);
    HttpTestServer::ContentOptions options;
    options.etag = serverEtag;
    // A server that honours If-Range: a changed file comes whole.
    const HttpTestServer::Handler ranged = HttpTestServer::contentHandler(served, options);
    options.honourRange = false;
    const HttpTestServer::Handler whole = HttpTestServer::contentHandler(served, options);
    server.route(Path, [&](const HttpTestServer::Request &request, QTcpSocket *socket) {
        const QByteArray ifRange = request.header("If-Range");
        (ifRange.isEmpty() || ifRange == serverEtag ? ranged : whole)(request, socket);
    });

    // An earlier run left the first 2 MiB and a piece in the middle.
    const QString target = m_dir.filePath(QStringLiteral("resumed.bin"));
    QByteArray left(content.size(), '\0');
    const QList<RangeLedger::Range> done{{0, 2 * 1048576 - 1}, {3 * 1048576, 3 * 1048576 + 4095}};
    for (const RangeLedger::Range &range : done)
        left.replace(range.first, range.second - range.first + 1,
                     content.mid(range.first, range.second - range.first + 1));
    {
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(left);
    }

    DownloadRequest request = requestFor(server.url(QString::fromLatin1(Path)), target, true);
    if (expectedSize >= 0)
        request.limits.setExpectedSize(expectedSize);
    else
        request.limits.setMaxSize(2 * content.size());
    request.resumeRanges = done;
    request.resumeValidator = keptEtag;
    request.resumeSize = resumeSize;
    // Hashed as it arrives, the bytes kept among them, or only the new ones
    // once the file comes whole again.
    QThreadPool hashing;
    request.digestPool = &hashing;
    request.digestReader = new QFile(target);
    QVERIFY(request.digestReader->open(QIODevice::ReadOnly));
    DownloadControl control(request);
    const Outcome result = fetch(control, 30000);
    QVERIFY(result.finished);
    QVERIFY2(result.succeeded, qPrintable(result.error));
    // A file changed on the server comes whole again, once.
    QCOMPARE(result.result.resumed, outcome == Resumed);
    QCOMPARE(readFile(target), outcome == Changed ? served : content);
    QCOMPARE(result.result.digest,
             QString::fromLatin1(
                 QCryptographicHash::hash(outcome == Changed ? served : content, QCryptographicHash::Sha256).toHex()));
    if (outcome == Changed) {
        // From the first byte, after the request that showed the change.
        QCOMPARE(server.requestsFor(Path).size() > 1, true);
        bool fromTheStart = false;
        for (const HttpTestServer::Request &request : server.requestsFor(Path))
            fromTheStart = fromTheStart || request.header("Range") == "Bytes=0-1048575";
        QVERIFY(fromTheStart);
        return;
    }
    if (outcome == StartedAgain) {
        // From the first byte, as a file that nothing was kept of.
        QCOMPARE(server.requestsFor(Path).first().header("Range"), QByteArray("Bytes=0-1048575"));
        return;
    }
    // Only what was missing travelled, every request conditional on the ETag kept.
    qint64 asked = 0;
    for (const HttpTestServer::Request &request : server.requestsFor(Path)) {
        QCOMPARE(request.header("If-Range"), keptEtag);
        const QByteArray range = request.header("Range").mid(6);
        QVERIFY2(!range.isEmpty(), request.header("Range").constData());
        asked += range.split('-').at(1).toLongLong() - range.split('-').at(0).toLongLong() + 1;
    }
    QCOMPARE(asked, qint64(content.size() - 2 * 1048576 - 4096));
    const QList<RangeLedger::Range> all = result.result.rangesDone;
    QCOMPARE(all.size(), 1);
    QCOMPARE(all.first().first, qint64(0));
    QCOMPARE(all.first().second, qint64(content.size() - 1));
}

void tst_ReleaseDay::killKeepsWhatArrived()
{
    // Half of the file comes quickly, then the server stalls; a kill keeps
    // what arrived, and says which bytes they are.
    const QByteArray content = randomBytes(256 * 1024);
    HttpTestServer server;
    HttpTestServer::ContentOptions options;
    options.etag = "\"e\"";
    options.stallAfter = 100 * 1024;
    server.serveContent(Path, content, options);
    const QString target = m_dir.filePath(QStringLiteral("kept.bin"));
    DownloadControl control(requestFor(server.url(QString::fromLatin1(Path)), target));
    control.start();
    QTRY_VERIFY(control.bytesReceived() >= 100 * 1024);
    control.kill();
    QVERIFY(control.isFinished());
    QCOMPARE(control.error(), int(Job::KilledError));
    QCOMPARE(control.downloadResult().validator, QByteArray("\"e\""));
    const QList<RangeLedger::Range> kept = control.downloadResult().rangesDone;
    QCOMPARE(kept.size(), 1);
    QCOMPARE(kept.first().first, qint64(0));
    QCOMPARE(kept.first().second, qint64(100 * 1024 - 1));
    QCOMPARE(readFile(target).left(100 * 1024), content.left(100 * 1024));
}

QTEST_GUILESS_MAIN(tst_ReleaseDay)
#include "tst_releaseday.moc"

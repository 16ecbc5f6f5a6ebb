/*
 * Downloads files with DownloadControl from servers started by the tests and checks the bytes in
 * the target file, the finished signals and the exact requests that reached the server. In most
 * tests a route is set on the test server, requestFor() opens the target and builds the request,
 * and fetch() starts the control and waits for its one end. Tests that stop a download half-way
 * use watch() and kill() instead, with a server that leaves requests unanswered or stalls. Server,
 * client and test share one event loop, so handlers can use a test's local variables by reference
 * and nothing moves on while the test does not wait. init() and cleanup() give each data row a new
 * folder and a new server, so request counts start from zero.
 */
#include "download/DownloadControl.h"
#include "download/DownloadPool.h"
#include "http/HttpConnection.h"
#include "download/SizeLimits.h"
#include "download/WorkSharing.h"

#include "HttpTestServer.h"
#include "TestBytes.h"
#include "NginxServer.h"
#include "TestAuthority.h"
#include "TinyProxy.h"
#include "UnderWine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkProxy>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <limits>
#include <memory>

// Lets the enum travel through the test tables: addColumn(), the row values and QFETCH all go by
// Qt's meta-type of the column.
Q_DECLARE_METATYPE(DownloadError)

namespace {

// The path that gets() filters by. Requests for other paths, such as a redirect's target, are not
// in its result and have to be asked of the server separately.
const QByteArray Path = "/files/app.bin";

// The content is handed to the system when the file object goes out of scope, so a server started
// after this call finds the whole file on the disk.
void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// HEAD requests are left out. A test that wants to rule out a size probe therefore compares the
// server's full list of requests as well.
QList<HttpTestServer::Request> gets(const HttpTestServer &server)
{
    QList<HttpTestServer::Request> found;
    for (const HttpTestServer::Request &request : server.requestsFor(Path)) {
        if (request.method == "GET")
            found.append(request);
    }
    return found;
}

// The order is that of the text, not of the numbers: "Bytes=10486495-11535152" comes before
// "Bytes=2097233-3145890" because '1' is less than '2'. Expected lists have to be written in this
// order. Duplicates stay in, so a repeated request shows as an extra entry.
QByteArrayList sortedRanges(const QList<HttpTestServer::Request> &requests)
{
    QByteArrayList ranges;
    for (const HttpTestServer::Request &request : requests)
        ranges.append(request.header("Range"));
    std::sort(ranges.begin(), ranges.end());
    return ranges;
}

// A whole body (Range ignored) in chunks of `chunkSize` bytes.
HttpTestServer::Handler chunkedWhole(const QByteArray &content, int chunkSize)
{
    // Each chunk is its length in hex, a line break, the bytes and another line break; a chunk of
    // length 0 ends the body. 5000 bytes in chunks of 1000 go out as five chunks headed "3e8".
    // Empty content sends just the end mark. The chunk size must be above zero, or the loop would
    // not advance.
    return [content, chunkSize](const HttpTestServer::Request &, QTcpSocket *socket) {
        HttpTestServer::writeHead(socket, 200, {{"Transfer-Encoding", "chunked"}});
        for (qsizetype at = 0; at < content.size(); at += chunkSize) {
            const QByteArray chunk = content.mid(at, chunkSize);
            socket->write(QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n");
        }
        socket->write("0\r\n\r\n");
        HttpTestServer::answerDone(socket);
    };
}

// Answers every request with `status`, `headers` and `body`, whatever it asked for.
HttpTestServer::Handler answerWith(int status, const QList<HttpTestServer::Header> &headers,
                                   const QByteArray &body)
{
    // The headers go out as given and are not checked against the body, which is how a test
    // announces a length of 2^63-1 and sends 5000 bytes. Everything is captured by value, since
    // the handler runs long after this call has returned.
    return [status, headers, body](const HttpTestServer::Request &, QTcpSocket *socket) {
        HttpTestServer::writeHead(socket, status, headers);
        socket->write(body);
        HttpTestServer::answerDone(socket);
    };
}

// A HEAD answer announcing a file of `size` bytes.
HttpTestServer::Handler headOfSize(qint64 size)
{
    // Only the header block is written, so sizes can be announced that no test could ever send.
    return [size](const HttpTestServer::Request &, QTcpSocket *socket) {
        HttpTestServer::writeHead(socket, 200, {{"Content-Length", QByteArray::number(size)}});
        HttpTestServer::closeWhenWritten(socket);
    };
}

// The file at `path` opened as a caller hands it over: for reading and
// writing, emptied.
QFile *openedTarget(const QString &path)
{
    // The result of open() is not checked here: in a missing folder the caller gets a file that is
    // not open, and unusableFileFailsOnTheDisk() relies on that. Being unbuffered, the file passes
    // each write on at once, so that reading it through its path shows what was written so far.
    auto *file = new QFile(path);
    file->open(QIODevice::ReadWrite | QIODevice::Truncate | QIODevice::Unbuffered);
    return file;
}

// What a FileDownloadFinished() handler saw, and the job's result() after it.
struct Finish
{
    int count = 0;
    int results = 0;
    DownloadResult result;
    QByteArray targetContent;  // read inside the handler
};

} // namespace

class tst_DownloadControl : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void firstAnswerTellsTheSize_data();
    void firstAnswerTellsTheSize();
    void partsFollowTheFirstAnswer_data();
    void partsFollowTheFirstAnswer();
    void fileChangingUnderwayFails_data();
    void fileChangingUnderwayFails();
    void redirects_data();
    void redirects();
    void sizeProbeFollowsRedirects_data();
    void sizeProbeFollowsRedirects();
    void firstAnswerOfALargeFile_data();
    void firstAnswerOfALargeFile();
    void partsFinishInAnyOrder_data();
    void partsFinishInAnyOrder();
    void fetchesWholeFile_data();
    void fetchesWholeFile();
    void failureNamesItsCause_data();
    void failureNamesItsCause();
    void unusableFileFailsOnTheDisk_data();
    void unusableFileFailsOnTheDisk();
    void neverMoreThanMaxRunningParts();
    void longAnswerTakesNoRequestBehindIt();
    void connectionsOpenWhileFirstAnswerIsAwaited();
    void sharingOutTilesTheFile_data();
    void sharingOutTilesTheFile();
    void writesTheGivenFileInPlace_data();
    void writesTheGivenFileInPlace();
    void killKeepsWhatArrived();
    void hostileSizesFail_data();
    void hostileSizesFail();
    void withinLimitsArrivesWhole_data();
    void withinLimitsArrivesWhole();
    void queriedSizeHoldsToTheLimits_data();
    void queriedSizeHoldsToTheLimits();
    void ownPoolGoesWithTheControl();
    void fetchesFromNginx_data();
    void fetchesFromNginx();
    void fetchesOverTlsAndProxies_data();
    void fetchesOverTlsAndProxies();

private:
    QString targetPath() const { return m_dir->filePath(QStringLiteral("app.bin")); }
    // A request of `url` into targetPath(), opened as a caller does.
    DownloadRequest requestFor(const QUrl &url) const;
    DownloadRequest requestFor(const QByteArray &path) const
    {
        return requestFor(m_server->url(QString::fromLatin1(path)));
    }
    void watch(DownloadControl *control, Finish *finish);
    // Starts `control` and waits for its end, which must come once.
    void fetch(DownloadControl *control, Finish *finish);
    // What QueryFileSize() tells.
    static qint64 queriedSize(DownloadControl *control);

    // Replaced for each data row by init(). targetPath() and requestFor() need it in place, so
    // they can be used only between init() and cleanup().
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<HttpTestServer> m_server;
};

void tst_DownloadControl::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_server = std::make_unique<HttpTestServer>();
}

// Runs after failed tests too, which return early. The application proxy is global to the process,
// so a proxy set by one row would otherwise carry the requests of the next one.
void tst_DownloadControl::cleanup()
{
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    m_server.reset();
    m_dir.reset();
}

// Each call opens and empties the same target file. A test that needs a second request has to make
// it before a download starts, and give it a file of its own.
DownloadRequest tst_DownloadControl::requestFor(const QUrl &url) const
{
    DownloadRequest request;
    request.url = url;
    request.file = openedTarget(targetPath());
    return request;
}

// Must be called before start(), so that no signal is missed. The handlers keep the pointer to the
// Finish object, which therefore has to stay alive as long as signals can come; the path is copied
// into them.
void tst_DownloadControl::watch(DownloadControl *control, Finish *finish)
{
    const QString target = targetPath();
    connect(control, &DownloadControl::FileDownloadFinished, this, [=](const DownloadResult &result) {
        ++finish->count;
        finish->result = result;
        finish->targetContent = readFile(target);
    });
    connect(control, &Job::result, this, [=] { ++finish->results; });
}

// The checks in here return from this function only. Callers look at QTest::currentTestFailed()
// afterwards and stop there, as the results would otherwise be judged for a download that has not
// ended properly.
void tst_DownloadControl::fetch(DownloadControl *control, Finish *finish)
{
    watch(control, finish);
    control->start();
    QTRY_VERIFY_WITH_TIMEOUT(finish->results > 0, 20000);
    QTest::qWait(20);  // a second signal would show here
    QCOMPARE(finish->count, 1);
    QCOMPARE(finish->results, 1);
    QVERIFY(control->isFinished());
    // The job's error code is the DownloadError value as a number, so the job and the result must
    // tell the same cause in the same words.
    QCOMPARE(control->error(), int(finish->result.error));
    QCOMPARE(control->errorString(), finish->result.errorString);
}

// Gives -1 when no answer comes within 20 seconds, which keeps a lost signal apart from 0, the
// control's way to say that the size is unknown. The spy waits for a signal sent from the event
// loop, after QueryFileSize() has returned.
qint64 tst_DownloadControl::queriedSize(DownloadControl *control)
{
    QSignalSpy queried(control, &DownloadControl::FileSizeQueried);
    control->QueryFileSize();
    if (!queried.wait(20000))
        return -1;
    return queried.first().at(0).toLongLong();
}

void tst_DownloadControl::firstAnswerTellsTheSize_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("server");
    QTest::addColumn<qint64>("firstBytes");  // DownloadRequest::firstRequestBytes; 0: the default
    QTest::addColumn<qint64>("pieceBytes");
    QTest::addColumn<QByteArrayList>("ranges");  // sorted

    // The first request goes out before any size is known, so it asks for a full MiB even where
    // the file turns out to have 10 bytes or none.
    const QByteArray first = "Bytes=0-1048575";
    QTest::newRow("empty file") << 0 << "ranges" << qint64(0) << qint64(0) << QByteArrayList{first};
    QTest::newRow("small file: one request") << 10 << "ranges" << qint64(0) << qint64(0) << QByteArrayList{first};
    QTest::newRow("exactly 1 MiB: one request")
        << 1048576 << "ranges" << qint64(0) << qint64(0) << QByteArrayList{first};
    // The file holds just one whole MiB, but the first request ends at byte 1048575. The 524288
    // bytes after it still need a request of their own.
    QTest::newRow("1.5 MiB: the rest in one more request")
        << 1572864 << "ranges" << qint64(0) << qint64(0) << QByteArrayList{first, "Bytes=1048576-1572863"};
    // 3145851 bytes hold three whole MiB, so there are three parts. The first request takes
    // 1048576 bytes and leaves 2097275 for two parts: 1048637 bytes (up to offset 2097212) and
    // 1048638 bytes (up to 3145850). The odd byte goes to the later part.
    QTest::newRow("3 MiB and a bit: three parts")
        << 3145851 << "ranges" << qint64(0) << qint64(0)
        << QByteArrayList{first, "Bytes=1048576-2097212", "Bytes=2097213-3145850"};
    QTest::newRow("server ignores ranges: the first answer brings it all")
        << 3145851 << "whole" << qint64(0) << qint64(0) << QByteArrayList{first};
    QTest::newRow("no length, ranges ignored") << 3000 << "no length" << qint64(0) << qint64(0)
                                               << QByteArrayList{first};
    // The first request brings bytes 0 to 3. The six bytes left are cut into pieces of three: 4-6
    // and 7-9.
    QTest::newRow("10 bytes: a short first request, the rest in pieces")
        << 10 << "ranges" << qint64(4) << qint64(3) << QByteArrayList{"Bytes=0-3", "Bytes=4-6", "Bytes=7-9"};
    // With a piece size of 0 the rest is split by whole MiB. Ten bytes have none, so what the
    // short first request left goes as one part, 4-9.
    QTest::newRow("10 bytes: a short first request, the rest in one part")
        << 10 << "ranges" << qint64(4) << qint64(0) << QByteArrayList{"Bytes=0-3", "Bytes=4-9"};
}

// The first request asks for the first bytes (a MiB unless told); the size
// in its answer decides the other parts, and no HEAD is sent.
void tst_DownloadControl::firstAnswerTellsTheSize()
{
    QFETCH(int, size);
    QFETCH(QString, server);
    QFETCH(qint64, firstBytes);
    QFETCH(qint64, pieceBytes);
    QFETCH(QByteArrayList, ranges);

    const QByteArray content = randomBytes(size);
    HttpTestServer::ContentOptions options;
    // Both "whole" and "no length" make the server ignore the Range header and send the entire
    // file; "no length" also leaves out its size, so the end of the body is all that tells the end
    // of the file.
    options.honourRange = server == QLatin1String("ranges");
    options.sendLength = server != QLatin1String("no length");
    m_server->serveContent(Path, content, options);
    DownloadRequest request = requestFor(Path);
    if (firstBytes > 0)
        request.firstRequestBytes = firstBytes;
    request.pieceBytes = pieceBytes;
    DownloadControl control(request);
    Finish finish;
    fetch(&control, &finish);
    if (QTest::currentTestFailed())
        return;

    QVERIFY2(finish.result.succeeded(), qPrintable(finish.result.errorString));
    QCOMPARE(finish.targetContent, content);  // closed and in place when the signal came
    QCOMPARE(sortedRanges(gets(*m_server)), ranges);
    // Counts requests of any method and path, so a HEAD sent beside the expected GETs would make
    // the numbers differ.
    QCOMPARE(m_server->requests().size(), ranges.size());  // no size probe
    QCOMPARE(finish.result.bytesReceived, qint64(size));
    // Without an announced length the file size stays 0 for unknown, even though the bytes
    // received were counted in full.
    QCOMPARE(finish.result.fileSize, server == QLatin1String("no length") ? qint64(0) : qint64(size));
    // Ranges include their last byte: 10 bytes are {0, 9}. An empty file has no such range, so its
    // row leaves this check out.
    if (size > 0)
        QCOMPARE(finish.result.rangesDone, (QList<RangeLedger::Range>{{0, size - 1}}));

    control.kill();  // too late: changes nothing
    QCOMPARE(finish.count, 1);
    QCOMPARE(control.error(), int(Job::NoError));
    QCOMPARE(readFile(targetPath()), content);
}

void tst_DownloadControl::partsFollowTheFirstAnswer_data()
{
    QTest::addColumn<qint64>("size");  // as the first answer tells it; 0: it does not
    QTest::addColumn<int>("parts");

    // Whole MiB are counted by rounding down: 2097151 bytes are one byte short of two and stay one
    // part, 2097152 make two. An unknown size also counts as one part.
    QTest::newRow("unknown") << qint64(0) << 1;
    QTest::newRow("1 MiB") << qint64(1048576) << 1;
    QTest::newRow("just under 2 MiB") << qint64(2097151) << 1;
    QTest::newRow("2 MiB") << qint64(2097152) << 2;
    QTest::newRow("50 MiB") << qint64(52428800) << 50;
    QTest::newRow("5 GiB") << qint64(5) * 1024 * 1048576 << 5120;
}

// A file has one part per whole MiB the first answer tells, and at least one.
void tst_DownloadControl::partsFollowTheFirstAnswer()
{
    QFETCH(qint64, size);
    QFETCH(int, parts);

    const QByteArray body = randomBytes(10);
    // The first request is answered with just 10 bytes, whatever total is named, so even the 5 GiB
    // row moves next to no data. With "*" as the total, those 10 bytes are the whole file.
    m_server->route(Path, [&](const HttpTestServer::Request &request, QTcpSocket *socket) {
        if (request.header("Range") != "Bytes=0-1048575")
            return;  // the later parts are never answered
        const QByteArray total = size > 0 ? QByteArray::number(size) : QByteArray("*");
        answerWith(206, {{"Content-Range", "bytes 0-9/" + total}, {"Content-Length", "10"}}, body)(request, socket);
    });
    // This is the check of the part count: an expected message that never comes fails the test. It
    // has to be registered before start(), as the control prints the line while it runs.
    QTest::ignoreMessage(QtDebugMsg, qPrintable(QStringLiteral("pointCount:: %1").arg(parts)));
    DownloadControl control(requestFor(Path));
    Finish finish;
    watch(&control, &finish);
    control.start();
    // With a known size the other parts stay unanswered and the download would not end by itself.
    // The test waits until the size has been taken over and then kills it.
    if (size == 0) {
        QTRY_COMPARE(finish.results, 1);  // the first answer brings it all
        QVERIFY2(finish.result.succeeded(), qPrintable(finish.result.errorString));
    } else {
        QTRY_COMPARE(control.fileSize(), size);
        control.kill();
    }
}

void tst_DownloadControl::fileChangingUnderwayFails_data()
{
    QTest::addColumn<QByteArray>("laterEtag");
    QTest::addColumn<qint64>("laterTotal");  // -1: the real size

    QTest::newRow("ETag differs from the first answer's") << QByteArray("\"v2\"") << qint64(-1);
    QTest::newRow("Content-Range total differs from the first answer's")
        << QByteArray("\"v1\"") << qint64(3 * 1048576 + 1);
}

// The first answer is the file's description: later parts that describe
// another file fail the download, and nothing of it counts as done.
void tst_DownloadControl::fileChangingUnderwayFails()
{
    QFETCH(QByteArray, laterEtag);
    QFETCH(qint64, laterTotal);

    // Three MiB make three parts, so two requests follow the first one and meet the changed
    // description.
    const QByteArray content = randomBytes(3 * 1048576);
    HttpTestServer::ContentOptions first;
    first.etag = "\"v1\"";
    HttpTestServer::ContentOptions later;
    later.etag = laterEtag;
    later.reportedTotal = laterTotal;
    int answered = 0;
    m_server->route(Path, [&](const HttpTestServer::Request &request, QTcpSocket *socket) {
        // The counter is compared before it goes up: the first request to arrive finds 0 and gets
        // the "v1" answer, those after it get the later description. The bytes sent are the same
        // in both; only what the server says about them differs.
        HttpTestServer::contentHandler(content, answered++ == 0 ? first : later)(request, socket);
    });
    DownloadControl control(requestFor(Path));
    Finish finish;
    fetch(&control, &finish);
    if (QTest::currentTestFailed())
        return;

    QCOMPARE(finish.result.error, DownloadError::Changed);
    QVERIFY2(finish.result.errorString.contains(QLatin1String("changed")), qPrintable(finish.result.errorString));
    // The first MiB had arrived without fault, yet it is not reported as done: it belongs to a
    // version of the file that the server no longer has, and a later run must not build on it.
    QCOMPARE(finish.result.rangesDone, QList<RangeLedger::Range>());
}

void tst_DownloadControl::redirects_data()
{
    QTest::addColumn<QByteArray>("location");
    QTest::addColumn<bool>("arrives");
    QTest::addColumn<QString>("message");

    QTest::newRow("to another path") << QByteArray("/mirror/app.bin") << true << QString();
    // Resolved against "/files/app.bin": the two dots leave "/files", which gives
    // "/mirror/app.bin", the same place as in the row before.
    QTest::newRow("relative") << QByteArray("../mirror/app.bin") << true << QString();
    QTest::newRow("in a circle") << QByteArray("/files/app.bin") << false << "too many redirects";
    QTest::newRow("to another scheme") << QByteArray("ftp://127.0.0.1/app.bin") << false << "refused redirect";
}

// A moved file is fetched where the server points, a few steps at most, and
// only over http or https.
void tst_DownloadControl::redirects()
{
    QFETCH(QByteArray, location);
    QFETCH(bool, arrives);
    QFETCH(QString, message);

    const QByteArray content = randomBytes(3000);
    // Answers each request for the old path with the same redirect. In the circle row the location
    // is this very path, so the control comes back here until it gives up.
    m_server->route(Path, [location](const HttpTestServer::Request &, QTcpSocket *socket) {
        HttpTestServer::respond(socket, 302, QByteArray(), {{"Location", location}});
    });
    m_server->serveContent("/mirror/app.bin", content);
    DownloadControl control(requestFor(Path));
    Finish finish;
    fetch(&control, &finish);
    if (QTest::currentTestFailed())
        return;

    QCOMPARE(finish.result.succeeded(), arrives);
    // A refused or endless redirect counts as the server's fault. The target was emptied on
    // opening and has to stay so, since no file content ever came.
    QCOMPARE(finish.result.error, arrives ? DownloadError::NoError : DownloadError::Server);
    QVERIFY2(finish.result.errorString.contains(message), qPrintable(finish.result.errorString));
    QCOMPARE(readFile(targetPath()), arrives ? content : QByteArray());
}

void tst_DownloadControl::sizeProbeFollowsRedirects_data()
{
    QTest::addColumn<QByteArray>("location");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<int>("heads");  // HEAD requests of the moved path

    QTest::newRow("to another path") << QByteArray("/mirror/app.bin") << qint64(3000) << 1;
    // Six requests are the first one and five followed redirects; the answer to the sixth is not
    // followed any more, and the size is told as 0.
    QTest::newRow("in a circle") << QByteArray("/files/app.bin") << qint64(0) << 6;
    QTest::newRow("to another scheme") << QByteArray("ftp://127.0.0.1/app.bin") << qint64(0) << 1;
}

// The size probe goes where a part would go: a few redirects at most, and
// only over http or https; where it does not arrive, the size is unknown.
void tst_DownloadControl::sizeProbeFollowsRedirects()
{
    QFETCH(QByteArray, location);
    QFETCH(qint64, size);
    QFETCH(int, heads);

    m_server->route(Path, [location](const HttpTestServer::Request &, QTcpSocket *socket) {
        HttpTestServer::respond(socket, 302, QByteArray(), {{"Location", location}});
    });
    m_server->serveContent("/mirror/app.bin", randomBytes(3000));
    DownloadControl control(requestFor(Path));

    QCOMPARE(queriedSize(&control), size);
    // The control was never started, so the requests seen here all come from the size probe.
    QCOMPARE(m_server->requestsFor(Path).size(), heads);
}

void tst_DownloadControl::firstAnswerOfALargeFile_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("pieceBytes");
    QTest::addColumn<int>("parts");              // as the debug line counts them
    QTest::addColumn<QByteArrayList>("ranges");  // the first request and the parts that start, sorted

    const QByteArray first = "Bytes=0-1048575";
    // 5000000000 bytes hold 4768 whole MiB. After the first request 4998951424 bytes are left for
    // 4767 parts, about 1048657.74 each. Each boundary is rounded down by itself, so lengths vary
    // by a byte: 1048576-2097232 has 1048657 bytes, 2097233-3145890 has 1048658. The list holds
    // the first request and the 16 parts that start at once, in text order.
    QTest::newRow("5 GB in one part per MiB")
        << qint64(5000000000) << qint64(0) << 4768
        << QByteArrayList{first, "Bytes=1048576-2097232", "Bytes=10486495-11535152", "Bytes=11535153-12583810",
                          "Bytes=12583811-13632467", "Bytes=13632468-14681125", "Bytes=14681126-15729783",
                          "Bytes=15729784-16778441", "Bytes=16778442-17827098", "Bytes=2097233-3145890",
                          "Bytes=3145891-4194548", "Bytes=4194549-5243205", "Bytes=5243206-6291863",
                          "Bytes=6291864-7340521", "Bytes=7340522-8389179", "Bytes=8389180-9437836",
                          "Bytes=9437837-10486494"};
    // The size divides into 1048576 parts of exactly one MiB, so each boundary listed is a
    // multiple of 1048576.
    QTest::newRow("the largest file in one part per MiB")
        << SizeLimits::Ceiling << qint64(0) << 1048576
        << QByteArrayList{first, "Bytes=1048576-2097151", "Bytes=10485760-11534335", "Bytes=11534336-12582911",
                          "Bytes=12582912-13631487", "Bytes=13631488-14680063", "Bytes=14680064-15728639",
                          "Bytes=15728640-16777215", "Bytes=16777216-17825791", "Bytes=2097152-3145727",
                          "Bytes=3145728-4194303", "Bytes=4194304-5242879", "Bytes=5242880-6291455",
                          "Bytes=6291456-7340031", "Bytes=7340032-8388607", "Bytes=8388608-9437183",
                          "Bytes=9437184-10485759"};
    // The most pieces: no list of all ranges is made (it would take 32 GiB),
    // only those of the parts that start.
    QTest::newRow("the largest file in INT_MAX pieces")
        << SizeLimits::Ceiling << qint64(1) << 1048576
        << QByteArrayList{first, "Bytes=1048576-1049086", "Bytes=1049087-1049598", "Bytes=1049599-1050110",
                          "Bytes=1050111-1050622", "Bytes=1050623-1051134", "Bytes=1051135-1051646",
                          "Bytes=1051647-1052158", "Bytes=1052159-1052670", "Bytes=1052671-1053182",
                          "Bytes=1053183-1053694", "Bytes=1053695-1054206", "Bytes=1054207-1054718",
                          "Bytes=1054719-1055230", "Bytes=1055231-1055742", "Bytes=1055743-1056254",
                          "Bytes=1056255-1056766"};
}

// The first answer tells a size beyond 32 bits, up to the largest a file may
// have: it is taken, its parts are counted as ever, and the ranges of those
// that start are made; the server never answers them, and the test kills
// the download.
void tst_DownloadControl::firstAnswerOfALargeFile()
{
    QFETCH(qint64, size);
    QFETCH(qint64, pieceBytes);
    QFETCH(int, parts);
    QFETCH(QByteArrayList, ranges);

    const QByteArray firstBytes = randomBytes(1048576);
    const QByteArray firstRange = "Bytes=0-1048575";
    // Requests after the first are taken and left open. They keep their connections busy, so no
    // further part can start and the number of requests stays where the test looks at it.
    m_server->route(Path, [&](const HttpTestServer::Request &request, QTcpSocket *socket) {
        if (request.header("Range") != firstRange)
            return;
        answerWith(206, {{"Content-Range", "bytes 0-1048575/" + QByteArray::number(size)},
                         {"Content-Length", "1048576"}},
                   firstBytes)(request, socket);
    });

    QTest::ignoreMessage(QtDebugMsg, qPrintable(QStringLiteral("pointCount:: %1").arg(parts)));
    DownloadRequest request = requestFor(Path);
    request.pieceBytes = pieceBytes;
    DownloadControl control(request);
    Finish finish;
    watch(&control, &finish);
    control.start();
    // The first request, and one for each connection when it has ended.
    QTRY_COMPARE(gets(*m_server).size(), 1 + DownloadControl::MaxRunningParts);
    QCOMPARE(control.fileSize(), size);
    QCOMPARE(sortedRanges(gets(*m_server)), ranges);
    // The later parts bring nothing, so the bytes received settle at the first MiB.
    QTRY_COMPARE(control.bytesReceived(), qint64(firstBytes.size()));
    QCOMPARE(finish.count, 0);

    // The event loop does not run between kill() and the checks, so both signals must have been
    // sent before kill() returns.
    control.kill();
    QCOMPARE(finish.count, 1);
    QCOMPARE(finish.results, 1);
    QCOMPARE(control.error(), int(Job::KilledError));
    QCOMPARE(finish.result.error, DownloadError::Killed);
    QCOMPARE(finish.result.rangesDone, (QList<RangeLedger::Range>{{0, 1048575}}));
}

void tst_DownloadControl::partsFinishInAnyOrder_data()
{
    QTest::addColumn<QList<int>>("order");  // indexes into the sorted ranges of the later parts
    QTest::newRow("in order") << QList<int>{0, 1, 2};
    QTest::newRow("reversed") << QList<int>{2, 1, 0};
    QTest::newRow("middle first") << QList<int>{1, 2, 0};
}

// The file comes out the same whichever part writes its bytes first.
void tst_DownloadControl::partsFinishInAnyOrder()
{
    QFETCH(QList<int>, order);

    const QByteArray content = "0123456789";
    const auto serve = HttpTestServer::contentHandler(content, {});
    QList<QPair<HttpTestServer::Request, QTcpSocket *>> waiting;
    // With a first request of 1 byte and pieces of 3, the 10 bytes are asked for as 0-0, 1-3, 4-6
    // and 7-9. The handler holds the last three back until all have arrived, sorts them by range
    // and then answers in the row's order: {2, 1, 0} sends 7-9 first. This needs three parts under
    // way at once; otherwise the fetch would run into its time limit.
    m_server->route(Path, [&](const HttpTestServer::Request &request, QTcpSocket *socket) {
        if (request.header("Range") == "Bytes=0-0") {
            serve(request, socket);
            return;
        }
        waiting.append({request, socket});
        if (waiting.size() < order.size())
            return;
        std::sort(waiting.begin(), waiting.end(), [](const auto &a, const auto &b) {
            return a.first.header("Range") < b.first.header("Range");
        });
        for (int index : order)
            serve(waiting.at(index).first, waiting.at(index).second);
    });

    DownloadRequest request = requestFor(Path);
    request.firstRequestBytes = 1;
    request.pieceBytes = 3;
    DownloadControl control(request);
    Finish finish;
    fetch(&control, &finish);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(finish.result.succeeded(), qPrintable(finish.result.errorString));
    QCOMPARE(sortedRanges(gets(*m_server)), (QByteArrayList{"Bytes=0-0", "Bytes=1-3", "Bytes=4-6", "Bytes=7-9"}));
    QCOMPARE(finish.targetContent, content);  // closed and in place when the signal came
}

void tst_DownloadControl::fetchesWholeFile_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("requests");
    QTest::addColumn<bool>("honourRange");
    QTest::addColumn<QByteArray>("etag");

    // The first request and the pieces both have size / requests bytes: 5000 / 5 gives 1000 each.
    // The numbers in a row must divide evenly, or the remainder would take one request more. Where
    // ranges are ignored, one request of 5000 bytes covers the whole file.
    QTest::newRow("5 requests") << 5000 << 5 << true << QByteArray();
    QTest::newRow("5 requests with an ETag") << 5000 << 5 << true << QByteArray("\"v7\"");
    QTest::newRow("server ignores ranges") << 5000 << 1 << false << QByteArray();
    QTest::newRow("server ignores ranges, with an ETag") << 5000 << 1 << false << QByteArray("\"v7\"");
    QTest::newRow("pieces of a byte") << 3 << 3 << true << QByteArray();
}

// In pieces (the first request and the rest of the file in the file's
// order), every byte arrives, and the result tells them all.
void tst_DownloadControl::fetchesWholeFile()
{
    QFETCH(int, size);
    QFETCH(int, requests);
    QFETCH(bool, honourRange);
    QFETCH(QByteArray, etag);

    const QByteArray content = randomBytes(size);
    HttpTestServer::ContentOptions options;
    options.honourRange = honourRange;
    options.etag = etag;
    m_server->serveContent(Path, content, options);

    DownloadRequest request = requestFor(Path);
    request.firstRequestBytes = size / requests;
    request.pieceBytes = size / requests;
    DownloadControl control(request);
    QSignalSpy rangesDone(&control, &DownloadControl::RangesDone);
    Finish finish;
    fetch(&control, &finish);
    if (QTest::currentTestFailed())
        return;

    QVERIFY2(finish.result.succeeded(), qPrintable(finish.result.errorString));
    QVERIFY(finish.result.errorString.isEmpty());
    QCOMPARE(finish.targetContent, content);
    QCOMPARE(gets(*m_server).size(), requests);
    QCOMPARE(finish.result.bytesReceived, qint64(size));
    QCOMPARE(finish.result.fileSize, qint64(size));
    QCOMPARE(finish.result.rangesDone, (QList<RangeLedger::Range>{{0, size - 1}}));
    // The ETag is passed on with its quotes, as the server sent it, and is empty where there was
    // none.
    QCOMPARE(finish.result.validator, etag);
    // The request brought no ranges from an earlier run, so nothing was resumed.
    QVERIFY(!finish.result.resumed);
}

void tst_DownloadControl::failureNamesItsCause_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("requests");     // GETs sent in all
    QTest::addColumn<DownloadError>("error");
    QTest::addColumn<QString>("message");  // part of the error text

    QTest::newRow("404") << "404" << 1 << DownloadError::Server << "404";
    // the first request once, part 2 three times (a server that sheds load
    // with 503 is waited for instead: see tst_releaseday)
    QTest::newRow("always 500") << "500" << 4 << DownloadError::Server << "500";
    QTest::newRow("closes half-way every time") << "drop" << 4 << DownloadError::Network << "Part 2";
    QTest::newRow("stalls every time") << "stall" << 4 << DownloadError::Network << "no data for 400 ms";
    // Two requests in all: a changed file is not tried again, as another attempt would meet the
    // same new version.
    QTest::newRow("ETag differs from the first answer's") << "etag" << 2 << DownloadError::Changed << "changed";
    QTest::newRow("Content-Range total differs from the first answer's")
        << "total" << 2 << DownloadError::Changed << "changed";
}

// The first request (bytes 0-1999) is served well; the second part meets
// the fault. The download fails with its cause, keeps nothing as done, and
// asks no more once it has failed.
void tst_DownloadControl::failureNamesItsCause()
{
    QFETCH(QString, fault);
    QFETCH(int, requests);
    QFETCH(DownloadError, error);
    QFETCH(QString, message);

    const QByteArray content = randomBytes(4000);
    HttpTestServer::ContentOptions options;
    HttpTestServer::Handler faulty;
    if (fault == QLatin1String("500")) {
        faulty = [](const HttpTestServer::Request &, QTcpSocket *socket) {
            HttpTestServer::respond(socket, 500, "broken");
        };
    } else if (fault == QLatin1String("drop")) {
        options.dropAfter = 500;
    } else if (fault == QLatin1String("stall")) {
        options.stallAfter = 500;
    } else if (fault == QLatin1String("total")) {
        options.reportedTotal = 4001;
    }
    // The two halves of the file get options of their own. For the ETag fault both are set, so
    // that each answer is sound by itself and only the comparison between them shows the change.
    HttpTestServer::ContentOptions firstOptions;
    if (fault == QLatin1String("etag")) {
        firstOptions.etag = "\"old\"";
        options.etag = "\"new\"";
    }
    // Comes after all the options have been set, because the handler is built from them here. The
    // "500" fault has made its own handler above and keeps it.
    if (!faulty)
        faulty = HttpTestServer::contentHandler(content, options);
    const auto good = HttpTestServer::contentHandler(content, firstOptions);
    if (fault != QLatin1String("404")) {  // without a route every request gets 404
        // The range tells the two parts apart: the first request is "Bytes=0-1999", and the second
        // starts at 2000, so its attempts all go to the faulty handler.
        m_server->route(Path, [=](const HttpTestServer::Request &request, QTcpSocket *socket) {
            (request.header("Range").startsWith("Bytes=0-") ? good : faulty)(request, socket);
        });
    }

    // The short timeout keeps the stalling row quick and is the 400 ms its message names. The pool
    // is declared before the control, so it is destroyed after it.
    DownloadPool pool;
    pool.setTransferTimeout(400);
    DownloadRequest request = requestFor(Path);
    request.pool = &pool;
    request.firstRequestBytes = 2000;
    DownloadControl control(request);
    Finish finish;
    fetch(&control, &finish);
    if (QTest::currentTestFailed())
        return;

    QCOMPARE(finish.result.error, error);
    QVERIFY2(finish.result.errorString.contains(message), qPrintable(finish.result.errorString));
    // Unlike a killed download, a failed one reports no ranges, even though bytes 0 to 1999 were
    // served well.
    QCOMPARE(finish.result.rangesDone, QList<RangeLedger::Range>());
    // First waits until the expected number of requests is there, then gives a further one 50 ms
    // to show up.
    QTRY_COMPARE(gets(*m_server).size(), requests);
    QTest::qWait(50);
    QCOMPARE(gets(*m_server).size(), requests);  // no retry after the download has failed
}

void tst_DownloadControl::unusableFileFailsOnTheDisk_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("message");  // a part of the error text

    QTest::newRow("in a missing folder") << "missing folder" << "Cannot write";
    QTest::newRow("none: the caller could not open it") << "none" << "the disk is gone";
    QTest::newRow("open for reading only") << "read-only" << "cannot write";
#ifdef Q_OS_LINUX
    // A Linux device that can be opened for writing but answers each write with "no space left",
    // so the fault appears only once the first bytes have come.
    QTest::newRow("a full disk") << "full" << "cannot write /dev/full: No space left on device";
#endif
}

// A file that does not take the bytes fails the download on this side
// (DownloadError::Disk), whatever its text says; nothing counts as done.
void tst_DownloadControl::unusableFileFailsOnTheDisk()
{
    QFETCH(QString, file);
    QFETCH(QString, message);

    m_server->serveContent(Path, randomBytes(3000));
    // Built by hand, because requestFor() would already have opened a usable target.
    DownloadRequest request;
    request.url = m_server->url(QString::fromLatin1(Path));
    if (file == QLatin1String("missing folder")) {
        request.file = openedTarget(m_dir->filePath(QStringLiteral("missing/app.bin")));
        QVERIFY(!request.file->isOpen());
    } else if (file == QLatin1String("none")) {
        // No file is handed over here, only the text of what went wrong when the caller tried to
        // open one. The download has to fail with that text.
        request.fileError = QStringLiteral("Cannot write app.bin: the disk is gone");
    } else if (file == QLatin1String("read-only")) {
        // The file is created first, since opening for reading needs one that exists.
        QFile target(targetPath());
        QVERIFY(target.open(QIODevice::WriteOnly));
        target.close();
        request.file = new QFile(targetPath());
        QVERIFY(request.file->open(QIODevice::ReadOnly));
    } else {
        request.file = new QFile(QStringLiteral("/dev/full"));
        // Without a buffer the refusal comes back from the write itself and not from a later
        // flush.
        QVERIFY(request.file->open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    }
    DownloadControl control(request);
    Finish finish;
    fetch(&control, &finish);
    if (QTest::currentTestFailed())
        return;

    QCOMPARE(finish.result.error, DownloadError::Disk);
    QCOMPARE(control.error(), int(DownloadError::Disk));
    QVERIFY2(finish.result.errorString.contains(message), qPrintable(finish.result.errorString));
    QCOMPARE(finish.result.rangesDone, QList<RangeLedger::Range>());
}

void tst_DownloadControl::neverMoreThanMaxRunningParts()
{
    // Twice the limit and five more, so that the running parts have to be refilled several times.
    // At 100 bytes for each request, the content takes exactly this many requests.
    const int parts = DownloadControl::MaxRunningParts * 2 + 5;
    const QByteArray content = randomBytes(parts * 100);
    const auto serve = HttpTestServer::contentHandler(content, {});
    // Counts requests that have arrived and are not answered yet. It goes down just before an
    // answer is written, as the control may ask for the next part as soon as that has come.
    int running = 0;
    int mostRunning = 0;
    // Every answer waits a little, so that parts overlap in time.
    m_server->route(Path, [&](const HttpTestServer::Request &request, QTcpSocket *socket) {
        mostRunning = qMax(mostRunning, ++running);
        // The socket is the timer's context: should it be deleted within the 50 ms, the answer is
        // dropped with it. Request and socket are copied, as they are arguments that end with the
        // handler call, while the counters are locals of the test.
        QTimer::singleShot(50, socket, [&, request, socket] {
            --running;
            serve(request, socket);
        });
    });

    DownloadRequest request = requestFor(Path);
    request.firstRequestBytes = 100;
    request.pieceBytes = 100;
    DownloadControl control(request);
    Finish finish;
    fetch(&control, &finish);
    if (QTest::currentTestFailed())
        return;

    QVERIFY2(finish.result.succeeded(), qPrintable(finish.result.errorString));
    QCOMPARE(readFile(targetPath()), content);
    QCOMPARE(gets(*m_server).size(), parts);
    QVERIFY2(mostRunning <= DownloadControl::MaxRunningParts, qPrintable(QString::number(mostRunning)));
    // Guards the check above, which a control working through one part at a time would pass too.
    QVERIFY2(mostRunning > 1, "the parts never ran side by side");
}

// A request goes out behind an answer under way only once that answer has
// little left to bring, so that no file waits behind a long one; and the
// first request of a file goes before the later parts of any file, so that
// every file's size is known early.
void tst_DownloadControl::longAnswerTakesNoRequestBehindIt()
{
    // Before the pause: so little that no round trip and rate measured on
    // it (half as much again per round trip at most, or the 256 KiB floor)
    // reaches the rest of the answer.
    constexpr int BeforePause = 128 * 1024;
    // With one connection allowed, later requests can only follow on that connection, so the
    // server must not close it after an answer.
    m_server->setKeepAlive(true);
    const QByteArray large = randomBytes(3 * 1048576);
    const QByteArray small = randomBytes(1000);
    const QByteArray smallPath = "/files/small.bin";
    m_server->serveContent(smallPath, small);
    const auto serveLarge = HttpTestServer::contentHandler(large, {});
    int largeAnswers = 0;
    bool smallAskedDuringPause = true;
    // The first answer: its head and the start of its body, a pause, then the rest.
    m_server->route(Path, [&](const HttpTestServer::Request &request, QTcpSocket *socket) {
        if (largeAnswers++ > 0) {
            serveLarge(request, socket);
            return;
        }
        // Written by hand because the body has to stop in the middle: 131072 bytes go out now and
        // the other 917504 after the pause, together the announced 1048576.
        HttpTestServer::writeHead(socket, 206, {{"Content-Range", "bytes 0-1048575/3145728"},
                                                {"Content-Length", "1048576"}});
        socket->write(large.left(BeforePause));
        QTimer::singleShot(300, socket, [&, socket] {
            // Looked up just before the rest is sent. If the small file had been asked for during
            // the pause, its answer would have had to wait behind the long one.
            smallAskedDuringPause = !m_server->requestsFor(smallPath).isEmpty();
            socket->write(large.mid(BeforePause, 1048576 - BeforePause));
            HttpTestServer::answerDone(socket);
        });
    });

    DownloadPool pool;
    pool.setMaxConnections(1);
    const QString smallTarget = m_dir->filePath(QStringLiteral("small.bin"));
    DownloadRequest largeRequest = requestFor(Path);
    largeRequest.pool = &pool;
    DownloadRequest smallRequest = requestFor(smallPath);
    // requestFor() opened the large file's target a second time. That handle is given up before
    // any download starts, and the small file gets a target of its own.
    smallRequest.file->close();
    delete smallRequest.file;
    smallRequest.file = openedTarget(smallTarget);
    smallRequest.pool = &pool;
    DownloadControl largeControl(largeRequest);
    DownloadControl smallControl(smallRequest);
    // The order of the two calls matters: the large file's first request has to be the one that
    // takes the only connection.
    largeControl.start();
    smallControl.start();
    QTRY_VERIFY_WITH_TIMEOUT(largeControl.isFinished() && smallControl.isFinished(), 20000);

    QVERIFY2(largeControl.error() == Job::NoError, qPrintable(largeControl.errorString()));
    QVERIFY2(smallControl.error() == Job::NoError, qPrintable(smallControl.errorString()));
    QCOMPARE(readFile(targetPath()), large);
    QCOMPARE(readFile(smallTarget), small);
    QVERIFY(!smallAskedDuringPause);
    QStringList order;
    for (const HttpTestServer::Request &request : m_server->requests())
        order.append(QString::fromLatin1(request.path + ' ' + request.header("Range")));
    // The small file was started second, yet its first request goes before the two parts the large
    // file still needs. Server order is compared here, not sorted ranges.
    QCOMPARE(order, (QStringList{"/files/app.bin Bytes=0-1048575", "/files/small.bin Bytes=0-1048575",
                                 "/files/app.bin Bytes=1048576-2097151",
                                 "/files/app.bin Bytes=2097152-3145727"}));
    // All four requests went over the same connection, one after the other.
    QCOMPARE(m_server->acceptedConnections(), 1);
}

// A download with connections of its own opens them while the first answer
// is awaited, so that the other parts find them ready.
void tst_DownloadControl::connectionsOpenWhileFirstAnswerIsAwaited()
{
    m_server->setKeepAlive(true);
    const QByteArray content = randomBytes(3 * 1048576);
    const auto serve = HttpTestServer::contentHandler(content, {});
    int openDuringFirstAnswer = 0;
    bool first = true;
    m_server->route(Path, [&](const HttpTestServer::Request &request, QTcpSocket *socket) {
        // True for the first request only: exchange() hands back the old value and clears the flag
        // in one step. Later requests are served at once.
        if (!std::exchange(first, false)) {
            serve(request, socket);
            return;
        }
        // The answer is held back for 300 ms, which leaves the control time to open its
        // connections. They are counted while the first answer is still owed.
        QTimer::singleShot(300, socket, [&, request, socket] {
            openDuringFirstAnswer = m_server->acceptedConnections();
            serve(request, socket);
        });
    });

    DownloadControl control(requestFor(Path));
    Finish finish;
    fetch(&control, &finish);
    if (QTest::currentTestFailed())
        return;

    QVERIFY2(finish.result.succeeded(), qPrintable(finish.result.errorString));
    QCOMPARE(readFile(targetPath()), content);
    // The full number is opened even though this file needs just three requests: its size is not
    // known yet at that moment.
    QCOMPARE(openDuringFirstAnswer, DownloadControl::MaxRunningParts);
    QVERIFY(m_server->acceptedConnections() <= DownloadControl::MaxRunningParts);
}

void tst_DownloadControl::sharingOutTilesTheFile_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("connections");
    QTest::addColumn<int>("parts");       // the requests without sharing out
    QTest::addColumn<bool>("sharedOut");  // more requests than parts

    // Without sharing out these sizes take 3, 2 and 3 requests. With 16 connections that leaves
    // most of them idle, so the parts are cut shorter; with a single connection there is nobody to
    // share with and the count stays.
    QTest::newRow("3 MiB and a bit over 16 connections") << 3 * 1048576 + 4321 << 16 << 3 << true;
    QTest::newRow("1.5 MiB over 16 connections") << 1048576 + 1048576 / 2 << 16 << 2 << true;
    QTest::newRow("3 MiB and a bit over 1 connection") << 3 * 1048576 + 4321 << 1 << 3 << false;
}

// When the work left is little for the connections, the parts go out in
// shorter pieces; the pieces still fetch every byte of the file exactly once.
void tst_DownloadControl::sharingOutTilesTheFile()
{
    QFETCH(int, size);
    QFETCH(int, connections);
    QFETCH(int, parts);
    QFETCH(bool, sharedOut);
    m_server->setKeepAlive(true);
    const QByteArray content = randomBytes(size);
    m_server->serveContent(Path, content);

    DownloadPool pool;
    pool.setMaxConnections(connections);
    pool.setSharingOut(true);
    DownloadRequest request = requestFor(Path);
    request.pool = &pool;
    DownloadControl control(request);
    Finish finish;
    fetch(&control, &finish);
    if (QTest::currentTestFailed())
        return;

    QVERIFY2(finish.result.succeeded(), qPrintable(finish.result.errorString));
    QCOMPARE(readFile(targetPath()), content);
    QList<QPair<qint64, qint64>> ranges;
    for (const HttpTestServer::Request &get : gets(*m_server)) {
        qint64 first = 0;
        qint64 last = 0;
        QVERIFY(HttpTestServer::parseRange(get.header("Range"), &first, &last));
        // Cuts a range back to the last byte of the file, in case a request asked for more than
        // there is, so that the sum below counts real bytes.
        ranges.append({first, qMin<qint64>(last, size - 1)});
    }
    std::sort(ranges.begin(), ranges.end());
    qint64 next = 0;
    for (const auto &range : std::as_const(ranges)) {
        // In sorted order each range has to start right behind the one before it. A gap would be a
        // missing piece, an overlap a piece fetched twice. After the loop the next offset must be
        // the file's size, or the end is missing.
        QCOMPARE(range.first, next);
        // Pieces are not cut below the minimum, as each costs a request of its own. The one that
        // ends the file may be shorter, since it takes what is left.
        QVERIFY(range.second - range.first + 1 >= WorkSharing::MinPieceBytes || range.second == size - 1);
        next = range.second + 1;
    }
    QCOMPARE(next, qint64(size));
    QCOMPARE(ranges.size() > parts, sharedOut);
}

void tst_DownloadControl::writesTheGivenFileInPlace_data()
{
    QTest::addColumn<bool>("served");
    QTest::newRow("file arrives") << true;
    QTest::newRow("file missing on the server") << false;
}

// The caller stages the file itself: no temporary file beside it, and the
// control leaves it where it is, whole or not, for the caller to keep or
// remove.
void tst_DownloadControl::writesTheGivenFileInPlace()
{
    QFETCH(bool, served);
    const QByteArray content = randomBytes(3000);
    if (served)
        m_server->serveContent(Path, content);

    DownloadControl control(requestFor(Path));
    Finish finish;
    fetch(&control, &finish);
    if (QTest::currentTestFailed())
        return;

    QCOMPARE(finish.result.succeeded(), served);
    QVERIFY(QFileInfo::exists(targetPath()));
    // In the missing row no route is set and the server answers 404. The file then exists but is
    // empty: nothing of an error answer may end up in it.
    QCOMPARE(finish.targetContent, served ? content : QByteArray());
    // Hidden and system files are listed too, so a temporary file under any name would show here.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
             QStringList{QStringLiteral("app.bin")});
}

// kill() ends the job at once, once (KilledError), and keeps what arrived
// in the file, as the ranges a later run resumes from.
void tst_DownloadControl::killKeepsWhatArrived()
{
    const QByteArray content = randomBytes(3000);
    HttpTestServer::ContentOptions stalling;
    // The server sends 1000 of the 3000 bytes and then goes silent, so the download stays at a
    // known point until it is killed. No timeout was shortened here, unlike in
    // failureNamesItsCause().
    stalling.stallAfter = 1000;
    stalling.etag = "\"e\"";
    m_server->serveContent(Path, content, stalling);

    DownloadControl control(requestFor(Path));
    Finish finish;
    watch(&control, &finish);
    control.start();
    QTRY_COMPARE(control.bytesReceived(), qint64(1000));  // gathered for the file, not written yet
    QCOMPARE(finish.count, 0);
    // Has to write the gathered bytes before it signals: the content read inside the handler is
    // expected to hold all 1000 of them, which are the range {0, 999}.
    control.kill();
    QCOMPARE(finish.count, 1);
    QCOMPARE(finish.results, 1);
    QVERIFY(control.isFinished());
    QCOMPARE(control.error(), int(Job::KilledError));
    QCOMPARE(finish.result.error, DownloadError::Killed);
    QCOMPARE(finish.result.rangesDone, (QList<RangeLedger::Range>{{0, 999}}));
    // Goes with the ranges: without it a later run could not tell whether the server still has the
    // same file.
    QCOMPARE(finish.result.validator, QByteArray("\"e\""));
    QCOMPARE(finish.targetContent, content.left(1000));
    // A second call must change nothing. The wait also gives late signals and further requests the
    // time to appear.
    control.kill();
    QTest::qWait(50);
    QCOMPARE(finish.count, 1);
    QCOMPARE(finish.results, 1);
    QCOMPARE(gets(*m_server).size(), 1);
}

void tst_DownloadControl::hostileSizesFail_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<int>("size");          // of the file on the server
    QTest::addColumn<qint64>("expected");   // the expected size; -1: not set
    QTest::addColumn<qint64>("max");        // the max size; -1: not set
    QTest::addColumn<DownloadError>("error");
    QTest::addColumn<QStringList>("sizes"); // the sizes the error names: announced (if known) and allowed
    QTest::addColumn<qint64>("written");    // bytes written at most
    QTest::addColumn<int>("requests");

    const QString largest = QString::number(std::numeric_limits<qint64>::max());
    const QString ceiling = QString::number(SizeLimits::Ceiling);
    const QString pastCeiling = QString::number(SizeLimits::Ceiling + 1);
    // Builds the list for a table cell: a braced list cannot stand to the right of << by itself.
    const auto sizes = [](std::initializer_list<QString> list) { return QStringList(list); };
    const DownloadError tooLarge = DownloadError::TooLarge;

    QTest::newRow("Content-Range total 2^63-1")
        << "total 2^63-1" << 5000 << qint64(-1) << qint64(-1) << tooLarge << sizes({largest, ceiling}) << qint64(0)
        << 1;
    QTest::newRow("Content-Range total 2^63-1, a max size set")
        << "total 2^63-1" << 5000 << qint64(-1) << qint64(4000) << tooLarge << sizes({largest, "4000"}) << qint64(0)
        << 1;
    QTest::newRow("Content-Range total one past the largest file")
        << "total past the ceiling" << 5000 << qint64(-1) << qint64(-1) << tooLarge << sizes({pastCeiling, ceiling})
        << qint64(0) << 1;
    QTest::newRow("Content-Range total differs from the expected size")
        << "ranges" << 5000 << qint64(4000) << qint64(-1) << tooLarge << sizes({"5000", "4000"}) << qint64(0) << 1;
    // Zero is a real expectation here and differs from -1, for not set. The wording "exactly 0" is
    // looked for because a plain "0" would also be found in "10".
    QTest::newRow("Content-Range total where an empty file is expected")
        << "ranges" << 10 << qint64(0) << qint64(-1) << tooLarge << sizes({"10", "exactly 0"}) << qint64(0) << 1;
    QTest::newRow("Content-Range total above the max size")
        << "ranges" << 5000 << qint64(-1) << qint64(4000) << tooLarge << sizes({"5000", "4000"}) << qint64(0) << 1;
    // The total is "*", but the range 0-1048575 shows that the file has at least 1048576 bytes.
    // That is enough to refuse it against 4000.
    QTest::newRow("Content-Range without a total, past the max size")
        << "unknown total" << 1048576 << qint64(-1) << qint64(4000) << tooLarge << sizes({"1048576", "4000"})
        << qint64(0) << 1;
    // A last offset of 2^63-1 would mean 2^63 bytes, one more than a qint64 can hold. The refusal
    // has to come without that sum overflowing, and it names 2^63-1.
    QTest::newRow("Content-Range without a total, up to offset 2^63-1")
        << "unknown total up to 2^63-1" << 5000 << qint64(-1) << qint64(-1) << tooLarge << sizes({largest, ceiling})
        << qint64(0) << 1;
    QTest::newRow("Content-Length 2^63-1 for a whole body")
        << "length 2^63-1" << 5000 << qint64(-1) << qint64(-1) << tooLarge << sizes({largest, ceiling}) << qint64(0)
        << 1;
    QTest::newRow("Content-Length of a whole body above the max size")
        << "whole" << 5000 << qint64(-1) << qint64(4000) << tooLarge << sizes({"5000", "4000"}) << qint64(0) << 1;
    QTest::newRow("Content-Length of a whole body differs from the expected size")
        << "whole" << 5000 << qint64(4000) << qint64(-1) << tooLarge << sizes({"5000", "4000"}) << qint64(0) << 1;
    // Nothing announces the size, so the error can name only the allowed one. Up to 4000 bytes may
    // have been written before the excess shows.
    QTest::newRow("chunked body beyond the max size")
        << "chunked" << 5000 << qint64(-1) << qint64(4000) << tooLarge << sizes({"4000"}) << qint64(4000) << 1;
    QTest::newRow("chunked body beyond the expected size")
        << "chunked" << 5000 << qint64(4000) << qint64(-1) << tooLarge << sizes({"4000"}) << qint64(4000) << 1;
    QTest::newRow("body without length beyond the max size")
        << "no length" << 5000 << qint64(-1) << qint64(4000) << tooLarge << sizes({"4000"}) << qint64(4000) << 1;
    // Too short is not too large: the body ended 1000 bytes early, which is a fault of the server,
    // and the 3000 bytes that came may be in the file.
    QTest::newRow("body without length short of the expected size")
        << "no length" << 3000 << qint64(4000) << qint64(-1) << DownloadError::Server << sizes({"3000", "4000"})
        << qint64(3000) << 1;
    // The two limits contradict each other, so the download fails before anything is asked: no
    // request reaches the server.
    QTest::newRow("expected size above the max size")
        << "ranges" << 5000 << qint64(5000) << qint64(4000) << tooLarge << sizes({"5000", "4000"}) << qint64(0) << 0;
    QTest::newRow("expected size above the largest file")
        << "ranges" << 5000 << SizeLimits::Ceiling + 1 << qint64(-1) << tooLarge << sizes({pastCeiling, ceiling})
        << qint64(0) << 0;
}

// An answer that announces a size beyond the limits fails the file at once:
// one request and no retry (a size refusal is no passing fault), nothing
// written, and the warning names both sizes. A body that does not announce
// its length fails as it goes on past them, and no byte beyond them is
// written.
void tst_DownloadControl::hostileSizesFail()
{
    QFETCH(QString, answer);
    QFETCH(int, size);
    QFETCH(qint64, expected);
    QFETCH(qint64, max);
    QFETCH(DownloadError, error);
    QFETCH(QStringList, sizes);
    QFETCH(qint64, written);
    QFETCH(int, requests);

    const QByteArray largest = QByteArray::number(std::numeric_limits<qint64>::max());
    const QByteArray content = randomBytes(size);
    HttpTestServer::ContentOptions options;
    HttpTestServer::Handler handler;
    if (answer == QLatin1String("total 2^63-1")) {
        options.reportedTotal = std::numeric_limits<qint64>::max();
    } else if (answer == QLatin1String("total past the ceiling")) {
        options.reportedTotal = SizeLimits::Ceiling + 1;
    } else if (answer == QLatin1String("whole")) {
        options.honourRange = false;
    } else if (answer == QLatin1String("no length")) {
        options.honourRange = false;
        options.sendLength = false;
    } else if (answer == QLatin1String("chunked")) {
        handler = chunkedWhole(content, 1000);
    } else if (answer == QLatin1String("length 2^63-1")) {
        handler = answerWith(200, {{"Content-Length", largest}}, content);
    } else if (answer == QLatin1String("unknown total up to 2^63-1")) {
        handler = answerWith(206, {{"Content-Range", "bytes 0-" + largest + "/*"}, {"Content-Length", "5000"}},
                             content);
    } else if (answer == QLatin1String("unknown total")) {
        handler = answerWith(206, {{"Content-Range", "bytes 0-1048575/*"}, {"Content-Length", "1048576"}},
                             content);
    }
    // The remaining kinds of answer are ordinary ones, shaped by the options alone. "ranges" sets
    // none of them and gets the default behaviour.
    if (!handler)
        handler = HttpTestServer::contentHandler(content, options);
    m_server->route(Path, handler);

    // Adds a lookahead for each size, so they may stand in the message in either order. For 5000
    // and 4000 it reads "^Download failed: (?=.*\b5000\b)(?=.*\b4000\b)". The word boundaries keep
    // 4000 from matching inside 14000.
    QString pattern = QStringLiteral("^Download failed: ");
    for (const QString &named : std::as_const(sizes))
        pattern += QStringLiteral("(?=.*\\b%1\\b)").arg(named);
    // Also demands the warning: the test fails if no message fits the pattern. It is set before
    // the control exists, as some rows fail without a request.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(pattern));
    DownloadRequest request = requestFor(Path);
    request.limits.setExpectedSize(expected);
    request.limits.setMaxSize(max);
    DownloadControl control(request);
    Finish finish;
    fetch(&control, &finish);
    if (QTest::currentTestFailed())
        return;

    QCOMPARE(finish.result.error, error);
    for (const QString &named : std::as_const(sizes))
        QVERIFY2(finish.result.errorString.contains(named), qPrintable(finish.result.errorString));
    // An upper bound and not an exact count, as the body may be cut off before the allowed size is
    // reached. The file itself is held to the same bound.
    QVERIFY2(finish.result.bytesReceived <= written, qPrintable(QString::number(finish.result.bytesReceived)));
    QVERIFY2(finish.targetContent.size() <= written, qPrintable(QString::number(finish.targetContent.size())));
    QCOMPARE(finish.result.rangesDone, QList<RangeLedger::Range>());
    QTest::qWait(50);  // a retry would show here
    QCOMPARE(m_server->requests().size(), requests);
}

void tst_DownloadControl::withinLimitsArrivesWhole_data()
{
    QTest::addColumn<QString>("server");    // "ranges", "whole", "no length" or "chunked"
    QTest::addColumn<int>("size");
    QTest::addColumn<qint64>("expected");   // -1: not set
    QTest::addColumn<qint64>("max");        // -1: not set
    QTest::addColumn<qint64>("firstBytes"); // DownloadRequest::firstRequestBytes; 0: the default
    QTest::addColumn<qint64>("pieceBytes");
    QTest::addColumn<QByteArrayList>("ranges");  // of the GETs, sorted: as without limits

    const QByteArray firstRange = "Bytes=0-1048575";
    const QByteArrayList threeParts{firstRange, "Bytes=1048576-2097212", "Bytes=2097213-3145850"};
    // Typed as qint64, because a row value has to have exactly the type of its column; a bare 0
    // would be an int.
    const qint64 none = 0;
    QTest::newRow("3 MiB and a bit, its size expected")
        << "ranges" << 3145851 << qint64(3145851) << qint64(-1) << none << none << threeParts;
    // The max size is inclusive: a file of exactly 3145851 bytes passes a limit of 3145851.
    QTest::newRow("3 MiB and a bit, at most its size")
        << "ranges" << 3145851 << qint64(-1) << qint64(3145851) << none << none << threeParts;
    QTest::newRow("3 MiB and a bit, well within a max size")
        << "ranges" << 3145851 << qint64(-1) << (qint64(1) << 30) << none << none << threeParts;
    QTest::newRow("server ignores ranges, its size expected")
        << "whole" << 3145851 << qint64(3145851) << qint64(-1) << none << none << QByteArrayList{firstRange};
    QTest::newRow("no length, at most its size")
        << "no length" << 3000 << qint64(-1) << qint64(3000) << none << none << QByteArrayList{firstRange};
    QTest::newRow("chunked, its size expected")
        << "chunked" << 300000 << qint64(300000) << qint64(-1) << none << none << QByteArrayList{firstRange};
    QTest::newRow("chunked, at most its size")
        << "chunked" << 300000 << qint64(-1) << qint64(300000) << none << none << QByteArrayList{firstRange};
    // An expected size of 0 is met by an empty file, the counterpart to the refused row in
    // hostileSizesFail_data().
    QTest::newRow("empty file, expected empty")
        << "ranges" << 0 << qint64(0) << qint64(-1) << none << none << QByteArrayList{firstRange};
    QTest::newRow("10 bytes in 3 requests, their size expected")
        << "ranges" << 10 << qint64(10) << qint64(-1) << qint64(4) << qint64(3)
        << QByteArrayList{"Bytes=0-3", "Bytes=4-6", "Bytes=7-9"};
    // 1667 bytes are asked for and 5000 come. The limits apply to the whole file that the answer
    // brings, not to the range that was requested.
    QTest::newRow("server ignores a short first request, at most its size")
        << "whole" << 5000 << qint64(-1) << qint64(5000) << qint64(1667) << qint64(0)
        << QByteArrayList{"Bytes=0-1666"};
}

// A file within its limits arrives byte for byte, with the same requests
// as without limits.
void tst_DownloadControl::withinLimitsArrivesWhole()
{
    QFETCH(QString, server);
    QFETCH(int, size);
    QFETCH(qint64, expected);
    QFETCH(qint64, max);
    QFETCH(qint64, firstBytes);
    QFETCH(qint64, pieceBytes);
    QFETCH(QByteArrayList, ranges);

    const QByteArray content = randomBytes(size);
    HttpTestServer::ContentOptions options;
    options.honourRange = server == QLatin1String("ranges");
    options.sendLength = server != QLatin1String("no length");
    // In chunks of 4096 bytes the 300000 bytes take 74: 73 full ones and a last one of 992. The
    // limits are then kept by counting, as no length is announced.
    m_server->route(Path, server == QLatin1String("chunked") ? chunkedWhole(content, 4096)
                                                              : HttpTestServer::contentHandler(content, options));
    DownloadRequest request = requestFor(Path);
    request.limits.setExpectedSize(expected);
    request.limits.setMaxSize(max);
    if (firstBytes > 0)
        request.firstRequestBytes = firstBytes;
    request.pieceBytes = pieceBytes;
    DownloadControl control(request);
    Finish finish;
    fetch(&control, &finish);
    if (QTest::currentTestFailed())
        return;

    QVERIFY2(finish.result.succeeded(), qPrintable(finish.result.errorString));
    QCOMPARE(readFile(targetPath()), content);
    QCOMPARE(sortedRanges(gets(*m_server)), ranges);
    // Limits must not cost a request of their own, such as a probe for the size beforehand.
    QCOMPARE(m_server->requests().size(), ranges.size());
}

void tst_DownloadControl::queriedSizeHoldsToTheLimits_data()
{
    QTest::addColumn<qint64>("announced");  // by the HEAD answer
    QTest::addColumn<qint64>("expected");   // -1: not set
    QTest::addColumn<qint64>("max");        // -1: not set
    QTest::addColumn<qint64>("size");       // what QueryFileSize() tells

    QTest::newRow("within the limits") << qint64(5000) << qint64(-1) << qint64(-1) << qint64(5000);
    QTest::newRow("as expected") << qint64(5000) << qint64(5000) << qint64(-1) << qint64(5000);
    // Refused although the request sets no limit: the largest file size the program allows holds
    // in any case.
    QTest::newRow("2^63-1") << std::numeric_limits<qint64>::max() << qint64(-1) << qint64(-1) << qint64(0);
    QTest::newRow("above the max size") << qint64(5000) << qint64(-1) << qint64(4000) << qint64(0);
    QTest::newRow("other than expected") << qint64(5000) << qint64(4000) << qint64(-1) << qint64(0);
}

// A size beyond the limits is no size to go by: QueryFileSize() says it
// is unknown, and warns.
void tst_DownloadControl::queriedSizeHoldsToTheLimits()
{
    QFETCH(qint64, announced);
    QFETCH(qint64, expected);
    QFETCH(qint64, max);
    QFETCH(qint64, size);

    m_server->route(Path, headOfSize(announced));
    // The rows that expect 0 also demand a warning that names the announced size. An answer that
    // merely got lost would give -1 and no warning.
    if (size == 0) {
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("^File size refused: .*\\b%1\\b").arg(announced)));
    }
    DownloadRequest request = requestFor(Path);
    request.limits.setExpectedSize(expected);
    request.limits.setMaxSize(max);
    DownloadControl control(request);
    QCOMPARE(queriedSize(&control), size);
}

// A pool that the control makes for itself goes with it at once, also where
// no event loop runs after it (as at the end of kolu-fetch).
void tst_DownloadControl::ownPoolGoesWithTheControl()
{
    // Kept-alive connections stay open when the download has ended, so the pool still has
    // something to give up when the control goes.
    m_server->setKeepAlive(true);
    m_server->serveContent(Path, randomBytes(3000));
    auto control = std::make_unique<DownloadControl>(requestFor(Path));
    Finish finish;
    fetch(control.get(), &finish);
    QVERIFY2(finish.result.succeeded(), qPrintable(finish.result.errorString));

    // The pool the control made is one of its children. The guarded pointer turns null when the
    // pool is destroyed, which makes that visible without touching freed memory.
    const QPointer<DownloadPool> pool = control->findChild<DownloadPool *>();
    QVERIFY(pool);
    // No event loop runs before the next check, so a pool that was only marked for later deletion
    // would still be there and fail the test.
    control.reset();
    QVERIFY(pool.isNull());
}

void tst_DownloadControl::fetchesFromNginx_data()
{
    QTest::addColumn<QByteArray>("directives");
    QTest::newRow("ranges") << QByteArray();
    // This nginx directive turns byte ranges off: the server then answers with the whole file and
    // status 200.
    QTest::newRow("ranges ignored") << QByteArray("max_ranges 0;");
}

void tst_DownloadControl::fetchesFromNginx()
{
    QFETCH(QByteArray, directives);

    // A folder of its own for what the server offers, apart from the one the download writes into.
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QByteArray content = randomBytes(3 * 1048576 + 12345);
    writeFile(root.filePath(QStringLiteral("big.bin")), content);
    NginxServer nginx(root.path(), directives);
    QVERIFY2(nginx.isRunning(), qPrintable(nginx.errorString()));

    const QUrl url = nginx.url(QStringLiteral("/big.bin"));
    DownloadControl control(requestFor(url));
    // The probe runs on the same control that is started afterwards, so it must not get in the way
    // of the download.
    QCOMPARE(queriedSize(&control), qint64(content.size()));
    // What is done only grows, within the file.
    qint64 previous = 0;
    bool grew = true;
    // Reads the control's ranges at each signal. The flag keeps a single bad step in mind, be it a
    // smaller sum than before or more than the file holds, since a failed check inside the handler
    // would not stop the test.
    connect(&control, &DownloadControl::RangesDone, this, [&] {
        const qint64 done = RangeLedger::bytesIn(control.rangesDone());
        grew = grew && done >= previous && done <= content.size();
        previous = done;
    });
    Finish finish;
    fetch(&control, &finish);
    if (QTest::currentTestFailed())
        return;

    QVERIFY2(finish.result.succeeded(), qPrintable(finish.result.errorString));
    QVERIFY(finish.targetContent == content);
    QVERIFY(grew);
    QCOMPARE(finish.result.bytesReceived, qint64(content.size()));
    QCOMPARE(finish.result.fileSize, qint64(content.size()));
}

void tst_DownloadControl::fetchesOverTlsAndProxies_data()
{
    QTest::addColumn<bool>("https");
    QTest::addColumn<bool>("trusted");   // the server's certificate authority
    QTest::addColumn<bool>("viaProxy");
    QTest::addColumn<bool>("succeeds");

    QTest::newRow("https, authority trusted") << true << true << false << true;
    QTest::newRow("https, authority untrusted") << true << false << false << false;
    QTest::newRow("http through a proxy") << false << false << true << true;
    QTest::newRow("https through a proxy's tunnel") << true << true << true << true;
    QTest::newRow("https through a proxy's tunnel, authority untrusted") << true << false << true << false;
}

// Certificate errors are never passed over, and with an HTTP proxy every
// request goes through it: an http URL asked of the proxy in full, https in
// a CONNECT tunnel, end to end with the server.
void tst_DownloadControl::fetchesOverTlsAndProxies()
{
    QFETCH(bool, https);
    QFETCH(bool, trusted);
    QFETCH(bool, viaProxy);
    QFETCH(bool, succeeds);
    if (trusted && underWine())
        QSKIP("Wine 8's PFXImportCertStore takes a PKCS #12 file only with an RSA private key in it "
              "(gnutls_pkcs12_simple_parse); Qt's Schannel backend hands the authorities it is to trust to "
              "Windows as one of certificates alone, so under Wine the authority is never trusted");

    TestAuthority authority;
    QVERIFY2(authority.isValid(), qPrintable(authority.errorString()));
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QByteArray content = randomBytes(2 * 1048576 + 321);
    writeFile(root.filePath(QStringLiteral("big.bin")), content);
    NginxServer nginx(root.path(), https ? authority.nginxDirectives() : QByteArray(), https);
    QVERIFY2(nginx.isRunning(), qPrintable(nginx.errorString()));
    // Runs in every row, also where it is not to be used, so that the direct rows can show that no
    // request passed through it.
    TinyProxy proxy;
    QVERIFY2(proxy.isRunning(), qPrintable(proxy.errorString()));

    // The default TLS configuration is global to the process. The guard below puts this copy back
    // on every way out, including the early returns of failed checks.
    const QSslConfiguration original = QSslConfiguration::defaultConfiguration();
    if (trusted) {
        QSslConfiguration configuration = original;
        configuration.addCaCertificates(authority.authorityCertificate());
        QSslConfiguration::setDefaultConfiguration(configuration);
    }
    const auto restore = qScopeGuard([&original] { QSslConfiguration::setDefaultConfiguration(original); });
    QUrl url = nginx.url(QStringLiteral("/big.bin"));
    if (viaProxy)
        url.setHost(QString::fromLatin1(TinyProxy::ProxiedHost));
    // Taken after the host has been changed but before the proxy is set, so that the two keys
    // compared below can differ by the proxy alone.
    const QString directKey = HttpConnection::serverKeyOf(url);
    if (viaProxy) {
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", proxy.port()));
        // Connections through the proxy are not those straight to the server.
        QCOMPARE(HttpConnection::serverKeyOf(url), directKey + " via " + proxy.url());
    }

    DownloadControl control(requestFor(url));
    Finish finish;
    fetch(&control, &finish);
    if (QTest::currentTestFailed())
        return;

    QCOMPARE(finish.result.succeeded(), succeeds);
    if (!succeeds) {
        // A certificate that is not accepted counts as a network failure, with TLS or SSL in its
        // text. The file stays empty, as no content is taken over such a connection.
        QCOMPARE(finish.result.error, DownloadError::Network);
        QVERIFY2(finish.result.errorString.contains("TLS") || finish.result.errorString.contains("SSL"),
                 qPrintable(finish.result.errorString));
        QCOMPARE(finish.targetContent, QByteArray());
        return;
    }
    QVERIFY(finish.targetContent == content);
    const QString host = url.host() + QStringLiteral(":%1").arg(nginx.port());
    const QStringList requests = proxy.requests();
    // A direct download leaves the proxy's list empty. For https, filtering by the CONNECT line
    // must give the same list back, so nothing else was asked of the proxy. For http the full URL
    // is asked for twice: 2097473 bytes hold two whole MiB and make two parts.
    if (!viaProxy)
        QCOMPARE(requests, QStringList());
    else if (https)
        QVERIFY2(!requests.isEmpty() && requests.filter("CONNECT " + host + " HTTP/1.1") == requests,
                 qPrintable(requests.join('\n')));
    else
        QCOMPARE(requests.filter("GET http://" + host + "/big.bin HTTP/1.1").size(), 2);
}

// Starts the tests with a QCoreApplication, without a GUI. The moc file after it is needed because
// the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_DownloadControl)
#include "tst_downloadcontrol.moc"

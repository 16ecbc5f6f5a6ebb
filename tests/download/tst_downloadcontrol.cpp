#include "download/Download.h"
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

#include <sys/stat.h>

namespace {

const QByteArray Path = "/files/app.bin";
const QByteArray OldContent = "the version that works";

void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

QList<HttpTestServer::Request> gets(const HttpTestServer &server)
{
    QList<HttpTestServer::Request> found;
    for (const HttpTestServer::Request &request : server.requestsFor(Path)) {
        if (request.method == "GET")
            found.append(request);
    }
    return found;
}

QByteArrayList sortedRanges(const QList<HttpTestServer::Request> &requests)
{
    QByteArrayList ranges;
    for (const HttpTestServer::Request &request : requests)
        ranges.append(request.header("Range"));
    std::sort(ranges.begin(), ranges.end());
    return ranges;
}

// Answers HEAD with `head` and every other method with `get`.
HttpTestServer::Handler byMethod(HttpTestServer::Handler head, HttpTestServer::Handler get)
{
    return [head, get](const HttpTestServer::Request &request, QTcpSocket *socket) {
        (request.method == "HEAD" ? head : get)(request, socket);
    };
}

// A HEAD answer announcing a file of `size` bytes.
HttpTestServer::Handler headOfSize(qint64 size)
{
    return [size](const HttpTestServer::Request &, QTcpSocket *socket) {
        HttpTestServer::writeHead(socket, 200, {{"Content-Length", QByteArray::number(size)}});
        HttpTestServer::closeWhenWritten(socket);
    };
}

// A whole body (Range ignored) in chunks of `chunkSize` bytes.
HttpTestServer::Handler chunkedWhole(const QByteArray &content, int chunkSize)
{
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
    return [status, headers, body](const HttpTestServer::Request &, QTcpSocket *socket) {
        HttpTestServer::writeHead(socket, status, headers);
        socket->write(body);
        HttpTestServer::answerDone(socket);
    };
}

// What a FileDownloadFinished() handler saw.
struct Finish
{
    int count = 0;
    bool finished = false;
    bool succeeded = false;
    QByteArray targetContent;  // read inside the handler
};

} // namespace

class tst_DownloadControl : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void rangeHeaders_data();
    void rangeHeaders();
    void firstAnswerTellsTheSize_data();
    void firstAnswerTellsTheSize();
    void fileChangingUnderwayFails_data();
    void fileChangingUnderwayFails();
    void redirects_data();
    void redirects();
    void sizeProbeFollowsRedirects_data();
    void sizeProbeFollowsRedirects();
    void rangeHeadersOfLargeFile_data();
    void rangeHeadersOfLargeFile();
    void partsFinishInAnyOrder_data();
    void partsFinishInAnyOrder();
    void fetchesWholeFile_data();
    void fetchesWholeFile();
    void unknownSizeIsOnePlainGet_data();
    void unknownSizeIsOnePlainGet();
    void failureKeepsOldTarget_data();
    void failureKeepsOldTarget();
    void replacedFileKeepsItsMode_data();
    void replacedFileKeepsItsMode();
    void missingFolderFails();
    void neverMoreThanMaxRunningParts();
    void longAnswerTakesNoRequestBehindIt();
    void connectionsOpenWhileFirstAnswerIsAwaited();
    void sharingOutTilesTheFile_data();
    void sharingOutTilesTheFile();
    void writeTargetWritesInPlace_data();
    void writeTargetWritesInPlace();
    void abortWhileWaiting();
    void hostileSizesFail_data();
    void hostileSizesFail();
    void withinLimitsArrivesWhole_data();
    void withinLimitsArrivesWhole();
    void firstAnswerOfTheLargestFile();
    void queriedSizeHoldsToTheLimits_data();
    void queriedSizeHoldsToTheLimits();
    void ownPoolGoesWithTheControl();
    void fetchesFromNginx_data();
    void fetchesFromNginx();
    void fetchesOverTlsAndProxies_data();
    void fetchesOverTlsAndProxies();

private:
    QString targetPath() const { return m_dir->filePath(QStringLiteral("app.bin")); }
    // Files in the target's folder other than the target itself.
    QStringList strayFiles() const;
    void watch(DownloadControl *control, Finish *finish);
    // Fetches `url` in `parts` parts and waits for FileDownloadFinished().
    void fetch(DownloadControl *control, const QUrl &url, int parts, Finish *finish);
    // Fetches Path without a part count (the first answer tells the size)
    // and waits for FileDownloadFinished().
    void fetchSizedByFirstAnswer(DownloadControl *control, Finish *finish);

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<HttpTestServer> m_server;
};

void tst_DownloadControl::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_server = std::make_unique<HttpTestServer>();
}

void tst_DownloadControl::cleanup()
{
    Download::setTransferTimeout(0);
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    m_server.reset();
    m_dir.reset();
}

QStringList tst_DownloadControl::strayFiles() const
{
    QStringList names = QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    names.removeAll(QStringLiteral("app.bin"));
    return names;
}

void tst_DownloadControl::watch(DownloadControl *control, Finish *finish)
{
    const QString target = targetPath();
    connect(control, &DownloadControl::FileDownloadFinished, this, [=] {
        ++finish->count;
        finish->finished = control->isFinished();
        finish->succeeded = control->succeeded();
        finish->targetContent = readFile(target);
    });
}

void tst_DownloadControl::fetch(DownloadControl *control, const QUrl &url, int parts, Finish *finish)
{
    watch(control, finish);
    control->FetchFile(url.toString(), parts);
    QTRY_VERIFY_WITH_TIMEOUT(finish->count > 0, 20000);
    QTest::qWait(20);  // a second signal would show here
    QCOMPARE(finish->count, 1);
    QVERIFY(finish->finished);
    QCOMPARE(finish->succeeded, control->succeeded());
}

void tst_DownloadControl::fetchSizedByFirstAnswer(DownloadControl *control, Finish *finish)
{
    watch(control, finish);
    control->FetchFile(m_server->url(QString::fromLatin1(Path)).toString());
    QTRY_VERIFY_WITH_TIMEOUT(finish->count > 0, 20000);
}

void tst_DownloadControl::rangeHeaders_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("parts");
    QTest::addColumn<QByteArrayList>("ranges");

    QTest::newRow("10 bytes in 3 parts") << 10 << 3
                                         << QByteArrayList{"Bytes=0-3", "Bytes=2-6", "Bytes=5-10"};
    QTest::newRow("10 bytes in 1 part") << 10 << 1 << QByteArrayList{"Bytes=0-10"};
    QTest::newRow("1 MiB in 1 part") << 1048576 << 1 << QByteArrayList{"Bytes=0-1048576"};
}

void tst_DownloadControl::rangeHeaders()
{
    QFETCH(int, size);
    QFETCH(int, parts);
    QFETCH(QByteArrayList, ranges);

    const QByteArray content = randomBytes(size);
    m_server->serveContent(Path, content);
    DownloadControl control(nullptr, targetPath());
    Finish finish;
    fetch(&control, m_server->url(QString::fromLatin1(Path)), parts, &finish);
    if (QTest::currentTestFailed())
        return;

    QVERIFY2(control.succeeded(), qPrintable(control.errorString()));
    QCOMPARE(sortedRanges(gets(*m_server)), ranges);
    QCOMPARE(readFile(targetPath()), content);
}

void tst_DownloadControl::firstAnswerTellsTheSize_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("server");
    QTest::addColumn<QByteArrayList>("ranges");  // sorted; "" for a GET without Range

    const QByteArray first = "Bytes=0-1048575";
    QTest::newRow("empty file") << 0 << "ranges" << QByteArrayList{first};
    QTest::newRow("small file: one request") << 10 << "ranges" << QByteArrayList{first};
    QTest::newRow("exactly 1 MiB: one request") << 1048576 << "ranges" << QByteArrayList{first};
    QTest::newRow("1.5 MiB: the rest in one more request")
        << 1572864 << "ranges" << QByteArrayList{first, "Bytes=1048576-1572863"};
    QTest::newRow("3 MiB and a bit: three parts")
        << 3145851 << "ranges"
        << QByteArrayList{first, "Bytes=1048576-2097212", "Bytes=2097213-3145850"};
    QTest::newRow("server ignores ranges: the first answer brings it all")
        << 3145851 << "whole" << QByteArrayList{first};
    QTest::newRow("no length, ranges ignored") << 3000 << "no length" << QByteArrayList{first};
}

// Without a part count, the first request asks for the first MiB; the size
// in its answer decides the other parts, and no HEAD is sent.
void tst_DownloadControl::firstAnswerTellsTheSize()
{
    QFETCH(int, size);
    QFETCH(QString, server);
    QFETCH(QByteArrayList, ranges);

    const QByteArray content = randomBytes(size);
    HttpTestServer::ContentOptions options;
    options.honourRange = server == QLatin1String("ranges");
    options.sendLength = server != QLatin1String("no length");
    m_server->serveContent(Path, content, options);
    DownloadControl control(nullptr, targetPath());
    Finish finish;
    fetchSizedByFirstAnswer(&control, &finish);

    QVERIFY2(control.succeeded(), qPrintable(control.errorString()));
    QCOMPARE(readFile(targetPath()), content);
    QCOMPARE(sortedRanges(gets(*m_server)), ranges);
    QCOMPARE(m_server->requests().size(), ranges.size());  // no size probe
    QCOMPARE(strayFiles(), QStringList());
}

void tst_DownloadControl::fileChangingUnderwayFails_data()
{
    QTest::addColumn<QByteArray>("laterEtag");
    QTest::addColumn<qint64>("laterTotal");  // -1: the real size

    QTest::newRow("ETag differs from the first answer's") << QByteArray("\"v2\"") << qint64(-1);
    QTest::newRow("Content-Range total differs from the first answer's")
        << QByteArray("\"v1\"") << qint64(3 * 1048576 + 1);
}

// Without a size probe, the first answer is the file's description: later
// parts that describe another file fail the download, and the old target stays.
void tst_DownloadControl::fileChangingUnderwayFails()
{
    QFETCH(QByteArray, laterEtag);
    QFETCH(qint64, laterTotal);

    writeFile(targetPath(), OldContent);
    const QByteArray content = randomBytes(3 * 1048576);
    HttpTestServer::ContentOptions first;
    first.etag = "\"v1\"";
    HttpTestServer::ContentOptions later;
    later.etag = laterEtag;
    later.reportedTotal = laterTotal;
    int answered = 0;
    m_server->route(Path, [&](const HttpTestServer::Request &request, QTcpSocket *socket) {
        HttpTestServer::contentHandler(content, answered++ == 0 ? first : later)(request, socket);
    });
    DownloadControl control(nullptr, targetPath());
    Finish finish;
    fetchSizedByFirstAnswer(&control, &finish);

    QVERIFY(!control.succeeded());
    QVERIFY2(control.errorString().contains(QLatin1String("changed")), qPrintable(control.errorString()));
    QCOMPARE(readFile(targetPath()), OldContent);
    QCOMPARE(strayFiles(), QStringList());
}

void tst_DownloadControl::redirects_data()
{
    QTest::addColumn<QByteArray>("location");
    QTest::addColumn<bool>("arrives");
    QTest::addColumn<QString>("message");

    QTest::newRow("to another path") << QByteArray("/mirror/app.bin") << true << QString();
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

    writeFile(targetPath(), OldContent);
    const QByteArray content = randomBytes(3000);
    m_server->route(Path, [location](const HttpTestServer::Request &, QTcpSocket *socket) {
        HttpTestServer::respond(socket, 302, QByteArray(), {{"Location", location}});
    });
    m_server->serveContent("/mirror/app.bin", content);
    DownloadControl control(nullptr, targetPath());
    Finish finish;
    fetchSizedByFirstAnswer(&control, &finish);

    QCOMPARE(control.succeeded(), arrives);
    QVERIFY2(control.errorString().contains(message), qPrintable(control.errorString()));
    QCOMPARE(readFile(targetPath()), arrives ? content : OldContent);
}

void tst_DownloadControl::sizeProbeFollowsRedirects_data()
{
    QTest::addColumn<QByteArray>("location");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<int>("heads");  // HEAD requests of the moved path

    QTest::newRow("to another path") << QByteArray("/mirror/app.bin") << qint64(3000) << 1;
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
    DownloadControl control(nullptr, targetPath());

    QCOMPARE(control.QueryFileSize(m_server->url(QString::fromLatin1(Path))), size);
    QCOMPARE(m_server->requestsFor(Path).size(), heads);
}

void tst_DownloadControl::rangeHeadersOfLargeFile_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<int>("parts");
    QTest::addColumn<QByteArrayList>("ranges");  // of the parts that start first

    QTest::newRow("5 GB in 3 parts")
        << qint64(5000000000) << 3 << QByteArrayList{"Bytes=0-1666666666", "Bytes=1666666665-3333333333",
                               "Bytes=3333333332-5000000000"};
    QTest::newRow("5 GB in one part per MiB")
        << qint64(5000000000) << 4768 << QByteArrayList{"Bytes=0-1048657", "Bytes=1048656-2097315",
                                  "Bytes=10486576-11535234", "Bytes=11535233-12583892",
                                  "Bytes=12583891-13632550", "Bytes=13632549-14681208",
                                  "Bytes=14681207-15729865", "Bytes=15729864-16778523",
                                  "Bytes=2097314-3145973", "Bytes=3145972-4194630",
                                  "Bytes=4194629-5243288", "Bytes=5243287-6291946",
                                  "Bytes=6291945-7340604", "Bytes=7340603-8389261",
                                  "Bytes=8389260-9437919", "Bytes=9437918-10486577"};
    // The largest file and the most parts: no list of all ranges is made
    // (it would take 32 GiB), only those of the parts that start.
    QTest::newRow("1 TiB in INT_MAX parts")
        << SizeLimits::Ceiling << INT_MAX
        << QByteArrayList{"Bytes=0-512", "Bytes=1023-1536", "Bytes=1535-2048", "Bytes=2047-2560",
                          "Bytes=2559-3072", "Bytes=3071-3584", "Bytes=3583-4096", "Bytes=4095-4608",
                          "Bytes=4607-5120", "Bytes=511-1024", "Bytes=5119-5632", "Bytes=5631-6144",
                          "Bytes=6143-6656", "Bytes=6655-7168", "Bytes=7167-7680", "Bytes=7679-8192"};
}

// A size beyond 32 bits; the server never answers the parts, the test aborts.
void tst_DownloadControl::rangeHeadersOfLargeFile()
{
    QFETCH(qint64, size);
    QFETCH(int, parts);
    QFETCH(QByteArrayList, ranges);

    m_server->route(Path, byMethod(headOfSize(size),
                                   [](const HttpTestServer::Request &, QTcpSocket *) {}));
    DownloadControl control(nullptr, targetPath());
    Finish finish;
    watch(&control, &finish);
    control.FetchFile(m_server->url(QString::fromLatin1(Path)).toString(), parts);
    QTRY_COMPARE(gets(*m_server).size(), ranges.size());
    QCOMPARE(sortedRanges(gets(*m_server)), ranges);
    QCOMPARE(finish.count, 0);

    control.abort();
    QCOMPARE(finish.count, 1);
    QVERIFY(!control.succeeded());
    QVERIFY(!control.errorString().isEmpty());
    QVERIFY(!QFileInfo::exists(targetPath()));
    QCOMPARE(strayFiles(), QStringList());
}

void tst_DownloadControl::partsFinishInAnyOrder_data()
{
    QTest::addColumn<QList<int>>("order");  // indexes into the sorted ranges
    QTest::newRow("in order") << QList<int>{0, 1, 2};
    QTest::newRow("reversed") << QList<int>{2, 1, 0};
    QTest::newRow("middle first") << QList<int>{1, 2, 0};
}

// Neighbouring parts share bytes; the file comes out the same whichever part
// writes them last.
void tst_DownloadControl::partsFinishInAnyOrder()
{
    QFETCH(QList<int>, order);

    const QByteArray content = "0123456789";
    const auto serve = HttpTestServer::contentHandler(content, {});
    QList<QPair<HttpTestServer::Request, QTcpSocket *>> waiting;
    m_server->route(Path, byMethod(serve, [&](const HttpTestServer::Request &request,
                                              QTcpSocket *socket) {
        waiting.append({request, socket});
        if (waiting.size() < order.size())
            return;
        std::sort(waiting.begin(), waiting.end(), [](const auto &a, const auto &b) {
            return a.first.header("Range") < b.first.header("Range");
        });
        for (int index : order)
            serve(waiting.at(index).first, waiting.at(index).second);
    }));

    DownloadControl control(nullptr, targetPath());
    Finish finish;
    fetch(&control, m_server->url(QString::fromLatin1(Path)), 3, &finish);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(control.succeeded(), qPrintable(control.errorString()));
    QCOMPARE(finish.targetContent, content);  // closed and in place when the signal came
}

void tst_DownloadControl::fetchesWholeFile_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("parts");
    QTest::addColumn<bool>("honourRange");
    QTest::addColumn<QByteArray>("etag");

    QTest::newRow("5 parts") << 5000 << 5 << true << QByteArray();
    QTest::newRow("5 parts with an ETag") << 5000 << 5 << true << QByteArray("\"v7\"");
    QTest::newRow("server ignores ranges") << 5000 << 5 << false << QByteArray();
    QTest::newRow("server ignores ranges, with an ETag") << 5000 << 5 << false << QByteArray("\"v7\"");
    QTest::newRow("more parts than bytes") << 3 << 8 << true << QByteArray();
}

void tst_DownloadControl::fetchesWholeFile()
{
    QFETCH(int, size);
    QFETCH(int, parts);
    QFETCH(bool, honourRange);
    QFETCH(QByteArray, etag);

    writeFile(targetPath(), OldContent);
    const QByteArray content = randomBytes(size);
    HttpTestServer::ContentOptions options;
    options.honourRange = honourRange;
    options.etag = etag;
    m_server->serveContent(Path, content, options);

    DownloadControl control(nullptr, targetPath());
    QSignalSpy progress(&control, &DownloadControl::DownloadProgress);
    Finish finish;
    fetch(&control, m_server->url(QString::fromLatin1(Path)), parts, &finish);
    if (QTest::currentTestFailed())
        return;

    QVERIFY2(control.succeeded(), qPrintable(control.errorString()));
    QVERIFY(control.errorString().isEmpty());
    QCOMPARE(finish.targetContent, content);
    QCOMPARE(strayFiles(), QStringList());
    QVERIFY(!progress.isEmpty());
    QCOMPARE(progress.last().at(0).toLongLong(), qint64(size));
    QCOMPARE(progress.last().at(1).toLongLong(), qint64(size));

    control.abort();  // too late: changes nothing
    QCOMPARE(finish.count, 1);
    QVERIFY(control.succeeded());
    QCOMPARE(readFile(targetPath()), content);
}

void tst_DownloadControl::unknownSizeIsOnePlainGet_data()
{
    QTest::addColumn<QString>("head");
    QTest::addColumn<int>("size");
    QTest::newRow("no Content-Length") << "no length" << 3000;
    QTest::newRow("HEAD not allowed") << "405" << 3000;
    QTest::newRow("HEAD never answered") << "silent" << 3000;
    QTest::newRow("empty file") << "length" << 0;
}

void tst_DownloadControl::unknownSizeIsOnePlainGet()
{
    QFETCH(QString, head);
    QFETCH(int, size);

    if (head == QLatin1String("silent"))
        Download::setTransferTimeout(400);
    const QByteArray content = randomBytes(size);
    HttpTestServer::ContentOptions withoutLength;
    withoutLength.sendLength = false;
    HttpTestServer::Handler headHandler;
    if (head == QLatin1String("no length")) {
        headHandler = HttpTestServer::contentHandler(content, withoutLength);
    } else if (head == QLatin1String("405")) {
        headHandler = [](const HttpTestServer::Request &, QTcpSocket *socket) {
            HttpTestServer::respond(socket, 405, "no HEAD here");
        };
    } else if (head == QLatin1String("silent")) {
        headHandler = [](const HttpTestServer::Request &, QTcpSocket *) {};
    } else {
        headHandler = HttpTestServer::contentHandler(content, {});
    }
    m_server->route(Path, byMethod(headHandler, HttpTestServer::contentHandler(content, withoutLength)));

    DownloadControl control(nullptr, targetPath());
    Finish finish;
    fetch(&control, m_server->url(QString::fromLatin1(Path)), 4, &finish);
    if (QTest::currentTestFailed())
        return;

    QVERIFY2(control.succeeded(), qPrintable(control.errorString()));
    const QList<HttpTestServer::Request> requests = gets(*m_server);
    QCOMPARE(requests.size(), 1);
    QVERIFY(!requests.first().headers.contains("range"));
    QVERIFY(QFileInfo::exists(targetPath()));
    QCOMPARE(readFile(targetPath()), content);
}

void tst_DownloadControl::failureKeepsOldTarget_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("requests");     // GETs sent in all
    QTest::addColumn<QString>("message");  // part of the error text

    QTest::newRow("404") << "404" << 1 << "404";
    // part 1 once, part 2 three times (a server that sheds load with 503
    // is waited for instead: see tst_releaseday)
    QTest::newRow("always 500") << "500" << 4 << "500";
    QTest::newRow("closes half-way every time") << "drop" << 4 << "Part 2";
    QTest::newRow("stalls every time") << "stall" << 4 << "no data for 400 ms";
    QTest::newRow("ETag differs from the probe's") << "etag" << 2 << "changed";
    QTest::newRow("Content-Range total differs from the probed size") << "total" << 2 << "changed";
}

void tst_DownloadControl::failureKeepsOldTarget()
{
    QFETCH(QString, fault);
    QFETCH(int, requests);
    QFETCH(QString, message);

    if (fault == QLatin1String("stall"))
        Download::setTransferTimeout(400);
    writeFile(targetPath(), OldContent);
    const QByteArray content = randomBytes(4000);
    const auto good = HttpTestServer::contentHandler(content, {});
    HttpTestServer::ContentOptions options;
    // Part 1 (bytes 0-2000) is served well; part 2 meets the fault.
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
    HttpTestServer::ContentOptions headOptions;
    if (fault == QLatin1String("etag")) {
        headOptions.etag = "\"old\"";
        options.etag = "\"new\"";
    }
    if (!faulty)
        faulty = HttpTestServer::contentHandler(content, options);
    const auto head = HttpTestServer::contentHandler(content, headOptions);
    const auto goodForHead = HttpTestServer::contentHandler(content, headOptions);
    if (fault == QLatin1String("404")) {
        // no route at all: the probe and the part both get 404
    } else {
        m_server->route(Path, byMethod(head, [=](const HttpTestServer::Request &request,
                                                 QTcpSocket *socket) {
            (request.header("Range").startsWith("Bytes=0-") ? goodForHead : faulty)(request, socket);
        }));
    }

    DownloadControl control(nullptr, targetPath());
    Finish finish;
    fetch(&control, m_server->url(QString::fromLatin1(Path)), 2, &finish);
    if (QTest::currentTestFailed())
        return;

    QVERIFY(!control.succeeded());
    QVERIFY2(control.errorString().contains(message), qPrintable(control.errorString()));
    QCOMPARE(finish.targetContent, OldContent);
    QCOMPARE(readFile(targetPath()), OldContent);
    QCOMPARE(strayFiles(), QStringList());
    QTRY_COMPARE(gets(*m_server).size(), requests);
    QTest::qWait(50);
    QCOMPARE(gets(*m_server).size(), requests);  // no retry after the download has failed
}

void tst_DownloadControl::replacedFileKeepsItsMode_data()
{
    QTest::addColumn<int>("oldMode");  // -1: no file to replace
    QTest::addColumn<int>("newMode");  // -1: the mode of a newly created file

#ifdef Q_OS_WIN
    // Windows keeps only whether a file is read-only; the C runtime's chmod()
    // and stat() give and show that as the mode 0444 (else 0666).
    QTest::newRow("a writable file stays writable") << 0666 << 0666;
#else
    QTest::newRow("a program keeps its run bit") << 0755 << 0755;
    QTest::newRow("a private file stays private") << 0600 << 0600;
#endif
    QTest::newRow("a read-only file stays read-only") << 0444 << 0444;
    QTest::newRow("a new file gets a new file's mode") << -1 << -1;
}

void tst_DownloadControl::replacedFileKeepsItsMode()
{
    QFETCH(int, oldMode);
    QFETCH(int, newMode);

    const QString target = targetPath();
    if (oldMode >= 0) {
        writeFile(target, OldContent);
        QVERIFY(::chmod(QFile::encodeName(target).constData(), mode_t(oldMode)) == 0);
    }
    if (newMode < 0) {
        const QString probe = m_dir->filePath(QStringLiteral("probe"));
        writeFile(probe, OldContent);
        struct stat info;
        QVERIFY(::stat(QFile::encodeName(probe).constData(), &info) == 0);
        newMode = int(info.st_mode & 07777);
        QFile::remove(probe);
    }
    const QByteArray content = randomBytes(3000);
    m_server->serveContent(Path, content);
    DownloadControl control(nullptr, target);
    Finish finish;
    fetch(&control, m_server->url(QString::fromLatin1(Path)), 2, &finish);
    if (QTest::currentTestFailed())
        return;

    QVERIFY2(control.succeeded(), qPrintable(control.errorString()));
    QCOMPARE(readFile(target), content);
    struct stat info;
    QVERIFY(::stat(QFile::encodeName(target).constData(), &info) == 0);
    QCOMPARE(int(info.st_mode & 07777), newMode);
}

void tst_DownloadControl::missingFolderFails()
{
    m_server->serveContent(Path, "content");
    const QString target = m_dir->filePath(QStringLiteral("missing/app.bin"));
    DownloadControl control(nullptr, target);
    Finish finish;
    fetch(&control, m_server->url(QString::fromLatin1(Path)), 1, &finish);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(!control.succeeded());
    QVERIFY(!control.errorString().isEmpty());
    QVERIFY(!QFileInfo::exists(target));
}

void tst_DownloadControl::neverMoreThanMaxRunningParts()
{
    const int parts = DownloadControl::MaxRunningParts * 2 + 5;
    const QByteArray content = randomBytes(parts * 100);
    const auto serve = HttpTestServer::contentHandler(content, {});
    int running = 0;
    int mostRunning = 0;
    // Every answer waits a little, so that parts overlap in time.
    m_server->route(Path, byMethod(serve, [&](const HttpTestServer::Request &request,
                                              QTcpSocket *socket) {
        mostRunning = qMax(mostRunning, ++running);
        QTimer::singleShot(50, socket, [&, request, socket] {
            --running;
            serve(request, socket);
        });
    }));

    DownloadControl control(nullptr, targetPath());
    Finish finish;
    fetch(&control, m_server->url(QString::fromLatin1(Path)), parts, &finish);
    if (QTest::currentTestFailed())
        return;

    QVERIFY2(control.succeeded(), qPrintable(control.errorString()));
    QCOMPARE(readFile(targetPath()), content);
    QCOMPARE(gets(*m_server).size(), parts);
    QVERIFY2(mostRunning <= DownloadControl::MaxRunningParts, qPrintable(QString::number(mostRunning)));
    QVERIFY2(mostRunning > 1, "the parts never ran side by side");
}

// A request goes out behind an answer under way only once that answer has
// little left to bring, so that no file waits behind a long one; and the
// first request of a file goes before the later parts of any file, so that
// every file's size is known early.
void tst_DownloadControl::longAnswerTakesNoRequestBehindIt()
{
    constexpr int Half = 512 * 1024;
    m_server->setKeepAlive(true);
    const QByteArray large = randomBytes(3 * 1048576);
    const QByteArray small = randomBytes(1000);
    const QByteArray smallPath = "/files/small.bin";
    m_server->serveContent(smallPath, small);
    const auto serveLarge = HttpTestServer::contentHandler(large, {});
    int largeAnswers = 0;
    bool smallAskedDuringPause = true;
    // The first answer: its head and half its body, a pause, then the rest.
    m_server->route(Path, [&](const HttpTestServer::Request &request, QTcpSocket *socket) {
        if (largeAnswers++ > 0) {
            serveLarge(request, socket);
            return;
        }
        HttpTestServer::writeHead(socket, 206, {{"Content-Range", "bytes 0-1048575/3145728"},
                                                {"Content-Length", "1048576"}});
        socket->write(large.left(Half));
        QTimer::singleShot(300, socket, [&, socket] {
            smallAskedDuringPause = !m_server->requestsFor(smallPath).isEmpty();
            socket->write(large.mid(Half, Half));
            HttpTestServer::answerDone(socket);
        });
    });

    DownloadPool pool;
    pool.setMaxConnections(1);
    const QString smallTarget = m_dir->filePath(QStringLiteral("small.bin"));
    DownloadControl largeControl(nullptr, targetPath());
    DownloadControl smallControl(nullptr, smallTarget);
    for (DownloadControl *control : {&largeControl, &smallControl})
        control->setPool(&pool);
    largeControl.FetchFile(m_server->url(QString::fromLatin1(Path)).toString());
    smallControl.FetchFile(m_server->url(QString::fromLatin1(smallPath)).toString());
    QTRY_VERIFY_WITH_TIMEOUT(largeControl.isFinished() && smallControl.isFinished(), 20000);

    QVERIFY2(largeControl.succeeded(), qPrintable(largeControl.errorString()));
    QVERIFY2(smallControl.succeeded(), qPrintable(smallControl.errorString()));
    QCOMPARE(readFile(targetPath()), large);
    QCOMPARE(readFile(smallTarget), small);
    QVERIFY(!smallAskedDuringPause);
    QStringList order;
    for (const HttpTestServer::Request &request : m_server->requests())
        order.append(QString::fromLatin1(request.path + ' ' + request.header("Range")));
    QCOMPARE(order, (QStringList{"/files/app.bin Bytes=0-1048575", "/files/small.bin Bytes=0-1048575",
                                 "/files/app.bin Bytes=1048576-2097151",
                                 "/files/app.bin Bytes=2097152-3145727"}));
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
        if (!std::exchange(first, false)) {
            serve(request, socket);
            return;
        }
        QTimer::singleShot(300, socket, [&, request, socket] {
            openDuringFirstAnswer = m_server->acceptedConnections();
            serve(request, socket);
        });
    });

    DownloadControl control(nullptr, targetPath());
    Finish finish;
    fetchSizedByFirstAnswer(&control, &finish);

    QVERIFY2(control.succeeded(), qPrintable(control.errorString()));
    QCOMPARE(readFile(targetPath()), content);
    QCOMPARE(openDuringFirstAnswer, DownloadControl::MaxRunningParts);
    QVERIFY(m_server->acceptedConnections() <= DownloadControl::MaxRunningParts);
}

void tst_DownloadControl::sharingOutTilesTheFile_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("connections");
    QTest::addColumn<bool>("sharedOut");  // more requests than parts

    QTest::newRow("3 MiB and a bit over 16 connections") << 3 * 1048576 + 4321 << 16 << true;
    QTest::newRow("1.5 MiB over 16 connections") << 1048576 + 1048576 / 2 << 16 << true;
    QTest::newRow("3 MiB and a bit over 1 connection") << 3 * 1048576 + 4321 << 1 << false;
}

// When the work left is little for the connections, the parts go out in
// shorter pieces; the pieces still fetch every byte of the file exactly once.
void tst_DownloadControl::sharingOutTilesTheFile()
{
    QFETCH(int, size);
    QFETCH(int, connections);
    QFETCH(bool, sharedOut);
    m_server->setKeepAlive(true);
    const QByteArray content = randomBytes(size);
    m_server->serveContent(Path, content);

    DownloadPool pool;
    pool.setMaxConnections(connections);
    pool.setSharingOut(true);
    DownloadControl control(nullptr, targetPath());
    control.setPool(&pool);
    Finish finish;
    fetchSizedByFirstAnswer(&control, &finish);

    QVERIFY2(control.succeeded(), qPrintable(control.errorString()));
    QCOMPARE(readFile(targetPath()), content);
    QList<QPair<qint64, qint64>> ranges;
    for (const HttpTestServer::Request &request : gets(*m_server)) {
        qint64 first = 0;
        qint64 last = 0;
        QVERIFY(HttpTestServer::parseRange(request.header("Range"), &first, &last));
        ranges.append({first, qMin<qint64>(last, size - 1)});
    }
    std::sort(ranges.begin(), ranges.end());
    qint64 next = 0;
    for (const auto &range : std::as_const(ranges)) {
        QCOMPARE(range.first, next);
        QVERIFY(range.second - range.first + 1 >= WorkSharing::MinPieceBytes || range.second == size - 1);
        next = range.second + 1;
    }
    QCOMPARE(next, qint64(size));
    const int parts = qMax(2, DownloadControl::partCountFor(size));
    QCOMPARE(ranges.size() > parts, sharedOut);
}

void tst_DownloadControl::writeTargetWritesInPlace_data()
{
    QTest::addColumn<bool>("served");
    QTest::newRow("file arrives") << true;
    QTest::newRow("file missing on the server") << false;
}

// The caller stages the target itself: no temporary file beside it, and a
// failed download leaves nothing behind.
void tst_DownloadControl::writeTargetWritesInPlace()
{
    QFETCH(bool, served);
    writeFile(targetPath(), OldContent);
    const QByteArray content = randomBytes(3000);
    if (served)
        m_server->serveContent(Path, content);

    DownloadControl control(nullptr, targetPath());
    control.setCommitMode(DownloadControl::CommitMode::WriteTarget);
    Finish finish;
    fetch(&control, m_server->url(QString::fromLatin1(Path)), 3, &finish);
    if (QTest::currentTestFailed())
        return;

    QCOMPARE(control.succeeded(), served);
    QCOMPARE(QFileInfo::exists(targetPath()), served);
    if (served)
        QCOMPARE(finish.targetContent, content);
    QCOMPARE(strayFiles(), QStringList());
}

void tst_DownloadControl::hostileSizesFail_data()
{
    QTest::addColumn<QString>("fetch");     // "first": sized by the first answer; "probe": in 3 parts after a HEAD
    QTest::addColumn<QString>("answer");
    QTest::addColumn<int>("size");          // of the file on the server
    QTest::addColumn<qint64>("expected");   // setExpectedSize(); -1: not set
    QTest::addColumn<qint64>("max");        // setMaxSize(); -1: not set
    QTest::addColumn<QStringList>("sizes"); // the sizes the error names: announced (if known) and allowed
    QTest::addColumn<qint64>("written");    // bytes written at most
    QTest::addColumn<int>("requests");

    const QString largest = QString::number(std::numeric_limits<qint64>::max());
    const QString ceiling = QString::number(SizeLimits::Ceiling);
    const QString pastCeiling = QString::number(SizeLimits::Ceiling + 1);
    const auto sizes = [](std::initializer_list<QString> list) { return QStringList(list); };
    const QString first = QStringLiteral("first");
    const QString probe = QStringLiteral("probe");

    QTest::newRow("Content-Range total 2^63-1")
        << first << "total 2^63-1" << 5000 << qint64(-1) << qint64(-1) << sizes({largest, ceiling}) << qint64(0) << 1;
    QTest::newRow("Content-Range total 2^63-1, a max size set")
        << first << "total 2^63-1" << 5000 << qint64(-1) << qint64(4000) << sizes({largest, "4000"}) << qint64(0)
        << 1;
    QTest::newRow("Content-Range total one past the largest file")
        << first << "total past the ceiling" << 5000 << qint64(-1) << qint64(-1) << sizes({pastCeiling, ceiling})
        << qint64(0) << 1;
    QTest::newRow("Content-Range total differs from the expected size")
        << first << "ranges" << 5000 << qint64(4000) << qint64(-1) << sizes({"5000", "4000"}) << qint64(0) << 1;
    QTest::newRow("Content-Range total where an empty file is expected")
        << first << "ranges" << 10 << qint64(0) << qint64(-1) << sizes({"10", "exactly 0"}) << qint64(0) << 1;
    QTest::newRow("Content-Range total above the max size")
        << first << "ranges" << 5000 << qint64(-1) << qint64(4000) << sizes({"5000", "4000"}) << qint64(0) << 1;
    QTest::newRow("Content-Range without a total, past the max size")
        << first << "unknown total" << 1048576 << qint64(-1) << qint64(4000) << sizes({"1048576", "4000"})
        << qint64(0) << 1;
    QTest::newRow("Content-Range without a total, up to offset 2^63-1")
        << first << "unknown total up to 2^63-1" << 5000 << qint64(-1) << qint64(-1) << sizes({largest, ceiling})
        << qint64(0) << 1;
    QTest::newRow("Content-Length 2^63-1 for a whole body")
        << first << "length 2^63-1" << 5000 << qint64(-1) << qint64(-1) << sizes({largest, ceiling}) << qint64(0)
        << 1;
    QTest::newRow("Content-Length of a whole body above the max size")
        << first << "whole" << 5000 << qint64(-1) << qint64(4000) << sizes({"5000", "4000"}) << qint64(0) << 1;
    QTest::newRow("Content-Length of a whole body differs from the expected size")
        << first << "whole" << 5000 << qint64(4000) << qint64(-1) << sizes({"5000", "4000"}) << qint64(0) << 1;
    QTest::newRow("chunked body beyond the max size")
        << first << "chunked" << 5000 << qint64(-1) << qint64(4000) << sizes({"4000"}) << qint64(4000) << 1;
    QTest::newRow("chunked body beyond the expected size")
        << first << "chunked" << 5000 << qint64(4000) << qint64(-1) << sizes({"4000"}) << qint64(4000) << 1;
    QTest::newRow("body without length beyond the max size")
        << first << "no length" << 5000 << qint64(-1) << qint64(4000) << sizes({"4000"}) << qint64(4000) << 1;
    QTest::newRow("body without length short of the expected size")
        << first << "no length" << 3000 << qint64(4000) << qint64(-1) << sizes({"3000", "4000"}) << qint64(3000)
        << 1;
    QTest::newRow("size probe announces 2^63-1")
        << probe << "probe 2^63-1" << 5000 << qint64(-1) << qint64(-1) << sizes({largest, ceiling}) << qint64(0)
        << 1;
    QTest::newRow("size probe announces more than the max size")
        << probe << "ranges" << 5000 << qint64(-1) << qint64(4000) << sizes({"5000", "4000"}) << qint64(0) << 1;
    QTest::newRow("size probe announces other than the expected size")
        << probe << "ranges" << 5000 << qint64(4000) << qint64(-1) << sizes({"5000", "4000"}) << qint64(0) << 1;
    QTest::newRow("Content-Length 2^63-1 for the plain GET after a HEAD without size")
        << probe << "probe without size, length 2^63-1" << 5000 << qint64(-1) << qint64(-1) << sizes({largest, ceiling})
        << qint64(0) << 2;
    QTest::newRow("expected size above the max size")
        << first << "ranges" << 5000 << qint64(5000) << qint64(4000) << sizes({"5000", "4000"}) << qint64(0) << 0;
    QTest::newRow("expected size above the largest file")
        << first << "ranges" << 5000 << SizeLimits::Ceiling + 1 << qint64(-1) << sizes({pastCeiling, ceiling})
        << qint64(0) << 0;
}

// An answer that announces a size beyond the limits fails the file at once:
// one request and no retry (a size refusal is no passing fault), nothing
// written, no file left behind, and the warning names both sizes. A body
// that does not announce its length fails as it goes on past them, and no
// byte beyond them is written.
void tst_DownloadControl::hostileSizesFail()
{
    QFETCH(QString, fetch);
    QFETCH(QString, answer);
    QFETCH(int, size);
    QFETCH(qint64, expected);
    QFETCH(qint64, max);
    QFETCH(QStringList, sizes);
    QFETCH(qint64, written);
    QFETCH(int, requests);

    const QByteArray largest = QByteArray::number(std::numeric_limits<qint64>::max());
    writeFile(targetPath(), OldContent);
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
    } else if (answer.endsWith(QLatin1String("length 2^63-1"))) {
        handler = answerWith(200, {{"Content-Length", largest}}, content);
    } else if (answer == QLatin1String("unknown total up to 2^63-1")) {
        handler = answerWith(206, {{"Content-Range", "bytes 0-" + largest + "/*"}, {"Content-Length", "5000"}},
                             content);
    } else if (answer == QLatin1String("unknown total")) {
        handler = answerWith(206, {{"Content-Range", "bytes 0-1048575/*"}, {"Content-Length", "1048576"}},
                             content);
    }
    if (!handler)
        handler = HttpTestServer::contentHandler(content, options);
    if (answer == QLatin1String("probe 2^63-1")) {
        handler = byMethod(headOfSize(std::numeric_limits<qint64>::max()), handler);
    } else if (answer == QLatin1String("probe without size, length 2^63-1")) {
        HttpTestServer::ContentOptions withoutLength;
        withoutLength.sendLength = false;
        handler = byMethod(HttpTestServer::contentHandler(content, withoutLength), handler);
    }
    m_server->route(Path, handler);

    QString pattern = QStringLiteral("^Download failed: ");
    for (const QString &named : std::as_const(sizes))
        pattern += QStringLiteral("(?=.*\\b%1\\b)").arg(named);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(pattern));
    DownloadControl control(nullptr, targetPath());
    control.setExpectedSize(expected);
    control.setMaxSize(max);
    Finish finish;
    if (fetch == QLatin1String("probe"))
        this->fetch(&control, m_server->url(QString::fromLatin1(Path)), 3, &finish);
    else
        fetchSizedByFirstAnswer(&control, &finish);
    if (QTest::currentTestFailed())
        return;

    QVERIFY(!control.succeeded());
    for (const QString &named : std::as_const(sizes))
        QVERIFY2(control.errorString().contains(named), qPrintable(control.errorString()));
    QVERIFY2(control.bytesReceived() <= written, qPrintable(QString::number(control.bytesReceived())));
    QCOMPARE(finish.targetContent, OldContent);
    QCOMPARE(strayFiles(), QStringList());
    QTest::qWait(50);  // a retry would show here
    QCOMPARE(m_server->requests().size(), requests);
}

void tst_DownloadControl::withinLimitsArrivesWhole_data()
{
    QTest::addColumn<QString>("fetch");     // as in hostileSizesFail
    QTest::addColumn<QString>("server");    // "ranges", "whole", "no length" or "chunked"
    QTest::addColumn<int>("size");
    QTest::addColumn<qint64>("expected");   // -1: not set
    QTest::addColumn<qint64>("max");        // -1: not set
    QTest::addColumn<QByteArrayList>("ranges");  // of the GETs, sorted: as without limits

    const QString first = QStringLiteral("first");
    const QString probe = QStringLiteral("probe");
    const QByteArray firstRange = "Bytes=0-1048575";
    const QByteArrayList threeParts{firstRange, "Bytes=1048576-2097212", "Bytes=2097213-3145850"};
    QTest::newRow("3 MiB and a bit, its size expected")
        << first << "ranges" << 3145851 << qint64(3145851) << qint64(-1) << threeParts;
    QTest::newRow("3 MiB and a bit, at most its size")
        << first << "ranges" << 3145851 << qint64(-1) << qint64(3145851) << threeParts;
    QTest::newRow("3 MiB and a bit, well within a max size")
        << first << "ranges" << 3145851 << qint64(-1) << (qint64(1) << 30) << threeParts;
    QTest::newRow("server ignores ranges, its size expected")
        << first << "whole" << 3145851 << qint64(3145851) << qint64(-1) << QByteArrayList{firstRange};
    QTest::newRow("no length, at most its size")
        << first << "no length" << 3000 << qint64(-1) << qint64(3000) << QByteArrayList{firstRange};
    QTest::newRow("chunked, its size expected")
        << first << "chunked" << 300000 << qint64(300000) << qint64(-1) << QByteArrayList{firstRange};
    QTest::newRow("chunked, at most its size")
        << first << "chunked" << 300000 << qint64(-1) << qint64(300000) << QByteArrayList{firstRange};
    QTest::newRow("empty file, expected empty")
        << first << "ranges" << 0 << qint64(0) << qint64(-1) << QByteArrayList{firstRange};
    QTest::newRow("10 bytes in 3 parts, their size expected")
        << probe << "ranges" << 10 << qint64(10) << qint64(-1)
        << QByteArrayList{"Bytes=0-3", "Bytes=2-6", "Bytes=5-10"};
    QTest::newRow("server ignores ranges in 3 parts, at most its size")
        << probe << "whole" << 5000 << qint64(-1) << qint64(5000)
        << QByteArrayList{"Bytes=0-1666", "Bytes=1665-3333", "Bytes=3332-5000"};
}

// A file within its limits arrives byte for byte, with the same requests
// as without limits.
void tst_DownloadControl::withinLimitsArrivesWhole()
{
    QFETCH(QString, fetch);
    QFETCH(QString, server);
    QFETCH(int, size);
    QFETCH(qint64, expected);
    QFETCH(qint64, max);
    QFETCH(QByteArrayList, ranges);

    const QByteArray content = randomBytes(size);
    HttpTestServer::ContentOptions options;
    options.honourRange = server == QLatin1String("ranges");
    options.sendLength = server != QLatin1String("no length");
    m_server->route(Path, server == QLatin1String("chunked") ? chunkedWhole(content, 4096)
                                                              : HttpTestServer::contentHandler(content, options));
    DownloadControl control(nullptr, targetPath());
    control.setExpectedSize(expected);
    control.setMaxSize(max);
    Finish finish;
    if (fetch == QLatin1String("probe"))
        this->fetch(&control, m_server->url(QString::fromLatin1(Path)), 3, &finish);
    else
        fetchSizedByFirstAnswer(&control, &finish);
    if (QTest::currentTestFailed())
        return;

    QVERIFY2(control.succeeded(), qPrintable(control.errorString()));
    QCOMPARE(readFile(targetPath()), content);
    QCOMPARE(sortedRanges(gets(*m_server)), ranges);
    QCOMPARE(m_server->requests().size(), ranges.size() + (fetch == QLatin1String("probe") ? 1 : 0));
    QCOMPARE(strayFiles(), QStringList());
}

// The first answer says the file is as large as any may be: it is taken,
// its parts are counted as ever, and the ranges of those that start are
// made; the server never answers them, and the test aborts.
void tst_DownloadControl::firstAnswerOfTheLargestFile()
{
    const QByteArray firstBytes = randomBytes(1048576);
    const QByteArray firstRange = "Bytes=0-1048575";
    m_server->route(Path, [&](const HttpTestServer::Request &request, QTcpSocket *socket) {
        if (request.header("Range") != firstRange)
            return;
        answerWith(206, {{"Content-Range", "bytes 0-1048575/" + QByteArray::number(SizeLimits::Ceiling)},
                         {"Content-Length", "1048576"}},
                   firstBytes)(request, socket);
    });

    QTest::ignoreMessage(QtDebugMsg, "pointCount:: 1048576");
    DownloadControl control(nullptr, targetPath());
    Finish finish;
    watch(&control, &finish);
    control.FetchFile(m_server->url(QString::fromLatin1(Path)).toString());
    // The first request, and one for each connection when it has ended.
    QTRY_COMPARE(gets(*m_server).size(), 1 + DownloadControl::MaxRunningParts);
    QCOMPARE(control.fileSize(), SizeLimits::Ceiling);
    QCOMPARE(sortedRanges(gets(*m_server)),
             (QByteArrayList{firstRange, "Bytes=1048576-2097151", "Bytes=10485760-11534335",
                             "Bytes=11534336-12582911", "Bytes=12582912-13631487", "Bytes=13631488-14680063",
                             "Bytes=14680064-15728639", "Bytes=15728640-16777215", "Bytes=16777216-17825791",
                             "Bytes=2097152-3145727", "Bytes=3145728-4194303", "Bytes=4194304-5242879",
                             "Bytes=5242880-6291455", "Bytes=6291456-7340031", "Bytes=7340032-8388607",
                             "Bytes=8388608-9437183", "Bytes=9437184-10485759"}));
    QTRY_COMPARE(control.bytesReceived(), qint64(firstBytes.size()));
    QCOMPARE(finish.count, 0);

    control.abort();
    QCOMPARE(finish.count, 1);
    QCOMPARE(strayFiles(), QStringList());
}

void tst_DownloadControl::queriedSizeHoldsToTheLimits_data()
{
    QTest::addColumn<qint64>("announced");  // by the HEAD answer
    QTest::addColumn<qint64>("expected");   // -1: not set
    QTest::addColumn<qint64>("max");        // -1: not set
    QTest::addColumn<qint64>("size");       // QueryFileSize()

    QTest::newRow("within the limits") << qint64(5000) << qint64(-1) << qint64(-1) << qint64(5000);
    QTest::newRow("as expected") << qint64(5000) << qint64(5000) << qint64(-1) << qint64(5000);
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
    if (size == 0) {
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("^File size refused: .*\\b%1\\b").arg(announced)));
    }
    DownloadControl control(nullptr, targetPath());
    control.setExpectedSize(expected);
    control.setMaxSize(max);
    QCOMPARE(control.QueryFileSize(m_server->url(QString::fromLatin1(Path))), size);
}

void tst_DownloadControl::abortWhileWaiting()
{
    writeFile(targetPath(), OldContent);
    const QByteArray content = randomBytes(3000);
    HttpTestServer::ContentOptions stalling;
    stalling.stallAfter = 1000;
    m_server->serveContent(Path, content, stalling);

    DownloadControl control(nullptr, targetPath());
    Finish finish;
    watch(&control, &finish);
    control.FetchFile(m_server->url(QString::fromLatin1(Path)).toString(), 2);
    QTRY_COMPARE(gets(*m_server).size(), 2);
    QCOMPARE(finish.count, 0);
    control.abort();
    QCOMPARE(finish.count, 1);
    QVERIFY(!finish.succeeded);
    QVERIFY(finish.finished);
    control.abort();
    QTest::qWait(50);
    QCOMPARE(finish.count, 1);
    QCOMPARE(readFile(targetPath()), OldContent);
    QCOMPARE(strayFiles(), QStringList());
}

// A pool that the control makes for itself goes with it at once, also where
// no event loop runs after it (as at the end of kolu-fetch).
void tst_DownloadControl::ownPoolGoesWithTheControl()
{
    m_server->setKeepAlive(true);
    m_server->serveContent(Path, randomBytes(3000));
    auto control = std::make_unique<DownloadControl>(nullptr, targetPath());
    Finish finish;
    fetchSizedByFirstAnswer(control.get(), &finish);
    QVERIFY2(control->succeeded(), qPrintable(control->errorString()));

    const QPointer<DownloadPool> pool = control->findChild<DownloadPool *>();
    QVERIFY(pool);
    control.reset();
    QVERIFY(pool.isNull());
}

void tst_DownloadControl::fetchesFromNginx_data()
{
    QTest::addColumn<QByteArray>("directives");
    QTest::newRow("ranges") << QByteArray();
    QTest::newRow("ranges ignored") << QByteArray("max_ranges 0;");
}

void tst_DownloadControl::fetchesFromNginx()
{
    QFETCH(QByteArray, directives);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QByteArray content = randomBytes(3 * 1048576 + 12345);
    writeFile(root.filePath(QStringLiteral("big.bin")), content);
    NginxServer nginx(root.path(), directives);
    QVERIFY2(nginx.isRunning(), qPrintable(nginx.errorString()));

    DownloadControl control(nullptr, targetPath());
    const QUrl url = nginx.url(QStringLiteral("/big.bin"));
    QCOMPARE(control.QueryFileSize(url), qint64(content.size()));
    QSignalSpy progress(&control, &DownloadControl::DownloadProgress);
    Finish finish;
    fetch(&control, url, 3, &finish);
    if (QTest::currentTestFailed())
        return;

    QVERIFY2(control.succeeded(), qPrintable(control.errorString()));
    QVERIFY(finish.targetContent == content);
    QCOMPARE(strayFiles(), QStringList());
    qint64 previous = 0;
    for (const QList<QVariant> &step : std::as_const(progress)) {
        QVERIFY(step.at(0).toLongLong() >= previous);
        previous = step.at(0).toLongLong();
        QCOMPARE(step.at(1).toLongLong(), qint64(content.size()));
    }
    QCOMPARE(previous, qint64(content.size()));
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
    TinyProxy proxy;
    QVERIFY2(proxy.isRunning(), qPrintable(proxy.errorString()));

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
    const QString directKey = HttpConnection::serverKeyOf(url);
    if (viaProxy) {
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", proxy.port()));
        // Connections through the proxy are not those straight to the server.
        QCOMPARE(HttpConnection::serverKeyOf(url), directKey + " via " + proxy.url());
    }

    DownloadControl control(nullptr, targetPath());
    Finish finish;
    fetch(&control, url, 2, &finish);
    if (QTest::currentTestFailed())
        return;

    QCOMPARE(control.succeeded(), succeeds);
    if (!succeeds) {
        QVERIFY2(control.errorString().contains("TLS") || control.errorString().contains("SSL"),
                 qPrintable(control.errorString()));
        QVERIFY(!QFile::exists(targetPath()));
        return;
    }
    QVERIFY(finish.targetContent == content);
    const QString host = url.host() + QStringLiteral(":%1").arg(nginx.port());
    const QStringList requests = proxy.requests();
    if (!viaProxy)
        QCOMPARE(requests, QStringList());
    else if (https)
        QVERIFY2(!requests.isEmpty() && requests.filter("CONNECT " + host + " HTTP/1.1") == requests,
                 qPrintable(requests.join('\n')));
    else
        QCOMPARE(requests.filter("GET http://" + host + "/big.bin HTTP/1.1").size(), 2);
}

QTEST_GUILESS_MAIN(tst_DownloadControl)
#include "tst_downloadcontrol.moc"

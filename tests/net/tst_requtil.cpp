#include "net/ReqUtil.h"

#include "HttpTestServer.h"
#include "LoopbackPorts.h"

#include <QEventLoop>
#include <QHostAddress>
#include <QElapsedTimer>
#include <QPointer>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>

namespace {

// A self-signed certificate for 127.0.0.1 that no client trusts.
const char UntrustedKey[] = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgVhqY1amiavGK8Cd8
6Zk0/gmNZ+kjhCjszpWXxaRCMBmhRANCAAQCZYJOtrBFBq1RJIb3ZMNHRXEex2ic
HuwMtSbXe+xemzIMyn8EmKNd/jrb4nby1qz3PJFPQFK8T4bWA5JRG9O+
-----END PRIVATE KEY-----
)";
const char UntrustedCertificate[] = R"(-----BEGIN CERTIFICATE-----
MIIBgDCCASWgAwIBAgIUSF1YyEC4QNPZudwzCnxfZXele1MwCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJMTI3LjAuMC4xMCAXDTI2MTIxNjAxMTg1OVoYDzIxMjYxMTIy
MDExODU5WjAUMRIwEAYDVQQDDAkxMjcuMC4wLjEwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAAQCZYJOtrBFBq1RJIb3ZMNHRXEex2icHuwMtSbXe+xemzIMyn8EmKNd
/jrb4nby1qz3PJFPQFK8T4bWA5JRG9O+o1MwUTAdBgNVHQ4EFgQUi8+9CLEl6IFv
HrZs3kk1QRXW08kwHwYDVR0jBBgwFoAUi8+9CLEl6IFvHrZs3kk1QRXW08kwDwYD
VR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNJADBGAiEA3gWIkLVrEmHt82BoWvja
5IE2sBCZ4nvZOJ+nohDHHWwCIQDs4pgXjYPajOe6zF7efPJnLXd15dz8qs2BOJ+7
4YMDpw==
-----END CERTIFICATE-----
)";

const QByteArray VersionJson = R"({"new_version":"2.1","count":3})";

QVariantMap versionMap()
{
    return {{"new_version", "2.1"}, {"count", 3}};
}

// A JSON object of exactly `size` bytes.
QByteArray paddedVersionJson(qint64 size)
{
    const QByteArray head = R"({"new_version":"2.1","pad":")";
    const QByteArray tail = R"("})";
    return head + QByteArray(size - head.size() - tail.size(), 'x') + tail;
}

// Takes the log lines of reply bodies while it lives; every other message
// goes on to the test's own handler.
class BodyLogCapture
{
public:
    BodyLogCapture()
    {
        s_capture = this;
        m_previous = qInstallMessageHandler(handle);
    }
    ~BodyLogCapture()
    {
        qInstallMessageHandler(m_previous);
        s_capture = nullptr;
    }

    QStringList lines;

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (message.startsWith(QStringLiteral("rtnString::")))
            s_capture->lines.append(message);
        else
            s_capture->m_previous(type, context, message);
    }

    static inline BodyLogCapture *s_capture = nullptr;
    QtMessageHandler m_previous = nullptr;
};

// Writes `pieces` one after the other, `gapMs` apart, as one 200 response.
void respondInPieces(QTcpSocket *socket, const QList<QByteArray> &pieces, int gapMs)
{
    qint64 total = 0;
    for (const QByteArray &piece : pieces)
        total += piece.size();
    HttpTestServer::writeHead(socket, 200, {{"Content-Type", "application/json"},
                                            {"Content-Length", QByteArray::number(total)}});
    QPointer<QTcpSocket> guard(socket);
    for (int i = 0; i < pieces.size(); ++i) {
        const bool last = i == pieces.size() - 1;
        QTimer::singleShot(gapMs * (i + 1), socket, [guard, piece = pieces.at(i), last] {
            if (!guard)
                return;
            guard->write(piece);
            if (last)
                HttpTestServer::closeWhenWritten(guard);
        });
    }
}

} // namespace

class TestReqUtil : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();

    void outcome_data();
    void outcome();
    void bodyInPiecesArrivesWhole();
    void replySizeBound_data();
    void replySizeBound();
    void certificateTrust_data();
    void certificateTrust();
    void silentServerTimesOut_data();
    void silentServerTimesOut();
    void slowButSteadyTransferIsNotCutOff();
    void tricklingAnswerEndsAtTheDeadline();
    void busyServerAskedAgainWithinTheDeadline_data();
    void busyServerAskedAgainWithinTheDeadline();
    void handlerRunsBeforeFetchUrlReturns();
    void livesAsLongAsItsCreator();
    void creatorGoneWhileWaiting();
};

void TestReqUtil::cleanup()
{
    ReqUtil::setTransferTimeout(ReqUtil::DefaultTransferTimeoutMs);
    ReqUtil::setDeadline(0);
}

void TestReqUtil::outcome_data()
{
    QTest::addColumn<QString>("target");  // "served", "unreachable" or "https"
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("failed");
    QTest::addColumn<QVariantMap>("map");

    QTest::newRow("json object") << "served" << 200 << VersionJson << false << versionMap();
    QTest::newRow("json array") << "served" << 200 << QByteArray(R"([{"new_version":"2.1"}])")
                                << false << QVariantMap();
    QTest::newRow("bare json string") << "served" << 200 << QByteArray(R"("2.1")") << false
                                      << QVariantMap();
    QTest::newRow("not json") << "served" << 200 << QByteArray("new_version=2.1") << false
                              << QVariantMap();
    QTest::newRow("empty body") << "served" << 200 << QByteArray() << false << QVariantMap();
    QTest::newRow("404 with html") << "served" << 404
                                   << QByteArray("<html><body>Not Found</body></html>") << true
                                   << QVariantMap();
    // An error status fails even when its body is a usable object.
    QTest::newRow("500 with json object") << "served" << 500 << VersionJson << true << versionMap();
    QTest::newRow("unreachable port") << "unreachable" << 0 << QByteArray() << true << QVariantMap();
    QTest::newRow("https to a plain server") << "https" << 0 << QByteArray() << true << QVariantMap();
}

void TestReqUtil::outcome()
{
    QFETCH(QString, target);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, failed);
    QFETCH(QVariantMap, map);

    HttpTestServer server;
    server.route("/q", [status, body](const HttpTestServer::Request &, QTcpSocket *socket) {
        HttpTestServer::respond(socket, status, body);
    });
    QUrl url = server.url("/q");
    if (target == "unreachable") {
        url.setPort(LoopbackPorts::unused());
    } else if (target == "https") {
        if (!QSslSocket::supportsSsl())
            QSKIP("no TLS backend");
        url.setScheme("https");
    }

    ReqUtil request(nullptr);
    QSignalSpy finished(&request, &ReqUtil::reqfinished);
    // A failure is quiet for the user but says why in the log.
    if (failed)
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("^request failed:: %1 .+")
                                                    .arg(QRegularExpression::escape(url.toString()))));
    request.fetchUrl(url);

    QCOMPARE(finished.count(), 1);
    QCOMPARE(request.hasFailed(), failed);
    QCOMPARE(request.replyMap(), map);
    // Asking twice gives the same answer.
    QCOMPARE(request.replyMap(), map);
    // Nothing arrives late.
    QCoreApplication::processEvents();
    QCOMPARE(finished.count(), 1);
}

void TestReqUtil::bodyInPiecesArrivesWhole()
{
    HttpTestServer server;
    server.route("/q", [](const HttpTestServer::Request &, QTcpSocket *socket) {
        respondInPieces(socket, {R"({"new_ver)", R"(sion":"2.)", R"(1","files":["a.dll",)",
                                 R"("b.dll"]})"},
                        40);
    });

    ReqUtil request(nullptr);
    QSignalSpy finished(&request, &ReqUtil::reqfinished);
    BodyLogCapture log;
    request.fetchUrl(server.url("/q"));
    const QVariantMap map = request.replyMap();

    QCOMPARE(finished.count(), 1);
    QVERIFY(!request.hasFailed());
    const QVariantMap expected{{"new_version", "2.1"},
                               {"files", QVariantList{"a.dll", "b.dll"}}};
    QCOMPARE(map, expected);
    // Logged once, whole, not once per piece.
    QCOMPARE(log.lines, QStringList{R"(rtnString:: {"new_version":"2.1","files":["a.dll","b.dll"]})"});
}

void TestReqUtil::replySizeBound_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("failed");

    QTest::newRow("just under the bound") << ReqUtil::MaxReplyBytes - 1 << false;
    QTest::newRow("at the bound") << ReqUtil::MaxReplyBytes << false;
    QTest::newRow("one byte over") << ReqUtil::MaxReplyBytes + 1 << true;
    QTest::newRow("far over") << 16 * ReqUtil::MaxReplyBytes << true;
}

// A reply body beyond the bound is refused as a failed request, and neither
// kept nor logged.
void TestReqUtil::replySizeBound()
{
    QFETCH(qint64, size);
    QFETCH(bool, failed);

    HttpTestServer server;
    const QByteArray body = paddedVersionJson(size);
    server.route("/q", [&body](const HttpTestServer::Request &, QTcpSocket *socket) {
        HttpTestServer::respondJson(socket, body);
    });
    const QUrl url = server.url("/q");
    if (failed)
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("^request failed:: %1 reply larger than 1048576 bytes$")
                                                    .arg(QRegularExpression::escape(url.toString()))));

    ReqUtil request(nullptr);
    QSignalSpy finished(&request, &ReqUtil::reqfinished);
    BodyLogCapture log;
    request.fetchUrl(url);
    QCoreApplication::processEvents();

    QCOMPARE(finished.count(), 1);
    QCOMPARE(request.hasFailed(), failed);
    QCOMPARE(request.replyMap().value("new_version").toString(), failed ? QString() : QStringLiteral("2.1"));
    QCOMPARE(log.lines.size(), failed ? 0 : 1);
}

void TestReqUtil::certificateTrust_data()
{
    QTest::addColumn<bool>("trusted");
    QTest::newRow("untrusted") << false;
    QTest::newRow("trusted") << true;
}

// A certificate that does not verify fails the request, with the reason in
// the log; one that does is as good as plain http.
void TestReqUtil::certificateTrust()
{
    QFETCH(bool, trusted);
    if (!QSslSocket::supportsSsl())
        QSKIP("no TLS backend");

    const QSslConfiguration original = QSslConfiguration::defaultConfiguration();
    const auto restore = qScopeGuard([&original] { QSslConfiguration::setDefaultConfiguration(original); });
    if (trusted) {
        QSslConfiguration trusting = original;
        trusting.addCaCertificate(QSslCertificate(QByteArray(UntrustedCertificate)));
        QSslConfiguration::setDefaultConfiguration(trusting);
    } else {
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("^request failed:: \\S+ TLS: .*self.signed"));
    }

    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(QSslCertificate(QByteArray(UntrustedCertificate)));
    configuration.setPrivateKey(QSslKey(QByteArray(UntrustedKey), QSsl::Ec));
    QSslServer server;
    server.setSslConfiguration(configuration);
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    // Were the certificate accepted, the answer would be a usable object.
    connect(&server, &QTcpServer::pendingConnectionAvailable, &server, [&server] {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                if (socket->readAll().contains("\r\n\r\n"))
                    HttpTestServer::respondJson(socket, VersionJson);
            });
        }
    });

    ReqUtil request(nullptr);
    QSignalSpy finished(&request, &ReqUtil::reqfinished);
    request.fetchUrl(QUrl(QStringLiteral("https://127.0.0.1:%1/q").arg(server.serverPort())));

    QCOMPARE(finished.count(), 1);
    QCOMPARE(request.hasFailed(), !trusted);
    QCOMPARE(request.replyMap(), trusted ? versionMap() : QVariantMap());
}

void TestReqUtil::silentServerTimesOut_data()
{
    QTest::addColumn<bool>("sendHead");
    QTest::newRow("never answers") << false;
    QTest::newRow("stops in the middle of the body") << true;
}

void TestReqUtil::silentServerTimesOut()
{
    QFETCH(bool, sendHead);

    HttpTestServer server;
    if (sendHead) {
        HttpTestServer::ContentOptions options;
        options.stallAfter = 10;
        server.serveContent("/q", VersionJson, options);
    } else {
        server.route("/q", [](const HttpTestServer::Request &, QTcpSocket *) {});
    }
    ReqUtil::setTransferTimeout(300);

    ReqUtil request(nullptr);
    QSignalSpy finished(&request, &ReqUtil::reqfinished);
    request.fetchUrl(server.url("/q"));

    QCOMPARE(finished.count(), 1);
    QVERIFY(request.hasFailed());
    QCOMPARE(request.replyMap(), QVariantMap());
    QCoreApplication::processEvents();
    QCOMPARE(finished.count(), 1);
}

// The time-out counts silence, not the length of the whole transfer.
void TestReqUtil::slowButSteadyTransferIsNotCutOff()
{
    const int gapMs = 100;
    const QList<QByteArray> pieces{"{", R"("new_ver)", R"(sion")", ":", R"("2.)", R"(1",)",
                                   R"("count":)", "3}"};
    ReqUtil::setTransferTimeout(gapMs * 5);
    QVERIFY(gapMs * pieces.size() > ReqUtil::transferTimeout());

    HttpTestServer server;
    server.route("/q", [&](const HttpTestServer::Request &, QTcpSocket *socket) {
        respondInPieces(socket, pieces, gapMs);
    });

    ReqUtil request(nullptr);
    request.fetchUrl(server.url("/q"));

    QVERIFY(!request.hasFailed());
    QCOMPARE(request.replyMap(), versionMap());
}

// A byte now and then keeps the transfer time-out away, but not the deadline.
void TestReqUtil::tricklingAnswerEndsAtTheDeadline()
{
    QList<QByteArray> pieces;
    for (char c : QByteArray(VersionJson))
        pieces.append(QByteArray(1, c));
    const int gapMs = 150;
    ReqUtil::setTransferTimeout(gapMs * 4);
    ReqUtil::setDeadline(1200);
    QVERIFY(gapMs * pieces.size() > 3 * ReqUtil::deadline());

    HttpTestServer server;
    server.route("/q", [&](const HttpTestServer::Request &, QTcpSocket *socket) {
        respondInPieces(socket, pieces, gapMs);
    });
    ReqUtil request(nullptr);
    QSignalSpy finished(&request, &ReqUtil::reqfinished);
    QElapsedTimer clock;
    clock.start();
    request.fetchUrl(server.url("/q"));
    const qint64 took = clock.elapsed();

    QCOMPARE(finished.count(), 1);
    QVERIFY(request.hasFailed());
    QVERIFY2(took >= 1100 && took < 1200 + 2000, qPrintable(QString::number(took)));
}

void TestReqUtil::busyServerAskedAgainWithinTheDeadline_data()
{
    QTest::addColumn<bool>("retryWhenBusy");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("retryAfter");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<int>("requests");

    QTest::newRow("503, asked again") << true << 503 << QByteArray("1") << true << 2;
    QTest::newRow("429, asked again") << true << 429 << QByteArray("1") << true << 2;
    QTest::newRow("Retry-After past the deadline") << true << 503 << QByteArray("60") << false << 1;
    QTest::newRow("a check is not sent again") << false << 503 << QByteArray("1") << false << 1;
}

void TestReqUtil::busyServerAskedAgainWithinTheDeadline()
{
    QFETCH(bool, retryWhenBusy);
    QFETCH(int, status);
    QFETCH(QByteArray, retryAfter);
    QFETCH(bool, succeeds);
    QFETCH(int, requests);

    ReqUtil::setDeadline(5000);
    QList<qint64> times;
    QElapsedTimer clock;
    clock.start();
    HttpTestServer server;
    server.route("/q", [&](const HttpTestServer::Request &, QTcpSocket *socket) {
        times.append(clock.elapsed());
        if (times.size() == 1)
            HttpTestServer::respond(socket, status, "busy", {{"Retry-After", retryAfter}});
        else
            HttpTestServer::respondJson(socket, VersionJson);
    });
    ReqUtil request(nullptr);
    request.setRetryWhenBusy(retryWhenBusy);
    QSignalSpy finished(&request, &ReqUtil::reqfinished);
    request.fetchUrl(server.url("/q"));

    QCOMPARE(finished.count(), 1);
    QCOMPARE(request.hasFailed(), !succeeds);
    QCOMPARE(times.size(), requests);
    if (succeeds) {
        QCOMPARE(request.replyMap(), versionMap());
        QVERIFY2(times.at(1) - times.at(0) >= 950, qPrintable(QString::number(times.at(1) - times.at(0))));
    }
}

void TestReqUtil::handlerRunsBeforeFetchUrlReturns()
{
    HttpTestServer server;
    server.route("/q", [](const HttpTestServer::Request &, QTcpSocket *socket) {
        HttpTestServer::respondJson(socket, VersionJson);
    });

    ReqUtil request(nullptr);
    bool fetchReturned = false;
    bool handlerStartedBeforeReturn = false;
    bool handlerEndedBeforeReturn = false;
    QVariantMap mapInHandler;
    connect(&request, &ReqUtil::reqfinished, this, [&] {
        handlerStartedBeforeReturn = !fetchReturned;
        mapInHandler = request.replyMap();
        // The real handlers open dialogs here: a nested loop of their own.
        QEventLoop nested;
        QTimer::singleShot(50, &nested, &QEventLoop::quit);
        nested.exec();
        handlerEndedBeforeReturn = !fetchReturned;
    });
    request.fetchUrl(server.url("/q"));
    fetchReturned = true;

    QVERIFY(handlerStartedBeforeReturn);
    QVERIFY(handlerEndedBeforeReturn);
    QCOMPARE(mapInHandler, versionMap());
}

void TestReqUtil::livesAsLongAsItsCreator()
{
    auto *creator = new QWidget;
    QPointer<ReqUtil> request = new ReqUtil(creator);
    creator->show();

    QCOMPARE(request->parentWidget(), nullptr);
    QVERIFY(!request->isVisible());
    QVERIFY(!creator->findChildren<QWidget *>().contains(request.data()));

    delete creator;
    QVERIFY(request.isNull());
}

void TestReqUtil::creatorGoneWhileWaiting()
{
    HttpTestServer server;
    server.route("/q", [](const HttpTestServer::Request &, QTcpSocket *) {});

    auto *creator = new QWidget;
    QPointer<ReqUtil> request = new ReqUtil(creator);
    QTimer::singleShot(50, creator, [creator] { delete creator; });
    request->fetchUrl(server.url("/q"));

    QVERIFY(request.isNull());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QTEST_MAIN(TestReqUtil)
#include "tst_requtil.moc"

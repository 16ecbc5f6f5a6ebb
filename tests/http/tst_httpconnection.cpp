#include "http/HttpConnection.h"
#include "http/HttpExchange.h"

#include "HttpTestServer.h"

#include <QTcpSocket>
#include <QTest>

#include <limits>
#include <memory>

namespace {

const QByteArray Path = "/answer";
const QByteArray NextPath = "/next";
const QByteArray NextBody = "the next answer";
constexpr int TransferTimeoutMs = 10000;

// A GET whose answer is kept as it comes.
class RecordingExchange : public HttpExchange
{
public:
    explicit RecordingExchange(const QUrl &url) : m_url(url) {}

    QByteArray requestMethod() const override { return "GET"; }
    QUrl requestUrl() const override { return m_url; }
    QList<Header> requestHeaders() const override { return {}; }
    bool HeadReceived(const HttpResponseHead &head) override
    {
        status = head.status;
        return true;
    }
    bool BodyReceived(const char *data, qint64 size) override
    {
        body.append(data, size);
        return true;
    }
    void ExchangeEnded(Outcome outcome, const QString &errorString) override
    {
        ++endings;
        this->outcome = outcome;
        error = errorString;
    }

    int status = 0;
    QByteArray body;
    int endings = 0;
    Outcome outcome = Outcome::Unanswered;
    QString error;

private:
    const QUrl m_url;
};

// Answers with `head` (status line and headers, without the blank line
// that ends them) and then `rest` as it is, and leaves the connection open.
HttpTestServer::Handler rawAnswer(const QByteArray &head, const QByteArray &rest)
{
    return [head, rest](const HttpTestServer::Request &, QTcpSocket *socket) {
        socket->write(head + "\r\n\r\n" + rest);
        HttpTestServer::answerDone(socket);
    };
}

} // namespace

// How one connection reads what a server sends: where a body ends, and that
// no number from the server is taken on trust.
class tst_HttpConnection : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void chunkedBodies_data();
    void chunkedBodies();
    void contentLengths_data();
    void contentLengths();
    void endlessHeadsAreRefused_data();
    void endlessHeadsAreRefused();

private:
    // Sends a GET of Path and one of NextPath behind it on one connection,
    // and waits until both have ended.
    void exchangeTwo(RecordingExchange *first, RecordingExchange *next);

    std::unique_ptr<HttpTestServer> m_server;
    std::unique_ptr<HttpConnection> m_connection;
};

void tst_HttpConnection::init()
{
    m_server = std::make_unique<HttpTestServer>();
    m_server->setKeepAlive(true);
    m_server->serveContent(NextPath, NextBody);
    m_connection = std::make_unique<HttpConnection>(m_server->url(), TransferTimeoutMs);
}

void tst_HttpConnection::cleanup()
{
    m_connection.reset();
    m_server.reset();
}

void tst_HttpConnection::exchangeTwo(RecordingExchange *first, RecordingExchange *next)
{
    m_connection->send(first);
    m_connection->send(next);
    QTRY_VERIFY(first->endings > 0 && next->endings > 0);
    QTest::qWait(20);  // a second ending would show here
    QCOMPARE(first->endings, 1);
    QCOMPARE(next->endings, 1);
}

void tst_HttpConnection::chunkedBodies_data()
{
    QTest::addColumn<QByteArray>("chunks");  // everything after the head
    QTest::addColumn<QByteArray>("body");    // what the exchange gets
    QTest::addColumn<QString>("error");      // empty: the answer ends well

    const QString malformed = QStringLiteral("malformed chunk size");
    QTest::newRow("one chunk") << QByteArray("5\r\nhello\r\n0\r\n\r\n") << QByteArray("hello") << QString();
    QTest::newRow("sizes in hex, either case")
        << QByteArray("a\r\n0123456789\r\nA\r\nabcdefghij\r\n1\r\n!\r\n0\r\n\r\n")
        << QByteArray("0123456789abcdefghij!") << QString();
    QTest::newRow("leading zeros") << QByteArray("0005\r\nhello\r\n000\r\n\r\n") << QByteArray("hello") << QString();
    QTest::newRow("extensions") << QByteArray("5;name=value;flag\r\nhello\r\n0\r\n\r\n") << QByteArray("hello")
                                << QString();
    QTest::newRow("extension after blanks") << QByteArray("5 \t;x=\"a;b\"\r\nhello\r\n0\r\n\r\n")
                                            << QByteArray("hello") << QString();
    QTest::newRow("extension on the last chunk") << QByteArray("5\r\nhello\r\n0;end\r\n\r\n") << QByteArray("hello")
                                                 << QString();
    QTest::newRow("trailers") << QByteArray("5\r\nhello\r\n0\r\nDigest: abc\r\nX-More: 1\r\n\r\n")
                              << QByteArray("hello") << QString();
    QTest::newRow("bare line feeds") << QByteArray("5\nhello\n0\n\n") << QByteArray("hello") << QString();
    QTest::newRow("no chunk at all") << QByteArray("0\r\n\r\n") << QByteArray() << QString();

    QTest::newRow("empty size line") << QByteArray("\r\nhello\r\n0\r\n\r\n") << QByteArray() << malformed;
    QTest::newRow("sign before the size") << QByteArray("+5\r\nhello\r\n0\r\n\r\n") << QByteArray() << malformed;
    QTest::newRow("negative zero") << QByteArray("-0\r\n\r\n") << QByteArray() << malformed;
    QTest::newRow("0x before the size") << QByteArray("0x5\r\nhello\r\n0\r\n\r\n") << QByteArray() << malformed;
    QTest::newRow("blank before the size") << QByteArray(" 5\r\nhello\r\n0\r\n\r\n") << QByteArray() << malformed;
    QTest::newRow("not hex") << QByteArray("5g\r\nhello\r\n0\r\n\r\n") << QByteArray() << malformed;
    QTest::newRow("two numbers") << QByteArray("5 5\r\nhello\r\n0\r\n\r\n") << QByteArray() << malformed;
    QTest::newRow("size past qint64") << QByteArray("10000000000000000\r\nhello\r\n0\r\n\r\n") << QByteArray()
                                      << malformed;
    QTest::newRow("chunk longer than its size") << QByteArray("3\r\nhello\r\n0\r\n\r\n") << QByteArray("hel")
                                                << QStringLiteral("longer than its size");
    // Taken as a count of bytes to come, nothing more; the server then closes.
    QTest::newRow("largest size qint64 has")
        << QByteArray("7fffffffffffffff\r\nhello") << QByteArray("hello")
        << QStringLiteral("the server closed the connection");
}

// A chunked body is read chunk by chunk to its last chunk and trailers, and
// the answer behind it on the same connection is read from its first byte.
void tst_HttpConnection::chunkedBodies()
{
    QFETCH(QByteArray, chunks);
    QFETCH(QByteArray, body);
    QFETCH(QString, error);

    const QByteArray head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked";
    if (error.contains(QLatin1String("closed"))) {
        m_server->route(Path, [head, chunks](const HttpTestServer::Request &, QTcpSocket *socket) {
            socket->write(head + "\r\n\r\n" + chunks);
            HttpTestServer::closeWhenWritten(socket);
        });
    } else {
        m_server->route(Path, rawAnswer(head, chunks));
    }
    RecordingExchange first(m_server->url(QString::fromLatin1(Path)));
    RecordingExchange next(m_server->url(QString::fromLatin1(NextPath)));
    exchangeTwo(&first, &next);

    QCOMPARE(first.body, body);
    if (error.isEmpty()) {
        QCOMPARE(first.outcome, HttpExchange::Outcome::Answered);
        QCOMPARE(next.outcome, HttpExchange::Outcome::Answered);
        QCOMPARE(next.body, NextBody);
    } else {
        QCOMPARE(first.outcome, HttpExchange::Outcome::Failed);
        QVERIFY2(first.error.contains(error), qPrintable(first.error));
        QCOMPARE(next.outcome, HttpExchange::Outcome::Unanswered);
        QVERIFY(!m_connection->isUsable());
    }
}

void tst_HttpConnection::contentLengths_data()
{
    QTest::addColumn<QByteArray>("length");  // the Content-Length header's value(s)
    QTest::addColumn<QByteArray>("sent");    // the body the server sends
    QTest::addColumn<QString>("error");      // empty: the answer ends well

    const QString malformed = QStringLiteral("malformed Content-Length");
    QTest::newRow("plain") << QByteArray("5") << QByteArray("hello") << QString();
    QTest::newRow("sent twice, the same") << QByteArray("5\r\nContent-Length: 5") << QByteArray("hello") << QString();
    QTest::newRow("zero") << QByteArray("0") << QByteArray() << QString();
    QTest::newRow("sent twice, differing") << QByteArray("5\r\nContent-Length: 6") << QByteArray("hello")
                                           << malformed;
    QTest::newRow("sign") << QByteArray("+5") << QByteArray("hello") << malformed;
    QTest::newRow("negative") << QByteArray("-5") << QByteArray("hello") << malformed;
    QTest::newRow("hex") << QByteArray("0x5") << QByteArray("hello") << malformed;
    QTest::newRow("a word") << QByteArray("five") << QByteArray("hello") << malformed;
    // Taken as a count of bytes to come, nothing more; the server then closes.
    QTest::newRow("largest qint64")
        << QByteArray::number(std::numeric_limits<qint64>::max()) << QByteArray("hello")
        << QStringLiteral("the server closed the connection");
    QTest::newRow("past qint64") << QByteArray("99999999999999999999") << QByteArray("hello")
                                 << QStringLiteral("the server closed the connection");
}

// Where a body with a Content-Length ends, and that a length that does not
// tell where leaves nothing on the connection to be read.
void tst_HttpConnection::contentLengths()
{
    QFETCH(QByteArray, length);
    QFETCH(QByteArray, sent);
    QFETCH(QString, error);

    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Length: " + length;
    if (error.contains(QLatin1String("closed"))) {
        m_server->route(Path, [head, sent](const HttpTestServer::Request &, QTcpSocket *socket) {
            socket->write(head + "\r\n\r\n" + sent);
            HttpTestServer::closeWhenWritten(socket);
        });
    } else {
        m_server->route(Path, rawAnswer(head, sent));
    }
    RecordingExchange first(m_server->url(QString::fromLatin1(Path)));
    RecordingExchange next(m_server->url(QString::fromLatin1(NextPath)));
    exchangeTwo(&first, &next);

    if (error.isEmpty()) {
        QCOMPARE(first.outcome, HttpExchange::Outcome::Answered);
        QCOMPARE(first.body, sent);
        QCOMPARE(next.body, NextBody);
        return;
    }
    QCOMPARE(first.outcome, HttpExchange::Outcome::Failed);
    QVERIFY2(first.error.contains(error), qPrintable(first.error));
    QCOMPARE(next.outcome, HttpExchange::Outcome::Unanswered);
    if (error.startsWith(QLatin1String("malformed")))
        QCOMPARE(first.status, 0);  // the exchange never saw the head
    else
        QCOMPARE(first.body, sent);
}

void tst_HttpConnection::endlessHeadsAreRefused_data()
{
    QTest::addColumn<QByteArray>("sent");

    const int lines = 70 * 1024 / 20;
    QTest::newRow("one long header") << "HTTP/1.1 200 OK\r\nX-Long: " + QByteArray(70 * 1024, 'x') + "\r\n";
    QTest::newRow("blank lines before the status line") << QByteArray("\r\n").repeated(40 * 1024);
    QTest::newRow("interim answers") << QByteArray("HTTP/1.1 100 Continue\r\n\r\n").repeated(lines);
    QTest::newRow("trailers")
        << "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n"
               + QByteArray("X-Trailer: 123456789\r\n").repeated(lines);
}

// A server that keeps sending the lines before a body, or after it, is cut
// off once they add up to more than an answer's head may be.
void tst_HttpConnection::endlessHeadsAreRefused()
{
    QFETCH(QByteArray, sent);

    m_server->route(Path, [sent](const HttpTestServer::Request &, QTcpSocket *socket) {
        socket->write(sent);  // and then nothing: the connection stays open
    });
    RecordingExchange exchange(m_server->url(QString::fromLatin1(Path)));
    m_connection->send(&exchange);
    QTRY_COMPARE(exchange.endings, 1);

    QCOMPARE(exchange.outcome, HttpExchange::Outcome::Failed);
    QVERIFY2(exchange.error.contains(QLatin1String("too long")), qPrintable(exchange.error));
}

QTEST_GUILESS_MAIN(tst_HttpConnection)
#include "tst_httpconnection.moc"

/*
 * Runs a single Download against a local HTTP server and compares the file it wrote byte for byte
 * with what its range should have brought. init() fills a 1000-byte file with a filler byte, so a
 * write outside the range shows up as clearly as a missing one. The tests script the server's
 * answers, let the event loop run until the part reports its end, then read the file back through
 * a second handle. They cover answers that ignore the range, a broken connection, a slow link and
 * an abort.
 */
#include "download/Download.h"

#include "HttpTestServer.h"

#include <QFile>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

const QByteArray Path = "/file.bin";
// pattern() yields lower-case letters alone, so this byte marks a place that no part has written.
const char Untouched = '.';

// Content in which a shifted block shows. Stepping by 7 visits all 26 letters before one repeats,
// and each further block of 26 starts one letter on: index 0 gives 'a', index 26 gives (182 + 1) %
// 26 = 1, so 'b'. The sequence repeats only after 676 bytes.
QByteArray pattern(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char('a' + (i * 7 + i / 26) % 26);
    return bytes;
}

// A file that counts the writes it is given.
class CountingFile : public QFile
{
public:
    using QFile::QFile;
    int writes = 0;

protected:
    // On a file opened Unbuffered, QIODevice passes each write() straight on to here, so the count
    // is that of the caller's writes.
    qint64 writeData(const char *data, qint64 size) override
    {
        ++writes;
        return QFile::writeData(data, size);
    }
};

} // namespace

// One part on its own: what it asks for and what it writes where.
class tst_Download : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void writesOnlyItsRange_data();
    void writesOnlyItsRange();
    void retryResumesAfterWrittenBytes_data();
    void retryResumesAfterWrittenBytes();
    void arrivalsAreGatheredIntoLargeWrites();
    void abortKeepsWhatArrived();

private:
    // Runs `part` over [first, last] into a file of `size` bytes of Untouched.
    void runPart(Download *part, qint64 first, qint64 last);
    QByteArray fileContent() const;

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<HttpTestServer> m_server;
    std::unique_ptr<QFile> m_file;
    const QByteArray m_content = pattern(1000);
};

void tst_Download::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_server = std::make_unique<HttpTestServer>();
    m_file = std::make_unique<QFile>(m_dir->filePath(QStringLiteral("part.bin")));
    // Unbuffered, so that fileContent() sees the part's bytes through its own handle without a
    // flush of this one.
    QVERIFY(m_file->open(QIODevice::ReadWrite | QIODevice::Unbuffered));
    m_file->write(QByteArray(m_content.size(), Untouched));
}

// The file is closed before the folder that holds it is removed.
void tst_Download::cleanup()
{
    m_file.reset();
    m_server.reset();
    m_dir.reset();
}

// A check that fails in here returns from runPart() alone; the caller goes on, and its own check
// of succeeded() comes next.
void tst_Download::runPart(Download *part, qint64 first, qint64 last)
{
    // The spy has to exist before FetchRange(), or a signal sent from within that call would be
    // missed.
    QSignalSpy finished(part, &Download::DownloadFinished);
    part->setExpectedFile(m_content.size(), QByteArray());
    part->FetchRange(m_server->url(QString::fromLatin1(Path)), m_file.get(), first, last);
    QTRY_COMPARE(finished.count(), 1);
    QTest::qWait(20);  // a late signal would show here
    QCOMPARE(finished.count(), 1);
}

QByteArray tst_Download::fileContent() const
{
    QFile file(m_file->fileName());
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

void tst_Download::writesOnlyItsRange_data()
{
    QTest::addColumn<bool>("honourRange");
    QTest::addColumn<qint64>("first");
    QTest::addColumn<qint64>("last");
    QTest::addColumn<QByteArray>("header");

    QTest::newRow("206 from the start") << true << qint64(0) << qint64(299) << QByteArray("Bytes=0-299");
    QTest::newRow("206 in the middle") << true << qint64(299) << qint64(600) << QByteArray("Bytes=299-600");
    QTest::newRow("206 last offset one past the end")
        << true << qint64(700) << qint64(1000) << QByteArray("Bytes=700-1000");
    // A 200 body starts at offset 0 whatever was asked for. For 299-600 the part has to drop the
    // first 299 bytes, keep 302 and ignore the rest.
    QTest::newRow("200 from the start") << false << qint64(0) << qint64(299) << QByteArray("Bytes=0-299");
    QTest::newRow("200 in the middle") << false << qint64(299) << qint64(600) << QByteArray("Bytes=299-600");
    QTest::newRow("200 up to the end") << false << qint64(700) << qint64(1000) << QByteArray("Bytes=700-1000");
}

void tst_Download::writesOnlyItsRange()
{
    QFETCH(bool, honourRange);
    QFETCH(qint64, first);
    QFETCH(qint64, last);
    QFETCH(QByteArray, header);

    HttpTestServer::ContentOptions options;
    options.honourRange = honourRange;
    m_server->serveContent(Path, m_content, options);

    Download part(2, nullptr);
    runPart(&part, first, last);
    QVERIFY2(part.succeeded(), qPrintable(part.errorString()));

    const QList<HttpTestServer::Request> requests = m_server->requestsFor(Path);
    // One request even where the server ignored the range: the whole body is used, not asked for
    // again.
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.first().header("Range"), header);

    // Both ends of a range are inclusive, and the last offset may lie one past the end: for
    // 700-1000 this gives 999, so 300 bytes are expected.
    const qint64 end = qMin<qint64>(last, m_content.size() - 1);
    QByteArray expected(m_content.size(), Untouched);
    expected.replace(first, end - first + 1, m_content.mid(first, end - first + 1));
    QCOMPARE(fileContent(), expected);
    QCOMPARE(part.bytesWritten(), end - first + 1);
}

void tst_Download::retryResumesAfterWrittenBytes_data()
{
    QTest::addColumn<bool>("honourRange");
    QTest::newRow("206 answers") << true;
    QTest::newRow("200 answers") << false;
}

// The first answer breaks off after some bytes; the retry asks only for the rest.
void tst_Download::retryResumesAfterWrittenBytes()
{
    QFETCH(bool, honourRange);
    const qint64 first = 200;
    const qint64 last = 799;
    const qint64 dropAfter = honourRange ? 300 : 450;  // 200 answers start at offset 0
    // Of the 450 bytes of a broken 200 answer, 200 lie before the range and 250 are written, so
    // the retry starts at 450. A 206 answer brings 300 bytes of the range itself, and the retry
    // starts at 500.
    const qint64 written = honourRange ? 300 : 250;

    HttpTestServer::ContentOptions dropping;
    dropping.honourRange = honourRange;
    dropping.dropAfter = dropAfter;
    HttpTestServer::ContentOptions whole;
    whole.honourRange = honourRange;
    const auto dropOnce = HttpTestServer::contentHandler(m_content, dropping);
    const auto serve = HttpTestServer::contentHandler(m_content, whole);
    int answered = 0;
    m_server->route(Path, [&](const HttpTestServer::Request &request, QTcpSocket *socket) {
        (answered++ == 0 ? dropOnce : serve)(request, socket);
    });

    Download part(1, nullptr);
    runPart(&part, first, last);
    QVERIFY2(part.succeeded(), qPrintable(part.errorString()));

    const QList<HttpTestServer::Request> requests = m_server->requestsFor(Path);
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests.at(0).header("Range"), QByteArray("Bytes=200-799"));
    QCOMPARE(requests.at(1).header("Range"), "Bytes=" + QByteArray::number(first + written) + "-799");

    QByteArray expected(m_content.size(), Untouched);
    expected.replace(first, last - first + 1, m_content.mid(first, last - first + 1));
    QCOMPARE(fileContent(), expected);
}

// A slow link brings a body a few KiB at a time: the part writes it in
// pieces of WriteChunkBytes, not a write for every arrival.
void tst_Download::arrivalsAreGatheredIntoLargeWrites()
{
    // 614400 bytes, which the server sends as 300 pieces of 2048.
    const QByteArray content = pattern(600 * 1024);
    constexpr int Piece = 2048;
    m_server->route(Path, [&](const HttpTestServer::Request &, QTcpSocket *socket) {
        HttpTestServer::writeHead(socket, 200, {{"Content-Length", QByteArray::number(content.size())}});
        auto *timer = new QTimer(socket);
        // Shared, because the timer's lambda holds copies and cannot change them: the offset has
        // to live on from one timeout to the next.
        auto sent = std::make_shared<qsizetype>(0);
        QObject::connect(timer, &QTimer::timeout, socket, [=, &content] {
            socket->write(content.mid(*sent, Piece));
            // Pushes the piece out now; otherwise several could gather in the socket's buffer and
            // arrive together.
            socket->flush();
            *sent += Piece;
            if (*sent >= content.size()) {
                timer->stop();
                HttpTestServer::closeWhenWritten(socket);
            }
        });
        timer->start(1);
    });
    CountingFile file(m_dir->filePath(QStringLiteral("slow.bin")));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Unbuffered));

    Download part(1, nullptr);
    QSignalSpy finished(&part, &Download::DownloadFinished);
    part.setExpectedFile(content.size(), QByteArray());
    part.FetchRange(m_server->url(QString::fromLatin1(Path)), &file, 0, -1);
    QVERIFY(finished.wait(30000));
    QVERIFY2(part.succeeded(), qPrintable(part.errorString()));
    file.close();

    QFile written(file.fileName());
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), content);
    // Allows two writes beyond the full chunks. A write for every arrival would come to about 300.
    QVERIFY2(file.writes <= content.size() / Download::WriteChunkBytes + 2,
             qPrintable(QStringLiteral("%1 writes for %2 pieces").arg(file.writes).arg(content.size() / Piece)));
}

// What arrived before an abort is in the file, as bytesWritten() says: a
// later run goes on from there.
void tst_Download::abortKeepsWhatArrived()
{
    const QByteArray content = pattern(600 * 1024);
    constexpr qint64 Arrived = 5000;
    HttpTestServer::ContentOptions stalling;
    // The server goes silent after these bytes, so the part is still under way when it is aborted.
    stalling.stallAfter = Arrived;
    m_server->serveContent(Path, content, stalling);
    QFile file(m_dir->filePath(QStringLiteral("stalled.bin")));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Unbuffered));

    Download part(1, nullptr);
    part.setExpectedFile(content.size(), QByteArray());
    part.FetchRange(m_server->url(QString::fromLatin1(Path)), &file, 0, content.size() - 1);
    QTRY_COMPARE(part.bytesReceived(), Arrived);
    // Received bytes may still be waiting for a chunk to fill. abort() has to bring them to the
    // file before it returns, since no event loop runs between here and the checks.
    part.abort();
    QVERIFY(!part.succeeded());
    QCOMPARE(part.bytesWritten(), Arrived);
    file.close();

    QFile written(file.fileName());
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), content.left(Arrived));
}

QTEST_GUILESS_MAIN(tst_Download)
#include "tst_download.moc"

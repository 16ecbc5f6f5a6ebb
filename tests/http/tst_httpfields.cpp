#include "http/HttpFields.h"

#include <QTest>

#include <limits>

namespace {

constexpr qint64 Largest = std::numeric_limits<qint64>::max();

} // namespace

// The numbers a server puts in an answer's head, as the download engine
// reads them: what passes for a number, and what a number too large becomes.
class tst_HttpFields : public QObject
{
    Q_OBJECT

private slots:
    void contentLength_data();
    void contentLength();
    void contentRange_data();
    void contentRange();
};

void tst_HttpFields::contentLength_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<qint64>("length");

    QTest::newRow("zero") << QByteArray("0") << true << qint64(0);
    QTest::newRow("digits") << QByteArray("262144") << true << qint64(262144);
    QTest::newRow("leading zeros") << QByteArray("007") << true << qint64(7);
    QTest::newRow("largest qint64") << QByteArray("9223372036854775807") << true << Largest;
    QTest::newRow("one past qint64: its largest") << QByteArray("9223372036854775808") << true << Largest;
    QTest::newRow("far past qint64: its largest") << QByteArray("99999999999999999999999") << true << Largest;
    QTest::newRow("sent twice, the same") << QByteArray("5, 5") << true << qint64(5);
    QTest::newRow("sent twice, differing") << QByteArray("5, 6") << false << qint64(0);
    QTest::newRow("empty") << QByteArray() << false << qint64(0);
    QTest::newRow("plus sign") << QByteArray("+5") << false << qint64(0);
    QTest::newRow("minus sign") << QByteArray("-5") << false << qint64(0);
    QTest::newRow("blank inside") << QByteArray("5 0") << false << qint64(0);
    QTest::newRow("hex") << QByteArray("0x10") << false << qint64(0);
    QTest::newRow("exponent") << QByteArray("1e9") << false << qint64(0);
    QTest::newRow("fraction") << QByteArray("5.0") << false << qint64(0);
    QTest::newRow("empty list item") << QByteArray("5,") << false << qint64(0);
}

void tst_HttpFields::contentLength()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, valid);
    QFETCH(qint64, length);

    qint64 parsed = -42;
    QCOMPARE(HttpFields::parseContentLength(value, &parsed), valid);
    QCOMPARE(parsed, valid ? length : qint64(-42));
}

void tst_HttpFields::contentRange_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<qint64>("first");
    QTest::addColumn<qint64>("last");
    QTest::addColumn<qint64>("total");

    QTest::newRow("range and total") << QByteArray("bytes 0-262143/1000000") << true << qint64(0)
                                     << qint64(262143) << qint64(1000000);
    QTest::newRow("unit in capitals") << QByteArray("Bytes 5-9/10") << true << qint64(5) << qint64(9) << qint64(10);
    QTest::newRow("total unknown") << QByteArray("bytes 5-9/*") << true << qint64(5) << qint64(9) << qint64(-1);
    QTest::newRow("range past the end") << QByteArray("bytes */10") << true << qint64(-1) << qint64(-1)
                                        << qint64(10);
    QTest::newRow("total of largest qint64")
        << QByteArray("bytes 0-262143/9223372036854775807") << true << qint64(0) << qint64(262143) << Largest;
    QTest::newRow("total past qint64: its largest")
        << QByteArray("bytes 0-262143/99999999999999999999") << true << qint64(0) << qint64(262143) << Largest;

    QTest::newRow("no unit") << QByteArray("0-9/10") << false << qint64() << qint64() << qint64();
    QTest::newRow("other unit") << QByteArray("items 0-9/10") << false << qint64() << qint64() << qint64();
    QTest::newRow("nothing known") << QByteArray("bytes */*") << false << qint64() << qint64() << qint64();
    QTest::newRow("last before first") << QByteArray("bytes 9-5/10") << false << qint64() << qint64() << qint64();
    QTest::newRow("last at the total") << QByteArray("bytes 0-10/10") << false << qint64() << qint64() << qint64();
    QTest::newRow("signed total") << QByteArray("bytes 0-9/+10") << false << qint64() << qint64() << qint64();
    QTest::newRow("negative first") << QByteArray("bytes -1-9/10") << false << qint64() << qint64() << qint64();
    QTest::newRow("blank in the range") << QByteArray("bytes 0 -9/10") << false << qint64() << qint64()
                                        << qint64();
    QTest::newRow("no total") << QByteArray("bytes 0-9") << false << qint64() << qint64() << qint64();
    QTest::newRow("no last") << QByteArray("bytes 0-/10") << false << qint64() << qint64() << qint64();
    QTest::newRow("hex total") << QByteArray("bytes 0-9/0x10") << false << qint64() << qint64() << qint64();
}

void tst_HttpFields::contentRange()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, valid);
    QFETCH(qint64, first);
    QFETCH(qint64, last);
    QFETCH(qint64, total);

    HttpFields::ContentRange range;
    QCOMPARE(HttpFields::parseContentRange(value, &range), valid);
    if (!valid)
        return;
    QCOMPARE(range.first, first);
    QCOMPARE(range.last, last);
    QCOMPARE(range.total, total);
}

QTEST_GUILESS_MAIN(tst_HttpFields)
#include "tst_httpfields.moc"

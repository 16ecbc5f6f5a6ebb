#include "http/RequestsAhead.h"

#include <QTest>

Q_DECLARE_METATYPE(RequestsAhead)

namespace {

constexpr qint64 KiB = 1024;
constexpr qint64 MiB = 1024 * KiB;
constexpr qint64 Ms = 1000;  // microseconds

RequestsAhead::Measured measured(qint64 roundTripMs, qint64 bytes, qint64 answers, qint64 busyUs)
{
    RequestsAhead::Measured m;
    m.roundTripUs = roundTripMs < 0 ? -1 : roundTripMs * Ms;
    m.bytes = bytes;
    m.answers = answers;
    m.busyUs = busyUs;
    return m;
}

// 128 answers of 16 KiB in a second: a link of 2 MiB/s with a round trip of 100 ms.
const RequestsAhead CappedLink(measured(100, 2 * MiB, 128, 1000 * Ms));

} // namespace

// How far ahead a connection asks, on what it has measured of its link.
class tst_RequestsAhead : public QObject
{
    Q_OBJECT

private slots:
    void decision_data();
    void decision();
    void wantsMore_data();
    void wantsMore();
};

void tst_RequestsAhead::decision_data()
{
    QTest::addColumn<qint64>("roundTripMs");  // -1: not measured yet
    QTest::addColumn<qint64>("bytes");        // carried,
    QTest::addColumn<qint64>("answers");      // in so many answers that ended,
    QTest::addColumn<qint64>("busyUs");       // in this time under way
    QTest::addColumn<int>("requests");
    QTest::addColumn<qint64>("bytesAhead");

    const qint64 minBytes = RequestsAhead::MinBytes;
    const qint64 maxBytes = RequestsAhead::MaxBytes;
    const int maxRequests = RequestsAhead::MaxRequests;

    QTest::newRow("nothing measured") << qint64(-1) << qint64(0) << qint64(0) << qint64(0) << 1 << minBytes;
    QTest::newRow("answers but no round trip yet")
        << qint64(-1) << 2 * MiB << qint64(128) << 1000 * Ms << 1 << minBytes;
    QTest::newRow("a round trip but nothing carried")
        << qint64(100) << qint64(0) << qint64(0) << qint64(0) << 1 << minBytes;
    // 2 MiB/s carries 204.8 KiB in a round trip of 100 ms: 12.8 answers of 16 KiB.
    QTest::newRow("small answers, 2 MiB/s, 100 ms")
        << qint64(100) << 2 * MiB << qint64(128) << 1000 * Ms << 13 << qint64(2 * MiB * 15 / 100);
    // 1 MiB/s over 150 ms: less than the least asked for.
    QTest::newRow("one long answer, 1 MiB/s, 150 ms")
        << qint64(150) << 4 * MiB << qint64(1) << 4000 * Ms << 1 << minBytes;
    QTest::newRow("pieces of 8 MiB, 100 MiB/s, 100 ms")
        << qint64(100) << 100 * MiB << qint64(12) << 1000 * Ms << 2 << 15 * MiB;
    QTest::newRow("1 GiB/s, 100 ms: the byte cap")
        << qint64(100) << 1024 * MiB << qint64(128) << 1000 * Ms << 13 << maxBytes;
    // All at once: no more than a lower bound of the rate, as if the
    // answers had taken 50 ms; what a round trip carries is twice that.
    QTest::newRow("answers that came at once, 100 ms")
        << qint64(100) << 256 * KiB << qint64(16) << 1 * Ms << 32 << 768 * KiB;
    QTest::newRow("many answers at once, 100 ms: the count cap")
        << qint64(100) << 3200 * KiB << qint64(200) << 2 * Ms << maxRequests << 9600 * KiB;
    // A round trip shorter than 50 ms: as if they had taken the round trip.
    QTest::newRow("answers that came at once, 20 ms")
        << qint64(20) << 256 * KiB << qint64(16) << 1 * Ms << 16 << 384 * KiB;
    QTest::newRow("loopback: no time at all")
        << qint64(0) << 32 * MiB << qint64(2000) << qint64(0) << 1 << minBytes;
    QTest::newRow("a round trip of 100 s, 1 TiB in a millisecond")
        << qint64(100000) << 1024 * 1024 * MiB << qint64(1) << 1 * Ms << maxRequests << maxBytes;
    QTest::newRow("a round trip of 100 s, huge counts")
        << qint64(100000) << 1024 * 1024 * MiB << qint64(1) << qint64(1) << maxRequests << maxBytes;
    QTest::newRow("more answers than INT_MAX")
        << qint64(100) << 1024 * MiB << (qint64(1) << 40) << 1 * Ms << maxRequests << maxBytes;
}

void tst_RequestsAhead::decision()
{
    QFETCH(qint64, roundTripMs);
    QFETCH(qint64, bytes);
    QFETCH(qint64, answers);
    QFETCH(qint64, busyUs);
    QFETCH(int, requests);
    QFETCH(qint64, bytesAhead);

    const RequestsAhead ahead(measured(roundTripMs, bytes, answers, busyUs));
    QCOMPARE(ahead.requests(), requests);
    QCOMPARE(ahead.bytes(), bytesAhead);
}

void tst_RequestsAhead::wantsMore_data()
{
    QTest::addColumn<RequestsAhead>("ahead");
    QTest::addColumn<int>("underWay");
    QTest::addColumn<qint64>("bytesAhead");
    QTest::addColumn<bool>("wantsMore");

    const RequestsAhead unknown;
    const RequestsAhead atOnce(measured(100, 3200 * KiB, 200, 2 * Ms));  // the count cap
    const qint64 capped = CappedLink.bytes();  // 13 requests, 307.2 KiB

    QTest::newRow("unknown link, idle") << unknown << 0 << qint64(0) << true;
    QTest::newRow("unknown link, within the least bytes") << unknown << 5 << RequestsAhead::MinBytes << true;
    QTest::newRow("unknown link, beyond the least bytes")
        << unknown << 1 << RequestsAhead::MinBytes + 1 << false;
    QTest::newRow("fewer requests than a round trip's answers")
        << CappedLink << 12 << 2 * capped << true;
    QTest::newRow("a round trip's answers, bytes within")
        << CappedLink << 13 << capped << true;
    QTest::newRow("a round trip's answers, bytes beyond")
        << CappedLink << 13 << capped + 1 << false;
    QTest::newRow("just below the count cap") << atOnce << RequestsAhead::MaxRequests - 1 << qint64(0) << true;
    QTest::newRow("the count cap") << atOnce << RequestsAhead::MaxRequests << qint64(0) << false;
    QTest::newRow("the byte cap, with requests to spare")
        << atOnce << 1 << RequestsAhead::MaxBytes << false;
}

void tst_RequestsAhead::wantsMore()
{
    QFETCH(RequestsAhead, ahead);
    QFETCH(int, underWay);
    QFETCH(qint64, bytesAhead);
    QFETCH(bool, wantsMore);

    QCOMPARE(ahead.wantsMore(underWay, bytesAhead), wantsMore);
}

QTEST_GUILESS_MAIN(tst_RequestsAhead)
#include "tst_requestsahead.moc"

#include "http/RequestsAhead.h"

#include <QTest>

Q_DECLARE_METATYPE(RequestsAhead)

namespace {

constexpr qint64 KiB = 1024;
constexpr qint64 MiB = 1024 * KiB;
constexpr qint64 Ms = 1000;  // microseconds

RequestsAhead::Measured measured(qint64 roundTripMs, qint64 bytes, qint64 busyUs)
{
    RequestsAhead::Measured m;
    m.roundTripUs = roundTripMs < 0 ? -1 : roundTripMs * Ms;
    m.bytes = bytes;
    m.busyUs = busyUs;
    return m;
}

} // namespace

// How far ahead a connection asks, on what it has measured of its link.
class tst_RequestsAhead : public QObject
{
    Q_OBJECT

private slots:
    void bytesAhead_data();
    void bytesAhead();
    void wantsMore_data();
    void wantsMore();
};

void tst_RequestsAhead::bytesAhead_data()
{
    QTest::addColumn<qint64>("roundTripMs");  // -1: not measured yet
    QTest::addColumn<qint64>("bytes");        // carried,
    QTest::addColumn<qint64>("busyUs");       // in this time under way
    QTest::addColumn<qint64>("bytesAhead");

    const qint64 firstBytes = RequestsAhead::FirstBytes;
    const qint64 minBytes = RequestsAhead::MinBytes;
    const qint64 maxBytes = RequestsAhead::MaxBytes;

    QTest::newRow("nothing measured") << qint64(-1) << qint64(0) << qint64(0) << firstBytes;
    QTest::newRow("answers but no round trip yet") << qint64(-1) << 2 * MiB << 1000 * Ms << firstBytes;
    QTest::newRow("a round trip but nothing carried") << qint64(100) << qint64(0) << qint64(0) << firstBytes;
    // The first bytes of an answer tell a rate: the first round's depth
    // is not the least of a slow link.
    QTest::newRow("the first bytes of a slow link") << qint64(100) << qint64(1448) << 50 * Ms << minBytes;
    // 2 MiB/s carries 204.8 KiB in a round trip of 100 ms; half as much again.
    QTest::newRow("2 MiB/s, 100 ms") << qint64(100) << 2 * MiB << 1000 * Ms << qint64(2 * MiB * 15 / 100);
    QTest::newRow("1 MiB/s, 150 ms: the least") << qint64(150) << 4 * MiB << 4000 * Ms << minBytes;
    QTest::newRow("100 MiB/s, 100 ms") << qint64(100) << 100 * MiB << 1000 * Ms << 15 * MiB;
    QTest::newRow("1 GiB/s, 100 ms: the byte cap") << qint64(100) << 1024 * MiB << 1000 * Ms << maxBytes;
    // All at once: no more than a lower bound of the rate, as if the
    // answers had taken 50 ms; a round trip carries twice that.
    QTest::newRow("at once, 100 ms") << qint64(100) << 200 * KiB << 1 * Ms << 600 * KiB;
    QTest::newRow("at once, no time at all, 100 ms") << qint64(100) << 200 * KiB << qint64(0) << 600 * KiB;
    // A round trip shorter than 50 ms: as if they had taken the round trip.
    QTest::newRow("at once, 20 ms") << qint64(20) << 200 * KiB << 1 * Ms << 300 * KiB;
    // A sample of many segments tells the rate however short it was:
    // 1 MiB in 15 ms is about 67 MiB/s, 10 MiB in a round trip and a half.
    QTest::newRow("a large sample in a short time, 100 ms")
        << qint64(100) << 1 * MiB << 15 * Ms << qint64(double(MiB) * 1.5 * 100 / 15);
    QTest::newRow("the least large sample, at once, 100 ms")
        << qint64(100) << RequestsAhead::MinSampleBytes << 50 * Ms << qint64(RequestsAhead::MinSampleBytes * 3);
    QTest::newRow("a large sample in no time at all: the byte cap")
        << qint64(100) << 1 * MiB << qint64(0) << maxBytes;
    QTest::newRow("loopback: a round trip of no time") << qint64(0) << 32 * MiB << qint64(0) << minBytes;
    QTest::newRow("a round trip of 100 s, 1 TiB at once")
        << qint64(100000) << 1024 * 1024 * MiB << qint64(1) << maxBytes;
}

void tst_RequestsAhead::bytesAhead()
{
    QFETCH(qint64, roundTripMs);
    QFETCH(qint64, bytes);
    QFETCH(qint64, busyUs);
    QFETCH(qint64, bytesAhead);

    QCOMPARE(RequestsAhead(measured(roundTripMs, bytes, busyUs)).bytes(), bytesAhead);
}

void tst_RequestsAhead::wantsMore_data()
{
    QTest::addColumn<RequestsAhead>("ahead");
    QTest::addColumn<int>("underWay");
    QTest::addColumn<qint64>("bytesAhead");
    QTest::addColumn<bool>("wantsMore");

    const RequestsAhead unknown;
    const RequestsAhead capped(measured(100, 2 * MiB, 1000 * Ms));  // 307.2 KiB
    const RequestsAhead fast(measured(100, 1024 * MiB, 1000 * Ms));  // the byte cap
    const int maxRequests = RequestsAhead::MaxRequests;

    QTest::newRow("unknown link, idle") << unknown << 0 << qint64(0) << true;
    QTest::newRow("unknown link, below the first round's bytes")
        << unknown << 5 << RequestsAhead::FirstBytes - 1 << true;
    // A whole MiB part ahead takes nothing behind it before the rate is known.
    QTest::newRow("unknown link, the first round's bytes") << unknown << 1 << RequestsAhead::FirstBytes << false;
    QTest::newRow("unknown link, small answers below the first round's bytes")
        << unknown << 63 << 63 * 16 * KiB << true;
    QTest::newRow("unknown link, small answers of the first round's bytes")
        << unknown << 64 << 64 * 16 * KiB << false;
    QTest::newRow("unknown link, a part and small answers behind it")
        << unknown << 3 << RequestsAhead::FirstBytes + 2 * 16 * KiB << false;
    QTest::newRow("2 MiB/s, within") << capped << 13 << capped.bytes() << true;
    QTest::newRow("2 MiB/s, beyond") << capped << 13 << capped.bytes() + 1 << false;
    QTest::newRow("small answers, below the count cap") << fast << maxRequests - 1 << 63 * KiB << true;
    QTest::newRow("small answers, the count cap") << fast << maxRequests << 64 * KiB << false;
    QTest::newRow("below the byte cap") << fast << 1 << RequestsAhead::MaxBytes - 1 << true;
    QTest::newRow("the byte cap") << fast << 1 << RequestsAhead::MaxBytes << false;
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

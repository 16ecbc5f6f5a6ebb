#pragma once

#include <QtGlobal>

// How far ahead of its answers a connection asks, decided on what it has
// measured of its link, so that it never idles for a round trip between two
// answers: the next request goes out behind the ones under way once the
// answer bytes still to come have run down to one and a half round trips'
// worth (bytes()): below FirstBytes while the link's rate is not known, at least
// MinBytes once it is.
// Never more than a server or a proxy takes on one connection: MaxRequests
// requests and MaxBytes bytes at most.
//
// The rate is taken from the time answers were under way (from their heads
// to their ends), not from the time the connection waited between them, so
// that a connection that asked too little does not conclude that its link
// is slow. A sample of fewer than MinSampleBytes that is shorter than
// MinSampleMs (or the round trip, if that is shorter) is taken as that long:
// a few segments that arrive together tell no more than a lower bound of the
// rate, and answers that arrive at once (a link that carries more than was
// asked) have half as much again asked of it at least, round trip by round
// trip, up to the caps. So small answers on a fast link soon have as many
// requests under way as a round trip needs. A larger sample came at the pace
// of the link's narrowest point, however short it was: its time tells the rate.
class RequestsAhead
{
public:
    // Requests on one connection at a time, at most: servers take more
    // pipelined requests than that, and not every one takes many more.
    static constexpr int MaxRequests = 128;
    // The answer bytes still to come while the link's rate is not known:
    // 64 of the 16 KiB answers that many small files bring, so that the
    // first round trip of a fresh connection is deep, and no more: what a
    // connection is given before its rate is known cannot go to a faster
    // one, and on a link of a few MiB/s 16 connections' first rounds of
    // that much are most of a release of small files already.
    // Below it, not up to it: an answer of a whole MiB (a part of a large
    // file) has nothing asked behind it before the rate is known. A link
    // slower than that has it asked of it once only: the first bytes of an
    // answer tell its rate, which decides from then on.
    static constexpr qint64 FirstBytes = 1024 * 1024;
    // And at least this much once the rate is known.
    static constexpr qint64 MinBytes = 256 * 1024;
    // And never more than this: what one connection is given to carry, which
    // another could have carried if this one fails.
    static constexpr qint64 MaxBytes = 16 * 1024 * 1024;
    // A shorter time under way tells only a lower bound of the rate.
    static constexpr qint64 MinSampleMs = 50;
    // Unless it carried this much at least (about 180 segments, more than a
    // young connection's window brings at once): then its time tells the rate.
    static constexpr qint64 MinSampleBytes = 256 * 1024;

    // What a connection has measured.
    struct Measured
    {
        qint64 roundTripUs = -1;  // the shortest round trip; -1: none yet
        qint64 bytes = 0;         // answer bytes carried,
        qint64 busyUs = 0;        // in this time under way
    };

    RequestsAhead() = default;
    explicit RequestsAhead(const Measured &measured);

    // The answer bytes that should still be to come when the next request goes out.
    qint64 bytes() const { return m_bytes; }
    // Whether the next request should go out behind `requestsUnderWay`
    // whose answers bring `bytesAhead` bytes still to come.
    bool wantsMore(int requestsUnderWay, qint64 bytesAhead) const;

private:
    qint64 m_bytes = FirstBytes;
    bool m_rateKnown = false;
};

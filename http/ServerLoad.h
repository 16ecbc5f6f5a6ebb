#pragma once

#include <QtGlobal>

// How an update run treats one server that is loaded or failing: when it may
// be asked again, and on how many connections at once.
//
// A server that sheds load (503 or 429) or fails for a while (refused, reset,
// another 5xx) is left alone for a pause, for every request of the run at
// once, not per part: what its Retry-After says, capped, and never less than
// an exponential back-off with full jitter (a random time between 0 and
// BackOffBaseMs doubled for every failure in a row, at most BackOffCapMs), so
// that clients told the same Retry-After do not all come back at once.
// Shedding load also halves the connections the run keeps busy there
// (multiplicative decrease, once per pause); every good answer gives a
// little back, one more connection for as many good answers as there are
// connections (additive increase). The pauses of a run add up: once they
// would pass maxTotalWaitMs(), the server is given up and the run fails.
//
// Times are milliseconds on the caller's monotonic clock; `random` is a
// uniformly random number, so that tests can choose it.
class ServerLoad
{
public:
    static constexpr qint64 BackOffBaseMs = 1000;
    static constexpr qint64 BackOffCapMs = 30000;
    // The longest a run waits for one server in all (its pauses added up).
    static constexpr qint64 DefaultMaxTotalWaitMs = 3 * 60 * 1000;

    explicit ServerLoad(int maxConnections = 1);

    // The total wait of the loads made from now on; tests shorten it. 0 or
    // less restores DefaultMaxTotalWaitMs.
    static void setMaxTotalWait(qint64 milliseconds);
    static qint64 maxTotalWaitMs();

    // The server answered 503 or 429 at `nowMs`, asking for `retryAfterMs`
    // (-1: it did not say). False when waiting would pass the total wait:
    // the server is given up.
    bool shedLoad(qint64 nowMs, qint64 retryAfterMs, quint32 random);
    // A request to the server failed in a way that may pass (no connection,
    // a reset, a 5xx other than 503). False as for shedLoad().
    bool failed(qint64 nowMs, quint32 random);
    // A good answer: the failures in a row are forgotten, and the connection
    // limit grows back.
    void answered();

    // The full-jitter back-off after `failuresInARow` failures (1 or more):
    // `random` scaled to 0 .. BackOffBaseMs doubled per failure after the
    // first, at most BackOffCapMs.
    static qint64 backOffMs(int failuresInARow, quint32 random);

    bool isHeld(qint64 nowMs) const { return nowMs < m_heldUntilMs; }
    qint64 heldUntilMs() const { return m_heldUntilMs; }
    // The connections that may carry requests to the server at once.
    int connectionLimit() const { return m_limit; }
    qint64 totalWaitMs() const { return m_totalWaitMs; }
    bool isGivenUp() const { return m_givenUp; }

private:
    bool pause(qint64 nowMs, qint64 atLeastMs, quint32 random);

    qint64 m_heldUntilMs = 0;
    qint64 m_totalWaitMs = 0;
    int m_maxConnections = 1;
    int m_limit = 1;
    int m_credit = 0;         // good answers towards the next connection
    int m_failuresInARow = 0;
    bool m_givenUp = false;
};

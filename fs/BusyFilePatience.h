#pragma once

#include <QString>

#include <atomic>
#include <functional>

// Patience with files in use (a virus scanner, a running program): an
// operation that the system refuses because its file is busy is tried
// again after growing pauses, until a budget of time is spent or a stop is
// asked for. One object is shared by every operation of a commit.
class BusyFilePatience
{
public:
    static constexpr int DefaultBudgetMs = 10000;
    static constexpr int FirstPauseMs = 50;
    static constexpr int LongestPauseMs = 2000;
    // A pause is slept in slices of at most this long, the stop flag looked
    // at between them: a stop ends a wait within a slice.
    static constexpr int PauseSliceMs = 50;

    explicit BusyFilePatience(int budgetMs = DefaultBudgetMs);

    // A flag that ends every wait at once when it is set, from any thread:
    // waitAgain() returns false then (busyPath() names the file).
    void setStopFlag(const std::atomic_bool *stop);
    // Called on the waiting thread with the busy file's path each time a
    // wait begins, before the pause.
    void setWaitNotice(std::function<void(const QString &path)> notice);

    // After a refusal because `path` is busy: waits for the next pause and
    // returns true, or returns false once the budget is spent or a stop is
    // asked for.
    bool waitAgain(const QString &path);
    // The file that was still busy when the budget ran out or the wait was
    // stopped; empty otherwise.
    QString busyPath() const { return m_busy; }

private:
    bool stopped() const;

    int m_leftMs;
    int m_nextPauseMs = FirstPauseMs;
    QString m_busy;
    const std::atomic_bool *m_stop = nullptr;
    std::function<void(const QString &path)> m_notice;
};

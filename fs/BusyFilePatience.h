#pragma once

#include <QString>

// Patience with files in use (a virus scanner, a running program): an
// operation that the system refuses because its file is busy is tried
// again after growing pauses, until a budget of time is spent. One object
// is shared by every operation of a commit.
class BusyFilePatience
{
public:
    static constexpr int DefaultBudgetMs = 10000;
    static constexpr int FirstPauseMs = 50;
    static constexpr int LongestPauseMs = 2000;

    explicit BusyFilePatience(int budgetMs = DefaultBudgetMs);

    // After a refusal because `path` is busy: waits for the next pause and
    // returns true, or returns false once the budget is spent.
    bool waitAgain(const QString &path);
    // The file that was still busy when the budget ran out; empty otherwise.
    QString busyPath() const { return m_busy; }

private:
    int m_leftMs;
    int m_nextPauseMs = FirstPauseMs;
    QString m_busy;
};

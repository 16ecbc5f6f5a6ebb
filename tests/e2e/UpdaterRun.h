#pragma once

#include <QString>

// What the end-to-end tests of either build know of the updater and of the
// sample release they update to: the windows' titles, the prompt's buttons,
// the versions and the user, and the bounds of their waits.
namespace UpdaterRun {

// Bounds, not expectations: a wait that runs out fails the test instead of
// hanging it. The web engine's first start, or a program's first start in a
// Wine prefix, takes a while on a busy machine.
constexpr int WindowTimeoutMs = 45000;
constexpr int ExitTimeoutMs = 30000;
constexpr int UpdateTimeoutMs = 90000;
constexpr int RelaunchTimeoutMs = 10000;
constexpr int PollIntervalMs = 100;
// How long the updater waits for a file in use before it gives up
// (BusyFilePatience::DefaultBudgetMs).
constexpr int BusyFileBudgetMs = 10000;
// More changes than any commit here makes: commit_helper lets it run to its end.
constexpr int CommitToTheEnd = 1000000;

const QString PromptTitle = QStringLiteral("^Kolu$");
const QString RunTitle = QStringLiteral("^update Kolu\\.\\.\\.$");
const QString BoxTitle = QStringLiteral("^Information$");

// The prompt's buttons, left to right.
enum PromptButton { UpdateButton, NextTimeButton, IgnoreButton, PromptButtonCount };

// The log's copy of the window's line while the commit waits for a file in use.
inline QString waitingForBusyLine(const QString &path)
{
    return QStringLiteral("waiting:: Waiting for %1, in use...").arg(path);
}

const QString InstalledVersion = QStringLiteral("2.0");
const QString ReleaseVersion = QStringLiteral("2.1");
const QString UserEmail = QStringLiteral("demo.user@example.org");

} // namespace UpdaterRun

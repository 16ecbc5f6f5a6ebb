// The journal of a commit (UpdateJournal::parse, what recovery reads at the
// next start): a journal that reads names nothing outside the application
// folder or its staging folder, and written out again reads back the same.
//
// Input: the journal file's text.

#include "FuzzCheck.h"

#include "update/ApplicationFolder.h"
#include "update/UpdateJournal.h"

#include <QByteArray>

#include <cstdint>

namespace {

bool isPlainName(const QString &name)
{
    return !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'))
           && name != QLatin1String(".") && name != QLatin1String("..")
           && !ApplicationFolder::hasControlCharacter(name);
}

void checkSame(const UpdateJournal &a, const UpdateJournal &b)
{
    FUZZ_CHECK(a.newVersion == b.newVersion && a.previousVersion == b.previousVersion
               && a.createdFolders == b.createdFolders);
    FUZZ_CHECK(a.steps.size() == b.steps.size());
    for (qsizetype i = 0; i < a.steps.size(); ++i) {
        const UpdateJournal::Step &x = a.steps.at(i);
        const UpdateJournal::Step &y = b.steps.at(i);
        FUZZ_CHECK(x.target == y.target && x.keptAside == y.keptAside && x.staged == y.staged
                   && x.placed == y.placed);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray content(reinterpret_cast<const char *>(data), qsizetype(size));
    UpdateJournal journal;
    QString problem;
    const UpdateJournal::State state = UpdateJournal::parse(content, &journal, &problem);
    FUZZ_CHECK(state != UpdateJournal::State::Missing);
    if (state == UpdateJournal::State::Damaged)
        FUZZ_CHECK(!problem.isEmpty());
    if (state != UpdateJournal::State::Unfinished && state != UpdateJournal::State::Finished
        && state != UpdateJournal::State::PuttingBack)
        return 0;

    for (const QString &folder : journal.createdFolders)
        FUZZ_CHECK(!folder.isEmpty() && ApplicationFolder::insidePath(folder) == folder);
    for (const UpdateJournal::Step &step : journal.steps) {
        FUZZ_CHECK(!step.target.isEmpty() && ApplicationFolder::insidePath(step.target) == step.target);
        FUZZ_CHECK(isPlainName(step.keptAside) && isPlainName(step.staged));
    }
    FUZZ_CHECK(journal.digest.size() == 64);

    QByteArray digest;
    const QByteArray text = journal.text(&digest);
    UpdateJournal again;
    FUZZ_CHECK(UpdateJournal::parse(text, &again) == UpdateJournal::State::Unfinished);
    FUZZ_CHECK(again.digest == QString::fromLatin1(digest));
    checkSame(journal, again);
    FUZZ_CHECK(UpdateJournal::parse(text + "finished\n", &again) == UpdateJournal::State::Finished);
    // A "putting back" line cut short leaves the journal finished.
    FUZZ_CHECK(UpdateJournal::parse(text + "finished\nputting", &again) == UpdateJournal::State::Finished);
    FUZZ_CHECK(UpdateJournal::parse(text + "finished\nputting back\n", &again)
               == UpdateJournal::State::PuttingBack);
    return 0;
}

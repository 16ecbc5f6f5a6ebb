#pragma once

#include <QtGlobal>

#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

// Work whose items wait for the disk, not the processor (syncs), run on a
// few threads side by side: syncs under way together share the file
// system's journal commits.
class SideBySide
{
public:
    // The threads work runs on at most, the calling one among them.
    static constexpr int SyncThreads = 8;

    // Runs work(i) for every i below `count`, on up to SyncThreads threads
    // side by side (the calling one among them); false when any returned
    // false.
    template <typename Work>
    static bool run(int count, Work work);
};

template <typename Work>
bool SideBySide::run(int count, Work work)
{
    std::atomic_int next{0};
    std::atomic_bool ok{true};
    const auto each = [&] {
        for (int i = next++; i < count; i = next++) {
            if (!work(i))
                ok = false;
        }
    };
    std::vector<std::thread> helpers;
    for (int t = 1; t < qMin(SyncThreads, count); ++t) {
        try {
            helpers.emplace_back(each);
        } catch (const std::system_error &) {
            break;  // fewer threads then: the work is done all the same
        }
    }
    each();
    for (std::thread &helper : helpers)
        helper.join();
    return ok;
}

#pragma once

#include <QString>
#include <QThreadPool>

#include <condition_variable>
#include <mutex>
#include <vector>

class StagingFolder;

// Makes the staged files of a run's downloads, empty, ahead of their turn
// and on a thread of its own, so that the thread that reads the sockets
// only opens a file that is there: making a new file is the dearest of its
// work per file (on POSIX the openat() that creates it, which also waits
// for the file system's journal while the syncs of the files that have
// arrived go on), and with thousands of small files it held up every round
// of requests. The files are made in the order they were added, as
// StagingFolder::openFile() makes a file to be written anew
// (Access::Rewrite), and closed at once: none is held open meanwhile.
//
// take() hands over the name reserved for an item; its taker opens the file
// to be written anew as it would any other (and so meets any problem
// itself), whether it was made by then or not: a file not made by then is
// not made here any more. stop() ends the work and removes the files made
// and never taken, so that an item that never started leaves no staged file.
class StagedFilesAhead
{
public:
    // When a taker finds its file not made yet, the files made next are
    // this many further on, so that the two do not make the same files
    // one after the other.
    static constexpr int CatchUpGap = 32;

    explicit StagedFilesAhead(std::shared_ptr<const StagingFolder> staging);
    ~StagedFilesAhead();
    StagedFilesAhead(const StagedFilesAhead &) = delete;
    StagedFilesAhead &operator=(const StagedFilesAhead &) = delete;

    // The item `index` is to be written as the staged file `name`; items are
    // added in the order of their indices, before begin().
    void add(int index, const QString &name);
    // Starts making the files.
    void begin();
    // Whether the item `index` was added and is not taken yet.
    bool has(int index) const;
    // The name reserved for the item; empty for an item not added or taken already.
    QString take(int index);
    // Waits until every file not taken has been made, or could not be.
    void waitUntilMade();
    // Makes no more; removes the files made and not taken.
    void stop();

private:
    struct Slot
    {
        enum class State { Waiting, Making, Made, Taken };
        int index = -1;
        QString name;
        State state = State::Waiting;
    };

    void work();
    std::size_t positionOf(int index) const;  // m_slots.size() when not added

    std::shared_ptr<const StagingFolder> m_staging;
    QThreadPool m_thread;
    mutable std::mutex m_mutex;
    std::condition_variable m_made;
    std::vector<Slot> m_slots;  // in the order added; none added after begin()
    std::size_t m_next = 0;     // the next slot the worker looks at
    bool m_begun = false;
    bool m_stopped = false;
};

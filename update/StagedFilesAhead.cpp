/*
 * Creates empty staged files on one worker thread while takers claim their names, in whatever
 * order they come. Each slot's state, guarded by one mutex, decides who makes the file: the worker
 * moves it from Waiting through Making to Made, and take() or stop() ends it as Taken. Adding
 * comes first, then begin(), since the slot list must not change once the worker runs.
 */
#include "update/StagedFilesAhead.h"

#include "update/StagingFolder.h"

#include <QFile>

#include <algorithm>

StagedFilesAhead::StagedFilesAhead(std::shared_ptr<const StagingFolder> staging)
    : m_staging(std::move(staging))
{
    m_thread.setMaxThreadCount(1);
}

StagedFilesAhead::~StagedFilesAhead()
{
    stop();
}

void StagedFilesAhead::add(int index, const QString &name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Indices must rise strictly, as positionOf() searches by halves; a duplicate, a smaller index
    // or a late call is dropped silently.
    if (m_begun || (!m_slots.empty() && index <= m_slots.back().index))
        return;
    Slot slot;
    slot.index = index;
    slot.name = name;
    m_slots.push_back(std::move(slot));
}

void StagedFilesAhead::begin()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_begun || m_stopped)
        return;
    m_begun = true;
    if (!m_slots.empty())
        m_thread.start([this] { work(); });
}

std::size_t StagedFilesAhead::positionOf(int index) const
{
    const auto found = std::lower_bound(m_slots.begin(), m_slots.end(), index,
                                        [](const Slot &slot, int wanted) { return slot.index < wanted; });
    return found != m_slots.end() && found->index == index ? std::size_t(found - m_slots.begin()) : m_slots.size();
}

bool StagedFilesAhead::has(int index) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::size_t position = positionOf(index);
    return position < m_slots.size() && m_slots[position].state != Slot::State::Taken;
}

QString StagedFilesAhead::take(int index)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const std::size_t position = positionOf(index);
    if (position >= m_slots.size() || m_slots[position].state == Slot::State::Taken)
        return QString();
    Slot &slot = m_slots[position];
    // A file being made right now is awaited: its taker would wait as long
    // to make it itself.
    m_made.wait(lock, [&slot] { return slot.state != Slot::State::Making; });
    // With the worker about to look at slot 8 and slot 10 taken unmade, m_next becomes 10 + 1 + 32
    // = 43; slots 11 to 42 are left to their takers.
    if (slot.state == Slot::State::Waiting)
        m_next = std::max(m_next, position + 1 + CatchUpGap);
    slot.state = Slot::State::Taken;
    return slot.name;
}

void StagedFilesAhead::work()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopped && m_next < m_slots.size()) {
        Slot &slot = m_slots[m_next++];
        if (slot.state != Slot::State::Waiting)
            continue;
        // Marked before the lock is released, so that take() waits for this file instead of
        // opening it halfway.
        slot.state = Slot::State::Making;
        const QString name = slot.name;
        lock.unlock();
        QFile file;
        const bool made = m_staging->openFile(&file, name, StagingFolder::Access::Rewrite);
        file.close();
        lock.lock();
        // One that could not be made is left to its taker, who tells why.
        slot.state = made ? Slot::State::Made : Slot::State::Waiting;
        m_made.notify_all();
    }
}

void StagedFilesAhead::waitUntilMade()
{
    m_thread.waitForDone();
}

void StagedFilesAhead::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopped = true;
    }
    // Waited for without the mutex, which the worker needs to finish its current file; holding it
    // here would deadlock.
    m_thread.waitForDone();
    std::lock_guard<std::mutex> lock(m_mutex);
    for (Slot &slot : m_slots) {
        if (slot.state == Slot::State::Made)
            m_staging->removeFile(slot.name);
        slot.state = Slot::State::Taken;
    }
}

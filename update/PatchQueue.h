#pragma once

#include "update/PatchApplier.h"

#include <QThreadPool>

#include <atomic>
#include <memory>

// The thread that an update run's patches are applied on (PatchJob), one
// after the other, so that the downloads go on meanwhile and the work runs
// beside them; and the decoder the patches share: its memory is kept from
// one patch to the next while patches wait, and given back once none does.
class PatchQueue
{
public:
    struct Decoder
    {
        PatchApplier applier;         // used on the queue's thread only
        std::atomic_int waiting{0};  // patches queued or under way
    };

    PatchQueue();
    // Waits for the patch under way: kill the jobs first.
    ~PatchQueue();
    PatchQueue(const PatchQueue &) = delete;
    PatchQueue &operator=(const PatchQueue &) = delete;

    QThreadPool *thread() { return &m_thread; }
    std::shared_ptr<Decoder> decoder() const { return m_decoder; }

private:
    QThreadPool m_thread;
    std::shared_ptr<Decoder> m_decoder;
};

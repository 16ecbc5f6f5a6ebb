#include "update/PatchQueue.h"

PatchQueue::PatchQueue()
    : m_decoder(std::make_shared<Decoder>())
{
    m_thread.setMaxThreadCount(1);
}

PatchQueue::~PatchQueue()
{
    m_thread.waitForDone();
}

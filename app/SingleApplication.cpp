#include "app/SingleApplication.h"

#include <QByteArray>
#include <QDebug>
#include <QTimer>

#include <cstring>

namespace {

constexpr char EmptyMailbox = '0';
constexpr int MailboxPollInterval = 1000;  // milliseconds

// The segment is created with room for a message after the state byte. One
// page, which is what the platforms that round sizes up give anyway.
constexpr int SegmentSize = 4096;
// How often the segment is looked for when creating it finds one in the way.
constexpr int MaxLooks = 16;

// A segment left behind by a copy that crashed has no process attached. On
// Unix the last detach destroys a segment, so attaching and detaching once
// clears such a leftover, while a segment that a live copy holds stays.
void clearAbandonedSegment(const QString &key)
{
    QSharedMemory probe(key);
    if (probe.attach())
        probe.detach();
}

} // namespace

SingleApplication::SingleApplication(int &argc, char **argv, const QString &key)
    : QApplication(argc, argv)
{
    instanceSegment.setKey(key);
    for (int look = 1;; ++look) {
        clearAbandonedSegment(key);
        if (instanceSegment.attach()) {
            running = true;
            return;
        }
        if (instanceSegment.create(SegmentSize))
            break;
        if (instanceSegment.error() != QSharedMemory::AlreadyExists) {
            qDebug("Unable to create single instance.");
            return;
        }
        // Another copy created it between our attach and our create (the
        // next look attaches to it), or the key file we just created was
        // given the System V key of a segment that a killed program left
        // behind (the next look clears it).
        if (look == MaxLooks) {
            running = true;
            return;
        }
    }

    instanceSegment.lock();
    std::memset(instanceSegment.data(), 0, instanceSegment.size());
    static_cast<char *>(instanceSegment.data())[0] = EmptyMailbox;
    instanceSegment.unlock();

    auto *timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &SingleApplication::checkForMessage);
    timer->start(MailboxPollInterval);
}

SingleApplication::~SingleApplication()
{
    instanceSegment.detach();
}

bool SingleApplication::alreadyRunning() const
{
    return running;
}

void SingleApplication::checkForMessage()
{
    instanceSegment.lock();
    const QByteArray mailbox(static_cast<const char *>(instanceSegment.constData()),
                             instanceSegment.size());
    instanceSegment.unlock();

    if (mailbox.isEmpty() || mailbox.at(0) == EmptyMailbox)
        return;

    const QByteArray text = mailbox.mid(1);
    const qsizetype end = text.indexOf('\0');
    emit messageAvailable(QString::fromUtf8(end < 0 ? text : text.left(end)));

    instanceSegment.lock();
    static_cast<char *>(instanceSegment.data())[0] = EmptyMailbox;
    instanceSegment.unlock();
}

#include "download/DownloadControl.h"

#include "download/ArrivalDigest.h"
#include "download/Download.h"
#include "download/DownloadPool.h"
#include "download/SizeProbe.h"
#include "download/WorkSharing.h"

#include <QDebug>
#include <QFile>
#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <memory>
#include <utility>

namespace {

// Each tick also looks for slow parts, so this is how often dropSlowParts() can run.
constexpr int ProgressIntervalMs = 100;
// A gap in a resumed file goes in at most this many pieces.
constexpr qint64 MaxPiecesPerGap = 64;

// The number of parts for a file of `size` bytes (0: unknown): one per
// whole BytesPerPart, and 1 for files of at most BytesPerPart.
int partCountFor(qint64 size)
{
    return size > DownloadControl::BytesPerPart ? int(qMin<qint64>(size / DownloadControl::BytesPerPart, INT_MAX))
                                                : 1;
}

// Why the size that `probe` was told is refused; empty when it was told
// none, or one within `limits`.
QString probedSizeRefusal(const SizeProbe &probe, const SizeLimits &limits)
{
    if (!probe.knowsSize())
        return QString();
    return limits.refusal(probe.size(), QStringLiteral("the HEAD answer's Content-Length"));
}

} // namespace

DownloadControl::DownloadControl(const DownloadRequest &request, QObject *parent)
    : Job(parent)
    , m_request(request)
    , m_progressTimer(new QTimer(this))
{
    // The files are the control's from now on.
    for (QFile *file : {m_request.file, m_request.digestReader}) {
        if (file)
            file->setParent(this);
    }
    if (m_request.displayPath.isEmpty() && m_request.file)
        m_request.displayPath = m_request.file->fileName();
    m_progressTimer->setInterval(ProgressIntervalMs);
    connect(m_progressTimer, &QTimer::timeout, this, &DownloadControl::watchProgress);
}

DownloadControl::~DownloadControl()
{
    // The parts and the probe leave the pool here; a pool of the control's
    // own goes after this, with the other children.
    delete std::exchange(m_probe, nullptr);
    delete std::exchange(m_arrivalDigest, nullptr);
    if (m_running) {
        m_running = false;
        discardParts();
    }
}

void DownloadControl::ensurePool()
{
    if (m_pool)
        return;
    m_pool = m_request.pool;
    if (m_pool)
        return;
    m_ownPool = new DownloadPool(this);
    m_ownPool->setMaxConnections(MaxRunningParts);
    m_pool = m_ownPool;
}

void DownloadControl::QueryFileSize()
{
    ensurePool();
    qDebug() << "Getting the file size...";
    delete m_probe;
    m_probe = new SizeProbe(m_pool, m_pool->nextFileOrder(), this);
    connect(m_probe, &SizeProbe::Finished, this, [this] {
        SizeProbe *probe = std::exchange(m_probe, nullptr);
        probe->deleteLater();
        qint64 size = probe->size();
        qDebug().nospace() << "The file size is: " << size;
        const QString refusal = probedSizeRefusal(*probe, m_request.limits);
        if (!refusal.isEmpty()) {
            qWarning().noquote() << "File size refused:" << refusal;
            size = 0;
        }
        emit FileSizeQueried(size);
    });
    m_probe->start(m_request.url);
}

void DownloadControl::FetchFile()
{
    if (m_running) {
        qWarning() << "FetchFile while a download runs:" << m_request.url.toString();
        return;
    }
    if (std::exchange(m_started, true))
        return;
    if (!begin())
        return;
    if (m_request.resumeSize >= 0)
        resume();
    else
        fetchWhole();
}

bool DownloadControl::begin()
{
    ensurePool();
    m_running = true;
    m_fileOrder = m_pool->nextFileOrder();
    const QString url = m_request.url.toString();
    QFile *file = m_request.file;
    if (!file) {
        finishLater(DownloadError::Disk, !m_request.fileError.isEmpty()
                                             ? m_request.fileError
                                             : QStringLiteral("No local file given for %1").arg(url));
        return false;
    }
    if (!file->isOpen()) {
        finishLater(DownloadError::Disk,
                    QStringLiteral("Cannot write %1: %2").arg(m_request.displayPath, file->errorString()));
        return false;
    }
    const SizeLimits &limits = m_request.limits;
    const QString conflict = limits.conflict();
    if (!conflict.isEmpty()) {
        finishLater(DownloadError::TooLarge, QStringLiteral("Cannot fetch %1: %2").arg(url, conflict));
        return false;
    }
    if (m_request.resumeSize >= 0) {
        // The size came from what an earlier run kept: it is held against
        // the limits like any other before a range is made of it.
        const QString refusal = limits.refusal(m_request.resumeSize, QStringLiteral("the resume data"));
        if (!refusal.isEmpty()) {
            qWarning().noquote() << "Resume refused:" << refusal;
            m_request.resumeSize = -1;
        }
    }
    // Not resumed (or the limits refused the size kept): the file is
    // written anew, nothing of what it held stays.
    if (m_request.resumeSize < 0 && file->size() > 0 && !file->resize(0)) {
        finishLater(DownloadError::Disk,
                    QStringLiteral("Cannot write %1: %2").arg(m_request.displayPath, file->errorString()));
        return false;
    }
    QFile *reader = std::exchange(m_request.digestReader, nullptr);
    if (reader && m_request.digestPool) {
        reader->setParent(nullptr);
        m_arrivalDigest = new ArrivalDigest(std::unique_ptr<QFile>(reader), m_request.digestPool, this);
    } else {
        delete reader;
    }
    return true;
}

void DownloadControl::fetchWhole()
{
    qDebug().noquote() << "Start download file from " + m_request.url.toString();
    m_progressTimer->start();
    m_splitting = true;
    listenForSpareConnections();
    if (m_ownPool) {
        // While the first answer is awaited, the connections for the other
        // parts open, so that they find them ready.
        m_pool->warmUp(m_request.url, MaxRunningParts);
    }
    m_firstPart = newPart(m_nextPartNumber++);
    connect(m_firstPart, &Download::AnswerStarted, this, &DownloadControl::firstAnswerStarted);
    m_runningParts.append(m_firstPart);
    m_firstPart->FetchRange(m_request.url, m_request.file, 0, qMax<qint64>(1, m_request.firstRequestBytes) - 1);
}

void DownloadControl::resume()
{
    m_resumed = true;
    m_fileSize = m_request.resumeSize;
    m_etag = m_request.resumeValidator;
    QList<RangeLedger::Range> kept;
    for (const RangeLedger::Range &range : std::as_const(m_request.resumeRanges)) {
        if (range.first >= 0 && range.first <= range.second && range.second < m_fileSize)
            kept.append(range);
    }
    // Once: a file that comes whole again after all does not resume.
    m_request.resumeRanges.clear();
    m_request.resumeValidator.clear();
    m_request.resumeSize = -1;
    m_ledger.setDone(kept);
    // What is missing goes in pieces of about BytesPerPart, a few at most
    // per gap, so that several connections share it.
    m_ledger.addGaps(m_fileSize, BytesPerPart, MaxPiecesPerGap);
    const qint64 done = RangeLedger::bytesIn(m_ledger.done());
    m_finishedPartBytes = done;
    qDebug().noquote().nospace() << "Resume download file from " << m_request.url.toString() << " at " << done
                                 << " of " << m_fileSize << " bytes";
    if (!m_ledger.hasRangesLeft()) {
        QMetaObject::invokeMethod(
            this, [this] { finishDownload(DownloadError::NoError, QString()); }, Qt::QueuedConnection);
        return;
    }
    m_progressTimer->start();
    m_splitting = true;
    listenForSpareConnections();
    startNextParts();
}

void DownloadControl::firstAnswerStarted()
{
    Download *first = std::exchange(m_firstPart, nullptr);
    if (!first || !m_running)
        return;
    disconnect(first, &Download::AnswerStarted, this, &DownloadControl::firstAnswerStarted);
    m_fileSize = first->answerFileSize();
    m_etag = first->answerEtag();
    const int partCount = partCountFor(m_fileSize);
    qDebug() << "pointCount::" << partCount;
    if (first->answerIsWholeFile() || m_fileSize <= 0) {
        // The server sends the whole file (or does not say how long it is):
        // the first request takes all of it.
        first->extendToEnd(m_fileSize);
        return;
    }
    const qint64 covered = qMax<qint64>(1, m_request.firstRequestBytes);
    if (m_fileSize <= covered)
        return;  // the first request covers the file
    // The other parts share the rest evenly (at least one of them), or take
    // it piece by piece in order.
    const qint64 rest = m_fileSize - covered;
    const qint64 pieceBytes = m_request.pieceBytes;
    const qint64 pieces = pieceBytes > 0 ? qMin<qint64>((rest + pieceBytes - 1) / pieceBytes, INT_MAX) : 0;
    m_ledger.splitEvenly(covered, rest, qMax<qint64>(pieces, qMax(1, partCount - 1)));
    startNextParts();
}

void DownloadControl::listenForSpareConnections()
{
    // Once: Qt::UniqueConnection would compare with every other control's
    // connection to the same signal.
    if (!std::exchange(m_listening, true))
        connect(m_pool, &DownloadPool::connectionsSpare, this, &DownloadControl::splitLargestPart);
}

void DownloadControl::splitLargestPart()
{
    if (!m_running || !m_splitting || m_firstPart || m_ledger.hasRangesLeft()
        || std::none_of(m_runningParts.cbegin(), m_runningParts.cend(),
                        [](const Download *part) { return WorkSharing::maySplit(part->bytesLeft()); }))
        return;
    QList<WorkSharing::RunningPart> running;
    running.reserve(m_runningParts.size());
    for (const Download *part : std::as_const(m_runningParts))
        running.append({part->bytesLeft(), part->msecondsLeft()});
    // The first split that its part can still make.
    const QList<WorkSharing::Split> splits = WorkSharing::splits(m_pool->load(), running);
    for (const WorkSharing::Split &split : splits) {
        Download *part = m_runningParts.at(split.part);
        const qint64 end = part->endByte();
        const qint64 middle = end - split.bytes;
        if (!part->shrinkTo(middle))
            continue;
        qDebug().nospace() << "Part " << part->partNumber() << " split at " << middle + 1;
        m_ledger.addPending({middle + 1, end});
        startNextParts();
        return;
    }
}

Download *DownloadControl::newPart(int number)
{
    auto *part = new Download(number, this);
    part->setPool(m_pool, m_fileOrder);
    part->setExpectedFile(m_fileSize, m_etag);
    part->setSizeLimits(m_request.limits);
    connect(part, &Download::DownloadFinished, this, [this, part] { partFinished(part); });
    connect(part, &Download::DownloadFinished, part, &QObject::deleteLater);
    connect(part, &Download::RangeReleased, this, [this](qint64 first, qint64 last) {
        m_ledger.giveBack({first, last});
        startNextParts();
    });
    return part;
}

void DownloadControl::startNextParts()
{
    // The pool's queue puts every part on a free connection in turn, the
    // next one behind the one under way; handing it more than the
    // connections can carry only costs memory.
    const int worthRunning = WorkSharing::partsWorthRunning(m_pool->maxConnections());
    while (m_running && m_runningParts.size() < worthRunning && m_ledger.hasRangesLeft()) {
        const RangeLedger::Range range = m_ledger.take();
        Download *part = newPart(m_nextPartNumber++);
        m_runningParts.append(part);
        part->FetchRange(m_request.url, m_request.file, range.first, range.second);
    }
}

void DownloadControl::partFinished(Download *part)
{
    if (!m_running || !m_runningParts.removeOne(part))
        return;
    if (part == m_firstPart)
        m_firstPart = nullptr;
    m_finishedPartBytes += part->bytesWritten();
    m_ledger.addDone(part->firstByte(), part->bytesWritten());
    if (!part->succeeded()) {
        finishDownload(part->error(), part->errorString());
        return;
    }
    if (m_runningParts.isEmpty() && !m_ledger.hasRangesLeft())
        finishDownload(DownloadError::NoError, QString());
    else
        startNextParts();
}

QList<RangeLedger::Range> DownloadControl::rangesDone() const
{
    QList<RangeLedger::Range> ranges = m_ledger.done();
    for (const Download *part : std::as_const(m_runningParts)) {
        if (part->bytesWritten() > 0)
            ranges.append({part->firstByte(), part->firstByte() + part->bytesWritten() - 1});
    }
    return RangeLedger::merged(ranges);
}

qint64 DownloadControl::bytesReceived() const
{
    qint64 bytes = m_finishedPartBytes;
    for (const Download *part : std::as_const(m_runningParts))
        bytes += part->bytesReceived();
    if (m_fileSize > 0)
        bytes = qMin(bytes, m_fileSize);
    return bytes;
}

void DownloadControl::watchProgress()
{
    const qint64 bytes = bytesReceived();
    if (bytes == m_lastReportedBytes)
        return;
    m_lastReportedBytes = bytes;
    emit RangesDone();
    if (!m_running)
        return;
    noteArrival();
    dropSlowParts();
}

void DownloadControl::noteArrival()
{
    if (!m_arrivalDigest)
        return;
    const QList<RangeLedger::Range> done = rangesDone();
    if (!done.isEmpty() && done.first().first == 0)
        m_arrivalDigest->arrived(done.first().second + 1);
}

void DownloadControl::dropSlowParts()
{
    QList<qint64> rates;
    for (const Download *part : std::as_const(m_runningParts)) {
        const qint64 rate = part->answerRate(SlowLookMs);
        if (rate >= 0)
            rates.append(rate);
    }
    if (rates.size() < 3)
        return;
    std::nth_element(rates.begin(), rates.begin() + rates.size() / 2, rates.end());
    const qint64 median = rates.at(rates.size() / 2);
    bool dropped = false;
    const QList<Download *> parts = m_runningParts;
    for (Download *part : parts) {
        const qint64 rate = part->answerRate(SlowLookMs);
        if (rate < 0 || rate * SlowFactor >= median || part->endByte() < 0 || part->bytesLeft() < MinDroppedBytes)
            continue;
        m_runningParts.removeOne(part);
        part->abort();  // its connection closes with it; what it received goes into the file
        const qint64 from = part->firstByte() + part->bytesWritten();
        qDebug().nospace() << "Part " << part->partNumber() << " dropped at " << rate << " bytes/s (median "
                           << median << "); " << from << "-" << part->endByte() << " goes again";
        m_ledger.addDone(part->firstByte(), part->bytesWritten());
        m_finishedPartBytes += part->bytesWritten();
        if (from <= part->endByte())
            m_ledger.giveBack({from, part->endByte()});
        dropped = true;
    }
    if (dropped)
        startNextParts();
}

void DownloadControl::doKill()
{
    delete std::exchange(m_arrivalDigest, nullptr);  // stops its work
    if (m_running) {
        // What arrived stays in the file for a later run (the run removes
        // its staging folder when it keeps nothing for later).
        finishDownload(DownloadError::Killed, QStringLiteral("Download aborted"));
    } else if (m_started && m_result.error == DownloadError::NoError) {
        // The file is whole, its last bytes were being hashed.
        m_result.error = DownloadError::Killed;
        m_result.errorString = QStringLiteral("Download aborted");
        m_result.digest.clear();
        emit FileDownloadFinished(m_result);
    }
}

void DownloadControl::finishLater(DownloadError error, const QString &errorString)
{
    QMetaObject::invokeMethod(
        this, [this, error, errorString] { finishDownload(error, errorString); }, Qt::QueuedConnection);
}

void DownloadControl::discardParts()
{
    // What they wrote stays in the file (until a failure leaves it to the caller).
    const QList<Download *> parts = std::exchange(m_runningParts, {});
    m_ledger.dropRangesLeft();
    m_firstPart = nullptr;
    for (Download *part : parts) {
        part->abort();  // what it received goes into the file first
        m_finishedPartBytes += part->bytesWritten();
        m_ledger.addDone(part->firstByte(), part->bytesWritten());
    }
}

void DownloadControl::finishDownload(DownloadError error, const QString &errorString)
{
    if (!m_running)
        return;
    m_running = false;
    m_progressTimer->stop();
    discardParts();

    DownloadError cause = error;
    QString failure = errorString;
    if (cause == DownloadError::Changed && m_resumed && m_request.file) {
        // The file on the server is not the one the bytes kept came from:
        // it comes whole again, once.
        qWarning().noquote() << "Download failed:" << failure;
        qInfo().noquote() << "resume refused::" << m_request.url.toString() << failure;
        m_resumed = false;
        m_ledger.clear();
        m_fileSize = 0;
        m_etag.clear();
        m_finishedPartBytes = 0;
        m_lastReportedBytes = -1;
        m_nextPartNumber = 1;
        if (m_request.file->resize(0)) {
            if (m_arrivalDigest)
                m_arrivalDigest->restart();
            m_running = true;
            m_fileOrder = m_pool->nextFileOrder();
            fetchWhole();
            return;
        }
        cause = DownloadError::Disk;
        failure = QStringLiteral("Cannot write %1: %2").arg(m_request.displayPath, m_request.file->errorString());
    }

    bool ok = cause == DownloadError::NoError;
    // The size of the file written, as it is open: never looked up by its path.
    qint64 writtenSize = -1;
    if (QFile *file = std::exchange(m_request.file, nullptr)) {
        writtenSize = file->isOpen() ? file->size() : -1;
        file->close();
        if (ok && file->error() != QFileDevice::NoError) {
            ok = false;
            cause = DownloadError::Disk;
            failure = QStringLiteral("Cannot write %1: %2").arg(m_request.displayPath, file->errorString());
        }
        delete file;
    }
    const SizeLimits &limits = m_request.limits;
    const qint64 wantedSize = limits.knowsSize() ? limits.expectedSize() : m_fileSize;
    if (ok && (wantedSize > 0 || limits.knowsSize()) && writtenSize != wantedSize) {
        ok = false;
        cause = DownloadError::Server;
        failure = QStringLiteral("%1 has %2 bytes instead of %3")
                      .arg(m_request.displayPath)
                      .arg(writtenSize)
                      .arg(wantedSize);
    }
    // A failure leaves nothing to resume from; a kill what arrived.
    if (!ok && cause != DownloadError::Killed)
        m_ledger.clear();

    m_result.error = ok ? DownloadError::NoError : cause;
    m_result.errorString = ok ? QString() : failure;
    m_result.bytesReceived = bytesReceived();
    m_result.fileSize = m_fileSize;
    m_result.rangesDone = m_ledger.done();
    m_result.validator = m_etag;
    m_result.resumed = m_resumed;
    if (!ok) {
        qWarning().noquote() << "Download failed:" << m_result.errorString;
        delete std::exchange(m_arrivalDigest, nullptr);
    } else if (m_arrivalDigest) {
        // The last bytes are hashed before the job ends.
        connect(m_arrivalDigest, &ArrivalDigest::finished, this, &DownloadControl::digestFinished);
        m_arrivalDigest->complete(writtenSize);
        return;
    }
    emitFinished();
}

void DownloadControl::digestFinished()
{
    m_result.digest = m_arrivalDigest->digest();
    // It may be in the middle of the signal that led here.
    std::exchange(m_arrivalDigest, nullptr)->deleteLater();
    emitFinished();
}

void DownloadControl::emitFinished()
{
    emit FileDownloadFinished(m_result);
    // A kill ends the job itself (Job::kill()).
    if (m_result.error != DownloadError::Killed)
        emitResult(int(m_result.error), m_result.errorString);
    qDebug() << "Download finished";
}

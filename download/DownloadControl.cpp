#include "download/DownloadControl.h"

#include "download/Download.h"
#include "download/DownloadPool.h"
#include "download/SizeProbe.h"
#include "download/WorkSharing.h"
#include "fs/DurableFile.h"
#include "fs/FilePermissions.h"

#include <QDebug>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QTemporaryFile>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <utility>

namespace {

constexpr int ProgressIntervalMs = 100;
// A gap in a resumed file goes in at most this many pieces.
constexpr qint64 MaxPiecesPerGap = 64;

// Why the size that `probe` was told is refused; empty when it was told
// none, or one within `limits`.
QString probedSizeRefusal(const SizeProbe &probe, const SizeLimits &limits)
{
    if (!probe.knowsSize())
        return QString();
    return limits.refusal(probe.size(), QStringLiteral("the HEAD answer's Content-Length"));
}

} // namespace

DownloadControl::DownloadControl(QObject *parent, const QString &targetPath)
    : QObject(parent)
    , m_progressTimer(new QTimer(this))
    , m_targetPath(targetPath)
{
    m_progressTimer->setInterval(ProgressIntervalMs);
    connect(m_progressTimer, &QTimer::timeout, this, &DownloadControl::reportProgress);
}

DownloadControl::~DownloadControl()
{
    // The parts and the probe leave the pool here; a pool of the control's
    // own goes after this, with the other children.
    if (m_running) {
        m_running = false;
        delete m_probe;
        m_probe = nullptr;
        discardParts();
        if (m_targetFile) {
            m_targetFile->close();
            if (!m_callerRemoves)
                QFile::remove(m_writePath);
        }
    }
}

int DownloadControl::partCountFor(qint64 size)
{
    return size > BytesPerPart ? int(qMin<qint64>(size / BytesPerPart, INT_MAX)) : 1;
}

void DownloadControl::setPool(DownloadPool *pool)
{
    m_pool = pool;
}

void DownloadControl::ensurePool()
{
    if (m_pool)
        return;
    m_ownPool = new DownloadPool(this);
    m_ownPool->setMaxConnections(MaxRunningParts);
    m_pool = m_ownPool;
}

qint64 DownloadControl::QueryFileSize(QUrl url)
{
    ensurePool();
    qDebug() << "Getting the file size...";
    QEventLoop loop;
    SizeProbe probe(m_pool, m_pool->nextFileOrder());
    connect(&probe, &SizeProbe::Finished, &loop, &QEventLoop::quit);
    probe.start(url);
    if (!probe.isFinished())
        loop.exec();
    qint64 size = probe.isFinished() ? probe.size() : 0;
    qDebug().nospace() << "The file size is: " << size;
    const QString refusal = probedSizeRefusal(probe, m_limits);
    if (!refusal.isEmpty()) {
        qWarning().noquote() << "File size refused:" << refusal;
        size = 0;
    }
    return size;
}

void DownloadControl::setExpectedSize(qint64 size)
{
    if (m_running) {
        qWarning() << "setExpectedSize while a download runs:" << size;
        return;
    }
    m_limits.setExpectedSize(size);
}

void DownloadControl::setMaxSize(qint64 bytes)
{
    if (m_running) {
        qWarning() << "setMaxSize while a download runs:" << bytes;
        return;
    }
    m_limits.setMaxSize(bytes);
}

void DownloadControl::setFirstRequestBytes(qint64 bytes)
{
    m_firstRequestBytes = qMax<qint64>(1, bytes);
}

void DownloadControl::setPieceBytes(qint64 bytes)
{
    m_pieceBytes = qMax<qint64>(0, bytes);
}

void DownloadControl::setCommitMode(CommitMode mode)
{
    m_commitMode = mode;
}

DownloadControl::CommitMode DownloadControl::commitMode() const
{
    return m_commitMode;
}

void DownloadControl::setTargetFile(QFile *file)
{
    delete std::exchange(m_givenFile, file);
    if (file)
        file->setParent(this);
}

bool DownloadControl::begin(const QString &url)
{
    if (m_running) {
        qWarning() << "FetchFile while a download runs:" << url;
        return false;
    }
    ensurePool();
    m_running = true;
    m_finished = false;
    m_succeeded = false;
    m_errorString.clear();
    m_writePath.clear();
    m_pendingRanges.clear();
    m_split = EvenSplit();
    m_partCount = 0;
    m_finishedParts = 0;
    m_nextPartNumber = 1;
    m_finishedPartBytes = 0;
    m_lastReportedBytes = -1;
    m_fileSize = 0;
    m_etag.clear();
    m_doneRanges.clear();
    m_fileChanged = false;
    m_resumed = false;
    m_fileOrder = m_pool->nextFileOrder();
    m_splitting = false;
    m_sourceUrl = QUrl(url);

    if (m_targetPath.isEmpty()) {
        finishLater(QStringLiteral("No local file given for %1").arg(url));
        return false;
    }
    const QString conflict = m_limits.conflict();
    if (!conflict.isEmpty()) {
        finishLater(QStringLiteral("Cannot fetch %1: %2").arg(url, conflict));
        return false;
    }
    if (m_resumeSize >= 0) {
        // The size came from what an earlier run kept: it is held against
        // the limits like any other before a range is made of it.
        const QString refusal = m_limits.refusal(m_resumeSize, QStringLiteral("the resume data"));
        if (!refusal.isEmpty()) {
            qWarning().noquote() << "Resume refused:" << refusal;
            m_resumeSize = -1;
            m_resumeRanges.clear();
            m_resumeValidator.clear();
        }
    }
    if (m_commitMode == CommitMode::ReplaceTarget) {
        const QFileInfo target(m_targetPath);
        QTemporaryFile staged(target.absolutePath() + QLatin1Char('/') + target.fileName()
                              + QStringLiteral(".XXXXXX.part"));
        staged.setAutoRemove(false);
        if (!staged.open()) {
            finishLater(QStringLiteral("Cannot create a file in %1: %2")
                            .arg(target.absolutePath(), staged.errorString()));
            return false;
        }
        m_writePath = staged.fileName();
        staged.close();
    } else {
        m_writePath = m_targetPath;
    }
    m_callerRemoves = m_commitMode == CommitMode::WriteTarget && m_givenFile;
    if (m_callerRemoves) {
        m_targetFile = std::exchange(m_givenFile, nullptr);
        // Not resumed after all (the limits refused the size kept): the
        // file is written anew, nothing of what it held stays.
        if (m_resumeSize < 0 && m_targetFile->size() > 0 && !m_targetFile->resize(0)) {
            finishLater(QStringLiteral("Cannot write %1: %2").arg(m_writePath, m_targetFile->errorString()));
            return false;
        }
        return true;
    }
    m_targetFile = new QFile(m_writePath, this);
    // A resumed file keeps what it holds.
    const bool resuming = m_resumeSize >= 0 && m_commitMode == CommitMode::WriteTarget;
    const QIODevice::OpenMode mode = resuming ? QIODevice::ReadWrite : QIODevice::WriteOnly | QIODevice::Truncate;
    if (!m_targetFile->open(mode | QIODevice::Unbuffered)) {
        finishLater(QStringLiteral("Cannot write %1: %2").arg(m_writePath, m_targetFile->errorString()));
        return false;
    }
    // The finished file has the permissions of the file it replaces, given
    // once it is open: a read-only file could not be opened for writing
    // (Windows, and POSIX but for root). Until then it is private.
    if (m_commitMode == CommitMode::ReplaceTarget)
        FilePermissions::takePermissionsOf(m_writePath, m_targetPath);
    return true;
}

void DownloadControl::FetchFile(const QString &url, int partCount)
{
    if (!begin(url))
        return;
    m_partCount = qMax(1, partCount);
    m_probe = new SizeProbe(m_pool, m_fileOrder, this);
    connect(m_probe, &SizeProbe::Finished, this, [this] {
        SizeProbe *probe = std::exchange(m_probe, nullptr);
        probe->deleteLater();
        probeAnswered(*probe);
    });
    qDebug() << "Getting the file size...";
    m_probe->start(m_sourceUrl);
}

void DownloadControl::probeAnswered(const SizeProbe &probe)
{
    const qint64 size = probe.size();
    qDebug().nospace() << "The file size is: " << size;
    const QString refusal = probedSizeRefusal(probe, m_limits);
    if (!refusal.isEmpty()) {
        finishDownload(false, refusal);
        return;
    }
    m_fileSize = size;
    m_etag = probe.etag();
    // Without a size the file comes whole in one plain request; with one,
    // every part must get at least one byte so that no range starts before 0.
    if (m_fileSize > 0) {
        m_partCount = int(qMin<qint64>(m_partCount, m_fileSize));
        m_split = {0, m_fileSize, m_partCount, 0, true};
    } else {
        m_partCount = 1;
        m_pendingRanges.append(Range());
    }
    qDebug().noquote() << "Start download file from " + m_sourceUrl.toString();
    emit DownloadProgress(0, m_fileSize);
    m_progressTimer->start();
    startNextParts();
}

void DownloadControl::setResumeFrom(const QList<Range> &done, const QByteArray &validator, qint64 size)
{
    if (m_running || size < 0) {
        m_resumeSize = -1;
        m_resumeRanges.clear();
        m_resumeValidator.clear();
        return;
    }
    m_resumeSize = size;
    m_resumeValidator = validator;
    m_resumeRanges.clear();
    for (const Range &range : done) {
        if (range.first >= 0 && range.first <= range.last && range.last < size)
            m_resumeRanges.append(range);
    }
}

namespace {

// `ranges` in order, with overlapping and touching ones joined.
QList<DownloadControl::Range> merged(QList<DownloadControl::Range> ranges)
{
    std::sort(ranges.begin(), ranges.end(), [](const DownloadControl::Range &a, const DownloadControl::Range &b) {
        return a.first < b.first;
    });
    QList<DownloadControl::Range> joined;
    for (const DownloadControl::Range &range : std::as_const(ranges)) {
        if (!joined.isEmpty() && range.first <= joined.last().last + 1)
            joined.last().last = qMax(joined.last().last, range.last);
        else
            joined.append(range);
    }
    return joined;
}

} // namespace

QList<DownloadControl::Range> DownloadControl::rangesDone() const
{
    QList<Range> ranges = m_doneRanges;
    for (const Download *part : std::as_const(m_runningParts)) {
        if (part->bytesWritten() > 0)
            ranges.append({part->firstByte(), part->firstByte() + part->bytesWritten() - 1});
    }
    return merged(ranges);
}

void DownloadControl::FetchFile(const QString &url)
{
    if (!begin(url))
        return;
    if (m_resumeSize >= 0 && m_commitMode == CommitMode::WriteTarget) {
        resume();
        return;
    }
    qDebug().noquote() << "Start download file from " + url;
    m_partCount = 1;  // until the first answer tells the size
    emit DownloadProgress(0, 0);
    m_progressTimer->start();
    m_splitting = true;
    listenForSpareConnections();
    if (m_ownPool) {
        // While the first answer is awaited, the connections for the other
        // parts open, so that they find them ready.
        m_pool->warmUp(m_sourceUrl, MaxRunningParts);
    }
    m_firstPart = newPart(m_nextPartNumber++);
    connect(m_firstPart, &Download::AnswerStarted, this, &DownloadControl::firstAnswerStarted);
    m_runningParts.append(m_firstPart);
    m_firstPart->FetchRange(m_sourceUrl, m_targetFile, 0, m_firstRequestBytes - 1);
}

void DownloadControl::resume()
{
    m_resumed = true;
    m_fileSize = m_resumeSize;
    m_etag = m_resumeValidator;
    m_doneRanges = merged(std::exchange(m_resumeRanges, {}));
    m_resumeSize = -1;
    m_resumeValidator.clear();
    // What is missing goes in pieces of about BytesPerPart, a few at most
    // per gap, so that several connections share it.
    qint64 from = 0;
    const auto addGap = [this](qint64 first, qint64 last) {
        const qint64 length = last - first + 1;
        const qint64 pieces = qBound<qint64>(1, length / BytesPerPart, MaxPiecesPerGap);
        for (qint64 i = 0; i < pieces; ++i) {
            m_pendingRanges.append({first + WorkSharing::evenShare(length, i, pieces),
                                    first + WorkSharing::evenShare(length, i + 1, pieces) - 1});
        }
    };
    for (const Range &range : std::as_const(m_doneRanges)) {
        if (range.first > from)
            addGap(from, range.first - 1);
        from = range.last + 1;
    }
    if (from < m_fileSize)
        addGap(from, m_fileSize - 1);
    qint64 done = 0;
    for (const Range &range : std::as_const(m_doneRanges))
        done += range.last - range.first + 1;
    m_finishedPartBytes = done;
    qDebug().noquote().nospace() << "Resume download file from " << m_sourceUrl.toString() << " at " << done
                                 << " of " << m_fileSize << " bytes";
    m_partCount = int(qMin<qint64>(m_pendingRanges.size(), INT_MAX));
    emit DownloadProgress(done, m_fileSize);
    if (!hasRangesLeft()) {
        QMetaObject::invokeMethod(
            this, [this] { finishDownload(true, QString()); }, Qt::QueuedConnection);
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
    m_partCount = partCountFor(m_fileSize);
    qDebug() << "pointCount::" << m_partCount;
    if (first->answerIsWholeFile() || m_fileSize <= 0) {
        // The server sends the whole file (or does not say how long it is):
        // the first request takes all of it.
        m_partCount = 1;
        first->extendToEnd(m_fileSize);
        return;
    }
    const qint64 covered = m_firstRequestBytes;
    if (m_fileSize <= covered)
        return;  // the first request covers the file
    // The other parts share the rest evenly (at least one of them), or take
    // it piece by piece in order.
    const qint64 rest = m_fileSize - covered;
    const qint64 pieces = m_pieceBytes > 0 ? qMin<qint64>((rest + m_pieceBytes - 1) / m_pieceBytes, INT_MAX) : 0;
    m_split = {covered, rest, qMax<qint64>(pieces, qMax(1, m_partCount - 1)), 0, false};
    emit DownloadProgress(bytesReceived(), m_fileSize);
    startNextParts();
}

bool DownloadControl::hasRangesLeft() const
{
    return !m_pendingRanges.isEmpty() || m_split.next < m_split.count;
}

DownloadControl::Range DownloadControl::takeRange()
{
    if (!m_pendingRanges.isEmpty())
        return m_pendingRanges.takeFirst();
    const qint64 i = m_split.next++;
    const qint64 begin = m_split.base + WorkSharing::evenShare(m_split.length, i, m_split.count);
    const qint64 end = m_split.base + WorkSharing::evenShare(m_split.length, i + 1, m_split.count);
    if (!m_split.sharedEdges)
        return {begin, end - 1};
    return {i > 0 ? begin - 1 : begin, end};
}

void DownloadControl::listenForSpareConnections()
{
    // Once per control and pool: Qt::UniqueConnection would compare with
    // every other control's connection to the same signal.
    if (std::exchange(m_listeningPool, m_pool) != m_pool)
        connect(m_pool, &DownloadPool::connectionsSpare, this, &DownloadControl::splitLargestPart);
}

void DownloadControl::splitLargestPart()
{
    if (!m_running || !m_splitting || m_firstPart || hasRangesLeft()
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
        m_pendingRanges.append({middle + 1, end});
        startNextParts();
        return;
    }
}

Download *DownloadControl::newPart(int number)
{
    auto *part = new Download(number, this);
    part->setPool(m_pool, m_fileOrder);
    part->setExpectedFile(m_fileSize, m_etag);
    part->setSizeLimits(m_limits);
    connect(part, &Download::DownloadFinished, this, &DownloadControl::SubPartFinished);
    connect(part, &Download::DownloadFinished, part, &QObject::deleteLater);
    connect(part, &Download::RangeReleased, this, [this](qint64 first, qint64 last) {
        m_pendingRanges.prepend({first, last});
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
    while (m_running && m_runningParts.size() < worthRunning && hasRangesLeft()) {
        const Range range = takeRange();
        Download *part = newPart(m_nextPartNumber++);
        m_runningParts.append(part);
        part->FetchRange(m_sourceUrl, m_targetFile, range.first, range.last);
    }
}

void DownloadControl::SubPartFinished()
{
    auto *part = qobject_cast<Download *>(sender());
    if (!part || !m_running || !m_runningParts.removeOne(part))
        return;
    if (part == m_firstPart)
        m_firstPart = nullptr;
    ++m_finishedParts;
    m_finishedPartBytes += part->bytesWritten();
    if (part->bytesWritten() > 0)
        m_doneRanges = merged(m_doneRanges << Range{part->firstByte(), part->firstByte() + part->bytesWritten() - 1});
    if (!part->succeeded()) {
        m_fileChanged = part->fileChanged();
        finishDownload(false, part->errorString());
        return;
    }
    if (m_runningParts.isEmpty() && !hasRangesLeft())
        finishDownload(true, QString());
    else
        startNextParts();
}

qint64 DownloadControl::bytesReceived() const
{
    qint64 bytes = m_finishedPartBytes;
    for (const Download *part : std::as_const(m_runningParts))
        bytes += part->bytesReceived();
    if (m_fileSize > 0)
        bytes = qMin(bytes, m_fileSize);  // neighbouring ranges may share their edge bytes
    return bytes;
}

void DownloadControl::reportProgress()
{
    const qint64 bytes = bytesReceived();
    if (bytes == m_lastReportedBytes)
        return;
    m_lastReportedBytes = bytes;
    emit DownloadProgress(bytes, m_fileSize);
    emit RangesDone();
    dropSlowParts();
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
        if (part->bytesWritten() > 0)
            m_doneRanges = merged(m_doneRanges << Range{part->firstByte(), from - 1});
        m_finishedPartBytes += part->bytesWritten();
        if (from <= part->endByte())
            m_pendingRanges.prepend({from, part->endByte()});
        dropped = true;
    }
    if (dropped)
        startNextParts();
}

void DownloadControl::abort(bool keepWhatArrived)
{
    if (!m_running)
        return;
    m_keepWhatArrived = keepWhatArrived && m_commitMode == CommitMode::WriteTarget;
    finishDownload(false, QStringLiteral("Download aborted"));
    m_keepWhatArrived = false;
}

void DownloadControl::finishLater(const QString &error)
{
    QMetaObject::invokeMethod(
        this, [this, error] { finishDownload(false, error); }, Qt::QueuedConnection);
}

void DownloadControl::discardParts()
{
    // What they wrote stays in the file (until a failure removes it).
    const QList<Download *> parts = std::exchange(m_runningParts, {});
    m_pendingRanges.clear();
    m_split = EvenSplit();
    m_firstPart = nullptr;
    QList<Range> ranges = m_doneRanges;
    for (Download *part : parts) {
        part->abort();  // what it received goes into the file first
        if (part->bytesWritten() > 0)
            ranges.append({part->firstByte(), part->firstByte() + part->bytesWritten() - 1});
    }
    m_doneRanges = merged(ranges);
}

void DownloadControl::finishDownload(bool ok, const QString &error)
{
    if (!m_running)
        return;
    m_running = false;
    m_progressTimer->stop();
    delete std::exchange(m_probe, nullptr);
    discardParts();

    QString failure = error;
    // The size of the file written, as it is open: never looked up by its path.
    qint64 writtenSize = -1;
    if (m_targetFile) {
        writtenSize = m_targetFile->size();
        m_targetFile->close();
        if (ok && m_targetFile->error() != QFileDevice::NoError) {
            ok = false;
            failure = QStringLiteral("Cannot write %1: %2").arg(m_writePath, m_targetFile->errorString());
        }
        delete m_targetFile;
        m_targetFile = nullptr;
    }
    const qint64 wantedSize = m_limits.knowsSize() ? m_limits.expectedSize() : m_fileSize;
    if (ok && (wantedSize > 0 || m_limits.knowsSize()) && writtenSize != wantedSize) {
        ok = false;
        failure = QStringLiteral("%1 has %2 bytes instead of %3").arg(m_writePath).arg(writtenSize).arg(wantedSize);
    }
    if (ok && m_commitMode == CommitMode::ReplaceTarget) {
        if (DurableFile::replaceFile(m_writePath, m_targetPath)) {
            m_writePath.clear();
        } else {
            ok = false;
            failure = QStringLiteral("Cannot replace %1").arg(m_targetPath);
        }
    }
    if (!ok && !m_writePath.isEmpty() && !m_keepWhatArrived) {
        if (!m_callerRemoves)
            QFile::remove(m_writePath);
        m_doneRanges.clear();
    }
    m_writePath.clear();

    m_succeeded = ok;
    m_errorString = ok ? QString() : failure;
    m_finished = true;
    if (ok) {
        const qint64 total = m_fileSize > 0 ? m_fileSize : m_finishedPartBytes;
        if (total != m_lastReportedBytes)
            emit DownloadProgress(total, m_fileSize);
    } else {
        qWarning().noquote() << "Download failed:" << m_errorString;
    }
    emit FileDownloadFinished();
    qDebug() << "Download finished";
}

bool DownloadControl::isFinished() const
{
    return m_finished;
}

bool DownloadControl::succeeded() const
{
    return m_succeeded;
}

QString DownloadControl::errorString() const
{
    return m_errorString;
}

#include "DownloadControl.h"

#include "Download.h"

#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryFile>
#include <QTimer>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#else
#include <cstdio>
#endif

namespace {

constexpr int ProgressIntervalMs = 100;

// Puts `from` in the place of `to` in one step, replacing `to` if it exists.
bool replaceFile(const QString &from, const QString &to)
{
#ifdef Q_OS_WIN
    return ::MoveFileExW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(from).utf16()),
                         reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(to).utf16()),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
#else
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
#endif
}

// The permissions a finished file gets: those of the file it replaces, or the
// usual ones of a new file.
QFile::Permissions permissionsFor(const QString &target)
{
    const QFileInfo info(target);
    if (info.exists())
        return info.permissions();
    return QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser
           | QFile::ReadGroup | QFile::ReadOther;
}

} // namespace

DownloadControl::DownloadControl(QObject *parent, QFileInfo *targetInfo)
    : QObject(parent)
    , m_targetInfo(targetInfo)
    , m_progressTimer(new QTimer(this))
{
    m_progressTimer->setInterval(ProgressIntervalMs);
    connect(m_progressTimer, &QTimer::timeout, this, &DownloadControl::reportProgress);
}

DownloadControl::~DownloadControl()
{
    if (m_running) {
        m_running = false;
        discardParts();
        if (m_targetFile) {
            m_targetFile->close();
            QFile::remove(m_stagedPath);
        }
    }
}

qint64 DownloadControl::QueryFileSize(QUrl url)
{
    return probeFile(url).size;
}

DownloadControl::Probe DownloadControl::probeFile(const QUrl &url)
{
    QNetworkAccessManager manager;
    qDebug() << "Getting the file size...";
    QEventLoop loop;
    QNetworkRequest request(url);
    request.setRawHeader("Accept-Encoding", "identity");
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setTransferTimeout(Download::transferTimeout());
    QNetworkReply *reply = manager.head(request);
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit, Qt::DirectConnection);
    loop.exec();

    Probe probe;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // An error page's length is not the file's size.
    if (reply->error() == QNetworkReply::NoError && status < 400) {
        probe.size = qMax<qint64>(0, reply->header(QNetworkRequest::ContentLengthHeader).toLongLong());
        probe.etag = reply->rawHeader("ETag");
    }
    delete reply;
    qDebug().nospace() << "The file size is: " << probe.size;
    return probe;
}

void DownloadControl::setCommitMode(CommitMode mode)
{
    m_commitMode = mode;
}

DownloadControl::CommitMode DownloadControl::commitMode() const
{
    return m_commitMode;
}

void DownloadControl::FetchFile(const QString &url, int partCount)
{
    if (m_running) {
        qWarning() << "FetchFile while a download runs:" << url;
        return;
    }
    m_running = true;
    m_finished = false;
    m_succeeded = false;
    m_errorString.clear();
    m_stagedPath.clear();
    m_partCount = qMax(1, partCount);
    m_finishedParts = 0;
    m_nextPart = 0;
    m_finishedPartBytes = 0;
    m_lastReportedBytes = -1;
    m_targetPath = m_targetInfo ? m_targetInfo->filePath() : QString();

    m_sourceUrl = QUrl(url);
    const Probe probe = probeFile(m_sourceUrl);
    if (!m_running)
        return;  // aborted while probing
    m_fileSize = probe.size;
    m_etag = probe.etag;
    // Without a size the file comes whole in one plain request; with one,
    // every part must get at least one byte so that no range starts before 0.
    m_partCount = m_fileSize > 0 ? int(qMin<qint64>(m_partCount, m_fileSize)) : 1;

    if (m_targetPath.isEmpty()) {
        finishLater(QStringLiteral("No local file given for %1").arg(url));
        return;
    }
    const QFileInfo target(m_targetPath);
    QTemporaryFile staged(target.absolutePath() + QLatin1Char('/') + target.fileName()
                          + QStringLiteral(".XXXXXX.part"));
    staged.setAutoRemove(false);
    if (!staged.open()) {
        finishLater(QStringLiteral("Cannot create a file in %1: %2")
                        .arg(target.absolutePath(), staged.errorString()));
        return;
    }
    m_stagedPath = staged.fileName();
    staged.close();
    QFile::setPermissions(m_stagedPath, permissionsFor(m_targetPath));
    m_targetFile = new QFile(m_stagedPath, this);
    if (!m_targetFile->open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        finishLater(QStringLiteral("Cannot write %1: %2")
                        .arg(m_stagedPath, m_targetFile->errorString()));
        return;
    }

    qDebug().noquote() << "Start download file from " + url;
    emit DownloadProgress(0, m_fileSize);
    m_progressTimer->start();
    startNextParts();
}

void DownloadControl::startNextParts()
{
    const qint64 size = m_fileSize;
    const qint64 count = m_partCount;
    while (m_running && m_runningParts.size() < MaxRunningParts && m_nextPart < m_partCount) {
        const qint64 i = m_nextPart++;
        qint64 firstByte = 0;
        qint64 lastByte = -1;  // unknown size: the whole file, no range
        if (size > 0) {
            firstByte = size * i / count - (i > 0 ? 1 : 0);
            lastByte = size * (i + 1) / count;
        }
        auto *part = new Download(int(i) + 1, this);
        QNetworkAccessManager *manager = nullptr;
        if (m_idleManagers.isEmpty()) {
            manager = new QNetworkAccessManager(this);
            m_managers.append(manager);
        } else {
            manager = m_idleManagers.takeLast();  // its connection is still open
        }
        part->setNetworkAccessManager(manager);
        part->setExpectedFile(size, m_etag);
        connect(part, &Download::DownloadFinished, this, &DownloadControl::SubPartFinished);
        connect(part, &Download::DownloadFinished, part, &QObject::deleteLater);
        m_runningParts.append(part);
        part->FetchRange(m_sourceUrl, m_targetFile, firstByte, lastByte);
    }
}

void DownloadControl::SubPartFinished()
{
    auto *part = qobject_cast<Download *>(sender());
    if (!part || !m_running || !m_runningParts.removeOne(part))
        return;
    m_idleManagers.append(part->networkAccessManager());
    ++m_finishedParts;
    m_finishedPartBytes += part->bytesWritten();
    if (!part->succeeded()) {
        finishDownload(false, part->errorString());
        return;
    }
    if (m_finishedParts == m_partCount)
        finishDownload(true, QString());
    else
        startNextParts();
}

void DownloadControl::reportProgress()
{
    qint64 bytes = m_finishedPartBytes;
    for (const Download *part : std::as_const(m_runningParts))
        bytes += part->bytesWritten();
    if (m_fileSize > 0)
        bytes = qMin(bytes, m_fileSize);  // neighbouring ranges share their edge bytes
    if (bytes == m_lastReportedBytes)
        return;
    m_lastReportedBytes = bytes;
    emit DownloadProgress(bytes, m_fileSize);
}

void DownloadControl::abort()
{
    if (!m_running)
        return;
    finishDownload(false, QStringLiteral("Download aborted"));
}

void DownloadControl::finishLater(const QString &error)
{
    QMetaObject::invokeMethod(
        this, [this, error] { finishDownload(false, error); }, Qt::QueuedConnection);
}

void DownloadControl::discardParts()
{
    const QList<Download *> parts = m_runningParts;
    m_runningParts.clear();
    for (Download *part : parts) {
        part->abort();
        m_idleManagers.append(part->networkAccessManager());
    }
}

void DownloadControl::finishDownload(bool ok, const QString &error)
{
    if (!m_running)
        return;
    m_running = false;
    m_progressTimer->stop();
    discardParts();

    QString failure = error;
    if (m_targetFile) {
        m_targetFile->close();
        if (ok && m_targetFile->error() != QFileDevice::NoError) {
            ok = false;
            failure = QStringLiteral("Cannot write %1: %2")
                          .arg(m_stagedPath, m_targetFile->errorString());
        }
        delete m_targetFile;
        m_targetFile = nullptr;
    }
    if (ok && m_fileSize > 0 && QFileInfo(m_stagedPath).size() != m_fileSize) {
        ok = false;
        failure = QStringLiteral("%1 has %2 bytes instead of %3")
                      .arg(m_stagedPath).arg(QFileInfo(m_stagedPath).size()).arg(m_fileSize);
    }
    if (ok && m_commitMode == CommitMode::ReplaceTarget) {
        if (replaceFile(m_stagedPath, m_targetPath)) {
            m_stagedPath.clear();
        } else {
            ok = false;
            failure = QStringLiteral("Cannot replace %1").arg(m_targetPath);
        }
    }
    if (!ok && !m_stagedPath.isEmpty()) {
        QFile::remove(m_stagedPath);
        m_stagedPath.clear();
    }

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

QString DownloadControl::stagedFilePath() const
{
    return m_commitMode == CommitMode::KeepStaged ? m_stagedPath : QString();
}

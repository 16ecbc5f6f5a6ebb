#include "update/ReleaseIndexFetch.h"

#include "download/DownloadControl.h"
#include "update/StagedDownload.h"
#include "update/StagingFolder.h"
#include "update/UpdateTransaction.h"

#include <QFile>

namespace {

// The names under which the two files wait in the staging folder.
const QString IndexStagedName = QStringLiteral("release-index");
const QString SignatureStagedName = QStringLiteral("release-index.minisig");

} // namespace

const QString ReleaseIndexFetch::SignatureSuffix = QStringLiteral(".minisig");

ReleaseIndexFetch::ReleaseIndexFetch(const QString &indexUrl, const QByteArray &publicKey,
                                     const QString &version, DownloadPool *pool,
                                     UpdateTransaction *transaction, QObject *parent)
    : CompositeJob(parent)
    , m_indexUrl(indexUrl)
    , m_publicKey(publicKey)
    , m_version(version)
    , m_pool(pool)
    , m_transaction(transaction)
{}

void ReleaseIndexFetch::start()
{
    if (m_indexDownload || isFinished())
        return;
    m_indexDownload = fetch(m_indexUrl, IndexStagedName, ReleaseIndex::MaxIndexBytes, &m_indexStaged);
    if (!m_publicKey.isEmpty()) {
        m_signatureDownload = fetch(m_indexUrl + SignatureSuffix, SignatureStagedName, ReleaseIndex::MaxSignatureBytes,
                                    &m_signatureStaged);
    }
    for (DownloadControl *download : {m_indexDownload, m_signatureDownload}) {
        if (download)
            download->start();
    }
}

DownloadControl *ReleaseIndexFetch::fetch(const QString &url, const QString &stagedName, qint64 maxBytes,
                                          QString *staged)
{
    *staged = m_transaction->newStagedName(stagedName);
    DownloadRequest request;
    request.url = QUrl(url);
    request.limits.setMaxSize(maxBytes);
    request.pool = m_pool;
    auto *download = StagedDownload::create(request, m_transaction->staging(), *staged, this);
    addSubjob(download);
    return download;
}

QString ReleaseIndexFetch::readStaged(const DownloadControl *download, const QString &staged, qint64 maxBytes,
                                      QByteArray *content) const
{
    const QString what = download == m_indexDownload ? QStringLiteral("the index")
                                                     : QStringLiteral("the index's signature");
    if (download->error() != NoError)
        return QStringLiteral("%1 did not arrive: %2").arg(what, download->errorString());
    QFile file;
    QString problem;
    if (!m_transaction->staging()->openFile(&file, staged, StagingFolder::Access::Read, &problem))
        return QStringLiteral("cannot read %1: %2").arg(what, problem);
    if (file.size() > maxBytes)
        return QStringLiteral("%1 is larger than %2 bytes").arg(what).arg(maxBytes);
    *content = file.readAll();
    return QString();
}

void ReleaseIndexFetch::subjobFinished(Job *job)
{
    removeSubjob(job);
    if (hasSubjobs())
        return;
    QByteArray text;
    QByteArray signature;
    QString problem = readStaged(m_indexDownload, m_indexStaged, ReleaseIndex::MaxIndexBytes, &text);
    if (problem.isEmpty() && m_signatureDownload)
        problem = readStaged(m_signatureDownload, m_signatureStaged, ReleaseIndex::MaxSignatureBytes, &signature);
    if (problem.isEmpty()) {
        m_index = m_publicKey.isEmpty()
                      ? ReleaseIndex::fromText(text, &problem)
                      : ReleaseIndex::fromSigned(text, signature, m_publicKey, m_version, &problem);
    }
    if (m_index.isValid())
        emitResult();
    else
        emitResult(IndexRefused, problem);
}

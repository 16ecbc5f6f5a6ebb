#include "update/ReleaseIndexFetch.h"

#include "download/DownloadControl.h"
#include "update/UpdateTransaction.h"

#include <QFile>
#include <QFileInfo>

namespace {

// The names under which the two files wait in the staging folder.
const QString IndexStagedName = QStringLiteral("release-index");
const QString SignatureStagedName = QStringLiteral("release-index.minisig");

} // namespace

const QString ReleaseIndexFetch::SignatureSuffix = QStringLiteral(".minisig");

ReleaseIndexFetch::ReleaseIndexFetch(const QString &indexUrl, const QByteArray &publicKey,
                                     const QString &version, DownloadPool *pool,
                                     UpdateTransaction *transaction, QObject *parent)
    : QObject(parent)
    , m_indexUrl(indexUrl)
    , m_publicKey(publicKey)
    , m_version(version)
    , m_pool(pool)
    , m_transaction(transaction)
{}

ReleaseIndexFetch::~ReleaseIndexFetch()
{
    for (DownloadControl *control : {m_indexDownload, m_signatureDownload}) {
        if (!control)
            continue;
        control->disconnect(this);
        control->abort();
    }
}

void ReleaseIndexFetch::start()
{
    m_indexStaged = m_transaction->newStagedPath(IndexStagedName);
    m_indexDownload = fetch(m_indexUrl, m_indexStaged);
    if (!m_publicKey.isEmpty()) {
        m_signatureStaged = m_transaction->newStagedPath(SignatureStagedName);
        m_signatureDownload = fetch(m_indexUrl + SignatureSuffix, m_signatureStaged);
    }
}

DownloadControl *ReleaseIndexFetch::fetch(const QString &url, const QString &stagedPath)
{
    auto *control = new DownloadControl(this, stagedPath);
    control->setPool(m_pool);
    control->setCommitMode(DownloadControl::CommitMode::WriteTarget);
    connect(control, &DownloadControl::FileDownloadFinished, this, &ReleaseIndexFetch::partArrived);
    ++m_pending;
    control->FetchFile(url);
    return control;
}

void ReleaseIndexFetch::partArrived()
{
    if (--m_pending == 0)
        conclude();
}

QString ReleaseIndexFetch::readStaged(DownloadControl *control, const QString &path,
                                      qint64 maxBytes, QByteArray *content) const
{
    const QString what = control == m_indexDownload ? QStringLiteral("the index")
                                                    : QStringLiteral("the index's signature");
    if (!control->succeeded())
        return QStringLiteral("%1 did not arrive: %2").arg(what, control->errorString());
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read %1: %2").arg(what, file.errorString());
    if (file.size() > maxBytes)
        return QStringLiteral("%1 is larger than %2 bytes").arg(what).arg(maxBytes);
    *content = file.readAll();
    return QString();
}

void ReleaseIndexFetch::conclude()
{
    if (m_finished)
        return;
    m_finished = true;
    QByteArray text;
    QByteArray signature;
    QString problem = readStaged(m_indexDownload, m_indexStaged, ReleaseIndex::MaxIndexBytes, &text);
    if (problem.isEmpty() && m_signatureDownload)
        problem = readStaged(m_signatureDownload, m_signatureStaged, ReleaseIndex::MaxSignatureBytes,
                             &signature);
    for (DownloadControl **control : {&m_indexDownload, &m_signatureDownload}) {
        if (*control)
            (*control)->deleteLater();
        *control = nullptr;
    }
    if (!problem.isEmpty()) {
        m_errorString = problem;
    } else if (m_publicKey.isEmpty()) {
        m_index = ReleaseIndex::fromText(text, &m_errorString);
    } else {
        m_index = ReleaseIndex::fromSigned(text, signature, m_publicKey, m_version, &m_errorString);
    }
    emit finished();
}

#pragma once

#include "core/CompositeJob.h"
#include "update/ReleaseIndex.h"

#include <QByteArray>
#include <QString>

class DownloadControl;
class DownloadPool;
class UpdateTransaction;

// Fetches a release's index (see ReleaseIndex) over the connections of an
// update run's pool into its staging folder, and its signature beside it
// ("<index>.minisig") when a public key is given, and reads them: with a key
// the index counts only with a good signature for the release's version,
// without one it is read as it comes. Fails (IndexRefused) with the reason.
class ReleaseIndexFetch : public CompositeJob
{
    Q_OBJECT

public:
    enum { IndexRefused = UserDefinedError };

    static const QString SignatureSuffix;

    // `indexUrl` is where the index is published; `publicKey` empty: no
    // signature is asked for. The pool and the transaction must outlive the fetch.
    ReleaseIndexFetch(const QString &indexUrl, const QByteArray &publicKey, const QString &version,
                      DownloadPool *pool, UpdateTransaction *transaction, QObject *parent = nullptr);

    // Starts both downloads; returns at once.
    void start() override;

    // Valid once the job has ended without an error.
    const ReleaseIndex &index() const { return m_index; }

protected:
    // Once both downloads have ended, reads what they brought. They stay
    // children of the fetch: their staged names are read then.
    void subjobFinished(Job *job) override;

private:
    // Into a new staged file named after `stagedName`, its name then in `*staged`.
    DownloadControl *fetch(const QString &url, const QString &stagedName, qint64 maxBytes, QString *staged);
    QString readStaged(const DownloadControl *download, const QString &staged, qint64 maxBytes,
                       QByteArray *content) const;

    QString m_indexUrl;
    QByteArray m_publicKey;
    QString m_version;
    DownloadPool *m_pool = nullptr;
    UpdateTransaction *m_transaction = nullptr;
    // Children of the fetch; a kill deletes them (later), and nothing reads them after it.
    DownloadControl *m_indexDownload = nullptr;
    DownloadControl *m_signatureDownload = nullptr;
    QString m_indexStaged;
    QString m_signatureStaged;
    ReleaseIndex m_index;
};

#pragma once

#include "update/ReleaseIndex.h"

#include <QByteArray>
#include <QObject>
#include <QString>

class DownloadControl;
class DownloadPool;
class UpdateTransaction;

// Fetches a release's index (see ReleaseIndex) over the connections of an
// update run's pool into its staging folder, and its signature beside it
// ("<index>.minisig") when a public key is given, and reads them: with a key
// the index counts only with a good signature for the release's version,
// without one it is read as it comes. finished() is emitted exactly once.
class ReleaseIndexFetch : public QObject
{
    Q_OBJECT

public:
    static const QString SignatureSuffix;

    // `indexUrl` is where the index is published; `publicKey` empty: no
    // signature is asked for. The pool and the transaction must outlive the fetch.
    ReleaseIndexFetch(const QString &indexUrl, const QByteArray &publicKey, const QString &version,
                      DownloadPool *pool, UpdateTransaction *transaction, QObject *parent = nullptr);
    ~ReleaseIndexFetch() override;

    // Starts both downloads; returns at once.
    void start();

    bool succeeded() const { return m_index.isValid(); }
    const ReleaseIndex &index() const { return m_index; }
    QString errorString() const { return m_errorString; }

signals:
    void finished();

private:
    DownloadControl *fetch(const QString &url, const QString &stagedPath);
    void partArrived();
    void conclude();
    QString readStaged(DownloadControl *control, const QString &path, qint64 maxBytes,
                       QByteArray *content) const;

    QString m_indexUrl;
    QByteArray m_publicKey;
    QString m_version;
    DownloadPool *m_pool = nullptr;
    UpdateTransaction *m_transaction = nullptr;
    DownloadControl *m_indexDownload = nullptr;
    DownloadControl *m_signatureDownload = nullptr;
    QString m_indexStaged;
    QString m_signatureStaged;
    ReleaseIndex m_index;
    QString m_errorString;
    int m_pending = 0;
    bool m_finished = false;
};

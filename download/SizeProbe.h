#pragma once

#include "http/HttpExchange.h"
#include "http/HttpRoute.h"

#include <QByteArray>
#include <QObject>
#include <QUrl>

class DownloadPool;

// Asks a server for the size and ETag of a file with a HEAD request on a
// connection of a DownloadPool, following redirects as a Download does.
// Finished() comes once; a failed request, an error answer or one without a
// Content-Length leaves the size unknown. The size is the server's word: it
// is for the caller to hold it against its limits.
class SizeProbe : public QObject, private HttpExchange
{
    Q_OBJECT

public:
    SizeProbe(DownloadPool *pool, qint64 fileOrder, QObject *parent = nullptr);
    ~SizeProbe() override;

    void start(const QUrl &url);
    bool isFinished() const { return m_finished; }
    // Whether the answer told the size, and the size it told (0 when it did
    // not; qint64's largest for digits past it).
    bool knowsSize() const { return m_size >= 0; }
    qint64 size() const { return qMax<qint64>(0, m_size); }
    QByteArray etag() const { return m_etag; }

signals:
    void Finished();

private:
    QByteArray requestMethod() const override;
    QUrl requestUrl() const override;
    QList<Header> requestHeaders() const override;
    bool HeadReceived(const HttpResponseHead &head) override;
    bool BodyReceived(const char *data, qint64 size) override;
    void ExchangeEnded(Outcome outcome, const QString &errorString) override;

    void exchangeDone(Outcome outcome);
    void send();

    DownloadPool *m_pool = nullptr;
    HttpRoute m_route;
    QByteArray m_etag;
    qint64 m_fileOrder = 0;
    qint64 m_size = -1;  // -1: unknown
    bool m_redirected = false;
    bool m_inFlight = false;
    bool m_finished = false;
};

#include "download/SizeProbe.h"

#include "download/DownloadPool.h"
#include "http/HttpFields.h"

#include <QMetaObject>

SizeProbe::SizeProbe(DownloadPool *pool, qint64 fileOrder, QObject *parent)
    : QObject(parent)
    , m_pool(pool)
    , m_fileOrder(fileOrder)
{
}

SizeProbe::~SizeProbe()
{
    if (m_inFlight)
        m_pool->withdraw(this);
}

void SizeProbe::start(const QUrl &url)
{
    m_route.reset(url);
    m_size = -1;
    m_etag.clear();
    m_finished = false;
    send();
}

void SizeProbe::send()
{
    m_redirected = false;
    m_inFlight = true;
    m_pool->submit(this, m_fileOrder, -1);
}

QByteArray SizeProbe::requestMethod() const
{
    return "HEAD";
}

QUrl SizeProbe::requestUrl() const
{
    return m_route.url();
}

QList<HttpExchange::Header> SizeProbe::requestHeaders() const
{
    return {Header("Accept-Encoding", "identity")};
}

bool SizeProbe::HeadReceived(const HttpResponseHead &head)
{
    if (head.status >= 300 && head.status < 400 && head.hasHeader("location")) {
        // A redirect that is not followed leaves the size unknown.
        m_redirected = m_route.follow(head) == HttpRoute::Redirect::Followed;
        return false;
    }
    // An error page's length is not the file's size.
    if (head.status >= 200 && head.status < 300) {
        qint64 length = 0;
        m_size = HttpFields::parseContentLength(head.header("content-length"), &length) ? length : -1;
        m_etag = head.header("etag");
    }
    return false;
}

bool SizeProbe::BodyReceived(const char *, qint64)
{
    return false;
}

void SizeProbe::ExchangeEnded(Outcome outcome, const QString &)
{
    m_inFlight = false;
    // Whoever waits for the size may wait in a nested loop or delete the
    // pool: never beneath the connection's own call.
    QMetaObject::invokeMethod(this, [this, outcome] { exchangeDone(outcome); }, Qt::QueuedConnection);
}

void SizeProbe::exchangeDone(Outcome outcome)
{
    if ((m_redirected && outcome == Outcome::Answered)
        || (outcome == Outcome::Unanswered && m_route.mayResendUnanswered())) {
        send();
        return;
    }
    if (outcome != Outcome::Answered) {
        m_size = -1;
        m_etag.clear();
    }
    m_finished = true;
    emit Finished();
}

/*
 * Tracks a request's current URL and two separate counters. follow() changes the state only when
 * it returns Followed, and each redirect is resolved against the URL the last one led to.
 * Following a redirect leaves the resend count alone; only reset() clears it.
 */
#include "http/HttpRoute.h"

#include "http/HttpExchange.h"

namespace {

bool isHttps(const QUrl &url)
{
    return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
}

} // namespace

bool HttpRoute::isWebUrl(const QUrl &url)
{
    const bool http = url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0;
    return url.isValid() && (http || isHttps(url)) && !url.host().isEmpty();
}

QUrl HttpRoute::redirectTarget(const QUrl &from, const HttpResponseHead &head)
{
    // A relative Location such as "/b" takes its scheme and host from `from`, so the checks below
    // see a full URL.
    const QUrl target = from.resolved(QUrl::fromEncoded(head.header("location")));
    const bool downgrade = isHttps(from) && !isHttps(target);
    return isWebUrl(target) && !downgrade ? target : QUrl();
}

void HttpRoute::reset(const QUrl &url)
{
    m_url = url;
    m_redirects = 0;
    m_unanswered = 0;
}

HttpRoute::Redirect HttpRoute::follow(const HttpResponseHead &head)
{
    if (m_redirects >= MaxRedirects)
        return Redirect::TooMany;
    const QUrl target = redirectTarget(m_url, head);
    if (target.isEmpty())
        return Redirect::Refused;
    ++m_redirects;
    m_url = target;
    return Redirect::Followed;
}

bool HttpRoute::mayResendUnanswered()
{
    // Counts before comparing: the 20th call still returns true, the 21st false.
    return ++m_unanswered <= MaxUnanswered;
}

#pragma once

#include <QUrl>

struct HttpResponseHead;

// Where one request goes: its URL, the redirects it followed on the way, and
// the times it went out again because its connection went away before the
// answer began. A Download and a SizeProbe each keep one for their request.
class HttpRoute
{
public:
    // Redirects followed from the URL a request started with, at most.
    static constexpr int MaxRedirects = 5;
    // A connection that keeps going away before it answers is given up after
    // this many new tries.
    static constexpr int MaxUnanswered = 20;

    enum class Redirect {
        Followed,  // url() is where the redirect leads
        TooMany,   // MaxRedirects were followed already
        Refused,   // it leads to no web URL, or from https to http
    };

    // Whether `url` is one to fetch or to hand to a browser: valid, with the
    // scheme http or https (in any case) and a host.
    static bool isWebUrl(const QUrl &url);
    // Where a redirect answer leads from `from`; empty unless it is a web URL,
    // and never from https to http.
    static QUrl redirectTarget(const QUrl &from, const HttpResponseHead &head);

    // Starts over at `url`: no redirect followed, no resend counted.
    void reset(const QUrl &url);
    QUrl url() const { return m_url; }
    // Follows the redirect answer `head` (one with a Location).
    Redirect follow(const HttpResponseHead &head);
    // Counts one more resend after the connection went away before the
    // answer began; false once there have been more than MaxUnanswered.
    bool mayResendUnanswered();

private:
    QUrl m_url;
    int m_redirects = 0;
    int m_unanswered = 0;
};

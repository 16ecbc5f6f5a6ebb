#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QtGlobal>
#include <QString>
#include <QUrl>

// The head of an HTTP answer: status and headers (names in lower case).
struct HttpResponseHead
{
    int status = 0;
    QHash<QByteArray, QByteArray> headers;

    QByteArray header(const QByteArray &lowerCaseName) const { return headers.value(lowerCaseName); }
    bool hasHeader(const QByteArray &lowerCaseName) const { return headers.contains(lowerCaseName); }
};

// One request and its answer on an HttpConnection, seen from the side that
// wants the answer. The connection calls the handlers in this order: head,
// body pieces, end. Every exchange that was handed to a connection gets
// exactly one ExchangeEnded() unless it was cancelled first.
class HttpExchange
{
public:
    enum class Outcome {
        Answered,    // the answer ended as the server framed it, or the exchange stopped reading it
        Failed,      // the answer did not come or broke off; errorString says why
        Unanswered,  // the connection went away before the answer began: the request may go again
        TooSlow,     // the answer came too slowly and was given up (HttpConnection): the request may go again
    };
    using Header = QPair<QByteArray, QByteArray>;

    virtual ~HttpExchange() = default;

    virtual QByteArray requestMethod() const = 0;
    virtual QUrl requestUrl() const = 0;
    virtual QList<Header> requestHeaders() const = 0;
    // How many bytes of the answer are still to come, as far as known; -1
    // when not known. Only a hint for sharing out the connections.
    virtual qint64 expectedBytes() const { return -1; }
    // Called just before the request goes out: a chance to ask for no more
    // than about `bytes` and to leave the rest to another request.
    virtual void narrowTo(qint64 bytes) { Q_UNUSED(bytes); }

    // The answer's head. False: the body is not wanted (it is skipped, or the
    // connection closed when it is large).
    virtual bool HeadReceived(const HttpResponseHead &head) = 0;
    // A piece of the body. False: nothing more is wanted.
    virtual bool BodyReceived(const char *data, qint64 size) = 0;
    virtual void ExchangeEnded(Outcome outcome, const QString &errorString) = 0;
};

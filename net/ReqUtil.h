#pragma once

#include "core/Constants.h"

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QVariantMap>
#include <QWidget>

class QEventLoop;
class QNetworkAccessManager;
class QSslError;
class QTimer;
class QUrl;

// One HTTP GET to the update server, waited for in a local event loop.
//
// fetchUrl() returns only after reqfinished() has been emitted and handled, so
// the caller's handler (and whatever it opens) runs inside that call. Every
// outcome, success or failure, emits reqfinished() exactly once; failures
// (network or TLS errors, error statuses, no data for transferTimeout()
// milliseconds, no whole answer within deadline() milliseconds, or the
// shorter limitDeadline(), however its data trickles in, a body larger than
// MaxReplyBytes) are reported by hasFailed(). With setRetryWhenBusy(), an
// answer 503 or 429 is asked again after its Retry-After (or a back-off), as
// long as the deadline allows.
// The body is logged once, when the reply has finished.
//
// The object is a hidden top-level widget: the creator passed to the
// constructor does not become its parent widget. It is deleted together with
// its creator all the same (see the constructor).
class ReqUtil : public QWidget
{
    Q_OBJECT

public:
    // How long a request may go without receiving any data before it is
    // given up as failed, unless setTransferTimeout() says otherwise.
    static constexpr int DefaultTransferTimeoutMs = Kolu::TransferTimeoutMs;
    // The largest reply body taken; a longer one fails the request. The
    // update server's answers are small JSON objects.
    static constexpr qint64 MaxReplyBytes = 1024 * 1024;
    // The longest a request may take in all, unless setDeadline() or
    // limitDeadline() says otherwise.
    static constexpr int DefaultDeadlineMs = Kolu::ServerRequestDeadlineMs;

    // The creator owns the object: it is deleted when `creator` is destroyed.
    // Pass nullptr to manage the object's life yourself.
    explicit ReqUtil(QWidget *creator);
    ~ReqUtil() override;

    void fetchUrl(QUrl url);
    bool hasFailed() const;
    // Whether a 503 or 429 is asked again within the deadline (off by
    // default: a check that reached the server is not sent again).
    void setRetryWhenBusy(bool retry) { retryWhenBusy = retry; }
    // This object's requests end within `ms` milliseconds in all, however
    // long deadline() is (the version query, which Kolu's start waits on);
    // 0 or less: deadline() alone.
    void limitDeadline(int ms) { deadlineLimitMs = ms; }
    // The body as a JSON object; empty for anything else.
    QVariantMap replyMap();
    // A reply body as replyMap() reads it.
    static QVariantMap mapOf(const QByteArray &body);

    // The time-out of this object's requests sent from now on, in
    // milliseconds (DefaultTransferTimeoutMs unless set).
    void setTransferTimeout(int ms) { transferTimeoutMs = ms; }
    int transferTimeout() const { return transferTimeoutMs; }
    // The deadline of this object's requests sent from now on, in
    // milliseconds; 0 or less restores DefaultDeadlineMs.
    void setDeadline(int ms);
    int deadline() const { return deadlineMs; }

signals:
    void reqfinished();

private slots:
    void httpFinished();
    void httpReadyRead();
    void slotError(QNetworkReply::NetworkError error);
    void slotSslErrors(const QList<QSslError> &errors);

private:
    void send();
    // The deadline of this object's next request: deadline(), or a shorter limit.
    int requestDeadline() const;
    void deadlinePassed();
    // Whether the answer just ended sheds load and is asked again later.
    bool retryLater();
    void finish();

    QNetworkAccessManager *manager = nullptr;
    QTimer *deadlineTimer = nullptr;
    QTimer *retryTimer = nullptr;
    QUrl requestUrl;
    int busyAnswers = 0;
    bool retryWhenBusy = false;
    int transferTimeoutMs = DefaultTransferTimeoutMs;
    int deadlineMs = DefaultDeadlineMs;
    int deadlineLimitMs = 0;
    QNetworkReply *reply = nullptr;
    bool failed = false;
    QString failureReason;  // when it is not the reply's own error
    QEventLoop *waitLoop = nullptr;
    QByteArray body;
};

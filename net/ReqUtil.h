#pragma once

#include "app/Constants.h"

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QVariantMap>
#include <QWidget>

class QEventLoop;
class QNetworkAccessManager;
class QSslError;
class QUrl;

// One HTTP GET to the update server, waited for in a local event loop.
//
// fetchUrl() returns only after reqfinished() has been emitted and handled, so
// the caller's handler (and whatever it opens) runs inside that call. Every
// outcome, success or failure, emits reqfinished() exactly once; failures
// (network or TLS errors, error statuses, no data for transferTimeout()
// milliseconds, a body larger than MaxReplyBytes) are reported by hasFailed().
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

    // The creator owns the object: it is deleted when `creator` is destroyed.
    // Pass nullptr to manage the object's life yourself.
    explicit ReqUtil(QWidget *creator);
    ~ReqUtil() override;

    void fetchUrl(QUrl url);
    bool hasFailed() const;
    // The body as a JSON object; empty for anything else.
    QVariantMap replyMap();
    // A reply body as replyMap() reads it.
    static QVariantMap mapOf(const QByteArray &body);

    // The time-out of every request sent from now on, in milliseconds.
    static void setTransferTimeout(int ms);
    static int transferTimeout();

signals:
    void reqfinished();

private slots:
    void httpFinished();
    void httpReadyRead();
    void slotError(QNetworkReply::NetworkError error);
    void slotSslErrors(const QList<QSslError> &errors);

private:
    QNetworkAccessManager *manager = nullptr;
    QNetworkReply *reply = nullptr;
    bool failed = false;
    QString failureReason;  // when it is not the reply's own error
    QEventLoop *waitLoop = nullptr;
    QByteArray body;
};

#include "net/ReqUtil.h"

#include "http/HttpFields.h"
#include "http/ServerLoad.h"

#include <QDateTime>
#include <QDebug>
#include <QPointer>
#include <QRandomGenerator>
#include <QTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QSslError>
#include <QUrl>

namespace {

void logBody(const QByteArray &body)
{
    qDebug().noquote() << "rtnString::" << QString::fromLatin1(body);
}

} // namespace

ReqUtil::ReqUtil(QWidget *creator)
    : QWidget(nullptr)
    , manager(new QNetworkAccessManager(this))
    , deadlineTimer(new QTimer(this))
    , retryTimer(new QTimer(this))
    , waitLoop(new QEventLoop)
{
    deadlineTimer->setSingleShot(true);
    // Kolu's start waits on it: to the millisecond, not within a coarse timer's 5 %.
    deadlineTimer->setTimerType(Qt::PreciseTimer);
    connect(deadlineTimer, &QTimer::timeout, this, &ReqUtil::deadlinePassed);
    retryTimer->setSingleShot(true);
    connect(retryTimer, &QTimer::timeout, this, &ReqUtil::send);
    // Owned by the creator without being part of its widget tree: the object
    // goes away with it, and never shows inside the creator's window.
    if (creator)
        connect(creator, &QObject::destroyed, this, [this] { delete this; });
}

ReqUtil::~ReqUtil()
{
    if (waitLoop->isRunning()) {
        // Destroyed while fetchUrl() waits (its creator went away): let the
        // wait end and drop the loop once it has returned.
        waitLoop->quit();
        waitLoop->deleteLater();
    } else {
        delete waitLoop;
    }
}

void ReqUtil::fetchUrl(QUrl url)
{
    requestUrl = url;
    busyAnswers = 0;
    // From here on: the name's lookup, the connection and a TLS handshake count.
    deadlineTimer->start(requestDeadline());
    send();
    waitLoop->exec();
}

void ReqUtil::send()
{
    failed = false;
    failureReason.clear();
    body.clear();
    QNetworkRequest request(requestUrl);
    request.setTransferTimeout(transferTimeoutMs);
    reply = manager->get(request);
    // No more than the cap waits in the reply's buffer either.
    reply->setReadBufferSize(MaxReplyBytes + 1);

    connect(reply, &QNetworkReply::finished, this, &ReqUtil::httpFinished);
    connect(reply, &QIODevice::readyRead, this, &ReqUtil::httpReadyRead);
    connect(reply, &QNetworkReply::errorOccurred, this, &ReqUtil::slotError);
    connect(reply, &QNetworkReply::sslErrors, this, &ReqUtil::slotSslErrors);
}

void ReqUtil::deadlinePassed()
{
    failed = true;
    failureReason = QStringLiteral("no whole answer within %1 ms").arg(deadlineTimer->interval());
    if (reply) {
        // httpFinished() follows from the abort.
        reply->abort();
        return;
    }
    // Waiting to ask again: the wait ends here.
    retryTimer->stop();
    qWarning().noquote() << "request failed::" << requestUrl.toString() << failureReason;
    finish();
}

bool ReqUtil::retryLater()
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (!retryWhenBusy || !failed || !failureReason.isEmpty() || (status != 503 && status != 429))
        return false;
    qint64 waitMs = -1;
    if (!HttpFields::parseRetryAfter(reply->rawHeader("Retry-After"), QDateTime::currentDateTimeUtc(), &waitMs))
        waitMs = -1;
    // Never sooner than the server asks, and spread out like the downloads.
    waitMs = qMax(waitMs, ServerLoad::backOffMs(busyAnswers + 1, QRandomGenerator::global()->generate()));
    if (waitMs >= deadlineTimer->remainingTime())
        return false;
    ++busyAnswers;
    qDebug().noquote() << "busy server::" << requestUrl.toString() << "asked again in" << waitMs << "ms";
    retryTimer->start(int(waitMs));
    return true;
}

void ReqUtil::finish()
{
    deadlineTimer->stop();
    // After the handler: the caller's handler has run when the loop ends.
    QPointer<QEventLoop> loop = waitLoop;
    emit reqfinished();
    if (loop)
        loop->quit();
}

bool ReqUtil::hasFailed() const
{
    return failed;
}

QVariantMap ReqUtil::replyMap()
{
    return mapOf(body);
}

QVariantMap ReqUtil::mapOf(const QByteArray &body)
{
    const QJsonDocument document = QJsonDocument::fromJson(body);
    return document.isObject() ? document.object().toVariantMap() : QVariantMap();
}

void ReqUtil::setDeadline(int ms)
{
    deadlineMs = ms > 0 ? ms : DefaultDeadlineMs;
}

int ReqUtil::requestDeadline() const
{
    return deadlineLimitMs > 0 ? qMin(deadlineLimitMs, deadlineMs) : deadlineMs;
}

void ReqUtil::httpFinished()
{
    if (reply->error() != QNetworkReply::NoError)
        failed = true;
    if (retryLater()) {
        reply->deleteLater();
        reply = nullptr;
        return;
    }
    if (failed) {
        // The callers end the run quietly; the log says why.
        qWarning().noquote() << "request failed::" << reply->url().toString()
                             << (failureReason.isEmpty() ? reply->errorString() : failureReason);
    }
    if (failureReason.isEmpty())
        logBody(body);
    reply->deleteLater();
    reply = nullptr;
    finish();
}

void ReqUtil::httpReadyRead()
{
    body += reply->readAll();
    if (body.size() > MaxReplyBytes && failureReason.isEmpty()) {
        failed = true;
        failureReason = QStringLiteral("reply larger than %1 bytes").arg(MaxReplyBytes);
        body.clear();
        // Ends the transfer; httpFinished() follows from the abort.
        reply->abort();
    }
}

void ReqUtil::slotError(QNetworkReply::NetworkError error)
{
    Q_UNUSED(error);
    failed = true;
}

// Certificate errors are never ignored: the reply fails, and the log says why.
void ReqUtil::slotSslErrors(const QList<QSslError> &errors)
{
    failed = true;
    QStringList texts;
    for (const QSslError &error : errors)
        texts.append(error.errorString());
    failureReason = QStringLiteral("TLS: ") + texts.join(QStringLiteral("; "));
}

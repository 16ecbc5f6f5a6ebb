#include "net/ReqUtil.h"

#include <QDebug>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QSslError>
#include <QUrl>

namespace {

int s_transferTimeoutMs = ReqUtil::DefaultTransferTimeoutMs;

void logBody(const QByteArray &body)
{
    qDebug().noquote() << "rtnString::" << QString::fromLatin1(body);
}

} // namespace

ReqUtil::ReqUtil(QWidget *creator)
    : QWidget(nullptr)
    , manager(new QNetworkAccessManager(this))
    , waitLoop(new QEventLoop)
{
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
    QNetworkRequest request(url);
    request.setTransferTimeout(s_transferTimeoutMs);
    reply = manager->get(request);
    // No more than the cap waits in the reply's buffer either.
    reply->setReadBufferSize(MaxReplyBytes + 1);

    connect(reply, &QNetworkReply::finished, this, &ReqUtil::httpFinished);
    connect(reply, &QIODevice::readyRead, this, &ReqUtil::httpReadyRead);
    connect(reply, &QNetworkReply::errorOccurred, this, &ReqUtil::slotError);
    connect(reply, &QNetworkReply::sslErrors, this, &ReqUtil::slotSslErrors);
    // After httpFinished(): the caller's handler has run when the loop ends.
    connect(reply, &QNetworkReply::finished, waitLoop, &QEventLoop::quit);

    waitLoop->exec();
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

void ReqUtil::setTransferTimeout(int ms)
{
    s_transferTimeoutMs = ms;
}

int ReqUtil::transferTimeout()
{
    return s_transferTimeoutMs;
}

void ReqUtil::httpFinished()
{
    if (reply->error() != QNetworkReply::NoError)
        failed = true;
    if (failed) {
        // The callers end the run quietly; the log says why.
        qWarning().noquote() << "request failed::" << reply->url().toString()
                             << (failureReason.isEmpty() ? reply->errorString() : failureReason);
    }
    if (failureReason.isEmpty())
        logBody(body);
    reply->deleteLater();
    reply = nullptr;
    emit reqfinished();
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

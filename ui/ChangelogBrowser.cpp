#include "ui/ChangelogBrowser.h"

#include "core/Constants.h"
#include "http/HttpRoute.h"

#include <QDebug>
#include <QDesktopServices>
#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

namespace {

int s_deadlineMs = ChangelogBrowser::PageDeadlineMs;

// The encoding the server names in Content-Type, else the one the page
// declares, else UTF-8.
QString decodedPage(const QByteArray &body, const QByteArray &contentType)
{
    const int at = contentType.toLower().indexOf("charset=");
    if (at >= 0) {
        QByteArray name = contentType.mid(at + 8);
        const int end = name.indexOf(';');
        if (end >= 0)
            name.truncate(end);
        name = name.trimmed();
        if (name.startsWith('"') && name.endsWith('"') && name.size() >= 2)
            name = name.mid(1, name.size() - 2);
        QStringDecoder decoder(name.constData());
        if (decoder.isValid())
            return decoder.decode(body);
    }
    QStringDecoder decoder(QStringConverter::encodingForHtml(body).value_or(QStringConverter::Utf8));
    return decoder.decode(body);
}

// Takes the page's images out of the document. Their names are the page's,
// and on a screen of more than one pixel per point the painter looks for
// files of those names with "@2x" on the disk (a share on another machine
// included) before it asks loadResource().
void removeImages(QTextDocument *document)
{
    QList<QTextFragment> images;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            if (it.fragment().charFormat().isImageFormat())
                images.append(it.fragment());
        }
    }
    QTextCursor cursor(document);
    for (auto image = images.crbegin(); image != images.crend(); ++image) {
        cursor.setPosition(image->position());
        cursor.setPosition(image->position() + image->length(), QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    }
}

} // namespace

ChangelogBrowser::ChangelogBrowser(QWidget *parent)
    : QTextBrowser(parent)
    , m_manager(new QNetworkAccessManager(this))
    , m_deadline(new QTimer(this))
{
    // Links are handled here (linkActivated()), never followed by the view.
    setOpenLinks(false);
    setOpenExternalLinks(false);
    connect(this, &QTextBrowser::anchorClicked, this, &ChangelogBrowser::linkActivated);
    m_manager->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    m_deadline->setSingleShot(true);
    connect(m_deadline, &QTimer::timeout, this, [this] {
        fail(QStringLiteral("no whole page within %1 ms").arg(m_deadline->interval()));
    });
}

void ChangelogBrowser::load(const QUrl &url)
{
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
        m_reply->deleteLater();
    }
    clear();
    m_body.clear();
    m_url = url;
    QNetworkRequest request(url);
    // As many redirects as a download follows; never from https to http (the policy).
    request.setMaximumRedirectsAllowed(HttpRoute::MaxRedirects);
    request.setTransferTimeout(Kolu::TransferTimeoutMs);
    m_reply = m_manager->get(request);
    m_reply->setReadBufferSize(MaxPageBytes + 1);
    connect(m_reply, &QIODevice::readyRead, this, &ChangelogBrowser::received);
    connect(m_reply, &QNetworkReply::finished, this, &ChangelogBrowser::finished);
    m_deadline->start(s_deadlineMs);
}

void ChangelogBrowser::setDeadline(int ms)
{
    s_deadlineMs = ms > 0 ? ms : PageDeadlineMs;
}

QString ChangelogBrowser::title() const
{
    return document()->metaInformation(QTextDocument::DocumentTitle);
}

void ChangelogBrowser::received()
{
    m_body += m_reply->read(MaxPageBytes + 1 - m_body.size());
    if (m_body.size() > MaxPageBytes)
        fail(QStringLiteral("larger than %1 bytes").arg(MaxPageBytes));
}

void ChangelogBrowser::finished()
{
    QNetworkReply *reply = m_reply;
    if (!reply)
        return;
    received();
    if (!m_reply)
        return;  // too large: failed already
    if (reply->error() != QNetworkReply::NoError) {
        fail(reply->errorString());
        return;
    }
    m_deadline->stop();
    m_reply = nullptr;
    reply->deleteLater();
    m_url = reply->url();
    const QByteArray contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
    const QString text = decodedPage(m_body, contentType);
    m_body.clear();
    // Relative links resolve against the page.
    document()->setBaseUrl(m_url);
    if (contentType.toLower().startsWith("text/plain")) {
        setPlainText(text);
    } else {
        setHtml(text);
        removeImages(document());
    }
    qDebug().noquote() << "change log:: shown::" << m_url.toString();
    emit loadFinished(true);
}

void ChangelogBrowser::fail(const QString &reason)
{
    m_deadline->stop();
    if (m_reply) {
        QNetworkReply *reply = m_reply;
        m_reply = nullptr;
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
    m_body.clear();
    qWarning().noquote() << "change log:: not shown::" << m_url.toString() << reason;
    emit loadFinished(false);
}

ChangelogBrowser::LinkAction ChangelogBrowser::actionFor(const QUrl &page, const QUrl &target)
{
    const QUrl resolved = page.resolved(target);
    if (resolved.hasFragment()
        && resolved.adjusted(QUrl::RemoveFragment) == page.adjusted(QUrl::RemoveFragment))
        return LinkAction::ScrollInPage;
    // Only web links: anything else (file:, a program's own handler, ...)
    // would let the server's page start things on the machine.
    return HttpRoute::isWebUrl(resolved) ? LinkAction::OpenInBrowser : LinkAction::Ignore;
}

void ChangelogBrowser::linkActivated(const QUrl &link)
{
    const QUrl resolved = m_url.resolved(link);
    switch (actionFor(m_url, link)) {
    case LinkAction::ScrollInPage:
        scrollToAnchor(resolved.fragment());
        break;
    case LinkAction::OpenInBrowser:
        QDesktopServices::openUrl(resolved);
        break;
    case LinkAction::Ignore:
        qWarning() << "change log:: link not opened::" << resolved.toString();
        break;
    }
}

QVariant ChangelogBrowser::loadResource(int type, const QUrl &name)
{
    // The page alone is shown: what it names (an image, a style sheet, a
    // local file or device) is neither fetched nor read. Never nothing in
    // answer, though: QTextDocument then reads a local file of that name
    // itself, and the image handler loads an image by the name in the page.
    Q_UNUSED(name);
    if (type == QTextDocument::ImageResource) {
        static const QImage blank = [] {
            QImage image(1, 1, QImage::Format_ARGB32);
            image.fill(Qt::transparent);
            return image;
        }();
        return blank;
    }
    return QStringLiteral("");
}

#include "ui/ChangelogPage.h"

#include "http/HttpRoute.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDesktopServices>
#include <QKeyEvent>
#include <QUrl>
#include <QWebEngineView>

namespace {

bool isUserAction(const QEvent *event)
{
    if (event->type() == QEvent::MouseButtonRelease)
        return true;
    if (event->type() != QEvent::KeyPress)
        return false;
    const int key = static_cast<const QKeyEvent *>(event)->key();
    return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space;
}

} // namespace

ChangelogPage::ChangelogPage(QObject *parent)
    : QWebEnginePage(parent)
{
    connect(this, &QWebEnginePage::loadFinished, this, [this] { m_loading = false; });
    // The view's input arrives at a widget inside it that the engine makes.
    QCoreApplication::instance()->installEventFilter(this);
}

bool ChangelogPage::opensExternally(const QUrl &url)
{
    // Only web links: anything else (file:, a program's own handler, ...)
    // would let the server's page start things on the machine.
    return HttpRoute::isWebUrl(url);
}

bool ChangelogPage::eventFilter(QObject *watched, QEvent *event)
{
    if (isUserAction(event) && watched->isWidgetType()) {
        const QWebEngineView *view = QWebEngineView::forPage(this);
        const auto *widget = static_cast<QWidget *>(watched);
        if (view && (widget == view || view->isAncestorOf(widget)))
            m_sinceUserAction.start();
    }
    return QWebEnginePage::eventFilter(watched, event);
}

bool ChangelogPage::userJustActed() const
{
    return m_sinceUserAction.isValid() && m_sinceUserAction.elapsed() <= UserActionWindowMs;
}

bool ChangelogPage::acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame)
{
    if (type == NavigationTypeLinkClicked && userJustActed()) {
        if (opensExternally(url))
            QDesktopServices::openUrl(url);
        else
            qWarning() << "change log:: link not opened::" << url.toString();
        return false;
    }
    // Frames inside the page belong to it, as long as the user is not sent away.
    if (!isMainFrame && type != NavigationTypeLinkClicked)
        return true;
    switch (type) {
    case NavigationTypeTyped:   // load() by the program
    case NavigationTypeReload:
        m_loading = true;
        return true;
    case NavigationTypeRedirect:
        return m_loading;       // on the way to the page, not away from it
    default:
        qWarning() << "change log:: navigation refused::" << url.toString();
        return false;
    }
}

QWebEnginePage *ChangelogPage::createWindow(WebWindowType type)
{
    Q_UNUSED(type);
    return nullptr;
}

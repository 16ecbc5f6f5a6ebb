#include "ui/ChangelogPage.h"

#include <QDebug>
#include <QDesktopServices>
#include <QUrl>

namespace {

// Schemes a link may hand to the browser; anything else (file:, a program's
// own handler, ...) would let the server's page start things on the machine.
const QLatin1String ExternalSchemes[] = {QLatin1String("http"), QLatin1String("https"),
                                         QLatin1String("mailto")};

} // namespace

ChangelogPage::ChangelogPage(QObject *parent)
    : QWebEnginePage(parent)
{
    connect(this, &QWebEnginePage::loadFinished, this, [this] { m_loading = false; });
}

bool ChangelogPage::opensExternally(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    for (const QLatin1String &allowed : ExternalSchemes) {
        if (scheme == allowed)
            return url.isValid();
    }
    return false;
}

bool ChangelogPage::acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame)
{
    if (type == NavigationTypeLinkClicked) {
        if (opensExternally(url))
            QDesktopServices::openUrl(url);
        else
            qWarning() << "change log:: link not opened::" << url.toString();
        return false;
    }
    // Frames inside the page belong to it.
    if (!isMainFrame)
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

#pragma once

#include <QWebEnginePage>

class QUrl;

// The page of the update prompt's change log. It shows the update server's
// change-log page and nothing else: the load the program starts (and the
// redirects on its way) goes ahead, a link the user clicks opens in the
// user's browser (http, https and mailto only), and every other navigation
// of the page, scripted or submitted, and every pop-up window is refused.
class ChangelogPage : public QWebEnginePage
{
    Q_OBJECT

public:
    explicit ChangelogPage(QObject *parent = nullptr);

    // Whether a link with this URL may be handed to the user's browser.
    static bool opensExternally(const QUrl &url);

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage *createWindow(WebWindowType type) override;

private:
    bool m_loading = false;  // a load that the program started has not finished yet
};

#pragma once

#include <QElapsedTimer>
#include <QWebEnginePage>

class QUrl;

// The page of the update prompt's change log. It shows the update server's
// change-log page and nothing else: the load the program starts (and the
// redirects on its way) goes ahead; a link that the user clicks opens in the
// user's browser (http and https only); every other navigation of the page,
// scripted or submitted, and every pop-up window is refused.
//
// The web engine reports a page script that sets the location like a link
// click; what tells them apart is that the user has just clicked (or pressed
// Enter or Space) in the view.
class ChangelogPage : public QWebEnginePage
{
    Q_OBJECT

public:
    // How recent the user's click must be for a link to go to the browser.
    static constexpr qint64 UserActionWindowMs = 3000;

    explicit ChangelogPage(QObject *parent = nullptr);

    // Whether a link with this URL may be handed to the user's browser.
    static bool opensExternally(const QUrl &url);

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage *createWindow(WebWindowType type) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool userJustActed() const;

    QElapsedTimer m_sinceUserAction;  // since the last click or key press in the view
    bool m_loading = false;  // a load that the program started has not finished yet
};

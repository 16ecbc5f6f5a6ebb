#pragma once

#include <QImage>
#include <QList>
#include <QRect>
#include <QString>

// Looks at an X display and works it as a person would: finds windows by
// title, takes screenshots, clicks with the mouse and types on the keyboard
// (xdotool's XTEST events, which reach the program like real input). Every
// call is bounded in time.
class Desktop
{
public:
    explicit Desktop(const QString &display);

    // Ids of the visible windows whose title matches `titlePattern` (a regular
    // expression, e.g. "^Kolu$").
    QStringList windows(const QString &titlePattern) const;
    // Polls until such a window is visible; empty when `timeoutMs` passed first.
    QString waitForWindow(const QString &titlePattern, int timeoutMs) const;

    QImage screenshot(const QString &window) const;
    // The push buttons of the window's bottom row, left to right, found in a
    // screenshot (retried until `count` of them are painted, or `timeoutMs`).
    QList<QRect> bottomButtons(const QString &window, int count, int timeoutMs) const;
    bool clickButton(const QString &window, int index, int count, int timeoutMs) const;

    bool click(const QString &window, const QPoint &position) const;
    bool key(const QString &window, const QString &keys) const;

    // The buttons of the bottom row in an image, found as runs of columns that
    // differ from the window's background below the last gap row.
    static QList<QRect> findBottomButtons(const QImage &image);

private:
    bool run(const QString &program, const QStringList &arguments,
             QByteArray *output = nullptr) const;

    QString m_display;
};

#pragma once

#include <QString>

#include <memory>

class QProcess;

// A private X server (Xvfb) on a display number that the server picks itself,
// so tests running side by side never share a screen. The constructor returns
// once the display accepts clients (or Xvfb failed); the destructor stops it.
class XvfbDisplay
{
public:
    XvfbDisplay();
    ~XvfbDisplay();

    XvfbDisplay(const XvfbDisplay &) = delete;
    XvfbDisplay &operator=(const XvfbDisplay &) = delete;

    bool isRunning() const;
    QString errorString() const { return m_error; }
    // ":<number>", the value for DISPLAY.
    QString name() const { return m_name; }

private:
    std::unique_ptr<QProcess> m_process;
    QString m_name;
    QString m_error;
};

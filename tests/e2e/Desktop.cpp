/*
 * Runs xdotool and ImageMagick's import as short-lived child processes, one per action, through
 * run(), which points them at m_display. Nothing but that display name is kept between calls.
 * Waits are polling loops that ask afresh every PollIntervalMs. A button click chains the parts: a
 * screenshot, a search of its pixels for the bottom row, a check of the count, then a mouse click
 * at the centre of the rectangle found.
 */
#include "Desktop.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QThread>

namespace {

constexpr int CommandTimeoutMs = 10000;
constexpr int PollIntervalMs = 100;
// A run of differing columns narrower than this is not a button.
constexpr int MinimumButtonWidth = 12;

} // namespace

Desktop::Desktop(const QString &display)
    : m_display(display)
{
}

bool Desktop::run(const QString &program, const QStringList &arguments, QByteArray *output) const
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    process.setProcessEnvironment(env);
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(program, arguments);
    // Also false when the program could not be started. A hung one is killed and waited for, so a
    // call can last twice CommandTimeoutMs.
    if (!process.waitForFinished(CommandTimeoutMs)) {
        process.kill();
        process.waitForFinished(CommandTimeoutMs);
        return false;
    }
    if (output)
        *output = process.readAllStandardOutput();
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

QStringList Desktop::windows(const QString &titlePattern) const
{
    QByteArray out;
    // The result is ignored: xdotool fails when nothing matches, and empty output already gives an
    // empty list. A failed command therefore looks like no window.
    run(QStringLiteral("xdotool"),
        {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"), titlePattern},
        &out);
    return QString::fromLatin1(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QString Desktop::waitForWindow(const QString &titlePattern, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    // Searches at least once, even with a timeout of 0.
    do {
        const QStringList found = windows(titlePattern);
        if (!found.isEmpty())
            return found.constFirst();
        QThread::msleep(PollIntervalMs);
    } while (!deadline.hasExpired());
    return {};
}

QImage Desktop::screenshot(const QString &window) const
{
    QByteArray png;
    if (!run(QStringLiteral("import"),
             {QStringLiteral("-window"), window, QStringLiteral("png:-")}, &png))
        return {};
    return QImage::fromData(png, "PNG");
}

QList<QRect> Desktop::findBottomButtons(const QImage &image)
{
    const int width = image.width();
    const int height = image.height();
    // A failed screenshot is a null image of width 0 and ends here, before pixel() is asked for a
    // position outside it.
    if (width < 4 || height < 4)
        return {};
    // The bottom-right corner lies in the layout's margin: window background.
    const QRgb background = image.pixel(width - 2, height - 2);
    const auto rowIsBackground = [&](int y) {
        for (int x = 0; x < width; ++x) {
            if (image.pixel(x, y) != background)
                return false;
        }
        return true;
    };

    // Skips the margin below the buttons, then climbs to the next row that is all background. With
    // rows 90 to 99 and row 59 empty, bottom is 89 and top 60.
    int bottom = height - 1;
    while (bottom >= 0 && rowIsBackground(bottom))
        --bottom;
    int top = bottom;
    while (top > 0 && !rowIsBackground(top - 1))
        --top;
    if (bottom < 0)
        return {};

    QList<QRect> buttons;
    int runStart = -1;
    // Goes one step past the last column, where busy stays false, to close a run that touches the
    // right edge.
    for (int x = 0; x <= width; ++x) {
        bool busy = false;
        for (int y = top; x < width && y <= bottom && !busy; ++y)
            busy = image.pixel(x, y) != background;
        if (busy && runStart < 0)
            runStart = x;
        if (!busy && runStart >= 0) {
            // x is the first column after the run: 20 to 31 ends at x = 32, is 12 wide and just
            // counts.
            if (x - runStart >= MinimumButtonWidth)
                buttons.append(QRect(QPoint(runStart, top), QPoint(x - 1, bottom)));
            runStart = -1;
        }
    }
    return buttons;
}

QList<QRect> Desktop::bottomButtons(const QString &window, int count, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    QList<QRect> buttons;
    do {
        buttons = findBottomButtons(screenshot(window));
        if (buttons.size() == count)
            return buttons;
        QThread::msleep(PollIntervalMs);
    } while (!deadline.hasExpired());
    // The last attempt, whatever its size: callers must compare it with count.
    return buttons;
}

bool Desktop::clickButton(const QString &window, int index, int count, int timeoutMs) const
{
    const QList<QRect> buttons = bottomButtons(window, count, timeoutMs);
    // An index means a certain button only when the whole row was found; with one missing, the
    // click could hit its neighbour.
    if (buttons.size() != count || index < 0 || index >= count)
        return false;
    return click(window, buttons.at(index).center());
}

bool Desktop::click(const QString &window, const QPoint &position) const
{
    return run(QStringLiteral("xdotool"),
               {QStringLiteral("mousemove"), QStringLiteral("--window"), window,
                QString::number(position.x()), QString::number(position.y()),
                QStringLiteral("click"), QStringLiteral("1")});
}

bool Desktop::key(const QString &window, const QString &keys) const
{
    // Give the window the keyboard focus, then type: XTEST key events go to
    // the focused window like a person's key presses.
    if (!run(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), window}))
        return false;
    // Without --window on purpose: with it, xdotool would use XSendEvent, whose events programs
    // can recognise and ignore.
    return run(QStringLiteral("xdotool"), {QStringLiteral("key"), keys});
}

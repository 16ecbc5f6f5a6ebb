// Usage: singleapp_helper <key>
// Prints "first" or "running". A first instance then prints "message:<text>"
// for each mailbox message, and reads commands from stdin: "check" polls the
// mailbox at once (answered by "checked"), "quit" or end of input ends it.

#include "app/SingleApplication.h"

#include <QSocketNotifier>

#include <cstdio>
#include <unistd.h>

namespace {

void say(const QString &text)
{
    const QByteArray line = text.toUtf8() + '\n';
    std::fwrite(line.constData(), 1, line.size(), stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2)
        return 2;
    const QString key = QString::fromLocal8Bit(argv[1]);

    SingleApplication app(argc, argv, key);
    if (app.alreadyRunning()) {
        say(QStringLiteral("running"));
        return 0;
    }
    say(QStringLiteral("first"));

    QObject::connect(&app, &SingleApplication::messageAvailable, [](const QString &message) {
        say(QStringLiteral("message:") + message);
    });

    QByteArray input;
    QSocketNotifier commands(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&commands, &QSocketNotifier::activated, &app, [&] {
        char buffer[256];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            QCoreApplication::quit();
            return;
        }
        input.append(buffer, got);
        qsizetype end;
        while ((end = input.indexOf('\n')) >= 0) {
            const QByteArray command = input.left(end);
            input.remove(0, end + 1);
            if (command == "check") {
                app.checkForMessage();
                say(QStringLiteral("checked"));
            } else if (command == "quit") {
                QCoreApplication::quit();
            }
        }
    });

    return app.exec();
}

// kolu-fetch: downloads one file with the updater's download engine.
//
//     kolu-fetch [-v] URL OUT [PARTS]
//
// Without PARTS the file is fetched as the update run fetches it: the first
// request's answer tells the size, and the file comes in one part per whole
// MiB. Exits with 0 when the file arrived whole, 1 otherwise.
#include "download/DownloadControl.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStringList>
#include <QTextStream>
#include <QUrl>

#include <cstdio>

namespace {

bool s_verbose = false;

void messageHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtDebugMsg && !s_verbose)
        return;
    std::fprintf(stderr, "%s\n", qPrintable(message));
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (!args.isEmpty() && args.first() == QLatin1String("-v")) {
        s_verbose = true;
        args.removeFirst();
    }
    if (args.size() < 2 || args.size() > 3) {
        std::fprintf(stderr, "usage: kolu-fetch [-v] URL OUT [PARTS]\n");
        return 2;
    }
    qInstallMessageHandler(messageHandler);

    const QString url = args.at(0);
    QFileInfo target(args.at(1));
    DownloadControl control(nullptr, &target);
    QObject::connect(&control, &DownloadControl::FileDownloadFinished, &app,
                     [&] { app.exit(control.succeeded() ? 0 : 1); });
    if (args.size() == 3)
        control.FetchFile(url, qMax(1, args.at(2).toInt()));
    else
        control.FetchFile(url);
    const int code = app.exec();
    if (code != 0)
        std::fprintf(stderr, "kolu-fetch: %s\n", qPrintable(control.errorString()));
    return code;
}

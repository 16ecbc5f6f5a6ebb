// kolu-fetch: downloads one file with the updater's download engine.
//
//     kolu-fetch [-v] URL OUT [PARTS]
//
// Without PARTS the part count follows the update run's rule: one part per
// whole MiB of the file, and 1 for files of at most 1 MiB. Exits with 0 when
// the file arrived whole, 1 otherwise.
#include "download/DownloadControl.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStringList>
#include <QTextStream>
#include <QUrl>

#include <cstdio>

namespace {

constexpr qint64 BytesPerPart = 1024 * 1024;

bool s_verbose = false;

void messageHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtDebugMsg && !s_verbose)
        return;
    std::fprintf(stderr, "%s\n", qPrintable(message));
}

int partCountFor(qint64 size)
{
    return size > BytesPerPart ? int(size / BytesPerPart) : 1;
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
    int parts = 0;
    if (args.size() == 3) {
        parts = args.at(2).toInt();
    } else {
        parts = partCountFor(control.QueryFileSize(QUrl(url)));
    }
    QObject::connect(&control, &DownloadControl::FileDownloadFinished, &app,
                     [&] { app.exit(control.succeeded() ? 0 : 1); });
    control.FetchFile(url, qMax(1, parts));
    const int code = app.exec();
    if (code != 0)
        std::fprintf(stderr, "kolu-fetch: %s\n", qPrintable(control.errorString()));
    return code;
}

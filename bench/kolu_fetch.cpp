// kolu-fetch: the updater's download engine and update run on the command line.
//
//     kolu-fetch [-v] URL OUT
//     kolu-fetch [-v] --manifest MANIFEST.json --into DIR
//     kolu-fetch --sha256 FILE
//
// The first form downloads one file as the update run fetches a file: the
// first request's answer tells the size, and the file comes in one part per
// whole MiB, over connections of its own. It is written beside OUT and takes
// its place (and permissions) once whole: a failed download leaves OUT as it
// was.
//
// The second form carries an update manifest out in the folder DIR, as the
// updater does in Kolu's folder after Update: the test file, every download
// and deletion, all or nothing; a file the manifest offers a patch for comes
// as that patch when DIR holds the version it starts from. No version is
// recorded anywhere.
//
// The third form prints the SHA-256 of FILE as the updater computes it when it
// checks a downloaded file (Sha256::ofFile), in sha256sum's format, so that
// the benchmark can time our hashing against sha256sum's on the same file.
//
// Exits with 0 on success, 1 on failure and 2 on a usage error.
#include "download/DownloadControl.h"
#include "fs/DurableFile.h"
#include "fs/FilePermissions.h"
#include "update/Manifest.h"
#include "core/Sha256.h"
#include "update/UpdateRun.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QNetworkProxyFactory>
#include <QStringList>
#include <QTemporaryFile>
#include <QUrl>

#include <cstdio>

namespace {

bool s_verbose = false;
QElapsedTimer s_clock;

const char Usage[] = "usage: kolu-fetch [-v] URL OUT\n"
                     "       kolu-fetch [-v] --manifest MANIFEST.json --into DIR\n"
                     "       kolu-fetch --sha256 FILE\n";

void messageHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtDebugMsg && !s_verbose)
        return;
    if (s_verbose)
        std::fprintf(stderr, "%7.3f %s\n", s_clock.elapsed() / 1000.0, qPrintable(message));
    else
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

int fetchFile(QCoreApplication &app, const QString &url, const QString &target)
{
    const QFileInfo info(target);
    QTemporaryFile staged(info.absolutePath() + QLatin1Char('/') + info.fileName() + QStringLiteral(".XXXXXX.part"));
    staged.setAutoRemove(false);
    if (!staged.open()) {
        std::fprintf(stderr, "kolu-fetch: Cannot create a file in %s: %s\n", qPrintable(info.absolutePath()),
                     qPrintable(staged.errorString()));
        return 1;
    }
    const QString partPath = staged.fileName();
    staged.close();
    DownloadRequest request;
    request.url = QUrl(url);
    request.file = new QFile(partPath);
    if (request.file->open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        // Private until then: a read-only file could not be opened for writing.
        FilePermissions::takePermissionsOf(partPath, target);
    }
    QString problem;
    {
        DownloadControl control(request);
        QObject::connect(&control, &DownloadControl::FileDownloadFinished, &app,
                         [&](const DownloadResult &result) { app.exit(result.succeeded() ? 0 : 1); });
        control.start();
        if (app.exec() != 0)
            problem = control.errorString();
    }
    if (problem.isEmpty() && !DurableFile::replaceFile(partPath, target))
        problem = QStringLiteral("Cannot replace %1").arg(target);
    if (problem.isEmpty())
        return 0;
    QFile::remove(partPath);
    std::fprintf(stderr, "kolu-fetch: %s\n", qPrintable(problem));
    return 1;
}

int carryOut(QCoreApplication &app, const QString &manifestPath, const QString &folder)
{
    QFile file(manifestPath);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "kolu-fetch: cannot read %s\n", qPrintable(manifestPath));
        return 1;
    }
    const Manifest manifest = Manifest::fromJson(file.readAll());
    if (!manifest.error.isEmpty() || !manifest.unusableReason().isEmpty()) {
        std::fprintf(stderr, "kolu-fetch: unusable manifest: %s\n",
                     qPrintable(manifest.error.isEmpty() ? manifest.unusableReason() : manifest.error));
        return 1;
    }
    if (!QFileInfo(folder).isDir()) {
        std::fprintf(stderr, "kolu-fetch: %s is no folder\n", qPrintable(folder));
        return 1;
    }
    UpdateRun run(manifest, folder);
    QObject::connect(&run, &UpdateRun::result, &app,
                     [&] { app.exit(run.runError() == UpdateRun::NoError ? 0 : 1); });
    run.start();
    const int code = app.exec();
    if (code != 0)
        std::fprintf(stderr, "kolu-fetch: %s\n", qPrintable(run.errorString()));
    return code;
}

int printSha256(const QString &path)
{
    const QString digest = Sha256::ofFile(path);
    if (digest.isEmpty()) {
        std::fprintf(stderr, "kolu-fetch: cannot read %s\n", qPrintable(path));
        return 1;
    }
    std::printf("%s  %s\n", qPrintable(digest), qPrintable(path));
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    s_clock.start();
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (!args.isEmpty() && args.first() == QLatin1String("-v")) {
        s_verbose = true;
        args.removeFirst();
    }
    qInstallMessageHandler(messageHandler);
    // The proxy settings of the system, as the updater uses them.
    QNetworkProxyFactory::setUseSystemConfiguration(true);
    if (args.size() == 4 && args.at(0) == QLatin1String("--manifest")
        && args.at(2) == QLatin1String("--into"))
        return carryOut(app, args.at(1), args.at(3));
    if (args.size() == 2 && args.at(0) == QLatin1String("--sha256"))
        return printSha256(args.at(1));
    if (args.size() != 2 || args.first().startsWith(QLatin1String("--"))) {
        std::fprintf(stderr, "%s", Usage);
        return 2;
    }
    return fetchFile(app, args.at(0), args.at(1));
}

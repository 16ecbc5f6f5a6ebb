#include "update/StagedDownload.h"

#include "download/DownloadControl.h"
#include "update/StagingFolder.h"

#include <QDebug>
#include <QFile>

DownloadControl *StagedDownload::create(DownloadRequest request, std::shared_ptr<const StagingFolder> staging,
                                        const QString &name, QObject *parent)
{
    request.firstRequestBytes = FirstRequestBytes;
    request.displayPath = staging->filePath(name);
    bool resume = !request.resumeRanges.isEmpty() && request.resumeSize >= 0;
    // A resumed file keeps what it holds; any other is written from empty.
    auto target = std::make_unique<QFile>();
    QString problem;
    if (resume && !staging->openFile(target.get(), name, StagingFolder::Access::Write, &problem)) {
        // What is there is no file of the run's own to go on with: it comes whole.
        qInfo().noquote() << "resume refused::" << request.url.toString() << problem;
        resume = false;
        staging->removeFile(name);
    }
    if (!resume) {
        request.resumeRanges.clear();
        request.resumeValidator.clear();
        request.resumeSize = -1;
    }
    if (!resume && !staging->openFile(target.get(), name, StagingFolder::Access::Rewrite, &problem)) {
        request.fileError = QStringLiteral("Cannot write %1: %2").arg(request.displayPath, problem);
        target.reset();
    }
    if (target && request.digestPool) {
        request.pieceBytes = PieceBytes;
        auto reader = std::make_unique<QFile>();
        if (staging->openFile(reader.get(), name, StagingFolder::Access::Read, &problem)) {
            request.digestReader = reader.release();
        } else {
            target.reset();  // closed before it goes (Windows removes no file that is open)
            request.fileError = QStringLiteral("Cannot read %1: %2").arg(request.displayPath, problem);
        }
    }
    if (!target)
        staging->removeFile(name);
    request.file = target.release();
    auto *download = new DownloadControl(request, parent);
    // The control leaves a file it was handed to its caller; it has closed
    // it by now (Windows removes no file that is open). A kill keeps it.
    QObject::connect(download, &DownloadControl::FileDownloadFinished, download,
                     [staging, name](const DownloadResult &result) {
                         if (result.error != DownloadError::NoError && result.error != DownloadError::Killed)
                             staging->removeFile(name);
                     });
    return download;
}

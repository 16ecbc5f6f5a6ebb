#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

class QFile;
class QFileInfo;
class Download;

// Downloads one remote file into one local file over several parallel
// byte-range requests.
//
// The file is written to a temporary file beside the target and only takes
// the target's place once it has arrived whole, so a failed download leaves
// the target as it was. FileDownloadFinished() is emitted exactly once per
// FetchFile(); succeeded() then tells whether the file arrived whole.
class DownloadControl : public QObject
{
    Q_OBJECT

public:
    // What happens to a download that arrived whole.
    enum class CommitMode {
        ReplaceTarget,  // the temporary file replaces the target at once
        KeepStaged,     // the temporary file stays at stagedFilePath() for the caller to commit
    };

    // `targetInfo` names the local file; it must stay valid until FetchFile() returns.
    DownloadControl(QObject *parent, QFileInfo *targetInfo);
    ~DownloadControl() override;

    // Asks the server for the size of `url` with a HEAD request; 0 when unknown.
    qint64 QueryFileSize(QUrl url);

    void setCommitMode(CommitMode mode);
    CommitMode commitMode() const;

    // Starts the download in `partCount` parts (at least 1) and returns at once.
    void FetchFile(const QString &url, int partCount);

    // Stops a running download: every part is aborted, the temporary file is
    // removed, and FileDownloadFinished() follows (not succeeded).
    void abort();

    bool isFinished() const;
    bool succeeded() const;
    QString errorString() const;
    // With CommitMode::KeepStaged, where the finished file waits; empty otherwise.
    QString stagedFilePath() const;

signals:
    void FileDownloadFinished();
    // Bytes written so far of the whole file, and its size (0 when unknown).
    void DownloadProgress(qint64 bytesReceived, qint64 bytesTotal);
};

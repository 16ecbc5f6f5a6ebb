#pragma once

#include "ui_ShowUpdateDialog.h"

#include "update/FailureCause.h"

#include <QDialog>
#include <QFileInfo>
#include <QHash>
#include <QString>

class ReqUtil;
class UpdateRun;
class UpdateStepsModel;

// The window of the update run. Its constructor asks the update server for
// the user's manifest; a usable manifest is carried out by an UpdateRun
// (with the release key the window was given),
// which this window shows: a row per step in the table, the items processed
// on the progress bar, and the bytes, speed and time left on the line between
// them. When the run ends, the last line says how: installed (and that OK
// starts Kolu), failed (why, and where the log is; the failed row is
// selected), or nothing to do. While the commit waits for Kolu to exit or
// for a file in use, the last line says so. OK and Close end the program with the
// relaunch code, also in the middle of a run, which then changes nothing.
class ShowUpdateDialog : public QDialog, public Ui::ShowUpdateDialog
{
    Q_OBJECT

public:
    enum class RunState {
        Idle,           // no usable manifest: the table stays empty
        TestingServer,  // the test file is downloading
        Running,
        Succeeded,      // the folder is updated and the version recorded
        Failed,         // the folder is as it was
        Cancelled,      // stopped by the user; the folder is as it was
        ServerError,    // the test file showed the download server unusable
        Untrusted,      // the release is not signed as the release key demands
    };

    // `releaseKey`: the public key that the release must be signed with
    // (see UpdateRun::setReleaseKey()); empty: no signature is required.
    explicit ShowUpdateDialog(QWidget *parent = nullptr, const QByteArray &releaseKey = QByteArray());
    ~ShowUpdateDialog() override;

    RunState runState() const;

    // The local file of a manifest path: the path without its first 7
    // characters (the server-side prefix), in the current folder. A null
    // QFileInfo when that leads out of the folder or names the folder itself.
    static QFileInfo localFileInfo(const QString &path);
    // "12.4 of 72.7 MiB, 8.1 MiB/s, 8 s left"
    static QString transferText(qint64 received, qint64 total, qint64 bytesPerSecond);
    // What failed, in a sentence for the user: the cause, naming `path`
    // where there is one.
    static QString failureText(FailureCause cause, const QString &path);

public slots:
    // Closing the window in the middle of a run (Escape, title bar) stops the
    // run the same way as OK and Close, without asking for the relaunch.
    void reject() override;

private slots:
    void doConfirmReply();
    void confirmBtn_clicked();
    void closeBtn_clicked();
    void servererror(RunState reason);

private:
    void requestManifest();
    void showWarning(const QString &text, const QString &details = QString());
    // The bar and the transfer line at rest: full when the run succeeded.
    void finishProgress(bool succeeded);
    // The last line, and the log's copy of it.
    void showEnding(const QString &text);
    // What the commit waits for, on the last line until the run ends.
    void showWaiting(const QString &text);
    // The last line of a failed run and the warning box `boxText`, both
    // with `details` (what failed) and the log's path.
    void showFailure(const QString &boxText, const QString &details);
    QString failureDetails() const;
    void markFailedRow();
    void keepCurrentRowInView();
    void stopRun();
    void itemStarted(int index);
    void itemPercent(int index, int percent);
    void itemFinished(int index, bool ok);
    void commitFailed(int index);
    void runFinished();
    // A batch of rows has reached the table (see UpdateStepsModel).
    void stepsShown();

    QByteArray releaseKey;
    UpdateStepsModel *steps = nullptr;
    ReqUtil *request = nullptr;
    UpdateRun *run = nullptr;
    QHash<int, int> finishRows;  // item -> its "download" or "delete" row
    int busyRow = -1;            // the "downloading" row of the item under way
    int processed = 0;           // items finished; the bar shows them with their rows
    bool finishedUnshown = false;  // an item finished since the table last followed the rows
    bool fileColumnSized = false;
    qint64 receivedBytes = 0;  // as the transfer line last showed them
    qint64 totalBytes = 0;
    RunState state = RunState::Idle;
};

#pragma once

#include "ui_ShowUpdateDialog.h"

#include <QDialog>
#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>

#include <memory>

class DownloadControl;
class QStandardItem;
class QStandardItemModel;
class ReqUtil;
class UpdateTransaction;

// The window of the update run. Its constructor asks the update server for
// the user's manifest; once the manifest's test file has passed, the run
// downloads, deletes and downloads again as the manifest lists, one item
// after the other, with a row per step in the table. The application folder
// changes all at once at the end of a run in which every item succeeded, and
// only then is the new version recorded; otherwise it stays as it was.
// OK and Close end the program with the relaunch code, also in the middle
// of a run, which then changes nothing.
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
    };

    explicit ShowUpdateDialog(QWidget *parent = nullptr);
    ~ShowUpdateDialog() override;

    RunState runState() const;

    // The local file of a manifest path: the path without its first 7
    // characters (the server-side prefix), in the current folder. A null
    // QFileInfo when that leads out of the folder or names the folder itself.
    static QFileInfo localFileInfo(const QString &path);
    // One part per whole MiB of `size`, at least 1.
    static int partCountFor(qint64 size);
    // The lines of a text file without their terminators; empty when it cannot be read.
    static QStringList readTextLines(const QString &path);

public slots:
    // Closing the window in the middle of a run (Escape, title bar) stops the
    // run the same way as OK and Close, without asking for the relaunch.
    void reject() override;

private slots:
    void doConfirmReply();
    void confirmBtn_clicked();
    void closeBtn_clicked();
    void servererror();
    void downloadfiles();
    void checkTestFile();

private:
    void requestManifest();
    void takeManifest(const QVariantMap &manifest);
    void showWarning(const QString &text);
    void stopRun();
    bool downloadItem(const QString &path);
    bool deleteItem(const QString &path);
    QStandardItem *appendRow(const QString &action, const QString &path, const QString &status);
    void markFailed(int row);
    void itemProcessed();
    void finishRun(bool ok);

    QStandardItemModel *itemModel = nullptr;
    QUrl currentUrl;
    QString serverUrl;
    QString newVersion;
    QList<QVariant> updateList;
    QList<QVariant> delList;
    QList<QVariant> regList;
    QFileInfo testFileInfo;  // where the test file is staged
    ReqUtil *request = nullptr;

    QVariantMap digests;  // manifest path -> SHA-256 in hex
    QString testFilePath;  // relative to the application folder
    std::unique_ptr<UpdateTransaction> transaction;
    QPointer<DownloadControl> testDownload;
    QPointer<DownloadControl> currentDownload;
    QHash<int, int> stepRows;  // transaction step -> the row that reports it
    int processed = 0;
    RunState state = RunState::Idle;
    bool stopRequested = false;
};

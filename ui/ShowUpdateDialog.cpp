#include "ui/ShowUpdateDialog.h"

#include "core/Constants.h"
#include "core/LogHandler.h"
#include "net/ReqUtil.h"
#include "net/UpdateServer.h"
#include "resources/Resources.h"
#include "settings/Preferences.h"
#include "update/ApplicationFolder.h"
#include "update/Manifest.h"
#include "update/UpdateRun.h"
#include "update/VersionFloor.h"
#include "ui/UpdateStepsModel.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QHeaderView>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QUrlQuery>

namespace {

const char ManifestPage[] = "/qz-update.php";
const char EmailNotExisted[] = "Email Is Not Existed";
const char AlreadyNewest[] = "Already is newest version";

constexpr int FileColumnPercent = 60;
constexpr double BytesPerMiB = 1048576.0;

// The value as it must travel in a query: every byte but the unreserved ones
// percent-encoded, so that "+", "&", "=", "#" and blanks reach the server as
// themselves.
QString queryValue(const QString &value)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

QString mebibytes(qint64 bytes)
{
    return QString::number(bytes / BytesPerMiB, 'f', 1);
}

} // namespace

ShowUpdateDialog::ShowUpdateDialog(QWidget *parent, const QByteArray &releaseKey)
    : QDialog(parent)
    , releaseKey(releaseKey)
{
    setupUi(this);

    steps = new UpdateStepsModel(this);
    steps->setHeaders({tr("Action"), tr("File"), tr("Status")});
    transferLabel->clear();
    resultLabel->clear();
    showfiles->setAccessibleName(tr("Update steps"));
    transferLabel->setAccessibleName(tr("Transfer"));
    progressBar->setAccessibleName(tr("Items processed"));
    resultLabel->setAccessibleName(tr("Result"));
    // Return presses OK; Escape closes the window (reject()).
    buttonBox->button(QDialogButtonBox::Ok)->setDefault(true);

    setWindowIcon(loadIcon(Kolu::WindowIconName));
    setWindowTitle(tr("update Kolu..."));

    requestManifest();

    connect(buttonBox, &QDialogButtonBox::accepted, this, &ShowUpdateDialog::confirmBtn_clicked);
    connect(buttonBox, &QDialogButtonBox::rejected, this, &ShowUpdateDialog::closeBtn_clicked);

    showfiles->setModel(steps);
    showfiles->setShowGrid(false);
    showfiles->verticalHeader()->hide();
    // After the view's own handlers, so that the view knows the new rows.
    connect(steps, &UpdateStepsModel::rowsInserted, this, &ShowUpdateDialog::stepsShown);
}

ShowUpdateDialog::~ShowUpdateDialog()
{
    delete run;  // an unfinished run puts the folder back
}

ShowUpdateDialog::RunState ShowUpdateDialog::runState() const
{
    return state;
}

QFileInfo ShowUpdateDialog::localFileInfo(const QString &path)
{
    const QString relative = ApplicationFolder::downloadTarget(path);
    QFileInfo info;
    if (!relative.isEmpty())
        info.setFile(QDir::currentPath() + QLatin1Char('/') + relative);
    qDebug() << "localfilepath::" << info.filePath();
    return info;
}

QString ShowUpdateDialog::transferText(qint64 received, qint64 total, qint64 bytesPerSecond)
{
    const QString speed = mebibytes(bytesPerSecond);
    if (bytesPerSecond <= 0 || total <= received)
        return tr("%1 of %2 MiB, %3 MiB/s").arg(mebibytes(received), mebibytes(total), speed);
    const qint64 secondsLeft = (total - received + bytesPerSecond - 1) / bytesPerSecond;
    return tr("%1 of %2 MiB, %3 MiB/s, %4 s left")
        .arg(mebibytes(received), mebibytes(total), speed)
        .arg(secondsLeft);
}

QString ShowUpdateDialog::failureText(FailureCause cause, const QString &path)
{
    switch (cause) {
    case FailureCause::None:
        break;
    case FailureCause::Server:
        return tr("The download server could not be used.");
    case FailureCause::NotArrived:
        if (!path.isEmpty())
            return tr("%1 did not arrive whole from the server.").arg(path);
        return tr("A file did not arrive whole from the server.");
    case FailureCause::Mismatch:
        if (!path.isEmpty())
            return tr("%1 arrived but did not match the release.").arg(path);
        return tr("A file arrived but did not match the release.");
    case FailureCause::Disk:
        if (!path.isEmpty())
            return tr("%1 could not be written to the disk.").arg(path);
        return tr("The disk did not take the update's files.");
    case FailureCause::BusyFile:
        return tr("%1 is in use by another program.").arg(path);
    case FailureCause::Untrusted:
        return tr("The release could not be verified.");
    case FailureCause::Stopped:
        return tr("The update was stopped.");
    }
    return QString();
}

void ShowUpdateDialog::reject()
{
    stopRun();
    QDialog::reject();
}

void ShowUpdateDialog::requestManifest()
{
    Preferences *preferences = Preferences::instance();
    const QString email = preferences->userEmail().trimmed();
    const QString version = preferences->version();

    QUrlQuery query;
    query.addQueryItem(QStringLiteral("email"), queryValue(email));
    query.addQueryItem(QStringLiteral("version"), queryValue(version));
    QUrl url(UpdateServer::pageUrl(QLatin1String(ManifestPage)));
    url.setQuery(query);
    qDebug() << "surl::" << url.toString(QUrl::FullyEncoded);

    request = new ReqUtil(this);
    // The user asked for the update: a busy server is asked again while the deadline allows.
    request->setRetryWhenBusy(true);
    connect(request, &ReqUtil::reqfinished, this, &ShowUpdateDialog::doConfirmReply);
    request->fetchUrl(url);
}

void ShowUpdateDialog::doConfirmReply()
{
    if (request->hasFailed()) {
        QCoreApplication::exit(Kolu::RelaunchCode);
        return;
    }
    const Manifest manifest = Manifest::fromMap(request->replyMap());
    qDebug() << "error::" << manifest.error;
    if (manifest.error == QLatin1String(EmailNotExisted)) {
        showWarning(tr("User Is Not Existed."));
        return;
    }
    if (manifest.error == QLatin1String(AlreadyNewest)) {
        showWarning(tr("Kolu's Version is already the latest."));
        return;
    }
    if (!manifest.error.isEmpty())
        return;
    const QString unusable = manifest.unusableReason();
    if (!unusable.isEmpty()) {
        qWarning().noquote() << "unusable manifest::" << unusable;
        showFailure(tr("Server errors, can not update"), tr("The update server's answer could not be used."));
        return;
    }

    progressBar->setRange(0, manifest.itemCount());
    qDebug() << "newest version::" << manifest.newVersion;
    qDebug() << "server::" << manifest.server;
    qDebug() << "newversion::" << manifest.newVersion;
    qDebug() << "testfile::" << manifest.testFile;

    run = new UpdateRun(manifest, QDir::currentPath());
    run->setReleaseKey(releaseKey);
    run->setInstalledVersion(Preferences::instance()->version());
    run->setVersionFloor(VersionFloor::read());
    run->setVersionRecorder(VersionFloor::raisingWith(&Preferences::recordVersion));
    connect(run, &UpdateRun::serverTested, this, [this] { state = RunState::Running; });
    // A signed release may hold more than the manifest's lists.
    connect(run, &UpdateRun::planned, this, [this](int itemCount) { progressBar->setRange(0, itemCount); });
    connect(run, &UpdateRun::itemStarted, this, &ShowUpdateDialog::itemStarted);
    connect(run, &UpdateRun::itemPercent, this, &ShowUpdateDialog::itemPercent);
    connect(run, &UpdateRun::itemFinished, this, &ShowUpdateDialog::itemFinished);
    connect(run, &UpdateRun::commitFailed, this, &ShowUpdateDialog::commitFailed);
    connect(run, &UpdateRun::waitingForKolu, this, [this] { showWaiting(tr("Waiting for Kolu to close...")); });
    connect(run, &UpdateRun::waitingForBusyFile, this,
            [this](const QString &path) { showWaiting(tr("Waiting for %1, in use...").arg(path)); });
    connect(run, &UpdateRun::transferProgress, this,
            [this](qint64 received, qint64 total, qint64 speed) {
                receivedBytes = received;
                totalBytes = total;
                transferLabel->setText(transferText(received, total, speed));
            });
    connect(run, &UpdateRun::result, this, &ShowUpdateDialog::runFinished, Qt::QueuedConnection);
    state = RunState::TestingServer;
    run->start();
}

void ShowUpdateDialog::showWarning(const QString &text, const QString &details)
{
    QMessageBox box(QMessageBox::Warning, tr("Information"), text, QMessageBox::Yes, this);
    box.setInformativeText(details);
    box.setDefaultButton(QMessageBox::Yes);
    box.setEscapeButton(QMessageBox::Yes);
    box.exec();
}

void ShowUpdateDialog::finishProgress(bool succeeded)
{
    // A range of 0 to 0 would go on as a busy bar.
    if (progressBar->maximum() == 0)
        progressBar->setRange(0, 1);
    if (succeeded)
        progressBar->setValue(progressBar->maximum());
    else if (progressBar->value() < 0)
        progressBar->setValue(0);
    transferLabel->setText(tr("%1 of %2 MiB").arg(mebibytes(receivedBytes), mebibytes(totalBytes)));
}

void ShowUpdateDialog::showEnding(const QString &text)
{
    resultLabel->setText(text);
    qInfo().noquote() << "ending::" << text;
}

void ShowUpdateDialog::showWaiting(const QString &text)
{
    // Each wait for a busy file is told; the log has it once.
    if (resultLabel->text() == text)
        return;
    resultLabel->setText(text);
    qInfo().noquote() << "waiting::" << text;
}

void ShowUpdateDialog::showFailure(const QString &boxText, const QString &details)
{
    const QString log = QDir::toNativeSeparators(logFilePath());
    showEnding(tr("The update failed. %1 The installed version is unchanged. Details are in the log: %2")
                   .arg(details, log));
    showWarning(boxText, details + QLatin1Char('\n') + tr("Details are in the log: %1").arg(log));
}

QString ShowUpdateDialog::failureDetails() const
{
    return failureText(run->failureCause(), run->failedPath());
}

void ShowUpdateDialog::markFailedRow()
{
    steps->flush();
    const int row = finishRows.value(run->failedItem(), -1);
    if (row < 0)
        return;
    const QModelIndex index = steps->index(row, UpdateStepsModel::ActionColumn);
    showfiles->setCurrentIndex(index);
    showfiles->selectRow(row);
    showfiles->scrollTo(index, QAbstractItemView::PositionAtCenter);
    // Rows that have only just arrived still make the view show or hide its
    // scroll bars, later, which moves the rows under the viewport's edge:
    // the row is brought back when they do.
    connect(showfiles->verticalScrollBar(), &QScrollBar::rangeChanged, this,
            &ShowUpdateDialog::keepCurrentRowInView);
}

void ShowUpdateDialog::keepCurrentRowInView()
{
    showfiles->scrollTo(showfiles->currentIndex(), QAbstractItemView::EnsureVisible);
}

void ShowUpdateDialog::confirmBtn_clicked()
{
    stopRun();
    close();
    QCoreApplication::exit(Kolu::RelaunchCode);
}

void ShowUpdateDialog::closeBtn_clicked()
{
    stopRun();
    close();
    QCoreApplication::exit(Kolu::RelaunchCode);
}

void ShowUpdateDialog::stopRun()
{
    if (run && !run->isFinished()) {
        run->kill();
        // A commit that got to its end as it was stopped: runFinished() tells.
        if (run->runError() != UpdateRun::Aborted)
            return;
        steps->flush();
        state = RunState::Cancelled;
        finishProgress(false);
        showEnding(tr("The update was stopped. The installed version is unchanged."));
    }
}

void ShowUpdateDialog::servererror(RunState reason)
{
    state = reason;
    showFailure(tr("Server errors, can not update"),
                run ? failureDetails() : failureText(FailureCause::Server, QString()));
    QCoreApplication::exit(Kolu::RelaunchCode);
}

void ShowUpdateDialog::itemStarted(int index)
{
    const Manifest::Item &item = run->items().at(index);
    busyRow = steps->appendStep(tr("downloading"), item.path, tr("busying"));
}

void ShowUpdateDialog::itemPercent(int, int percent)
{
    if (busyRow >= 0)
        steps->setStatus(busyRow, tr("busying") + QStringLiteral(" %1%").arg(percent));
}

void ShowUpdateDialog::itemFinished(int index, bool ok)
{
    const Manifest::Item &item = run->items().at(index);
    const bool download = item.kind == Manifest::Item::Kind::Download;
    if (busyRow >= 0) {
        steps->setStatus(busyRow, tr("busying"));
        busyRow = -1;
    }
    finishRows.insert(index, steps->appendStep(download ? tr("download") : tr("delete"), item.path,
                                               ok ? tr("done") : tr("failed")));
    ++processed;
    finishedUnshown = true;
    if (download && !fileColumnSized) {
        fileColumnSized = true;
        showfiles->setColumnWidth(UpdateStepsModel::FileColumn, showfiles->width() * FileColumnPercent / 100);
    }
}

void ShowUpdateDialog::commitFailed(int index)
{
    steps->setStatus(finishRows.value(index, -1), tr("failed"));
}

void ShowUpdateDialog::runFinished()
{
    if (!run)
        return;
    steps->flush();
    finishProgress(run->runError() == UpdateRun::NoError);
    const QString version = run->manifest().newVersion;
    switch (run->runError()) {
    case UpdateRun::NoError:
        state = RunState::Succeeded;
        if (run->items().isEmpty())
            showEnding(tr("There was nothing to download or delete. Kolu %1 is installed. OK starts Kolu.")
                           .arg(version));
        else
            showEnding(tr("Kolu %1 is now installed. OK starts Kolu.").arg(version));
        break;
    case UpdateRun::Aborted:
        state = RunState::Cancelled;  // stopRun() has said so
        break;
    case UpdateRun::ServerTestFailed:
        servererror(RunState::ServerError);
        break;
    case UpdateRun::UntrustedRelease:
        servererror(RunState::Untrusted);
        break;
    default: {
        state = RunState::Failed;
        markFailedRow();
        showFailure(tr("Some files could not be updated. The installed version is unchanged."),
                    failureDetails());
        break;
    }
    }
}

void ShowUpdateDialog::stepsShown()
{
    if (!finishedUnshown)
        return;
    finishedUnshown = false;
    progressBar->setValue(processed);
    showfiles->scrollToBottom();
}

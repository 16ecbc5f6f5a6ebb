#include "ui/ShowUpdateDialog.h"

#include "app/Constants.h"
#include "net/ReqUtil.h"
#include "net/UpdateServer.h"
#include "resources/Resources.h"
#include "settings/Preferences.h"
#include "update/ApplicationFolder.h"
#include "update/Manifest.h"
#include "update/UpdateRun.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QHeaderView>
#include <QLocale>
#include <QMessageBox>
#include <QStandardItemModel>
#include <QUrlQuery>

namespace {

const char ManifestPage[] = "/qz-update.php";
const char EmailNotExisted[] = "Email Is Not Existed";
const char AlreadyNewest[] = "Already is newest version";

constexpr int FileColumn = 1;
constexpr int StatusColumn = 2;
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

    itemModel = new QStandardItemModel;
    itemModel->setColumnCount(3);
    itemModel->setHeaderData(0, Qt::Horizontal, tr("Action"), Qt::EditRole);
    itemModel->setHeaderData(FileColumn, Qt::Horizontal, tr("File"), Qt::EditRole);
    itemModel->setHeaderData(StatusColumn, Qt::Horizontal, tr("Status"), Qt::EditRole);
    transferLabel->clear();

    setWindowIcon(loadIcon(Kolu::WindowIconName));
    setWindowTitle(tr("update Kolu..."));

    requestManifest();

    connect(buttonBox, &QDialogButtonBox::accepted, this, &ShowUpdateDialog::confirmBtn_clicked);
    connect(buttonBox, &QDialogButtonBox::rejected, this, &ShowUpdateDialog::closeBtn_clicked);

    showfiles->setModel(itemModel);
    showfiles->setShowGrid(false);
    showfiles->verticalHeader()->hide();
}

ShowUpdateDialog::~ShowUpdateDialog()
{
    delete run;  // an unfinished run puts the folder back
    delete itemModel;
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
        showWarning(tr("Server errors, can not update"));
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
    run->setVersionRecorder(&Preferences::recordVersion);
    connect(run, &UpdateRun::serverTested, this, [this] { state = RunState::Running; });
    // A signed release may hold more than the manifest's lists.
    connect(run, &UpdateRun::planned, this, [this](int itemCount) { progressBar->setRange(0, itemCount); });
    connect(run, &UpdateRun::itemStarted, this, &ShowUpdateDialog::itemStarted);
    connect(run, &UpdateRun::itemPercent, this, &ShowUpdateDialog::itemPercent);
    connect(run, &UpdateRun::itemFinished, this, &ShowUpdateDialog::itemFinished);
    connect(run, &UpdateRun::commitFailed, this, &ShowUpdateDialog::commitFailed);
    connect(run, &UpdateRun::transferProgress, this,
            [this](qint64 received, qint64 total, qint64 speed) {
                transferLabel->setText(transferText(received, total, speed));
            });
    connect(run, &UpdateRun::result, this, &ShowUpdateDialog::runFinished, Qt::QueuedConnection);
    state = RunState::TestingServer;
    run->start();
}

void ShowUpdateDialog::showWarning(const QString &text)
{
    QMessageBox::warning(this, tr("Information"), text, QMessageBox::Yes, QMessageBox::NoButton);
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
        state = RunState::Cancelled;
    }
}

void ShowUpdateDialog::servererror(RunState reason)
{
    state = reason;
    showWarning(tr("Server errors, can not update"));
    QCoreApplication::exit(Kolu::RelaunchCode);
}

void ShowUpdateDialog::itemStarted(int index)
{
    const Manifest::Item &item = run->items().at(index);
    busyStatus = appendRow(tr("downloading"), item.path, tr("busying"));
}

void ShowUpdateDialog::itemPercent(int, int percent)
{
    if (busyStatus)
        busyStatus->setText(tr("busying") + QStringLiteral(" %1%").arg(percent));
}

void ShowUpdateDialog::itemFinished(int index, bool ok)
{
    const Manifest::Item &item = run->items().at(index);
    const bool download = item.kind == Manifest::Item::Kind::Download;
    if (busyStatus) {
        busyStatus->setText(tr("busying"));
        busyStatus = nullptr;
    }
    finishRows.insert(index, itemModel->rowCount());
    appendRow(download ? tr("download") : tr("delete"), item.path, ok ? tr("done") : tr("failed"));
    ++processed;
    progressBar->setValue(processed);
    showfiles->scrollToBottom();
    if (download)
        showfiles->setColumnWidth(FileColumn, showfiles->width() * FileColumnPercent / 100);
}

void ShowUpdateDialog::commitFailed(int index)
{
    if (QStandardItem *status = itemModel->item(finishRows.value(index, -1), StatusColumn))
        status->setText(tr("failed"));
}

void ShowUpdateDialog::runFinished()
{
    if (!run)
        return;
    switch (run->error()) {
    case UpdateRun::NoError:
        state = RunState::Succeeded;
        break;
    case UpdateRun::Aborted:
        state = RunState::Cancelled;
        break;
    case UpdateRun::ServerTestFailed:
        servererror(RunState::ServerError);
        break;
    case UpdateRun::UntrustedRelease:
        servererror(RunState::Untrusted);
        break;
    default:
        state = RunState::Failed;
        showWarning(tr("Some files could not be updated. The installed version is unchanged."));
        break;
    }
}

QStandardItem *ShowUpdateDialog::appendRow(const QString &action, const QString &path,
                                           const QString &status)
{
    auto *statusItem = new QStandardItem(status);
    itemModel->appendRow({new QStandardItem(action), new QStandardItem(path), statusItem});
    return statusItem;
}

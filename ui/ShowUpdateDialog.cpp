#include "ui/ShowUpdateDialog.h"

#include "app/Constants.h"
#include "download/DownloadControl.h"
#include "net/ReqUtil.h"
#include "net/UpdateServer.h"
#include "resources/Resources.h"
#include "settings/Preferences.h"
#include "update/UpdateTransaction.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QHeaderView>
#include <QMessageBox>
#include <QStandardItemModel>
#include <QTextStream>
#include <QTimer>
#include <QUrlQuery>

namespace {

const char ManifestPage[] = "/qz-update.php";
const char EmailNotExisted[] = "Email Is Not Existed";
const char AlreadyNewest[] = "Already is newest version";
const char ServerFailureMarker[] = "Bad Request (Invalid Hostname)";
const char RegistryTool[] = "reg.exe";

// Characters of a manifest path that exist only on the server.
constexpr int ServerPrefixLength = 7;
constexpr qint64 BytesPerPart = 1048576;
constexpr int FileColumn = 1;
constexpr int StatusColumn = 2;
constexpr int FileColumnPercent = 60;

// A manifest value as text: strings as they are, numbers in decimal, booleans
// as true or false; objects, arrays and absent values give an empty string.
QString textOf(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::QVariantList:
    case QMetaType::QVariantMap:
    case QMetaType::QStringList:
        return QString();
    default:
        return value.toString();
    }
}

// A manifest list with its elements as text; empty unless the value is an array.
QList<QVariant> listOf(const QVariant &value)
{
    QList<QVariant> texts;
    if (value.typeId() != QMetaType::QVariantList && value.typeId() != QMetaType::QStringList)
        return texts;
    const QList<QVariant> elements = value.toList();
    for (const QVariant &element : elements)
        texts.append(textOf(element));
    return texts;
}

// The value as it must travel in a query: every byte but the unreserved ones
// percent-encoded, so that "+", "&", "=", "#" and blanks reach the server as
// themselves.
QString queryValue(const QString &value)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

// A manifest path of the download lists relative to the application folder;
// empty when it leads out of the folder.
QString downloadTarget(const QString &path)
{
    const QString local = path.size() < ServerPrefixLength ? path : path.mid(ServerPrefixLength);
    return UpdateTransaction::insidePath(local);
}

QString sha256Of(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return QString::fromLatin1(hash.result().toHex());
}

} // namespace

ShowUpdateDialog::ShowUpdateDialog(QWidget *parent)
    : QDialog(parent)
{
    setupUi(this);

    itemModel = new QStandardItemModel;
    itemModel->setColumnCount(3);
    itemModel->setHeaderData(0, Qt::Horizontal, tr("Action"), Qt::EditRole);
    itemModel->setHeaderData(FileColumn, Qt::Horizontal, tr("File"), Qt::EditRole);
    itemModel->setHeaderData(StatusColumn, Qt::Horizontal, tr("Status"), Qt::EditRole);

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
    delete testDownload.data();
    transaction.reset();
    delete itemModel;
}

ShowUpdateDialog::RunState ShowUpdateDialog::runState() const
{
    return state;
}

QFileInfo ShowUpdateDialog::localFileInfo(const QString &path)
{
    const QString relative = downloadTarget(path);
    QFileInfo info;
    if (!relative.isEmpty())
        info.setFile(QDir::currentPath() + QLatin1Char('/') + relative);
    qDebug() << "localfilepath::" << info.filePath();
    return info;
}

int ShowUpdateDialog::partCountFor(qint64 size)
{
    return size > BytesPerPart ? int(size / BytesPerPart) : 1;
}

QStringList ShowUpdateDialog::readTextLines(const QString &path)
{
    QStringList lines;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return lines;
    QTextStream stream(&file);
    while (!stream.atEnd())
        lines.append(stream.readLine());
    file.close();
    return lines;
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
    connect(request, &ReqUtil::reqfinished, this, &ShowUpdateDialog::doConfirmReply);
    request->fetchUrl(url);
}

void ShowUpdateDialog::doConfirmReply()
{
    if (request->hasFailed()) {
        QCoreApplication::exit(Kolu::RelaunchCode);
        return;
    }
    const QVariantMap manifest = request->replyMap();
    const QString error = textOf(manifest.value(QStringLiteral("error")));
    qDebug() << "error::" << error;
    if (error == QLatin1String(EmailNotExisted)) {
        showWarning(tr("User Is Not Existed."));
        return;
    }
    if (error == QLatin1String(AlreadyNewest)) {
        showWarning(tr("Kolu's Version is already the latest."));
        return;
    }
    if (!error.isEmpty())
        return;

    // Without these the run could neither download nor record anything.
    const QString testFile = textOf(manifest.value(QStringLiteral("testfile")));
    if (textOf(manifest.value(QStringLiteral("newversion"))).isEmpty()
        || textOf(manifest.value(QStringLiteral("server"))).isEmpty()
        || (!testFile.isEmpty() && downloadTarget(testFile).isEmpty())) {
        showWarning(tr("Server errors, can not update"));
        return;
    }
    takeManifest(manifest);
}

void ShowUpdateDialog::takeManifest(const QVariantMap &manifest)
{
    delList = listOf(manifest.value(QStringLiteral("dellist")));
    updateList = listOf(manifest.value(QStringLiteral("updatelist")));
    regList = listOf(manifest.value(QStringLiteral("reglist")));
    progressBar->setRange(0, int(updateList.size() + delList.size() + regList.size()));

    qDebug() << "newest version::" << textOf(manifest.value(QStringLiteral("newversion")));
    serverUrl = textOf(manifest.value(QStringLiteral("server")));
    qDebug() << "server::" << serverUrl;
    newVersion = textOf(manifest.value(QStringLiteral("newversion")));
    qDebug() << "newversion::" << newVersion;
    const QString testFile = textOf(manifest.value(QStringLiteral("testfile")));
    qDebug() << "testfile::" << testFile;
    const QVariant sha256 = manifest.value(QStringLiteral("sha256"));
    if (sha256.typeId() == QMetaType::QVariantMap)
        digests = sha256.toMap();

    transaction = std::make_unique<UpdateTransaction>(QDir::currentPath());
    if (!transaction->isValid()) {
        qWarning() << "cannot stage in::" << QDir::currentPath();
        transaction.reset();
        showWarning(tr("Some files could not be updated. The installed version is unchanged."));
        return;
    }

    state = RunState::TestingServer;
    if (testFile.isEmpty()) {
        // Nothing to test the server with: the check passes once the window runs.
        QTimer::singleShot(0, this, &ShowUpdateDialog::checkTestFile);
        return;
    }
    localFileInfo(testFile);
    testFilePath = downloadTarget(testFile);
    testFileInfo.setFile(transaction->newStagedPath(testFilePath));
    testDownload = new DownloadControl(nullptr, &testFileInfo);
    connect(testDownload, &DownloadControl::FileDownloadFinished, this,
            &ShowUpdateDialog::checkTestFile);
    testDownload->FetchFile(serverUrl + testFile, 1);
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
    if (state == RunState::TestingServer) {
        stopRequested = true;
        if (testDownload && !testDownload->isFinished())
            testDownload->abort();
        transaction.reset();
        state = RunState::Cancelled;
    } else if (state == RunState::Running && !stopRequested) {
        // The run notices when the current wait ends and puts everything back.
        stopRequested = true;
        if (currentDownload && !currentDownload->isFinished())
            currentDownload->abort();
    }
}

void ShowUpdateDialog::servererror()
{
    state = RunState::ServerError;
    transaction.reset();
    showWarning(tr("Server errors, can not update"));
    QCoreApplication::exit(Kolu::RelaunchCode);
}

void ShowUpdateDialog::checkTestFile()
{
    if (stopRequested || state != RunState::TestingServer)
        return;
    bool arrived = false;
    if (testDownload) {
        arrived = testDownload->succeeded();
        testDownload->deleteLater();
    }
    // A test file that did not arrive or is empty counts as passed.
    const QStringList lines = arrived ? readTextLines(testFileInfo.filePath()) : QStringList();
    if (!lines.isEmpty() && lines.first().contains(QLatin1String(ServerFailureMarker))) {
        servererror();
        return;
    }
    if (arrived)
        stepRows.insert(transaction->replace(testFilePath, testFileInfo.filePath()), -1);
    downloadfiles();
}

void ShowUpdateDialog::downloadfiles()
{
    qDebug() << "updatelist size::" << updateList.size();
    const QString registryTool = QDir::current().filePath(QLatin1String(RegistryTool));
    if (QFile::exists(registryTool))
        QFile::remove(registryTool);

    processed = 0;
    state = RunState::Running;
    bool ok = true;
    for (const QVariant &item : std::as_const(updateList)) {
        ok = downloadItem(item.toString());
        if (!ok || stopRequested)
            break;
    }
    for (qsizetype i = 0; ok && !stopRequested && i < delList.size(); ++i)
        ok = deleteItem(delList.at(i).toString());
    for (qsizetype i = 0; ok && !stopRequested && i < regList.size(); ++i)
        ok = downloadItem(regList.at(i).toString());

    if (stopRequested) {
        transaction.reset();
        state = RunState::Cancelled;
        return;
    }
    finishRun(ok);
}

bool ShowUpdateDialog::downloadItem(const QString &path)
{
    localFileInfo(path);  // the local path, for the log
    const QString relative = downloadTarget(path);
    QStandardItem *status = appendRow(tr("downloading"), path, tr("busying"));
    auto finishItem = [this, path](bool ok) {
        const int row = itemModel->rowCount();
        appendRow(tr("download"), path, ok ? tr("done") : tr("failed"));
        itemProcessed();
        showfiles->setColumnWidth(FileColumn, showfiles->width() * FileColumnPercent / 100);
        return row;
    };
    if (relative.isEmpty() || !transaction->canReplace(relative)) {
        qWarning() << "cannot write::" << path;
        finishItem(false);
        return false;
    }

    const QString url = serverUrl + path;
    const QString staged = transaction->newStagedPath(relative);
    QFileInfo stagedInfo(staged);
    std::unique_ptr<DownloadControl> control = std::make_unique<DownloadControl>(nullptr, &stagedInfo);
    currentDownload = control.get();
    QEventLoop loop;
    connect(control.get(), &DownloadControl::FileDownloadFinished, &loop, &QEventLoop::quit);
    connect(control.get(), &DownloadControl::DownloadProgress, this,
            [status](qint64 received, qint64 total) {
                if (total > 0)
                    status->setText(tr("busying") + QStringLiteral(" %1%").arg(received * 100 / total));
            });

    currentUrl = QUrl::fromEncoded(url.toUtf8());
    const qint64 size = control->QueryFileSize(currentUrl);
    if (!stopRequested) {
        const int parts = partCountFor(size);
        qDebug() << "pointCount::" << parts;
        control->FetchFile(url, parts);
        if (!control->isFinished())
            loop.exec();
    }
    if (!control->isFinished()) {
        // The wait ended without the file: the program is on its way out.
        stopRequested = true;
        control->abort();
    }
    currentDownload = nullptr;
    if (stopRequested)
        return false;

    bool ok = control->succeeded();
    if (!ok)
        qWarning() << "download failed::" << url << control->errorString();
    const auto digest = digests.constFind(path);
    if (ok && digest != digests.constEnd() && sha256Of(staged) != digest->toString().toLower()) {
        qWarning() << "sha256 mismatch::" << path;
        ok = false;
    }
    status->setText(tr("busying"));
    const int row = finishItem(ok);
    if (ok)
        stepRows.insert(transaction->replace(relative, staged), row);
    return ok;
}

bool ShowUpdateDialog::deleteItem(const QString &path)
{
    qDebug() << " delpath::" << QDir::currentPath() + QDir::separator() + path;
    const QString relative = UpdateTransaction::insidePath(path);
    const bool ok = !relative.isEmpty() && transaction->canRemove(relative);
    if (!ok)
        qWarning() << "cannot remove::" << path;
    const int row = itemModel->rowCount();
    appendRow(tr("delete"), path, ok ? tr("done") : tr("failed"));
    if (ok)
        stepRows.insert(transaction->remove(relative), row);
    itemProcessed();
    return ok;
}

QStandardItem *ShowUpdateDialog::appendRow(const QString &action, const QString &path,
                                           const QString &status)
{
    auto *statusItem = new QStandardItem(status);
    itemModel->appendRow({new QStandardItem(action), new QStandardItem(path), statusItem});
    return statusItem;
}

void ShowUpdateDialog::markFailed(int row)
{
    if (QStandardItem *status = itemModel->item(row, StatusColumn))
        status->setText(tr("failed"));
}

void ShowUpdateDialog::itemProcessed()
{
    ++processed;
    progressBar->setValue(processed);
    showfiles->scrollToBottom();
}

void ShowUpdateDialog::finishRun(bool ok)
{
    if (ok) {
        transaction->setNewVersion(newVersion);
        if (!transaction->commit()) {
            ok = false;
            markFailed(stepRows.value(transaction->failedStep(), -1));
        }
    }
    if (ok) {
        // The version is on the disk before the staging folder goes; should the
        // program die in between, the next start records it from the journal.
        Preferences *preferences = Preferences::instance();
        preferences->setVersion(newVersion);
        if (preferences->sync())
            transaction->finish();
        else
            qWarning() << "cannot write the settings store; the next start records::" << newVersion;
    }
    transaction.reset();
    if (ok) {
        state = RunState::Succeeded;
        return;
    }
    state = RunState::Failed;
    showWarning(tr("Some files could not be updated. The installed version is unchanged."));
}

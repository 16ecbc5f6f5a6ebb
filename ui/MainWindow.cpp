#include "ui/MainWindow.h"

#include "core/Constants.h"
#include "net/ReqUtil.h"
#include "net/UpdateServer.h"
#include "settings/Preferences.h"
#include "ui/UpdateDialog.h"
#include "update/HeldBackVersion.h"
#include "update/ReleaseVersion.h"
#include "update/VersionFloor.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDebug>
#include <QMessageBox>
#include <QTimer>
#include <QUrl>

namespace {

const char VersionQueryPath[] = "/qz-getnewversion.php";
const char NewVersionField[] = "new_version";

} // namespace

MainWindow::MainWindow(QWidget *parent, Qt::WindowFlags flags)
    : QMainWindow(parent, flags)
    , versionRequest(new ReqUtil(this))
{
    // Kolu's start waits on the check, whatever the server does.
    versionRequest->limitDeadline(Kolu::VersionQueryDeadlineMs);
    connect(versionRequest, &ReqUtil::reqfinished, this, &MainWindow::doConfirmReply);
    // The check runs inside the event loop, once start-up has installed the
    // translator and the window icon.
    QTimer::singleShot(0, this, &MainWindow::sendVersionQuery);
}

MainWindow::~MainWindow()
{
    Preferences::deleteInstance();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // A window that is closed and then destroyed comes through here and through the destructor, so
    // deleteInstance() has to bear a second call.
    Preferences::deleteInstance();
    QMainWindow::closeEvent(event);
}

void MainWindow::sendVersionQuery()
{
    const QString url = UpdateServer::pageUrl(QLatin1String(VersionQueryPath));
    versionRequest->fetchUrl(QUrl::fromEncoded(url.toUtf8()));
}

void MainWindow::doConfirmReply()
{
    if (versionRequest->hasFailed()) {
        QCoreApplication::exit(Kolu::RelaunchCode);
        return;
    }

    const QString newVersion = versionRequest->replyMap().value(QLatin1String(NewVersionField)).toString();
    qDebug() << "new_version::" << newVersion;
    const QString localVersion = Preferences::instance()->version();
    qDebug() << "local_version::" << localVersion;

    // A release that did not start and was put back is not offered again:
    // Kolu starts as when there is no update. A newer one is offered.
    if (newVersion != localVersion && HeldBackVersion::isHeldBack(newVersion)) {
        qInfo() << "held back::" << newVersion << "did not start after an update and was put back";
        QCoreApplication::exit(Kolu::RelaunchCode);
        return;
    }

    // With a release key nothing older, or not known to be newer, is offered:
    // it could not be installed. Nor anything not newer than what this
    // updater installed before, whatever the shared settings say now.
    QString notNewer;
    if (!releaseKey.isEmpty()
        && (!ReleaseVersion::isNewer(newVersion, localVersion, &notNewer)
            || !ReleaseVersion::isNewer(newVersion, VersionFloor::read(), &notNewer)))
        qInfo().noquote() << "no update offered::" << notNewer;
    if ((!localVersion.isEmpty() && newVersion == localVersion) || !notNewer.isEmpty()) {
        QMessageBox::information(this, tr("Information"), tr("Kolu's Version is already the latest."),
                                 QMessageBox::Yes);
        QCoreApplication::exit(Kolu::RelaunchCode);
        return;
    }

    UpdateDialog dialog(nullptr, releaseKey);
    dialog.exec();
}

#include "BuildConfig.h"
#include "core/Constants.h"
#include "core/LogHandler.h"
#include "app/SingleApplication.h"
#include "resources/Resources.h"
#include "settings/Preferences.h"
#include "ui/MainWindow.h"
#include "ui/PutBackNotice.h"
#include "update/Probation.h"
#include "update/UpdateRecovery.h"
#include "update/VersionFloor.h"

#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QNetworkProxyFactory>
#include <QProcess>
#include <QTranslator>

namespace {

const QString PluginPath = QStringLiteral("./plugins");

// Kolu is started from the current working directory, which is its folder.
void startMainApplication()
{
    const QString folder = QDir::currentPath();
    QProcess kolu;
    kolu.setProgram(folder + QDir::separator() + Kolu::MainApplication);
    kolu.setWorkingDirectory(folder);
    if (!kolu.startDetached())
        qWarning() << "relaunch failed::" << kolu.program() << kolu.errorString();
}

// Starts Kolu as ever. After an update whose previous release was kept as the
// way back, the updater stays, without a window, until the new release's
// probation has decided: passed, the previous files go; failed, the previous
// release is put back, started, and the user told why. The settings are
// written back before Kolu starts.
int relaunch()
{
    Probation probation(QDir::currentPath(), VersionFloor::raisingWith(&Preferences::recordVersion));
    if (!probation.isPending()) {
        Preferences::deleteInstance();
        startMainApplication();
        return 0;
    }
    Preferences::deleteInstance();
    QEventLoop loop;
    QObject::connect(&probation, &Job::result, &loop, &QEventLoop::quit);
    probation.start();
    loop.exec();
    // The previous version, when put back, is on the disk already.
    Preferences::deleteInstance();
    switch (probation.error()) {
    case Probation::NoError:
        break;  // Kolu runs, or ended well
    case Probation::PutBack:
        startMainApplication();
        PutBackNotice::show(probation.newVersion(), probation.previousVersion(), probation.errorString());
        break;
    default:
        // Putting back goes on at the next start; until then Kolu starts as it is.
        startMainApplication();
        break;
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    SingleApplication app(argc, argv, Kolu::InstanceKey);
    if (app.alreadyRunning())
        return 0;

    qInstallMessageHandler(logMessage);

    // An update that died in the middle is settled before anything reads the
    // installed version. While one still needs work, no new update runs over it.
    if (!UpdateRecovery::recover(QDir::currentPath(), VersionFloor::raisingWith(&Preferences::recordVersion))) {
        qWarning() << "recovered:: an earlier update is not settled yet; no update this time";
        return relaunch();
    }

    // Every request, the change log's page included, goes the way the
    // system's proxy settings say (on Linux http_proxy, https_proxy, no_proxy).
    QNetworkProxyFactory::setUseSystemConfiguration(true);

    MainWindow window;
    window.setReleaseKey(QByteArrayLiteral(KOLU_RELEASE_PUBLIC_KEY));
    window.hide();

    QCoreApplication::addLibraryPath(PluginPath);
    QApplication::setWindowIcon(loadIcon(Kolu::WindowIconName));

    // Qt's own texts (the standard buttons) in the user's language, beside ours.
    QTranslator qtTranslator;
    if (qtTranslator.load(qtCatalogPath(systemLanguageCode())))
        app.installTranslator(&qtTranslator);
    QTranslator translator;
    if (translator.load(catalogPath(systemLanguageCode())))
        app.installTranslator(&translator);

    const int code = app.exec();
    if (code != Kolu::RelaunchCode)
        return code;

    // Write the settings back (with the version an update recorded) before Kolu
    // starts, so that it never reads a stale version and the two programs never
    // work on the shared store at the same time.
    return relaunch();
}

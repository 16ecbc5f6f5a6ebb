#include "BuildConfig.h"
#include "core/Constants.h"
#include "core/LogHandler.h"
#include "app/SingleApplication.h"
#include "resources/Resources.h"
#include "settings/Preferences.h"
#include "ui/MainWindow.h"
#include "update/UpdateRecovery.h"
#include "update/VersionFloor.h"

#include <QDebug>
#include <QDir>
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
        Preferences::deleteInstance();
        startMainApplication();
        return 0;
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
    Preferences::deleteInstance();
    startMainApplication();
    return 0;
}

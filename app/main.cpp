#include "app/Constants.h"
#include "app/LogHandler.h"
#include "app/SingleApplication.h"
#include "resources/Resources.h"
#include "settings/Preferences.h"
#include "ui/MainWindow.h"

#include <QDir>
#include <QProcess>
#include <QTranslator>

namespace {

const QString PluginPath = QStringLiteral("./plugins");

// Kolu is started from the current working directory, which is its folder.
void startMainApplication()
{
    const QString folder = QDir::currentPath();
    QProcess::startDetached(folder + QDir::separator() + Kolu::MainApplication, {}, folder);
}

} // namespace

int main(int argc, char *argv[])
{
    SingleApplication app(argc, argv, Kolu::InstanceKey);
    if (app.alreadyRunning())
        return 0;

    qInstallMessageHandler(logMessage);

    MainWindow window;
    window.hide();

    QCoreApplication::addLibraryPath(PluginPath);
    QApplication::setWindowIcon(loadIcon(Kolu::WindowIconName));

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

#include "BuildConfig.h"
#include "core/Constants.h"
#include "settings/Preferences.h"
#include "ui/ChangelogView.h"
#include "ui/UpdateDialog.h"

#include "BrowserStandIn.h"
#include "HttpTestServer.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTimer>
#include <QtTest>

namespace {

// Set in the environment of a child run of this program that only prints the
// change-log URL for its system locale and ends.
const char PrintChangelogUrl[] = "KOLU_TEST_PRINT_CHANGELOG_URL";

const QByteArray ChangelogTitle = "Kolu 2.2";

// A main loop that goes on this long after the dialog was answered has failed
// to end; the guard ends it with HungCode.
const int HangGuardMs = 10000;
const int HungCode = -2;

// How long the server takes to answer the update window's manifest request.
const int ManifestDelayMs = 600;

void serveChangelog(HttpTestServer &server, const QByteArray &path)
{
    server.route(path, [](const HttpTestServer::Request &, QTcpSocket *socket) {
        HttpTestServer::respond(socket, 200,
                                "<html><head><title>" + ChangelogTitle
                                    + "</title></head><body>Changes</body></html>",
                                {{"Content-Type", "text/html"}});
    });
}

// A change-log page with every way out of it, each in a box of its own
// (ControlHeight high, one below the other, in the order of ControlIds), and
// a script of its own that runs once it has loaded.
const QStringList ControlIds{"same", "web", "file", "blank", "submit"};
constexpr int ControlHeight = 40;

QByteArray pageWithWaysOut(const QByteArray &ownScript)
{
    return "<html><head><title>" + ChangelogTitle + "</title><style>"
           "body { margin: 0 } a, input { display: block; height: 40px; margin: 0; padding: 0;"
           " border: 0; width: 300px }</style></head><body>"
           "<a id='same' href='/bootstrap/other.html'>same server</a>"
           "<a id='web' href='https://kolu.example/news?x=1'>web</a>"
           "<a id='file' href='file:///etc/hostname'>file</a>"
           "<a id='blank' href='/bootstrap/other.html' target='_blank'>new window</a>"
           "<form id='form' action='/bootstrap/other.html' style='margin: 0'>"
           "<input id='submit' type='submit' value='send'></form>"
           "<script>window.addEventListener('load', function() { setTimeout(function() {"
           + ownScript + "}, 100); });</script></body></html>";
}

#ifdef Q_OS_WIN
// Every value under the organization's registry key (the shared store and
// the updater's own), by its path, with its type and content.
QMap<QString, QByteArray> settingsSnapshot()
{
    const QString store = QSettings(QStringLiteral(KOLU_SETTINGS_ORGANIZATION), QStringLiteral("tolvane")).fileName();
    QSettings organization(store.left(store.lastIndexOf(QLatin1Char('\\'))), QSettings::NativeFormat);
    QMap<QString, QByteArray> values;
    const QStringList keys = organization.allKeys();
    for (const QString &key : keys) {
        QByteArray value;
        QDataStream stream(&value, QIODevice::WriteOnly);
        stream << organization.value(key);
        values.insert(key, value);
    }
    return values;
}
#else
// Every file of the settings folder with a digest of its content.
QMap<QString, QByteArray> settingsSnapshot()
{
    QMap<QString, QByteArray> files;
    const QString root = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        files.insert(path, QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256));
    }
    return files;
}
#endif

// Runs `dialog` modally inside the application's main loop, once the loop
// runs, and returns the code with which the main loop ended.
int execInMainLoop(QDialog &dialog, const std::function<void()> &whenShown)
{
    QTimer::singleShot(0, &dialog, [&dialog] { dialog.exec(); });
    QTimer poll;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &dialog, [] { QCoreApplication::exit(HungCode); });
    QObject::connect(&poll, &QTimer::timeout, &dialog, [&] {
        if (QApplication::activeModalWidget() == &dialog) {
            poll.stop();
            guard.start(HangGuardMs);
            whenShown();
        }
    });
    poll.start(10);
    return QApplication::exec();
}

} // namespace

class tst_UpdateDialog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void showsTheServersChangelog();
    void changelogKeepsItsPage_data();
    void changelogKeepsItsPage();
    void changelogFollowsRedirectsOfItsLoad();
    void changelogFollowsTheLocale_data();
    void changelogFollowsTheLocale();
    void leavingEndsWithRelaunchAndStoresNothing_data();
    void leavingEndsWithRelaunchAndStoresNothing();
    void updateRunsTheUpdateWindowFirst();
    void keyboard();
    void choicesAreDisabledWhileTheUpdateWindowExists();

private:
    HttpTestServer *m_server = nullptr;
};

void tst_UpdateDialog::initTestCase()
{
    // Every page the dialog (or the update window behind it) asks for comes
    // from here.
    m_server = new HttpTestServer(this);
    qputenv("KOLU_UPDATE_SERVER", m_server->url().toString().toUtf8());
}

void tst_UpdateDialog::cleanup()
{
    Preferences::deleteInstance();
    m_server->clearRequests();
}

void tst_UpdateDialog::showsTheServersChangelog()
{
    const QByteArray path = UpdateDialog::changelogUrl().path().toUtf8();
    QVERIFY(path.startsWith("/bootstrap/changelog_"));
    serveChangelog(*m_server, path);

    UpdateDialog dialog;
    auto *view = dialog.findChild<ChangelogView *>("changelog");
    QVERIFY(view);
    QSignalSpy loaded(view, &ChangelogView::loadFinished);
    dialog.show();

    // The form's own title gives way to the product name.
    QCOMPARE(dialog.windowTitle(), QString("Kolu"));
    QVERIFY(!dialog.windowIcon().isNull());
    QVERIFY(loaded.wait(60000));
    QTRY_COMPARE_WITH_TIMEOUT(view->title(), QString::fromUtf8(ChangelogTitle), 60000);
    QCOMPARE(m_server->requestsFor(path).size(), 1);
}

void tst_UpdateDialog::changelogKeepsItsPage_data()
{
    QTest::addColumn<QString>("clicked");     // the control the user clicks with the mouse
    QTest::addColumn<QString>("pageScript");  // run by the page on its own
    QTest::addColumn<QString>("opened");      // what the browser gets; empty: nothing

    QTest::newRow("link to the same server") << "same" << "" << "%SERVER%/bootstrap/other.html";
    QTest::newRow("link to the web") << "web" << "" << "https://kolu.example/news?x=1";
    QTest::newRow("link to a local file") << "file" << "" << "";
    QTest::newRow("link into a new window") << "blank" << "" << "";
    QTest::newRow("form submitted") << "submit" << "" << "";
    QTest::newRow("page sets its location") << "" << "location.href = '/bootstrap/other.html'" << "";
    QTest::newRow("page clicks its own link") << "" << "document.getElementById('web').click()" << "";
    QTest::newRow("page opens a window") << "" << "window.open('/bootstrap/other.html')" << "";
    QTest::newRow("page submits its form") << "" << "document.getElementById('form').submit()" << "";
}

// Whatever the page does, the view stays on it and asks nothing else of the
// server; only a clicked web or mail link goes on, to the user's browser.
void tst_UpdateDialog::changelogKeepsItsPage()
{
#if !KOLU_WEB_CHANGELOG
    QSKIP("the web view's rules; tst_changelogbrowser tests those of the text view");
#else
    QFETCH(QString, clicked);
    QFETCH(QString, pageScript);
    QFETCH(QString, opened);
    opened.replace("%SERVER%", m_server->url().toString(QUrl::StripTrailingSlash));

    const QByteArray path = UpdateDialog::changelogUrl().path().toUtf8();
    const QByteArray page = pageWithWaysOut(pageScript.toUtf8());
    m_server->route(path, [page](const HttpTestServer::Request &, QTcpSocket *socket) {
        HttpTestServer::respond(socket, 200, page, {{"Content-Type", "text/html"}});
    });
    serveChangelog(*m_server, "/bootstrap/other.html");
    BrowserStandIn browser({"http", "https", "file"});

    UpdateDialog dialog;
    auto *view = dialog.findChild<QWebEngineView *>("changelog");
    QVERIFY(view);
    QSignalSpy loaded(view, &QWebEngineView::loadFinished);
    dialog.show();
    QVERIFY(loaded.wait(60000));
    const QUrl changelog = view->url();
    QCOMPARE(changelog.path().toUtf8(), path);

    if (!clicked.isEmpty()) {
        QWidget *surface = view->focusProxy();
        QVERIFY(surface);
        const QPoint centre(10, ControlIds.indexOf(clicked) * ControlHeight + ControlHeight / 2);
        // A click that comes before the engine has laid the page out hits
        // nothing: on a busy machine it takes another.
        for (int attempt = 0; attempt < 5; ++attempt) {
            QTest::mouseClick(surface, Qt::LeftButton, Qt::NoModifier, centre);
            if (opened.isEmpty() || QTest::qWaitFor([&] { return !browser.opened.isEmpty(); }, 2000))
                break;
        }
    }
    if (!opened.isEmpty())
        QTRY_COMPARE_WITH_TIMEOUT(browser.opened, QList<QUrl>{QUrl(opened)}, 10000);
    QTest::qWait(1000);  // a navigation that got through would show by now

    QCOMPARE(browser.opened, opened.isEmpty() ? QList<QUrl>() : QList<QUrl>{QUrl(opened)});
    QCOMPARE(view->url(), changelog);
    QCOMPARE(m_server->requestsFor("/bootstrap/other.html").size(), 0);
#endif
}

// The page's own load may be redirected on the server: that is still the change log.
void tst_UpdateDialog::changelogFollowsRedirectsOfItsLoad()
{
    const QByteArray path = UpdateDialog::changelogUrl().path().toUtf8();
    m_server->route(path, [](const HttpTestServer::Request &, QTcpSocket *socket) {
        HttpTestServer::respond(socket, 302, QByteArray(), {{"Location", "/bootstrap/moved.html"}});
    });
    serveChangelog(*m_server, "/bootstrap/moved.html");

    UpdateDialog dialog;
    auto *view = dialog.findChild<ChangelogView *>("changelog");
    QSignalSpy loaded(view, &ChangelogView::loadFinished);
    dialog.show();
    QVERIFY(loaded.wait(60000));
    QTRY_COMPARE_WITH_TIMEOUT(view->title(), QString::fromUtf8(ChangelogTitle), 60000);
    QCOMPARE(view->url().path(), QStringLiteral("/bootstrap/moved.html"));
}

void tst_UpdateDialog::changelogFollowsTheLocale_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("page");

    // The page takes the language alone: no region, and not the catalogue's
    // names ("zh_cn", "jp").
    QTest::newRow("Chinese (China)") << "zh_CN.UTF-8" << "/bootstrap/changelog_zh.html";
    QTest::newRow("Chinese (Taiwan)") << "zh_TW.UTF-8" << "/bootstrap/changelog_zh.html";
    QTest::newRow("Japanese") << "ja_JP.UTF-8" << "/bootstrap/changelog_ja.html";
    QTest::newRow("English (US)") << "en_US.UTF-8" << "/bootstrap/changelog_en.html";
}

// The system locale is the process's own, so a child run of this program
// with that locale in its environment reports the URL.
void tst_UpdateDialog::changelogFollowsTheLocale()
{
    QFETCH(QString, locale);
    QFETCH(QString, page);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"LC_ALL", "LC_MESSAGES", "LC_NUMERIC", "LANG"})
        environment.insert(name, locale);
    environment.remove("LANGUAGE");
    environment.insert(PrintChangelogUrl, "1");
    environment.insert("KOLU_UPDATE_SERVER", "http://127.0.0.1:8099/");

    QProcess child;
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForFinished(60000));
    QCOMPARE(child.exitCode(), 0);
    QCOMPARE(QString::fromUtf8(child.readAllStandardOutput()).trimmed(),
             "http://127.0.0.1:8099" + page);
}

void tst_UpdateDialog::leavingEndsWithRelaunchAndStoresNothing_data()
{
    QTest::addColumn<QString>("button");
    QTest::newRow("Next Time") << "nexttimeBtn";
    QTest::newRow("Ignore") << "ignoreBtn";
}

void tst_UpdateDialog::leavingEndsWithRelaunchAndStoresNothing()
{
    QFETCH(QString, button);

    Preferences::instance()->setVersion("2.0");
    Preferences::deleteInstance();
    const QMap<QString, QByteArray> before = settingsSnapshot();
    QVERIFY(!before.isEmpty());

    UpdateDialog dialog;
    const int code = execInMainLoop(dialog, [&] {
        dialog.findChild<QPushButton *>(button)->click();
    });

    QCOMPARE(code, Kolu::RelaunchCode);
    QVERIFY(!dialog.isVisible());
    // Whatever the dialog might have handed to the preferences is written now.
    Preferences::deleteInstance();
    QCOMPARE(settingsSnapshot(), before);
}

// The prompt opens with the focus on Update, its default button, whatever
// the page does; Escape closes it without asking for the relaunch.
void tst_UpdateDialog::keyboard()
{
    UpdateDialog dialog;
    auto *update = dialog.findChild<QPushButton *>("updateBtn");
    QWidget *focus = nullptr;
    const int code = execInMainLoop(dialog, [&] {
        focus = QApplication::focusWidget();
        QTest::keyClick(focus ? focus : &dialog, Qt::Key_Escape);
        QTimer::singleShot(0, &dialog, [] { QCoreApplication::exit(0); });
    });

    QCOMPARE(code, 0);
    QVERIFY(!dialog.isVisible());
    QCOMPARE(focus, update);
    QVERIFY(update->isDefault());
    QCOMPARE(dialog.findChild<QWidget *>("changelog")->accessibleName(), QStringLiteral("Change log"));
}

void tst_UpdateDialog::updateRunsTheUpdateWindowFirst()
{
    UpdateDialog dialog;

    // What the update window finds when it is shown; it is then sent away.
    struct Seen {
        bool shown = false;
        QWidget *parent = nullptr;
        bool modal = false;
        bool promptVisible = false;
    } seen;
    class Watcher : public QObject
    {
    public:
        Watcher(UpdateDialog &prompt, Seen &seen) : m_prompt(prompt), m_seen(seen) {}
        bool eventFilter(QObject *object, QEvent *event) override
        {
            if (event->type() == QEvent::Show
                && qstrcmp(object->metaObject()->className(), "ShowUpdateDialog") == 0) {
                auto *window = static_cast<QDialog *>(object);
                m_seen = {true, window->parentWidget(), window->isModal(), m_prompt.isVisible()};
                QTimer::singleShot(0, window, &QDialog::reject);
            }
            return false;
        }

    private:
        UpdateDialog &m_prompt;
        Seen &m_seen;
    } watcher(dialog, seen);
    qApp->installEventFilter(&watcher);

    bool promptReturned = false;
    QTimer::singleShot(0, &dialog, [&] {
        dialog.exec();
        promptReturned = true;
        QCoreApplication::exit(0);
    });
    QTimer poll;
    connect(&poll, &QTimer::timeout, &dialog, [&] {
        if (QApplication::activeModalWidget() == &dialog) {
            poll.stop();
            dialog.findChild<QPushButton *>("updateBtn")->click();
        }
    });
    poll.start(10);
    QApplication::exec();
    qApp->removeEventFilter(&watcher);

    QVERIFY(seen.shown);
    QCOMPARE(seen.parent, &dialog);
    QVERIFY(seen.modal);
    QVERIFY(seen.promptVisible);
    QVERIFY(promptReturned);
    QVERIFY(!dialog.isVisible());
}

// The update window waits for its manifest before it shows; a second click on
// Update in that time must not open a second window (and a second run on the
// same folder), nor Next Time or Ignore end the program under it.
void tst_UpdateDialog::choicesAreDisabledWhileTheUpdateWindowExists()
{
    HttpTestServer slowServer;
    slowServer.route("/qz-update.php", [](const HttpTestServer::Request &, QTcpSocket *socket) {
        QPointer<QTcpSocket> guard(socket);
        QTimer::singleShot(ManifestDelayMs, socket, [guard] {
            if (guard)
                HttpTestServer::respondJson(guard, R"({"error": "try again later"})");
        });
    });
    qputenv("KOLU_UPDATE_SERVER", slowServer.url().toString().toUtf8());

    UpdateDialog prompt;
    const QList<QPushButton *> choices{prompt.findChild<QPushButton *>("updateBtn"),
                                       prompt.findChild<QPushButton *>("nexttimeBtn"),
                                       prompt.findChild<QPushButton *>("ignoreBtn")};
    auto enabledChoices = [&choices] {
        QList<bool> enabled;
        for (QPushButton *button : choices)
            enabled.append(button->isEnabled());
        return enabled;
    };
    const QList<bool> noneEnabled{false, false, false};

    // What the choices are while the window waits, and once it shows.
    QList<bool> whileWaiting;
    QList<bool> whileShown;
    int windowsShown = 0;
    class Watcher : public QObject
    {
    public:
        explicit Watcher(std::function<void(QDialog *)> onShow) : m_onShow(std::move(onShow)) {}
        bool eventFilter(QObject *object, QEvent *event) override
        {
            if (event->type() == QEvent::Show
                && qstrcmp(object->metaObject()->className(), "ShowUpdateDialog") == 0)
                m_onShow(static_cast<QDialog *>(object));
            return false;
        }

    private:
        std::function<void(QDialog *)> m_onShow;
    } watcher([&](QDialog *window) {
        ++windowsShown;
        whileShown = enabledChoices();
        QTimer::singleShot(0, window, &QDialog::reject);
    });
    qApp->installEventFilter(&watcher);

    QTimer secondClick;
    secondClick.setSingleShot(true);
    connect(&secondClick, &QTimer::timeout, &prompt, [&] {
        whileWaiting = enabledChoices();
        QTest::mouseClick(choices.first(), Qt::LeftButton);
    });
    const int code = execInMainLoop(prompt, [&] {
        secondClick.start(ManifestDelayMs / 3);
        QTest::mouseClick(choices.first(), Qt::LeftButton);
        QCoreApplication::exit(0);
    });
    qApp->removeEventFilter(&watcher);
    qputenv("KOLU_UPDATE_SERVER", m_server->url().toString().toUtf8());

    QCOMPARE(code, 0);
    QCOMPARE(whileWaiting, noneEnabled);
    QCOMPARE(whileShown, noneEnabled);
    QCOMPARE(windowsShown, 1);
    QCOMPARE(slowServer.requestsFor("/qz-update.php").size(), 1);
    QVERIFY(!prompt.isVisible());
}

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet(PrintChangelogUrl)) {
        QCoreApplication app(argc, argv);
        QTextStream(stdout) << UpdateDialog::changelogUrl().toString() << Qt::endl;
        return 0;
    }
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    tst_UpdateDialog test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_updatedialog.moc"

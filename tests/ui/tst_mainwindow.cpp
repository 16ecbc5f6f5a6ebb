#include "core/Constants.h"
#include "net/ReqUtil.h"
#include "settings/Preferences.h"
#include "ui/MainWindow.h"
#include "ui/UpdateDialog.h"

#include "BuildConfig.h"
#include "HttpTestServer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

namespace {

const QByteArray VersionQueryPath = "/qz-getnewversion.php";

// A run that goes on this long after its window was dismissed has failed to
// end; the guard ends it so that the table carries on.
const int HangGuardMs = 10000;
const int HungCode = -2;

QStringList s_debugLines;
QtMessageHandler s_previousHandler = nullptr;

void collectDebugLines(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtDebugMsg)
        s_debugLines.append(message);
    s_previousHandler(type, context, message);
}

// The version check's own debug lines, in the order written.
QStringList versionLines()
{
    QStringList found;
    for (const QString &line : std::as_const(s_debugLines)) {
        if (line.startsWith("new_version::") || line.startsWith("local_version::"))
            found.append(line);
    }
    return found;
}

// Dismisses whatever modal window the version check opens and tells what it was.
class ModalDismisser : public QObject
{
public:
    // promptButton: the object name of the prompt's button to press, or
    // empty to close the prompt with its window's close button.
    explicit ModalDismisser(const QString &promptButton)
        : m_promptButton(promptButton)
    {
        connect(&m_poll, &QTimer::timeout, this, &ModalDismisser::poll);
        m_poll.start(10);
        m_guard.setSingleShot(true);
        connect(&m_guard, &QTimer::timeout, this, [] { QCoreApplication::exit(HungCode); });
    }

    QStringList seen;          // "box" and "prompt", in the order shown
    QString boxTitle;
    QString boxText;
    QMessageBox::StandardButtons boxButtons;

private:
    void poll()
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || modal == m_handled)
            return;
        m_handled = modal;
        m_guard.start(HangGuardMs);
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            seen.append("box");
            boxTitle = box->windowTitle();
            boxText = box->text();
            boxButtons = box->standardButtons();
            box->button(QMessageBox::Yes) ? box->button(QMessageBox::Yes)->click() : box->reject();
        } else if (qobject_cast<UpdateDialog *>(modal)) {
            seen.append("prompt");
            if (m_promptButton.isEmpty())
                modal->close();
            else
                modal->findChild<QPushButton *>(m_promptButton)->click();
        } else {
            seen.append(modal->metaObject()->className());
            modal->close();
        }
    }

    QString m_promptButton;
    QTimer m_poll;
    QTimer m_guard;
    QPointer<QWidget> m_handled;
};

} // namespace

class tst_MainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void versionCheck_data();
    void versionCheck();
    void silentServerEndsTheCheckAtItsDeadline();
    void destructionWritesPreferencesBack();

private:
    QTemporaryDir m_records;
};

void tst_MainWindow::initTestCase()
{
    s_previousHandler = qInstallMessageHandler(collectDebugLines);
    // The updater's own records of this user (a version held back after a
    // failed probation among them) are every other test program's too where
    // they share one profile, as under Wine: the check reads records of its own.
    QVERIFY(m_records.isValid());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_records.path());
}

void tst_MainWindow::cleanup()
{
    Preferences::deleteInstance();
    qunsetenv("KOLU_UPDATE_SERVER");
    s_debugLines.clear();
}

void tst_MainWindow::versionCheck_data()
{
    QTest::addColumn<int>("status");         // 0: nobody listens
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("installed");
    QTest::addColumn<QString>("promptButton");
    QTest::addColumn<QStringList>("seen");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("newVersionLine");  // empty: no version lines

    const QStringList box{"box"};
    const QStringList prompt{"prompt"};
    const QString nextTime = "nexttimeBtn";
    const int relaunch = Kolu::RelaunchCode;

    QTest::newRow("equal") << 200 << QByteArray(R"({"new_version":"2.1"})") << "2.1" << nextTime
                           << box << relaunch << R"(new_version:: "2.1")";
    QTest::newRow("newer on the server") << 200 << QByteArray(R"({"new_version":"2.2","x":1})")
                                         << "2.1" << nextTime << prompt << relaunch
                                         << R"(new_version:: "2.2")";
    QTest::newRow("older on the server") << 200 << QByteArray(R"({"new_version":"1.9"})") << "2.1"
                                         << nextTime << prompt << relaunch
                                         << R"(new_version:: "1.9")";
    QTest::newRow("extra .0 installed") << 200 << QByteArray(R"({"new_version":"2.1"})") << "2.1.0"
                                        << nextTime << prompt << relaunch
                                        << R"(new_version:: "2.1")";
    QTest::newRow("trailing blank") << 200 << QByteArray(R"({"new_version":"2.1 "})") << "2.1"
                                    << nextTime << prompt << relaunch
                                    << R"(new_version:: "2.1 ")";
    QTest::newRow("letter case") << 200 << QByteArray(R"({"new_version":"2.1b"})") << "2.1B"
                                 << nextTime << prompt << relaunch << R"(new_version:: "2.1b")";
    QTest::newRow("both empty") << 200 << QByteArray(R"({"new_version":""})") << "" << nextTime
                                << prompt << relaunch << R"(new_version:: "")";
    QTest::newRow("no new_version, none installed") << 200 << QByteArray("[]") << "" << nextTime
                                                    << prompt << relaunch << R"(new_version:: "")";
    QTest::newRow("number 3 against text 3") << 200 << QByteArray(R"({"new_version":3})") << "3"
                                             << nextTime << box << relaunch
                                             << R"(new_version:: "3")";
    QTest::newRow("prompt closed without a choice") << 200 << QByteArray(R"({"new_version":"2.2"})")
                                                    << "2.1" << QString() << prompt << 0
                                                    << R"(new_version:: "2.2")";
    QTest::newRow("error status") << 404 << QByteArray(R"({"new_version":"2.1"})") << "2.1"
                                  << nextTime << QStringList() << relaunch << QString();
    QTest::newRow("server unreachable") << 0 << QByteArray() << "2.1" << nextTime << QStringList()
                                        << relaunch << QString();
}

void tst_MainWindow::versionCheck()
{
    QFETCH(int, status);
    QFETCH(QByteArray, reply);
    QFETCH(QString, installed);
    QFETCH(QString, promptButton);
    QFETCH(QStringList, seen);
    QFETCH(int, exitCode);
    QFETCH(QString, newVersionLine);

    HttpTestServer server;
    server.route(VersionQueryPath, [status, reply](const HttpTestServer::Request &, QTcpSocket *socket) {
        HttpTestServer::respond(socket, status, reply, {{"Content-Type", "application/json"}});
    });
    QUrl base = server.url();
    if (status == 0) {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        base.setPort(probe.serverPort());
    }
    qputenv("KOLU_UPDATE_SERVER", base.toString().toUtf8());
    Preferences::instance()->setVersion(installed);

    auto window = std::make_unique<MainWindow>();
    window->hide();
    ModalDismisser dismisser(promptButton);
    const int code = QApplication::exec();

    QCOMPARE(dismisser.seen, seen);
    QCOMPARE(code, exitCode);
    if (status != 0)
        QCOMPARE(server.requestsFor(VersionQueryPath).size(), 1);
    if (seen == QStringList{"box"}) {
        QCOMPARE(dismisser.boxTitle, QString("Information"));
        QCOMPARE(dismisser.boxText, QString("Kolu's Version is already the latest."));
        QCOMPARE(dismisser.boxButtons, QMessageBox::StandardButtons(QMessageBox::Yes));
    }

    // Both lines for every usable reply, in this order; none after a failure.
    QStringList expectedLines;
    if (!newVersionLine.isEmpty())
        expectedLines << newVersionLine << "local_version:: \"" + installed + '"';
    QCOMPARE(versionLines(), expectedLines);
}

// A server that takes the query and never answers holds Kolu's start back
// for the version query's deadline, not for that of every request.
void tst_MainWindow::silentServerEndsTheCheckAtItsDeadline()
{
    HttpTestServer server;
    server.route(VersionQueryPath, [](const HttpTestServer::Request &, QTcpSocket *) {});
    qputenv("KOLU_UPDATE_SERVER", server.url().toString().toUtf8());
    Preferences::instance()->setVersion("2.0");
    QVERIFY(ReqUtil(nullptr).deadline() > Kolu::VersionQueryDeadlineMs);

    QElapsedTimer clock;
    clock.start();
    auto window = std::make_unique<MainWindow>();
    window->hide();
    ModalDismisser dismisser("nexttimeBtn");
    const int code = QApplication::exec();
    const qint64 took = clock.elapsed();

    QCOMPARE(code, Kolu::RelaunchCode);
    QCOMPARE(dismisser.seen, QStringList());
    QCOMPARE(server.requestsFor(VersionQueryPath).size(), 1);
    QVERIFY2(took >= Kolu::VersionQueryDeadlineMs - 100 && took < Kolu::VersionQueryDeadlineMs + 3000,
             qPrintable(QString::number(took)));
}

void tst_MainWindow::destructionWritesPreferencesBack()
{
    HttpTestServer server;
    qputenv("KOLU_UPDATE_SERVER", server.url().toString().toUtf8());
    Preferences::instance()->setVersion("2.0");
    Preferences::deleteInstance();

    auto window = std::make_unique<MainWindow>();
    Preferences::instance()->setVersion("2.1");  // as an update run records it
    window.reset();

    const QSettings store(QStringLiteral(KOLU_SETTINGS_ORGANIZATION), QStringLiteral("tolvane"));
    QCOMPARE(store.value("userinfo/version").toString(), QString("2.1"));
}

int main(int argc, char **argv)
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    tst_MainWindow test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_mainwindow.moc"

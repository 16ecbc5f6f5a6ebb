/*
 * Runs the log handler against a real log file in Qt's test-mode data folder and reads the file
 * back to judge what was written. Before each test, init() empties the "korvel" folder, so a test
 * sees only the lines it logged itself. Most messages go straight to logMessage() through log(),
 * while one test installs it as Qt's handler for a few messages. A fatal message ends its process,
 * so that case starts this same program again as a child with a special argument, which main()
 * checks before any test runs. Parent and child meet only in the log file, so both must turn test
 * mode on.
 */
#include "core/LogHandler.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

#include <csignal>

namespace {

const char EmitFatal[] = "--emit-fatal";
// Longer than a child that logs two lines and ends can take, however slow the machine.
const int ChildDeadlineMs = 30000;

QString dataFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
}

QString korvelFolder()
{
    return dataFolder() + QStringLiteral("/korvel");
}

QString logFile()
{
    return korvelFolder() + QStringLiteral("/log/qzlog.log");
}

// A file that cannot be opened reads as empty, so a lost message shows up in the callers as a
// missing line and not as an error of its own.
QByteArray logContent()
{
    QFile file(logFile());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A failed check returns from this helper only: the failure is recorded against the running test,
// but the caller goes on to its next statement.
void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), qint64(content.size()));
}

void log(QtMsgType type, const QString &message)
{
    logMessage(type, QMessageLogContext(), message);
}

// One line as the handler writes it: the time of day, a label, the text.
const QRegularExpression LinePattern(
    QStringLiteral("^([01]\\d|2[0-3]):[0-5]\\d:[0-5]\\d:\\d{3}: (.*)$"),
    QRegularExpression::DotMatchesEverythingOption);

// Splits at line feeds and drops empty pieces, so the line feed that ends the file adds no entry.
// "12:34:56:789: Debug: abc" becomes "Debug: abc"; a line without a valid time stays in the list
// with a mark in front, so that a comparison fails and shows it.
QStringList linesWithoutTime(const QByteArray &content)
{
    QStringList lines;
    for (const QString &line : QString::fromUtf8(content).split(QLatin1Char('\n'))) {
        if (line.isEmpty())
            continue;
        const QRegularExpressionMatch match = LinePattern.match(line);
        lines << (match.hasMatch() ? match.captured(2) : QStringLiteral("<malformed> ") + line);
    }
    return lines;
}

} // namespace

class tst_LogHandler : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void lineFormat_data();
    void lineFormat();
    void installedHandlerTakesQtMessages();
    void sizeLimit_data();
    void sizeLimit();
    void missingKorvelFolder();
    void fatalIsWrittenBeforeAbort();
    void removeFileOrFolderRemovesEverything();
};

void tst_LogHandler::initTestCase()
{
    // Never the user's own data folder, however the test is started.
    QStandardPaths::setTestModeEnabled(true);
}

// Runs before every data row as well as every plain test. Only "korvel" itself is made, not the
// "log" folder in it, which is left to the handler to create with the first message.
void tst_LogHandler::init()
{
    QDir(korvelFolder()).removeRecursively();
    QVERIFY(QDir().mkpath(korvelFolder()));
}

void tst_LogHandler::lineFormat_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QByteArray>("expected");  // the line after the time, in UTF-8

    QTest::newRow("debug") << int(QtDebugMsg) << "abc" << QByteArray("Debug: abc");
    QTest::newRow("info") << int(QtInfoMsg) << "abc" << QByteArray("Info: abc");
    QTest::newRow("warning") << int(QtWarningMsg) << "abc" << QByteArray("Warning: abc");
    QTest::newRow("critical") << int(QtCriticalMsg) << "abc" << QByteArray("Critical: abc");
    QTest::newRow("markers in the text") << int(QtDebugMsg) << "%1 %2 100%"
                                         << QByteArray("Debug: %1 %2 100%");
    QTest::newRow("non-ASCII") << int(QtInfoMsg) << QString::fromUtf8("Grüße 你好")
                               << QByteArray("Info: Gr\xc3\xbc\xc3\x9f" "e \xe4\xbd\xa0\xe5\xa5\xbd");
}

void tst_LogHandler::lineFormat()
{
    QFETCH(int, type);
    QFETCH(QString, message);
    QFETCH(QByteArray, expected);

    log(QtMsgType(type), message);
    const QByteArray content = logContent();

    // "hh:mm:ss:zzz: " then the text, one line feed, nothing else.
    static const QRegularExpression time(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d:\\d\\d\\d: $"));
    // The time prefix is 14 characters long: two digits and a colon three times (9), three digits
    // (3), then a colon and a space (2). The text is compared from byte 14 on.
    QVERIFY2(time.match(QString::fromLatin1(content.left(14))).hasMatch(), content.constData());
    QCOMPARE(content.mid(14), expected + '\n');
    QCOMPARE(linesWithoutTime(content).size(), 1);
}

void tst_LogHandler::installedHandlerTakesQtMessages()
{
    const QtMessageHandler previous = qInstallMessageHandler(logMessage);
    qDebug("abc");
    qInfo() << "info" << 7;
    qWarning("%s", "warned");
    // Put back before the comparison, which returns from the test when it fails and would
    // otherwise leave logMessage() installed for the tests after it.
    qInstallMessageHandler(previous);

    QCOMPARE(linesWithoutTime(logContent()),
             QStringList({"Debug: abc", "Info: info 7", "Warning: warned"}));
}

void tst_LogHandler::sizeLimit_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("kept");

    QTest::newRow("no file") << qint64(-1) << false;
    QTest::newRow("small") << qint64(10) << true;
    QTest::newRow("exactly the limit") << Kolu::LogSizeLimit << true;
    QTest::newRow("one byte over") << Kolu::LogSizeLimit + 1 << false;
}

void tst_LogHandler::sizeLimit()
{
    QFETCH(qint64, size);
    QFETCH(bool, kept);

    log(QtDebugMsg, QStringLiteral("make the folder"));
    // The old content has no line feed, so the new line follows the last 'x' directly. With 10 old
    // bytes kept, the text from byte 10 on must be exactly one well-formed line; old bytes that
    // should have gone would make that line malformed. Size -1 stands for no file and gives an
    // empty old content.
    const QByteArray old(size < 0 ? 0 : size, 'x');
    if (size >= 0)
        writeFile(logFile(), old);
    else
        QVERIFY(QFile::remove(logFile()));

    log(QtWarningMsg, QStringLiteral("new line"));

    const QByteArray content = logContent();
    const QByteArray expectedOld = kept ? old : QByteArray();
    QVERIFY(content.startsWith(expectedOld));
    // The message that found the file too large is not lost.
    QCOMPARE(linesWithoutTime(content.mid(expectedOld.size())), QStringList({"Warning: new line"}));
}

void tst_LogHandler::missingKorvelFolder()
{
    QVERIFY(QDir(korvelFolder()).removeRecursively());

    log(QtDebugMsg, QStringLiteral("lost"));
    QVERIFY(!QFileInfo::exists(korvelFolder()));
    // Asking for the path must not create anything either, hence the same check before and after
    // it.
    QCOMPARE(logFolderPath(), korvelFolder() + QStringLiteral("/log"));
    QVERIFY(!QFileInfo::exists(korvelFolder()));

    // With "korvel" back, the log folder is made and the line written.
    QVERIFY(QDir().mkdir(korvelFolder()));
    log(QtDebugMsg, QStringLiteral("kept"));
    QCOMPARE(linesWithoutTime(logContent()), QStringList({"Debug: kept"}));
}

void tst_LogHandler::fatalIsWrittenBeforeAbort()
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    // The child is this test program itself. It writes to the same log file that init() has just
    // cleared, so the two lines compared at the end can only come from it.
    child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(EmitFatal)});
    QVERIFY(child.waitForFinished(ChildDeadlineMs));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
#ifdef Q_OS_WIN
    // A fail-fast exception, which Windows Error Reporting records, and not
    // the exit code 3 of MinGW's abort().
    QCOMPARE(quint32(child.exitCode()), quint32(0xC0000409));
#else
    QCOMPARE(child.exitCode(), SIGABRT);
#endif

    QCOMPARE(linesWithoutTime(logContent()),
             QStringList({"Debug: before", QString::fromUtf8("Fatal: gave up: ü")}));
}

void tst_LogHandler::removeFileOrFolderRemovesEverything()
{
    const QString root = korvelFolder() + QStringLiteral("/tree");
    QVERIFY(QDir().mkpath(root + QStringLiteral("/a/b")));
    writeFile(root + QStringLiteral("/top.txt"), "1");
    writeFile(root + QStringLiteral("/a/mid.txt"), "2");
    writeFile(root + QStringLiteral("/a/b/deep.txt"), "3");
    QVERIFY(QDir().mkpath(root + QStringLiteral("/empty")));

    removeFileOrFolder(QFileInfo(root));
    QVERIFY(!QFileInfo::exists(root));

    const QString single = korvelFolder() + QStringLiteral("/single.txt");
    writeFile(single, "x");
    removeFileOrFolder(QFileInfo(single));
    QVERIFY(!QFileInfo::exists(single));

    // Nothing there: nothing happens.
    removeFileOrFolder(QFileInfo(single));
    QVERIFY(QFileInfo::exists(korvelFolder()));
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc == 2 && qstrcmp(argv[1], EmitFatal) == 0) {
        // The child never reaches initTestCase(), so it has to choose the test folder itself,
        // before its first message; otherwise it would write elsewhere than the parent reads.
        QStandardPaths::setTestModeEnabled(true);
        qInstallMessageHandler(logMessage);
        qDebug("before");
        qFatal("gave up: %s", "\xc3\xbc");
        return 0;
    }
    tst_LogHandler test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_loghandler.moc"

/*
 * Runs the real update window against a local HTTP server and a throwaway application folder, then
 * checks what the user saw and what the disk and the settings hold. A test first serves files and
 * a manifest, then lets UpdateRunDriver open the window, press a button when a condition holds,
 * and return an UpdateRunResult with rows, boxes, state and exit code. Folder snapshots taken
 * before and after show whether a run was carried out or undone. The window finds its surroundings
 * through process-wide state: the current directory, KOLU_UPDATE_SERVER, the stored settings and
 * the updater's records. init() sets all of these before each test, so a test may change them only
 * before it starts the driver.
 */
#include "ui/ShowUpdateDialog.h"

#include "BuildConfig.h"
#include "core/Constants.h"
#include "core/LogHandler.h"
#include "FolderSnapshot.h"
#include "HeldFile.h"
#include "HttpTestServer.h"
#include "NginxServer.h"
#include "ReleaseSigner.h"
#include "UpdateRunDriver.h"
#include "resources/Resources.h"
#include "settings/Preferences.h"
#include "update/ApplicationFolder.h"
#include "update/JournalRecords.h"
#include "update/PreviousRelease.h"
#include "core/Sha256.h"
#include "fs/BusyFilePatience.h"

#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTranslator>

#include <limits>
#include <memory>

#include <csignal>
#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#include <winioctl.h>
#else
#include <sys/resource.h>
#include <sys/stat.h>
#endif

namespace {

// storeUser() and storedVersion() open the settings under this name.
const QString ApplicationName = QStringLiteral("tolvane");
// A box is compared as its title and its text joined by a bar.
const QString FailedRunBox = QStringLiteral(
    "Information|Some files could not be updated. The installed version is unchanged.");
const QString ServerErrorBox = QStringLiteral("Information|Server errors, can not update");

// The folder as Kolu 2.0 left it, and what the typical update to 2.1 brings.
const QStringList Installed{"Kolu.exe=exe 2.0", "a.dll=a 2.0", "plugins/p.dll=p 2.0",
                            "old.txt=old", "reg.exe=reg", "test.txt=test 2.0", "docs/"};
// Against Installed: a.dll and test.txt are new versions, b.dll and r.dat are added, old.txt and
// reg.exe are gone. reg.exe goes although no manifest here lists it. An entry ending in a slash is
// a folder.
const QStringList Updated{"Kolu.exe=exe 2.0", "a.dll=a 2.1", "plugins/p.dll=p 2.0",
                          "plugins/b.dll=b 2.1", "reg/r.dat=r 2.1", "test.txt=server ok\n",
                          "docs/"};
// Must stay equal to the test.txt entry in Updated, which successful runs are compared with.
const QByteArray TestFileContent = "server ok\n";
// Items of a large release: enough that a row per item shown one at a time
// would keep the window busy.
constexpr int ManyItems = 5000;

// The "=" is part of the match, so "test" would not remove "test.txt=...". Folder entries such as
// "docs/" have no "=" and stay.
QStringList without(QStringList entries, const QString &name)
{
    entries.removeIf([&](const QString &entry) { return entry.startsWith(name + '='); });
    return entries;
}

QString sha256Hex(const QByteArray &content)
{
    return QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
}

// Decodes a query string the way PHP fills $_GET: pairs split at "&" and
// the first "=", "+" read as a blank, %XX as a byte.
QMap<QString, QString> phpQuery(const QByteArray &target)
{
    QMap<QString, QString> values;
    // Expects a target with a "?" in it, as the update request has.
    const QByteArray query = target.mid(target.indexOf('?') + 1);
    auto decode = [](QByteArray text) {
        // The plus signs go first, before %2B is decoded to one: "a%2Bb+c" becomes "a+b c". The
        // other way round it would become "a b c".
        text.replace('+', ' ');
        return QString::fromUtf8(QByteArray::fromPercentEncoding(text));
    };
    // A name that comes twice keeps its last value, since insert() replaces.
    for (const QByteArray &pair : query.split('&')) {
        const qsizetype eq = pair.indexOf('=');
        values.insert(decode(pair.left(eq)), eq < 0 ? QString() : decode(pair.mid(eq + 1)));
    }
    return values;
}

// A file of `size` bytes that takes no space until written (NTFS: marked
// sparse before it grows).
bool makeSparseFile(const QString &path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
#ifdef Q_OS_WIN
    // The mark has to be set while the file is still empty. Its result is not looked at: the test
    // that needs a sparse file measures the space taken with allocatedBytes() and skips if it is
    // too much.
    DWORD returned = 0;
    ::DeviceIoControl(HANDLE(::_get_osfhandle(file.handle())), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0,
                      &returned, nullptr);
#endif
    // Growing without writing leaves a hole on file systems that support one.
    return file.resize(size);
}

// The space that the file takes on the disk. Windows: the smaller of what
// GetCompressedFileSizeW() says (on NTFS the space of a sparse file) and the
// allocation size of the file's standard information. Under Wine the first
// is the file's size (its kernelbase: "we don't support compressed files,
// simply return the file size"), the second the blocks of the Linux file.
qint64 allocatedBytes(const QString &path)
{
#ifdef Q_OS_WIN
    const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
    DWORD high = 0;
    const DWORD low = ::GetCompressedFileSizeW(native.c_str(), &high);
    // INVALID_FILE_SIZE is also a possible low half of a real size, so it means failure only
    // together with an error code, which must be read before another system call replaces it. A
    // high half of 4 and a low half of 0 give 4 << 32, that is 16 GiB. On failure the largest
    // value lets the other measurement win in qMin().
    const qint64 compressed = low == INVALID_FILE_SIZE && ::GetLastError() != NO_ERROR
                                  ? std::numeric_limits<qint64>::max()
                                  : (qint64(high) << 32) | low;
    // Asks only for the attributes and shares everything, so that an open handle elsewhere does
    // not get in the way.
    HANDLE file = ::CreateFileW(native.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    FILE_STANDARD_INFO info = {};
    const bool known = file != INVALID_HANDLE_VALUE
                       && ::GetFileInformationByHandleEx(file, FileStandardInfo, &info, sizeof(info));
    if (file != INVALID_HANDLE_VALUE)
        ::CloseHandle(file);
    // Without the standard information the first measurement stands alone. If that failed too, the
    // file counts as huge, and the caller takes the file system for one without sparse files.
    return known ? qMin(compressed, qint64(info.AllocationSize.QuadPart)) : compressed;
#else
    struct stat info;
    // st_blocks counts units of 512 bytes, whatever the block size of the file system is. -1 says
    // that stat() failed.
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? qint64(info.st_blocks) * 512 : -1;
#endif
}

// The messages logged while the object lives, on every thread, each passed on as well.
class LogCapture
{
public:
    // The state is static, so only one object may live at a time: a second one would store
    // handle() itself as the previous handler, which would then call itself without end.
    LogCapture()
    {
        // Cleared here and not in the destructor, so lines() can still be read after the object
        // has gone.
        s_lines.clear();
        s_previous = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture() { qInstallMessageHandler(s_previous); }

    // Returns a copy made under the lock, because worker threads may go on logging while the test
    // searches the list.
    static QStringList lines()
    {
        QMutexLocker locker(&s_mutex);
        return s_lines;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        {
            // The inner block ends the lock before the message is passed on, so a slow previous
            // handler does not hold up other threads that log.
            QMutexLocker locker(&s_mutex);
            s_lines.append(message);
        }
        if (s_previous)
            s_previous(type, context, message);
    }

    // Qt takes a plain function as message handler, without an object, so what it needs has to be
    // static.
    static inline QtMessageHandler s_previous = nullptr;
    static inline QMutex s_mutex;
    static inline QStringList s_lines;
};

} // namespace

// Lets both enums be columns of the data tables. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(UpdateRunDriver::Press)
Q_DECLARE_METATYPE(ShowUpdateDialog::RunState)

class tst_ShowUpdateDialog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void manifestReading_data();
    void manifestReading();
    void requestCarriesValuesExactly_data();
    void requestCarriesValuesExactly();
    void successfulRun();
    void successfulRunAgainstNginx();
    void releaseKey_data();
    void releaseKey();
    void emptyListsStillRemoveRegExe();
    void testFileCheck_data();
    void testFileCheck();
    void failedRunPutsFolderBack_data();
    void failedRunPutsFolderBack();
    void stoppedInTheMiddle_data();
    void stoppedInTheMiddle();
    void thousandsOfItemsAtOnce_data();
    void thousandsOfItemsAtOnce();
    void closedWhileCommitWaitsForBusyFile_data();
    void closedWhileCommitWaitsForBusyFile();
    void stoppedWhileHashingLargeFile_data();
    void stoppedWhileHashingLargeFile();
    void localFileInfo_data();
    void localFileInfo();
    void transferLine_data();
    void transferLine();
    void endings_data();
    void endings();
    void inTheUsersLanguage_data();
    void inTheUsersLanguage();
    void keyboard_data();
    void keyboard();

private:
    QString appPath() const { return m_root->path() + QStringLiteral("/app"); }
    // A run that installed 2.1 over 2.0 keeps 2.0 as the way back until the
    // new release's probation (the program's, once the window has ended the
    // run): true when it does, and has gone as a passed probation removes it.
    bool passProbation() const
    {
        // The order of the conditions matters: discard() changes the disk and is reached only once
        // both versions match. Tests of successful runs call this before they compare the folder,
        // which until then still holds the kept release.
        const PreviousRelease previous = PreviousRelease::find(appPath());
        return previous.isValid() && previous.previousVersion() == QLatin1String("2.0")
               && previous.newVersion() == QLatin1String("2.1") && previous.discard();
    }
    // Ends with a slash, so a manifest path can be appended as it is: "update/a.dll" is asked for
    // as /files/update/a.dll, where serve() puts it.
    QString filesUrl() const { return m_server->url(QStringLiteral("/files/")).toString(); }
    void serve(const QString &path, const QByteArray &content,
               const HttpTestServer::ContentOptions &options = {});
    void answerManifest(const QByteArray &body);
    void answerManifest(const QJsonObject &manifest);
    // Also registers the files with the server. A test that wants another answer for one of them
    // calls serve() or route() after this, not before.
    QJsonObject typicalManifest();
    // The typical manifest, spoilt as `fault` says (see endings_data()).
    QJsonObject manifestWith(const QString &fault, UpdateRunDriver *driver);
    QByteArray withPlaceholders(QString text) const;
    static void storeUser(const QString &email, const QString &version);
    static QString storedVersion();

    std::unique_ptr<QTemporaryDir> m_root;
    std::unique_ptr<HttpTestServer> m_server;
};

// Each run closes the only window. Without this, Qt would take that as the end of the whole test
// program.
void tst_ShowUpdateDialog::initTestCase()
{
    QApplication::setQuitOnLastWindowClosed(false);
}

void tst_ShowUpdateDialog::init()
{
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY(m_root->isValid());
    // Things beside the application folder that no manifest may reach.
    populate(m_root->path(), {"outside.txt=outside", "evil.dll=outside"});
    // The application folder lies one level below m_root, so a manifest path that climbs out of it
    // would hit the files populated beside it, and a snapshot of m_root would show that.
    populate(appPath(), Installed);
    // The window works on the current directory; localFileInfo() answers with paths below it.
    QVERIFY(QDir::setCurrent(appPath()));

    // A new server for each test starts with no routes and an empty list of requests.
    m_server = std::make_unique<HttpTestServer>();
    qputenv("KOLU_UPDATE_SERVER", m_server->url().toString().toUtf8());
    storeUser(QStringLiteral("user@example.org"), QStringLiteral("2.0"));
    // The updater's own records, with the newest version an earlier case installed.
    QFile::remove(JournalRecords::fileName());
}

void tst_ShowUpdateDialog::cleanup()
{
    // The process must not stand in the folder that is about to be deleted; Windows refuses to
    // remove a current directory.
    QDir::setCurrent(QDir::tempPath());
    Preferences::deleteInstance();
    m_server.reset();
    m_root.reset();
}

void tst_ShowUpdateDialog::serve(const QString &path, const QByteArray &content,
                                 const HttpTestServer::ContentOptions &options)
{
    m_server->serveContent("/files/" + path.toUtf8(), content, options);
}

void tst_ShowUpdateDialog::answerManifest(const QByteArray &body)
{
    // The body is captured by value because the route outlives this call.
    m_server->route("/qz-update.php", [body](const HttpTestServer::Request &, QTcpSocket *socket) {
        HttpTestServer::respondJson(socket, body);
    });
}

void tst_ShowUpdateDialog::answerManifest(const QJsonObject &manifest)
{
    answerManifest(QJsonDocument(manifest).toJson());
}

// Installed 2.0, server 2.1: two files, one deletion, one "reglist" file, all served.
QJsonObject tst_ShowUpdateDialog::typicalManifest()
{
    serve("update/test.txt", TestFileContent);
    serve("update/a.dll", "a 2.1");
    serve("update/plugins/b.dll", "b 2.1");
    serve("update/reg/r.dat", "r 2.1");
    // Only a.dll has a digest, so a typical run covers a checked download as well as unchecked
    // ones. The empty "error" counts as no error.
    return QJsonObject{
        {"error", ""},
        {"newversion", "2.1"},
        {"server", filesUrl()},
        {"testfile", "update/test.txt"},
        {"updatelist", QJsonArray{"update/a.dll", "update/plugins/b.dll"}},
        {"dellist", QJsonArray{"old.txt"}},
        {"reglist", QJsonArray{"update/reg/r.dat"}},
        {"sha256", QJsonObject{{"update/a.dll", sha256Hex("a 2.1")}}},
    };
}

// Table rows are made before the server and the folders exist: they write
// %SERVER% and %ROOT% for them.
QByteArray tst_ShowUpdateDialog::withPlaceholders(QString text) const
{
    return text.replace("%SERVER%", filesUrl()).replace("%ROOT%", m_root->path()).toUtf8();
}

void tst_ShowUpdateDialog::storeUser(const QString &email, const QString &version)
{
    // Preferences is a single instance that lives on between windows. It is dropped before the
    // store is written, so that the next window makes a new one from these values.
    Preferences::deleteInstance();
    QSettings settings(QStringLiteral(KOLU_SETTINGS_ORGANIZATION), ApplicationName);
    settings.setValue(QStringLiteral("userinfo/useremail"), email);
    settings.setValue(QStringLiteral("userinfo/version"), version);
}

// The version as the store holds it once the program has ended.
QString tst_ShowUpdateDialog::storedVersion()
{
    // Dropped before reading as well, so the answer comes from the store and not from an object in
    // memory.
    Preferences::deleteInstance();
    return QSettings(QStringLiteral(KOLU_SETTINGS_ORGANIZATION), ApplicationName)
        .value(QStringLiteral("userinfo/version"))
        .toString();
}

void tst_ShowUpdateDialog::manifestReading_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<bool>("runs");  // the test file is fetched and the run goes on
    QTest::addColumn<QString>("version");
    QTest::addColumn<int>("progressMaximum");  // 1 for no items: the finished bar

    // Adds the two fields that a usable manifest needs, so that a row shows only what it varies.
    // arg() fills %1 and leaves %SERVER% alone, because no digit follows its percent sign.
    auto manifest = [](const QString &fields) {
        return QStringLiteral("{\"server\": \"%SERVER%\", \"testfile\": \"update/test.txt\", %1}")
            .arg(fields).toUtf8();
    };
    const QStringList none;

    // The error decides before the version does: 2.1 is offered, yet nothing is fetched.
    QTest::newRow("user unknown")
        << manifest("\"error\": \"Email Is Not Existed\", \"newversion\": \"2.1\"")
        << QStringList{"Information|User Is Not Existed."} << false << "2.0" << 100;
    QTest::newRow("already the newest")
        << manifest("\"error\": \"Already is newest version\", \"newversion\": \"2.1\"")
        << QStringList{"Information|Kolu's Version is already the latest."} << false << "2.0" << 100;
    // The two known errors are matched letter by letter. Any other error text ends the run without
    // a box.
    QTest::newRow("error in another letter case")
        << manifest("\"error\": \"Email is not existed\", \"newversion\": \"2.1\"")
        << none << false << "2.0" << 100;
    QTest::newRow("unknown error")
        << manifest("\"error\": \"Database down\", \"newversion\": \"2.1\"") << none << false << "2.0" << 100;
    // A missing "error" is no error and missing lists are empty ones. Only the test file is
    // fetched, and the version still moves to 2.1.
    QTest::newRow("no error field, no lists")
        << manifest("\"newversion\": \"2.1\"") << none << true << "2.1" << 1;
    // One download and two deletions make 3. gone.txt is not in the folder, and deleting it still
    // counts as done.
    QTest::newRow("empty error, lists")
        << manifest("\"error\": \"\", \"newversion\": \"2.1\", \"updatelist\": [\"update/a.dll\"], "
                    "\"dellist\": [\"old.txt\", \"gone.txt\"], \"reglist\": []")
        << none << true << "2.1" << 3;
    // A string is not taken as a list with one item but as an empty list, hence a maximum of 1.
    QTest::newRow("list given as a string")
        << manifest("\"newversion\": \"2.1\", \"updatelist\": \"update/a.dll\"")
        << none << true << "2.1" << 1;
    // The number is turned into the text "2.5" before it is stored.
    QTest::newRow("numeric newversion")
        << manifest("\"newversion\": 2.5") << none << true << "2.5" << 1;
    QTest::newRow("newversion missing")
        << manifest("\"updatelist\": [\"update/a.dll\"]") << QStringList{ServerErrorBox} << false << "2.0" << 100;
    QTest::newRow("newversion empty")
        << manifest("\"newversion\": \"\"") << QStringList{ServerErrorBox} << false << "2.0" << 100;
    // Written out in full, since the helper would add the server.
    QTest::newRow("server missing")
        << QByteArray("{\"newversion\": \"2.1\", \"testfile\": \"update/test.txt\"}")
        << QStringList{ServerErrorBox} << false << "2.0" << 100;
    // Without "update/" the path is "../../outside.txt", which leaves the application folder. It
    // is refused before the file is asked for.
    QTest::newRow("test file outside the folder")
        << QByteArray("{\"server\": \"%SERVER%\", \"newversion\": \"2.1\", "
                      "\"testfile\": \"update/../../outside.txt\"}")
        << QStringList{ServerErrorBox} << false << "2.0" << 100;
    // The folder named here exists, so it is the scheme that gets refused and not a missing file.
    QTest::newRow("download server over file:")
        << QByteArray("{\"server\": \"file:///%ROOT%/\", \"newversion\": \"2.1\", \"testfile\": \"update/test.txt\"}")
        << QStringList{ServerErrorBox} << false << "2.0" << 100;
    QTest::newRow("download server over ftp:")
        << QByteArray("{\"server\": \"ftp://127.0.0.1/files/\", \"newversion\": \"2.1\"}")
        << QStringList{ServerErrorBox} << false << "2.0" << 100;
    QTest::newRow("download server given as a data: URL")
        << QByteArray("{\"server\": \"data:text/plain,\", \"newversion\": \"2.1\"}")
        << QStringList{ServerErrorBox} << false << "2.0" << 100;
    // The object inside would be usable, but only an object at the top level is read as a
    // manifest.
    QTest::newRow("body is an array")
        << QByteArray("[{\"newversion\": \"2.1\"}]") << QStringList{ServerErrorBox} << false << "2.0" << 100;
    QTest::newRow("body is not JSON")
        << QByteArray("<html>busy</html>") << QStringList{ServerErrorBox} << false << "2.0" << 100;
}

void tst_ShowUpdateDialog::manifestReading()
{
    QFETCH(QByteArray, body);
    QFETCH(QStringList, boxes);
    QFETCH(bool, runs);
    QFETCH(QString, version);
    QFETCH(int, progressMaximum);

    // Both files are there in every row, so a run that wrongly goes on finds what it asks for and
    // is noticed by its request.
    serve("update/test.txt", TestFileContent);
    serve("update/a.dll", "a 2.1");
    answerManifest(withPlaceholders(QString::fromUtf8(body)));
    const FolderSnapshot before = snapshotOf(appPath());

    const UpdateRunResult result = UpdateRunDriver().run();

    QCOMPARE(result.boxes, boxes);
    // A server error also ends with the relaunch code: Kolu starts again whether or not there was
    // an update.
    QCOMPARE(result.exitCode, Kolu::RelaunchCode);
    QCOMPARE(result.title, QStringLiteral("update Kolu..."));
    QCOMPARE(result.headers, (QStringList{"Action", "File", "Status"}));
    QVERIFY(!result.gridShown);
    QVERIFY(!result.rowNumbersShown);
    QCOMPARE(result.progressMaximum, progressMaximum);
    // The test file is asked for exactly in the rows where the run goes on.
    QCOMPARE(m_server->requestsFor("/files/update/test.txt").isEmpty(), !runs);
    QCOMPARE(storedVersion(), version);
    if (!runs) {
        QVERIFY(result.rows.isEmpty());
        // 24 of 100 is what the form itself shows; a run that was not started leaves the bar
        // alone.
        QCOMPARE(result.progressValue, 24);
        QCOMPARE(snapshotOf(appPath()), before);
    }
}

void tst_ShowUpdateDialog::requestCarriesValuesExactly_data()
{
    QTest::addColumn<QString>("storedEmail");
    QTest::addColumn<QString>("storedVersion");
    QTest::addColumn<QString>("email");

    QTest::newRow("plain") << "user@example.org" << "2.0" << "user@example.org";
    // White space around the address is cut off, while "+" and "&" belong to it and must arrive
    // encoded.
    QTest::newRow("plus, ampersand, blanks around")
        << "  a+b&c@x.org \t" << "2.0" << "a+b&c@x.org";
    QTest::newRow("blank inside") << "john doe@x.org" << "2.0" << "john doe@x.org";
    // The version is not trimmed. "#" must not cut off the rest as a fragment, and the literal
    // "%20" must be encoded once more so that it does not arrive as a blank.
    QTest::newRow("version with blanks and reserved characters")
        << "u@x.org" << " 2.0 beta+1&x=#%20" << "u@x.org";
    QTest::newRow("non-ASCII") << "jörg@bücher.example" << "2.0" << "jörg@bücher.example";
}

void tst_ShowUpdateDialog::requestCarriesValuesExactly()
{
    QFETCH(QString, storedEmail);
    QFETCH(QString, storedVersion);
    QFETCH(QString, email);

    storeUser(storedEmail, storedVersion);
    // This error ends the run right after the first request, so nothing needs to be served.
    answerManifest(QByteArray("{\"error\": \"Email Is Not Existed\"}"));

    UpdateRunDriver().run();

    const QList<HttpTestServer::Request> requests = m_server->requestsFor("/qz-update.php");
    QCOMPARE(requests.size(), 1);
    const QMap<QString, QString> query = phpQuery(requests.first().target);
    // QMap sorts its keys, so this holds whatever their order in the request, and it excludes
    // further parameters.
    QCOMPARE(query.keys(), (QStringList{"email", "version"}));
    QCOMPARE(query.value("email"), email);
    // Compared with the stored text itself, blanks included.
    QCOMPARE(query.value("version"), storedVersion);
}

void tst_ShowUpdateDialog::successfulRun()
{
    answerManifest(typicalManifest());

    const UpdateRunResult result = UpdateRunDriver().run();

    QCOMPARE(result.boxes, QStringList());
    QCOMPARE(result.exitCode, Kolu::RelaunchCode);
    QCOMPARE(result.state, ShowUpdateDialog::RunState::Succeeded);
    // The order is the update list, then the deletions, then the "reglist" files. A download gives
    // two rows, one when it starts and one when it ends, and a deletion gives one: 3 * 2 + 1 = 7.
    const QList<QStringList> rows{
        {"downloading", "update/a.dll", "busying"},
        {"download", "update/a.dll", "done"},
        {"downloading", "update/plugins/b.dll", "busying"},
        {"download", "update/plugins/b.dll", "done"},
        {"delete", "old.txt", "done"},
        {"downloading", "update/reg/r.dat", "busying"},
        {"download", "update/reg/r.dat", "done"},
    };
    QCOMPARE(result.rows, rows);
    QCOMPARE(result.progressMinimum, 0);
    // The bar counts items and not rows: two updates, one deletion and one "reglist" file.
    QCOMPARE(result.progressMaximum, 4);
    QCOMPARE(result.progressValue, 4);
    // A view without a real width would make the comparison of the 60 percent meaningless, as 0
    // equals 0.
    QVERIFY(result.viewWidth > 100);
    QCOMPARE(result.fileColumnWidth, result.viewWidth * 60 / 100);
    // At rest once the run has ended: no speed any more.
    QCOMPARE(result.transferLine, QStringLiteral("0.0 of 0.0 MiB"));

    // New files in place, the deletion done, reg.exe gone, nothing of the run
    // left once the way back has gone.
    QVERIFY(passProbation());
    QCOMPARE(snapshotOf(appPath()), snapshotFor(Updated));
    QCOMPARE(storedVersion(), QStringLiteral("2.1"));
}

// A release as a plain web server hosts it, with a file large enough to
// travel in several parts.
void tst_ShowUpdateDialog::successfulRunAgainstNginx()
{
    // Beside the application folder, so the snapshots of that folder do not see it and cleanup()
    // removes it with the rest.
    const QString www = m_root->path() + "/www";
    // The numbers change along the file, so a part written to the wrong place alters the content
    // and the digest. The multiplication is unsigned and wraps round. The loop can overshoot,
    // hence the cut to 3145851 bytes: three whole MiB and 123 bytes more.
    QByteArray exe;
    for (int i = 0; exe.size() < 3 * 1048576 + 123; ++i)
        exe += QByteArray::number(i * 2654435761u) + ' ';
    exe.truncate(3 * 1048576 + 123);
    populate(www, {"release/update/test.txt=" + QString::fromUtf8(TestFileContent),
                   "release/update/plugins/b.dll=b 2.1"});
    QFile exeFile(www + "/release/update/Kolu.exe");
    QVERIFY(exeFile.open(QIODevice::WriteOnly));
    exeFile.write(exe);
    exeFile.close();

    NginxServer nginx(www);
    QVERIFY2(nginx.isRunning(), qPrintable(nginx.errorString()));
    // Replaces the address that init() has set; the next init() sets it again.
    qputenv("KOLU_UPDATE_SERVER", nginx.url("/").toString().toUtf8());
    const QJsonObject manifest{
        {"newversion", "2.1"},
        {"server", nginx.url("/release/").toString()},
        {"testfile", "update/test.txt"},
        {"updatelist", QJsonArray{"update/Kolu.exe", "update/plugins/b.dll"}},
        {"dellist", QJsonArray{"old.txt"}},
        {"sha256", QJsonObject{{"update/Kolu.exe", sha256Hex(exe)}}},
    };
    // Nginx treats it as a plain file here and runs no PHP. The email and version in the query
    // make no difference to what it sends.
    QFile manifestFile(www + "/qz-update.php");  // served as it is
    QVERIFY(manifestFile.open(QIODevice::WriteOnly));
    manifestFile.write(QJsonDocument(manifest).toJson());
    manifestFile.close();

    const UpdateRunResult result = UpdateRunDriver().run();

    QCOMPARE(result.boxes, QStringList());
    QCOMPARE(result.exitCode, Kolu::RelaunchCode);
    QCOMPARE(result.actions(), (QStringList{"downloading", "download", "downloading", "download", "delete"}));
    // Two downloads and one deletion; this manifest has no "reglist".
    QCOMPARE(result.progressValue, 3);
    // Written out rather than derived from Updated, because here a.dll stays at 2.0. old.txt and
    // reg.exe are missing on purpose.
    FolderSnapshot expected = snapshotFor({"a.dll=a 2.0", "plugins/p.dll=p 2.0", "plugins/b.dll=b 2.1",
                                           "test.txt=" + QString::fromUtf8(TestFileContent), "docs/"});
    // The file is added as bytes, since the entries above hold only text.
    expected.insert("Kolu.exe", exe);
    QVERIFY(passProbation());
    QCOMPARE(snapshotOf(appPath()), expected);
    QCOMPARE(storedVersion(), QStringLiteral("2.1"));

    // One part per whole MiB, and connections that are free take pieces of
    // the parts: three ranges of the large file at least.
    QFile log(nginx.configFolder() + "/access.log");
    QVERIFY(log.open(QIODevice::ReadOnly));
    // The blank after the name makes sure that only requests for exactly this path are counted.
    // There may be more than three, depending on which connections become free.
    QVERIFY(log.readAll().count("\"GET /release/update/Kolu.exe ") >= 3);
}

void tst_ShowUpdateDialog::releaseKey_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<ShowUpdateDialog::RunState>("state");
    QTest::addColumn<QList<QStringList>>("rows");

    const QList<QStringList> allDone{
        {"downloading", "update/a.dll", "busying"}, {"download", "update/a.dll", "done"},
        {"downloading", "update/plugins/b.dll", "busying"}, {"download", "update/plugins/b.dll", "done"},
        {"delete", "old.txt", "done"},
        {"downloading", "update/reg/r.dat", "busying"}, {"download", "update/reg/r.dat", "done"}};
    QTest::newRow("signed release") << "" << QStringList() << ShowUpdateDialog::RunState::Succeeded << allDone;
    // Untrusted is a state of its own, though the user sees the same box as for a server error.
    QTest::newRow("unsigned manifest") << "unsigned" << QStringList{ServerErrorBox}
                                       << ShowUpdateDialog::RunState::Untrusted << QList<QStringList>();
    // b.dll is the second item, so the rows of a.dll stand before it. The run ends there, and
    // old.txt and r.dat get no rows.
    QTest::newRow("a file changed after signing")
        << "changed" << QStringList{FailedRunBox} << ShowUpdateDialog::RunState::Failed
        << QList<QStringList>{{"downloading", "update/a.dll", "busying"}, {"download", "update/a.dll", "done"},
                              {"downloading", "update/plugins/b.dll", "busying"},
                              {"download", "update/plugins/b.dll", "failed"}};
}

// The window with a release key: a signed release goes through as any
// other; an unsigned one is a server error before anything is fetched; a
// file that does not match the signed index is a failed row.
void tst_ShowUpdateDialog::releaseKey()
{
    QFETCH(QString, fault);
    QFETCH(QStringList, boxes);
    QFETCH(ShowUpdateDialog::RunState, state);
    QFETCH(QList<QStringList>, rows);

    // Makes its own key pair, so the public key given to the window fits the signature below.
    ReleaseSigner signer;
    QVERIFY2(signer.isValid(), qPrintable(signer.errorString()));
    QJsonObject manifest = typicalManifest();
    // The digests come from the contents given here and not from the server, which is why a file
    // replaced later no longer matches. The deletion is listed too.
    const QByteArray index = ReleaseSigner::descriptionOf({{"update/test.txt", TestFileContent},
                                                           {"update/a.dll", "a 2.1"},
                                                           {"update/plugins/b.dll", "b 2.1"},
                                                           {"update/reg/r.dat", "r 2.1"}},
                                                          {"old.txt"});
    // The signature lies beside the description, under the same name with ".minisig" added.
    serve("release.kolu", index);
    serve("release.kolu.minisig", signer.sign(index, "version 2.1"));
    // The unsigned case still has both files on the server; the manifest merely does not name
    // them.
    if (fault != "unsigned")
        manifest.insert("signedrelease", "release.kolu");
    // Replaces what typicalManifest() served, after the description with the old digest has been
    // signed.
    if (fault == "changed")
        serve("update/plugins/b.dll", "b 2.1, changed on the server");
    answerManifest(manifest);
    const FolderSnapshot before = snapshotOf(appPath());

    UpdateRunDriver driver;
    driver.releaseKey = signer.publicKey();
    const UpdateRunResult result = driver.run();

    QCOMPARE(result.boxes, boxes);
    QCOMPARE(result.exitCode, Kolu::RelaunchCode);
    QCOMPARE(result.state, state);
    QCOMPARE(result.rows, rows);
    if (state == ShowUpdateDialog::RunState::Succeeded) {
        QVERIFY(passProbation());
        QCOMPARE(snapshotOf(appPath()), snapshotFor(Updated));
        QCOMPARE(storedVersion(), QStringLiteral("2.1"));
        return;
    }
    FolderSnapshot expected = before;
    if (state == ShowUpdateDialog::RunState::Failed)
        expected.remove("reg.exe");  // every run that gets to its files removes it
    QCOMPARE(snapshotOf(appPath()), expected);
    QCOMPARE(storedVersion(), QStringLiteral("2.0"));
    // With an unsigned manifest not even the first file is asked for; in the other rows it is.
    QCOMPARE(m_server->requestsFor("/files/update/a.dll").isEmpty(), fault == "unsigned");
}

void tst_ShowUpdateDialog::emptyListsStillRemoveRegExe()
{
    QJsonObject manifest = typicalManifest();
    // The three lists are empty in three ways: missing, an empty array, and a value that is no
    // array.
    manifest.remove("updatelist");
    manifest.insert("dellist", QJsonArray());
    manifest.insert("reglist", "not a list");

    answerManifest(manifest);

    const UpdateRunResult result = UpdateRunDriver().run();

    QCOMPARE(result.state, ShowUpdateDialog::RunState::Succeeded);
    QVERIFY(result.rows.isEmpty());
    // Nothing to do still ends with a full bar, not a busy one.
    QCOMPARE(result.progressMaximum, 1);
    QCOMPARE(result.progressValue, 1);
    // Even without any items the run removes reg.exe and puts the new test file in place, and
    // nothing else changes.
    QStringList expected = without(Installed, "reg.exe");
    expected.replaceInStrings("test.txt=test 2.0", "test.txt=" + TestFileContent);
    QVERIFY(passProbation());
    QCOMPARE(snapshotOf(appPath()), snapshotFor(expected));
    QCOMPARE(storedVersion(), QStringLiteral("2.1"));
}

void tst_ShowUpdateDialog::testFileCheck_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("served");
    QTest::addColumn<bool>("passes");

    // The marker is looked for in the first line only, anywhere in it and in exactly these
    // letters. The following rows move it one step at a time.
    QTest::newRow("marker as the first line") << QByteArray("Bad Request (Invalid Hostname)\r\n") << true << false;
    QTest::newRow("marker inside the first line")
        << QByteArray("<h2>Bad Request (Invalid Hostname)</h2>\n<hr>\n") << true << false;
    QTest::newRow("marker on the second line")
        << QByteArray("ok\nBad Request (Invalid Hostname)\n") << true << true;
    QTest::newRow("marker in another letter case") << QByteArray("bad request (invalid hostname)") << true << true;
    // An empty file has no first line to hold the marker, so it passes.
    QTest::newRow("empty file") << QByteArray() << true << true;
    // A test file that the server does not have is no server error: the run goes on, succeeds and
    // leaves the old test.txt in place.
    QTest::newRow("not on the server") << QByteArray() << false << true;
}

void tst_ShowUpdateDialog::testFileCheck()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, served);
    QFETCH(bool, passes);

    QJsonObject manifest = typicalManifest();
    // Replaces the content that typicalManifest() served. For the other case the manifest names a
    // file for which there is no route.
    if (served)
        serve("update/test.txt", content);
    else
        manifest.insert("testfile", "update/missing.txt");
    answerManifest(manifest);
    const FolderSnapshot before = snapshotOf(appPath());

    const UpdateRunResult result = UpdateRunDriver().run();

    QCOMPARE(result.exitCode, Kolu::RelaunchCode);
    if (!passes) {
        QCOMPARE(result.boxes, QStringList{ServerErrorBox});
        QCOMPARE(result.state, ShowUpdateDialog::RunState::ServerError);
        QVERIFY(result.rows.isEmpty());
        // The check comes before the downloads, so a failed one costs no further request.
        QVERIFY(m_server->requestsFor("/files/update/a.dll").isEmpty());
        QCOMPARE(snapshotOf(appPath()), before);  // not even the test file is replaced
        QCOMPARE(storedVersion(), QStringLiteral("2.0"));
        return;
    }
    QCOMPARE(result.boxes, QStringList());
    QCOMPARE(result.state, ShowUpdateDialog::RunState::Succeeded);
    QStringList expected = Updated;
    // What was served becomes the new test.txt, marker on the second line included; a file that
    // was not served leaves "test 2.0".
    expected.replaceInStrings("test.txt=" + TestFileContent,
                              "test.txt=" + (served ? QString::fromUtf8(content) : "test 2.0"));
    QVERIFY(passProbation());
    QCOMPARE(snapshotOf(appPath()), snapshotFor(expected));
    QCOMPARE(storedVersion(), QStringLiteral("2.1"));
}

void tst_ShowUpdateDialog::failedRunPutsFolderBack_data()
{
    QTest::addColumn<QStringList>("updateList");
    QTest::addColumn<QStringList>("delList");
    QTest::addColumn<QStringList>("regList");
    QTest::addColumn<QString>("failing");  // the item whose row says "failed"
    QTest::addColumn<QStringList>("actions");

    const QStringList typicalUpdates{"update/a.dll", "update/plugins/b.dll"};
    const QStringList typicalDeletions{"old.txt"};
    const QStringList typicalReg{"update/reg/r.dat"};
    // The run stops at the first failure: two rows for a.dll, two for the failing file, and none
    // for the deletion or the "reglist" file.
    const QStringList failedSecond{"downloading", "download", "downloading", "download"};
    // The seven rows of a run that gets to its last item.
    const QStringList all{"downloading", "download", "downloading", "download",
                          "delete", "downloading", "download"};

    QTest::newRow("404")
        << QStringList{"update/a.dll", "update/missing.dll"} << typicalDeletions << typicalReg
        << "update/missing.dll" << failedSecond;
    QTest::newRow("connection dropped")
        << QStringList{"update/a.dll", "update/dropped.dll"} << typicalDeletions << typicalReg
        << "update/dropped.dll" << failedSecond;
    QTest::newRow("digest differs")
        << QStringList{"update/a.dll", "update/tampered.dll"} << typicalDeletions << typicalReg
        << "update/tampered.dll" << failedSecond;
    // docs is a folder in Installed, so no file can take that name.
    QTest::newRow("unwritable target: a folder")
        << QStringList{"update/a.dll", "update/docs"} << typicalDeletions << typicalReg
        << "update/docs" << failedSecond;
    // Kolu.exe is a file, so nothing can lie below it.
    QTest::newRow("unwritable target: below a file")
        << QStringList{"update/a.dll", "update/Kolu.exe/x.dll"} << typicalDeletions << typicalReg
        << "update/Kolu.exe/x.dll" << failedSecond;
    // Without "update/" this leads to evil.dll beside the application folder. That file exists, so
    // overwriting it would show in the snapshot of m_root.
    QTest::newRow("download path with ..")
        << QStringList{"update/a.dll", "update/plugins/../../evil.dll"} << typicalDeletions
        << typicalReg << "update/plugins/../../evil.dll" << failedSecond;
    // What remains after "update/" is an absolute path to the same evil.dll.
    QTest::newRow("absolute download path")
        << QStringList{"update/a.dll", "update/%ROOT%/evil.dll"}
        << typicalDeletions << typicalReg << "update/%ROOT%/evil.dll" << failedSecond;
    // old.txt has its "done" row by the time the second deletion is refused, so the run also has
    // to bring back a deleted file.
    QTest::newRow("deletion path with ..")
        << typicalUpdates << QStringList{"old.txt", "../outside.txt"} << typicalReg
        << "../outside.txt" << QStringList{"downloading", "download", "downloading", "download",
                                           "delete", "delete"};
    QTest::newRow("last download fails after the deletion")
        << typicalUpdates << typicalDeletions << QStringList{"update/reg/missing.dat"}
        << "update/reg/missing.dat" << all;
    // x arrives as a file, and y.dll needs a folder of that name. Each download succeeds by
    // itself; the clash comes up only when the files are put in place, and it is the last row that
    // fails.
    QTest::newRow("files cannot take their places")
        << QStringList{"update/a.dll", "update/x"} << typicalDeletions << QStringList{"update/x/y.dll"}
        << "update/x/y.dll" << all;
}

void tst_ShowUpdateDialog::failedRunPutsFolderBack()
{
    QFETCH(QStringList, updateList);
    QFETCH(QStringList, delList);
    QFETCH(QStringList, regList);
    QFETCH(QString, failing);
    QFETCH(QStringList, actions);
    // The rows were written before m_root existed, so its real path goes in only here, and into
    // `failing` too, which is compared with a cell of the table.
    for (QString &path : updateList)
        path = QString::fromUtf8(withPlaceholders(path));
    failing = QString::fromUtf8(withPlaceholders(failing));

    QJsonObject manifest = typicalManifest();
    HttpTestServer::ContentOptions dropping;
    // The connection closes after 10 of the 20000 bytes.
    dropping.dropAfter = 10;
    serve("update/dropped.dll", QByteArray(20000, 'd'), dropping);
    serve("update/tampered.dll", "tampered");
    serve("update/x", "x");
    serve("update/x/y.dll", "y");
    manifest.insert("updatelist", QJsonArray::fromStringList(updateList));
    manifest.insert("dellist", QJsonArray::fromStringList(delList));
    manifest.insert("reglist", QJsonArray::fromStringList(regList));
    // tampered.dll is served as "tampered" but listed with the digest of "original", so it arrives
    // whole and fails only the comparison.
    manifest.insert("sha256", QJsonObject{{"update/a.dll", sha256Hex("a 2.1")},
                                          {"update/tampered.dll", sha256Hex("original")}});
    answerManifest(manifest);
    // Gone before the snapshot is taken, so that the folder can be expected back exactly as it
    // was.
    QFile::remove(appPath() + "/reg.exe");  // removed by every run, whatever else happens
    // Covers all of m_root, so a change beside the application folder is noticed as well.
    const FolderSnapshot before = snapshotOf(m_root->path());

    const UpdateRunResult result = UpdateRunDriver().run();

    QCOMPARE(result.boxes, QStringList{FailedRunBox});
    QCOMPARE(result.exitCode, Kolu::RelaunchCode);
    QCOMPARE(result.state, ShowUpdateDialog::RunState::Failed);
    QCOMPARE(result.actions(), actions);
    for (int row = 0; row < result.rows.size(); ++row) {
        const QStringList &cells = result.rows.at(row);
        // The failing item has two rows when it is a download. The first keeps "busying"; only the
        // one that reports the end says "failed".
        const bool reportsFailure = cells.at(1) == failing && cells.at(0) != "downloading";
        QCOMPARE(cells.at(2), reportsFailure ? QStringLiteral("failed")
                              : cells.at(0) == "downloading" ? QStringLiteral("busying")
                                                             : QStringLiteral("done"));
    }
    QCOMPARE(snapshotOf(m_root->path()), before);
    QCOMPARE(storedVersion(), QStringLiteral("2.0"));
}

void tst_ShowUpdateDialog::stoppedInTheMiddle_data()
{
    QTest::addColumn<UpdateRunDriver::Press>("press");
    QTest::addColumn<bool>("duringTest");  // while the test file downloads, else in the run
    QTest::addColumn<int>("exitCode");

    QTest::newRow("OK in the run") << UpdateRunDriver::Press::Ok << false << Kolu::RelaunchCode;
    QTest::newRow("Close in the run") << UpdateRunDriver::Press::Close << false << Kolu::RelaunchCode;
    // Escape stops the run like the buttons but asks for no exit code, so Kolu is not started
    // again.
    QTest::newRow("Escape in the run")
        << UpdateRunDriver::Press::Escape << false << UpdateRunResult::NoExitRequested;
    QTest::newRow("OK while testing the server") << UpdateRunDriver::Press::Ok << true << Kolu::RelaunchCode;
}

void tst_ShowUpdateDialog::stoppedInTheMiddle()
{
    QFETCH(UpdateRunDriver::Press, press);
    QFETCH(bool, duringTest);
    QFETCH(int, exitCode);

    QJsonObject manifest = typicalManifest();
    // Half of the file arrives, then the server goes silent.
    HttpTestServer::ContentOptions stalling;
    // 2000 of 4000 bytes give the "busying 50%" that halfway() waits for. As nothing more comes,
    // the run stays there until it is stopped.
    stalling.stallAfter = 2000;
    // Registered after typicalManifest(), so it replaces the short file served there.
    serve(duringTest ? "update/test.txt" : "update/plugins/b.dll", QByteArray(4000, 's'), stalling);
    answerManifest(manifest);
    const FolderSnapshot before = snapshotOf(m_root->path());

    // Decides when the button is pressed. The test file has no row in the table, so its request is
    // the only sign that it is under way.
    auto halfway = [&](ShowUpdateDialog *dialog) {
        if (duringTest)
            return !m_server->requestsFor("/files/update/test.txt").isEmpty();
        const QList<QStringList> rows = UpdateRunDriver::rowsOf(dialog);
        return !rows.isEmpty() && rows.last().at(1) == "update/plugins/b.dll"
               && rows.last().at(2) == "busying 50%";
    };
    const UpdateRunResult result = UpdateRunDriver().run(halfway, press);

    QCOMPARE(result.exitCode, exitCode);
    QCOMPARE(result.state, ShowUpdateDialog::RunState::Cancelled);
    QCOMPARE(result.boxes, QStringList());
    // a.dll has both its rows and b.dll only the first: a stopped download is not reported as
    // failed.
    const QStringList actions =
        duringTest ? QStringList() : QStringList{"downloading", "download", "downloading"};
    QCOMPARE(result.actions(), actions);
    // reg.exe is removed once the run gets to its files, which it does not while the server is
    // being tested. The key carries "app/" because this snapshot starts at m_root.
    FolderSnapshot expected = before;
    if (!duringTest)
        expected.remove("app/reg.exe");
    QCOMPARE(snapshotOf(m_root->path()), expected);
    QCOMPARE(storedVersion(), QStringLiteral("2.0"));
}

void tst_ShowUpdateDialog::closedWhileCommitWaitsForBusyFile_data()
{
    QTest::addColumn<UpdateRunDriver::Press>("press");

    QTest::newRow("Close") << UpdateRunDriver::Press::Close;
    QTest::newRow("OK") << UpdateRunDriver::Press::Ok;
}

// a.dll is in use when the run commits: the window says that it waits for
// it and answers meanwhile; OK or Close ends the wait at once, long before
// the patience with busy files would have run out, and the folder is put
// back as it was.
void tst_ShowUpdateDialog::closedWhileCommitWaitsForBusyFile()
{
    QFETCH(UpdateRunDriver::Press, press);

    answerManifest(typicalManifest());
    HeldFile busy;
    // Whether a file can be held busy depends on the system and its rights, so a refusal skips the
    // test and does not fail it.
    if (!busy.hold(appPath() + QStringLiteral("/a.dll")))
        QSKIP("no file can be made busy here (on Linux: run through `unshare -Urm`)");
    // Taken while a.dll is already held. reg.exe goes before the commit and is not brought back.
    FolderSnapshot expected = snapshotOf(m_root->path());
    expected.remove("app/reg.exe");

    // Has to exist before the run, so that it sees the messages from the start of the wait.
    LogCapture log;
    const QString waiting = QStringLiteral("Waiting for a.dll, in use...");
    QElapsedTimer sincePress;
    const UpdateRunResult result = UpdateRunDriver().run(
        [&](ShowUpdateDialog *dialog) {
            if (dialog->resultLabel->text() != waiting)
                return false;
            // The condition is met just before the driver presses, so the time from here covers
            // the press and the end of the run.
            sincePress.start();
            return true;
        },
        press);
    const qint64 answeredMs = sincePress.elapsed();
    const QStringList lines = LogCapture::lines();
    busy.release();

    // The line still shows the wait at the end; stopping does not write another text over it.
    QCOMPARE(result.resultLine, waiting);
    QCOMPARE(result.exitCode, Kolu::RelaunchCode);
    QCOMPARE(result.state, ShowUpdateDialog::RunState::Cancelled);
    QCOMPARE(result.boxes, QStringList());
    // A quarter of the patience leaves slow machines some room and still proves that the wait was
    // cut short and did not run out.
    QVERIFY2(answeredMs < BusyFilePatience::DefaultBudgetMs / 4, qPrintable(QString::number(answeredMs)));
    // The wait is told once in the log; none goes on after the stop.
    QCOMPARE(lines.count(QStringLiteral("waiting:: ") + waiting), 1);
    // The place of this message splits the log: at least one retry must lie before it, and the
    // search that starts from it must find none.
    const qsizetype stopped = lines.indexOf(
        QStringLiteral("ending:: The update was stopped. The installed version is unchanged."));
    QVERIFY2(stopped >= 0, qPrintable(lines.join('\n')));
    const qsizetype firstBusy = lines.indexOf(QRegularExpression(QStringLiteral("^busy, trying again in .*")));
    QVERIFY2(firstBusy >= 0 && firstBusy < stopped, qPrintable(lines.join('\n')));
    QCOMPARE(lines.indexOf(QRegularExpression(QStringLiteral("^busy, trying again in .*")), stopped), -1);
    QVERIFY(lines.contains(QRegularExpression(QStringLiteral("^commit:: \\d+ steps in \\d+ ms, failed$"))));

    QCOMPARE(snapshotOf(m_root->path()), expected);
    QCOMPARE(storedVersion(), QStringLiteral("2.0"));
}

void tst_ShowUpdateDialog::thousandsOfItemsAtOnce_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("failedItem");  // -1: none
    QTest::addColumn<ShowUpdateDialog::RunState>("state");

    using State = ShowUpdateDialog::RunState;
    QTest::newRow("all arrive") << "" << -1 << State::Succeeded;
    // Item 2507 of 5000, so thousands of items lie before and after it.
    QTest::newRow("one in the middle is missing") << "missing" << ManyItems / 2 + 7 << State::Failed;
    QTest::newRow("the last cannot take its place") << "commit" << ManyItems - 1 << State::Failed;
}

// The first file is held back until the server has been asked for the
// others, which meanwhile arrive: once it comes, the run reports thousands
// of items at once. The table shows them all, in order, in a handful of
// insertions rather than one per row; a failed row is selected once it is
// in the table, also when the commit fails after the last item.
void tst_ShowUpdateDialog::thousandsOfItemsAtOnce()
{
    QFETCH(QString, fault);
    QFETCH(int, failedItem);
    QFETCH(ShowUpdateDialog::RunState, state);

    QStringList updates;
    // Numbered with four digits, f0000.dat to f4999.dat.
    for (int i = 0; i < ManyItems; ++i)
        updates.append(QStringLiteral("update/many/f%1.dat").arg(i, 4, 10, QLatin1Char('0')));
    QStringList regs;
    // One update gives way to the "reglist" file, so the total stays 5000. y.dll becomes item
    // 4999, the one expected to fail, and x as item 1 blocks its folder.
    if (fault == "commit") {
        // A file where the last item needs a folder.
        updates[1] = QStringLiteral("update/x");
        regs.append(QStringLiteral("update/x/y.dll"));
        updates.removeLast();
    }
    // The order in which the run takes the items; there are no deletions between the two lists.
    const QStringList paths = updates + regs;
    // Starts at 1 because item 0 gets its own route below. The missing item is left without a
    // route.
    for (int i = 1; i < paths.size(); ++i) {
        if (fault != "missing" || i != failedItem)
            serve(paths.at(i), paths.at(i).toUtf8());
    }
    // The last request the server sees before the first file is answered.
    const int lastAskedItem = fault == "missing" ? failedItem : int(paths.size()) - 1;
    const QByteArray lastAsked = "/files/" + paths.at(lastAskedItem).toUtf8();

    struct Held
    {
        HttpTestServer::Request request;
        // A connection can close while its request is held. The pointer is null then, and the
        // releaser leaves it out.
        QPointer<QTcpSocket> socket;
    };
    QList<Held> held;
    bool released = false;
    const HttpTestServer::Handler answerFirst = HttpTestServer::contentHandler(paths.first().toUtf8(), {});
    m_server->route("/files/" + paths.first().toUtf8(),
                    [&](const HttpTestServer::Request &request, QTcpSocket *socket) {
                        // Once released, further requests for the first file are answered straight
                        // away.
                        if (released)
                            answerFirst(request, socket);
                        else
                            held.append({request, socket});
                    });
    QTimer releaser;
    releaser.setInterval(5);
    QObject::connect(&releaser, &QTimer::timeout, [&] {
        if (m_server->requestsFor(lastAsked).isEmpty())
            return;
        releaser.stop();
        // Set before the held requests are answered, so that a new one coming in meanwhile is not
        // put on hold with nobody left to answer it.
        released = true;
        for (const Held &waiting : std::as_const(held)) {
            if (waiting.socket)
                answerFirst(waiting.request, waiting.socket);
        }
    });
    releaser.start();
    // Connections are used again; otherwise thousands of small files would each open their own.
    m_server->setKeepAlive(true);

    QJsonObject manifest = typicalManifest();
    manifest.insert("updatelist", QJsonArray::fromStringList(updates));
    manifest.insert("dellist", QJsonArray());
    manifest.insert("reglist", QJsonArray::fromStringList(regs));
    manifest.remove("sha256");
    answerManifest(manifest);

    int insertions = 0;
    UpdateRunDriver driver;
    // Connected when the window opens, so that the first insertion is counted too.
    driver.opened = [&](ShowUpdateDialog *dialog) {
        QAbstractItemModel *model = dialog->showfiles->model();
        QObject::connect(model, &QAbstractItemModel::rowsInserted, model, [&] { ++insertions; });
    };
    const UpdateRunResult result = driver.run();

    QCOMPARE(result.state, state);
    QVERIFY(released);
    // The run reports up to the failing item and includes it: 2508 items when 2507 is missing,
    // otherwise all 5000.
    const int reported = fault == "missing" ? failedItem + 1 : int(paths.size());
    QList<QStringList> rows;
    for (int i = 0; i < reported; ++i) {
        rows.append({"downloading", paths.at(i), "busying"});
        rows.append({"download", paths.at(i), i == failedItem ? "failed" : "done"});
    }
    // Compared first, because a wrong count is easier to read than the difference between two long
    // lists.
    QCOMPARE(result.rows.size(), rows.size());
    QCOMPARE(result.rows, rows);
    // At least 20 rows for each insertion on average: 10000 rows allow 500 insertions, and the
    // 5016 rows of the missing case allow 250.
    QVERIFY2(insertions > 0 && insertions * 20 <= rows.size(),
             qPrintable(QStringLiteral("%1 insertions for %2 rows").arg(insertions).arg(rows.size())));
    QCOMPARE(result.progressValue, reported);
    if (failedItem < 0) {
        QCOMPARE(result.selectedRows, QList<int>());
        QCOMPARE(result.boxes, QStringList());
        return;
    }
    QCOMPARE(result.boxes, QStringList{FailedRunBox});
    // Item i has its first row at 2 * i and its result at 2 * i + 1, so the missing item 2507 is
    // selected at row 5015.
    QCOMPARE(result.selectedRows, QList<int>{2 * failedItem + 1});
    QCOMPARE(result.currentRow, 2 * failedItem + 1);
    QVERIFY(result.currentRowVisible);
}

void tst_ShowUpdateDialog::stoppedWhileHashingLargeFile_data()
{
    QTest::addColumn<UpdateRunDriver::Press>("press");

    QTest::newRow("OK") << UpdateRunDriver::Press::Ok;
    QTest::newRow("Close") << UpdateRunDriver::Press::Close;
}

// The run hashes the local files before it fetches any; a large one must not
// hold the window (and Kolu's start) up when the user stops the run.
void tst_ShowUpdateDialog::stoppedWhileHashingLargeFile()
{
    QFETCH(UpdateRunDriver::Press, press);

    // Sparse, so that it costs no disk space and reads as fast as the machine hashes.
    constexpr qint64 LargeFileBytes = qint64(16) << 30;
    // 16 GiB against a sample of 512 MiB, so the large file takes about 32 times as long to hash.
    constexpr qint64 SampleBytes = qint64(512) << 20;
    const QString large = appPath() + QStringLiteral("/large.dat");
    const QString sample = m_root->path() + QStringLiteral("/sample.dat");
    for (const auto &[path, size] : {std::pair{large, LargeFileBytes}, std::pair{sample, SampleBytes}})
        QVERIFY(makeSparseFile(path, size));
    // If the large file really takes up more space than the sample, the file system has filled the
    // hole and the test would be too costly.
    if (allocatedBytes(large) > SampleBytes)
        QSKIP("the file system holds no sparse files");
    // How long hashing the whole file would take here.
    QElapsedTimer sampling;
    sampling.start();
    QVERIFY(!Sha256::ofFile(sample).isEmpty());
    // If the sample takes 400 ms, the whole file is put at 12.8 s. Measured on the spot, because
    // machines differ too much for a fixed limit.
    const qint64 wholeHashMs = sampling.elapsed() * (LargeFileBytes / SampleBytes);

    QJsonObject manifest = typicalManifest();
    serve("update/large.dat", "large 2.1");
    // The large file is the only item, and its digest is given below, so the run has a reason to
    // hash the local copy and nothing else to do first.
    manifest.insert("updatelist", QJsonArray{"update/large.dat"});
    manifest.insert("dellist", QJsonArray());
    manifest.insert("reglist", QJsonArray());
    manifest.insert("sha256", QJsonObject{{"update/large.dat", sha256Hex("large 2.1")}});
    answerManifest(manifest);

    // The test file has passed; the plan waits for the large file's digest.
    QElapsedTimer pressed;
    // Running begins when the test file has passed. The table has no rows yet, so the state is the
    // only sign to wait for.
    auto hashing = [&](ShowUpdateDialog *dialog) {
        if (dialog->runState() != ShowUpdateDialog::RunState::Running)
            return false;
        pressed.start();
        return true;
    };
    const UpdateRunResult result = UpdateRunDriver().run(hashing, press);
    const qint64 stopMs = pressed.elapsed();
    qInfo("stopped %lld ms after the press; hashing the file takes about %lld ms", stopMs, wholeHashMs);

    QCOMPARE(result.exitCode, Kolu::RelaunchCode);
    QCOMPARE(result.state, ShowUpdateDialog::RunState::Cancelled);
    // The stop may take a tenth of the estimated time at most. A run that waited for the digest
    // would need nearly all of it.
    QVERIFY2(stopMs * 10 < wholeHashMs, "the run waited for the hashing to end");
    // Still the full size: the 9 bytes of "large 2.1" have not taken its place.
    QCOMPARE(QFileInfo(large).size(), LargeFileBytes);
    // The staging folder must have gone too. Hidden entries are included so that one cannot be
    // overlooked.
    QCOMPARE(QDir(appPath()).entryList({ApplicationFolder::StagingPrefix + QLatin1Char('*')},
                                       QDir::AllEntries | QDir::Hidden),
             QStringList());
    QCOMPARE(storedVersion(), QStringLiteral("2.0"));
}

void tst_ShowUpdateDialog::localFileInfo_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("relative");  // empty: no local file

    QTest::newRow("prefix dropped") << "update/a.dll" << "a.dll";
    QTest::newRow("subfolder") << "update/plugins/a.dll" << "plugins/a.dll";
    // Too short to hold "update/", so nothing is cut off and the name is used as it is.
    QTest::newRow("shorter than the prefix") << "abc" << "abc";
    // Nothing remains that could name a file.
    QTest::newRow("exactly the prefix") << "update/" << "";
    QTest::newRow(".. climbing above") << "update/../../evil.dll" << "";
    // Backslashes count as separators on every platform; on Linux they would otherwise be part of
    // one long file name.
    QTest::newRow(".. with backslashes") << "update\\..\\..\\evil.dll" << "";
    // A ".." is no reason to refuse by itself. The path is resolved first, and this one ends
    // inside the folder.
    QTest::newRow(".. staying inside") << "update/plugins/../a.dll" << "a.dll";
    // Cutting "update/" leaves "/etc/passwd", which is absolute.
    QTest::newRow("absolute") << "update//etc/passwd" << "";
}

void tst_ShowUpdateDialog::localFileInfo()
{
    QFETCH(QString, path);
    QFETCH(QString, relative);

    const FolderSnapshot before = snapshotOf(m_root->path());
    const QFileInfo info = ShowUpdateDialog::localFileInfo(path);
    // A refused path comes back as a QFileInfo without a path.
    QCOMPARE(info.filePath(), relative.isEmpty() ? QString() : appPath() + '/' + relative);
    // Only a name: nothing is emptied or created before the run can be undone.
    QCOMPARE(snapshotOf(m_root->path()), before);
}

void tst_ShowUpdateDialog::transferLine_data()
{
    QTest::addColumn<qint64>("received");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<qint64>("speed");
    QTest::addColumn<QString>("line");

    // 63229133 bytes are left at 8493466 per second, about 7.44 s, shown as 8. Sizes and speed are
    // divided by 1048576 and shown with one decimal.
    QTest::newRow("under way") << qint64(13002342) << qint64(76231475) << qint64(8493466)
                               << "12.4 of 72.7 MiB, 8.1 MiB/s, 8 s left";
    // One byte more than a second's worth is left, so the time goes up to 2 s.
    QTest::newRow("a second started counts whole") << qint64(0) << qint64(1048577) << qint64(1048576)
                                                   << "0.0 of 1.0 MiB, 1.0 MiB/s, 2 s left";
    // A speed of 0 gives no time to work out, so that part of the line is dropped.
    QTest::newRow("not moving: no time left") << qint64(1048576) << qint64(2097152) << qint64(0)
                                              << "1.0 of 2.0 MiB, 0.0 MiB/s";
    // With nothing left to receive the time is dropped as well, although the speed is known.
    QTest::newRow("all there") << qint64(2097152) << qint64(2097152) << qint64(524288)
                               << "2.0 of 2.0 MiB, 0.5 MiB/s";
}

void tst_ShowUpdateDialog::transferLine()
{
    QFETCH(qint64, received);
    QFETCH(qint64, total);
    QFETCH(qint64, speed);
    QFETCH(QString, line);
    QCOMPARE(ShowUpdateDialog::transferText(received, total, speed), line);
}

QJsonObject tst_ShowUpdateDialog::manifestWith(const QString &fault, UpdateRunDriver *driver)
{
    // Each fault starts from the same working release and spoils one thing. An empty fault changes
    // nothing.
    QJsonObject manifest = typicalManifest();
    if (fault == "nothing to do") {
        for (const char *list : {"updatelist", "dellist", "reglist"})
            manifest.insert(list, QJsonArray());
    } else if (fault == "server") {
        serve("update/test.txt", "Bad Request (Invalid Hostname)\n");
    } else if (fault == "missing") {
        // A route of its own takes the place of the file served by typicalManifest().
        m_server->route("/files/update/a.dll", [](const HttpTestServer::Request &, QTcpSocket *socket) {
            HttpTestServer::respond(socket, 404, QByteArray());
        });
    } else if (fault == "forged") {
        // a.dll is the file with a digest in the manifest, so its new content is noticed after it
        // has arrived.
        serve("update/a.dll", "a 2.1, but not the release's");
    } else if (fault == "disk") {
        // 256 KiB, four times what endings() lets a file grow to. b.dll has no digest, so nothing
        // but the writing can fail.
        serve("update/plugins/b.dll", QByteArray(256 * 1024, 'b'));
    } else if (fault == "unsigned") {
        // The typical manifest names no signed release, so having a key at all is enough to refuse
        // it.
        driver->releaseKey = "RWQ-any-key-demands-a-signed-release";
    } else if (fault == "unusable") {
        manifest.remove("newversion");
    }
    return manifest;
}

void tst_ShowUpdateDialog::endings_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<ShowUpdateDialog::RunState>("state");
    QTest::addColumn<QString>("line");     // the last line; %LOG% for the log's path
    QTest::addColumn<QString>("box");      // empty: none
    QTest::addColumn<QString>("details");  // what failed, in the line and the box
    QTest::addColumn<int>("failedRow");    // -1: none
    QTest::addColumn<int>("barMaximum");
    QTest::addColumn<int>("barValue");

    using State = ShowUpdateDialog::RunState;
    // %1 takes the row's details, and %LOG% the path of the log, which is known only when the test
    // runs.
    const QString failed = "The update failed. %1 The installed version is unchanged. Details are in the log: %LOG%";
    QTest::newRow("installed") << "" << State::Succeeded << "Kolu 2.1 is now installed. OK starts Kolu."
                               << "" << "" << -1 << 4 << 4;
    QTest::newRow("nothing to do")
        << "nothing to do" << State::Succeeded
        << "There was nothing to download or delete. Kolu 2.1 is installed. OK starts Kolu." << "" << ""
        << -1 << 1 << 1;
    // The bar already has its four items, but none was begun, so it rests at 0 and no row is
    // selected.
    QTest::newRow("the server reports an error")
        << "server" << State::ServerError << failed << ServerErrorBox
        << "The download server could not be used." << -1 << 4 << 0;
    // a.dll is the first item: row 0 says that it started, row 1 that it failed. The bar stands at
    // 1 because a failed item counts as dealt with.
    QTest::newRow("a file did not arrive")
        << "missing" << State::Failed << failed << FailedRunBox
        << "update/a.dll did not arrive whole from the server." << 1 << 4 << 1;
    QTest::newRow("a file did not match")
        << "forged" << State::Failed << failed << FailedRunBox
        << "update/a.dll arrived but did not match the release." << 1 << 4 << 1;
    // b.dll is the second item, so its result is in row 3 and the bar stands at 2.
    QTest::newRow("the disk takes no more")
        << "disk" << State::Failed << failed << FailedRunBox
        << "update/plugins/b.dll could not be written to the disk." << 3 << 4 << 2;
    QTest::newRow("the release is not signed")
        << "unsigned" << State::Untrusted << failed << ServerErrorBox
        << "The release could not be verified." << -1 << 4 << 0;
    // No run: the bar stays as the form made it.
    QTest::newRow("the manifest cannot be used")
        << "unusable" << State::Idle << failed << ServerErrorBox
        << "The update server's answer could not be used." << -1 << 100 << 24;
}

// The last line says how the run ended, the bar and the transfer line come
// to rest, and a failed row is selected where the table shows it; the
// warning box's details say the same as the line.
void tst_ShowUpdateDialog::endings()
{
    QFETCH(QString, fault);
    QFETCH(ShowUpdateDialog::RunState, state);
    QFETCH(QString, line);
    QFETCH(QString, box);
    QFETCH(QString, details);
    QFETCH(int, failedRow);
    QFETCH(int, barMaximum);
    QFETCH(int, barValue);

    UpdateRunDriver driver;
    // The driver is passed along because one fault changes the driver and not the manifest.
    answerManifest(manifestWith(fault, &driver));
#ifdef Q_OS_UNIX
    // A file system that takes no file beyond 64 KiB: writing more fails
    // with EFBIG, as on a full disk, instead of raising SIGXFSZ.
    rlimit unlimited{};
    // Read for every fault, since the limit is put back after every run.
    QVERIFY(::getrlimit(RLIMIT_FSIZE, &unlimited) == 0);
    // By default the signal ends the process; ignored, it lets the write return an error that the
    // run can report.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    if (fault == "disk") {
        rlimit small = unlimited;
        // Only the soft limit is lowered. The hard one stays, so the process may raise the soft
        // limit again afterwards.
        small.rlim_cur = 64 * 1024;
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &small) == 0);
    }
#else
    if (fault == "disk")
        QSKIP("Windows has no limit on the size of one process's files; a full disk is tested end to end in "
              "tests/e2e-windows/tst_e2e_wine.cpp, fullDiskFailsCleanly (Kolu's folder on a small tmpfs under "
              "Wine, run by scripts/test-windows)");
#endif

    const UpdateRunResult result = driver.run();
#ifdef Q_OS_UNIX
    ::setrlimit(RLIMIT_FSIZE, &unlimited);
    // Limit and handler are restored before the first check, because a failing QCOMPARE leaves the
    // function at once.
    std::signal(SIGXFSZ, previousHandler);
#endif

    const QString log = QDir::toNativeSeparators(logFilePath());
    QCOMPARE(result.state, state);
    QCOMPARE(result.exitCode, Kolu::RelaunchCode);
    // arg() comes before the path is put in, so that a percent sign in the path cannot be taken
    // for a place marker.
    QCOMPARE(result.resultLine, QString(line).arg(details).replace("%LOG%", log));
    QCOMPARE(result.boxes, box.isEmpty() ? QStringList() : QStringList{box});
    QCOMPARE(result.boxDetails,
             box.isEmpty() ? QStringList() : QStringList{details + "\nDetails are in the log: " + log});
    QCOMPARE(result.progressMinimum, 0);
    QCOMPARE(result.progressMaximum, barMaximum);
    QCOMPARE(result.progressValue, barValue);
    // In the Idle case no run began, so its transfer line is not checked. The pattern ends after
    // the total: a line that still showed a speed would not match.
    if (state != ShowUpdateDialog::RunState::Idle)
        QVERIFY2(QRegularExpression("^\\d+\\.\\d of \\d+\\.\\d MiB$").match(result.transferLine).hasMatch(),
                 qPrintable(result.transferLine));
    if (failedRow < 0) {
        QCOMPARE(result.selectedRows, QList<int>());
        return;
    }
    // value() gives an empty text when the row is missing, so the comparison fails without reading
    // past the end.
    QCOMPARE(result.rows.value(failedRow).value(2), QStringLiteral("failed"));
    QCOMPARE(result.selectedRows, QList<int>{failedRow});
    QCOMPARE(result.currentRow, failedRow);
    QVERIFY(result.currentRowVisible);
    QCOMPARE(storedVersion(), QStringLiteral("2.0"));
}

void tst_ShowUpdateDialog::inTheUsersLanguage_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("ok");
    QTest::addColumn<QString>("close");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<QStringList>("boxButtons");
    QTest::addColumn<QString>("line");  // %LOG% for the log's path
    QTest::addColumn<QString>("tableName");

    const QStringList none;
    // The expected texts repeat what the catalogues hold, so a changed translation has to be
    // changed here as well.
    QTest::newRow("zh: installed")
        << "zh" << "" << "正在更新Kolu" << "确定" << "关闭" << none << none
        << "Kolu 2.1 已安装完成。点击“确定”启动 Kolu。" << "更新步骤";
    // The failing cases are there for the box, which a successful run does not show. Its title,
    // text and button are all translated.
    QTest::newRow("zh: failed")
        << "zh" << "missing" << "正在更新Kolu" << "确定" << "关闭"
        << QStringList{"消息|部分文件更新失败,当前版本未改变."} << QStringList{"是(&Y)"}
        << "更新失败。update/a.dll 未能从服务器完整下载。 当前安装的版本未改变。详细信息见日志：%LOG%"
        << "更新步骤";
    QTest::newRow("ja: installed")
        << "ja" << "" << "Koluを更新.." << "OK" << "閉じる" << none << none
        << "Kolu 2.1 のインストールが完了しました。OK を押すと Kolu が起動します。" << "更新の手順";
    QTest::newRow("ja: failed")
        << "ja" << "forged" << "Koluを更新.." << "OK" << "閉じる"
        << QStringList{"情報|一部のファイルを更新できませんでした。インストールされているバージョンは変更されていません。"}
        << QStringList{"はい(&Y)"}
        << "更新に失敗しました。update/a.dll は受信しましたが、リリースと一致しませんでした。 "
           "インストールされているバージョンは変更されていません。詳細はログにあります：%LOG%"
        << "更新の手順";
}

// With the user's language the program installs Qt's catalogue and ours:
// the standard buttons, the boxes and the last line all read in it.
void tst_ShowUpdateDialog::inTheUsersLanguage()
{
    QFETCH(QString, code);
    QFETCH(QString, fault);
    QFETCH(QString, title);
    QFETCH(QString, ok);
    QFETCH(QString, close);
    QFETCH(QStringList, boxes);
    QFETCH(QStringList, boxButtons);
    QFETCH(QString, line);
    QFETCH(QString, tableName);

    // Installing a translator does not copy it, so both objects have to live until the run is
    // over.
    QTranslator qtCatalogue;
    QTranslator ourCatalogue;
    QVERIFY2(qtCatalogue.load(qtCatalogPath(code)), qPrintable(qtCatalogPath(code)));
    QVERIFY(ourCatalogue.load(catalogPath(code)));
    QVERIFY(QCoreApplication::installTranslator(&qtCatalogue));
    // Installed last and therefore asked first: where both catalogues know a text, ours wins.
    QVERIFY(QCoreApplication::installTranslator(&ourCatalogue));
    UpdateRunDriver driver;
    // The window is opened only after both translators are in place, so its texts are translated
    // from the start.
    answerManifest(manifestWith(fault, &driver));

    const UpdateRunResult result = driver.run();
    // Taken out right after the run, so that the following tests get the English texts again.
    QCoreApplication::removeTranslator(&ourCatalogue);
    QCoreApplication::removeTranslator(&qtCatalogue);

    QCOMPARE(result.title, title);
    QCOMPARE(result.okText, ok);
    QCOMPARE(result.closeText, close);
    QCOMPARE(result.boxes, boxes);
    QCOMPARE(result.boxButtons, boxButtons);
    QCOMPARE(result.resultLine, QString(line).replace("%LOG%", QDir::toNativeSeparators(logFilePath())));
    // The first name belongs to the table; keyboard() checks all four in English.
    QCOMPARE(result.accessibleNames.value(0), tableName);
}

void tst_ShowUpdateDialog::keyboard_data()
{
    QTest::addColumn<UpdateRunDriver::Press>("press");
    QTest::addColumn<int>("exitCode");

    QTest::newRow("Return presses OK") << UpdateRunDriver::Press::ReturnKey << Kolu::RelaunchCode;
    QTest::newRow("Escape closes without the relaunch")
        << UpdateRunDriver::Press::EscapeKey << UpdateRunResult::NoExitRequested;
}

// Keys on the finished window, wherever the focus is: OK is the default
// button, Escape rejects; the parts a screen reader names have names.
void tst_ShowUpdateDialog::keyboard()
{
    QFETCH(UpdateRunDriver::Press, press);
    QFETCH(int, exitCode);

    answerManifest(typicalManifest());
    // Presses the key only once the run has ended, unlike the tests that stop a run.
    const UpdateRunResult result = UpdateRunDriver().run(UpdateRunDriver::runOver, press);

    QCOMPARE(result.exitCode, exitCode);
    // Escape on a finished window changes only the exit code; the update stays a success.
    QCOMPARE(result.state, ShowUpdateDialog::RunState::Succeeded);
    QVERIFY(result.okIsDefault);
    QCOMPARE(result.accessibleNames, (QStringList{"Update steps", "Transfer", "Items processed", "Result"}));
}

// The tests open real widgets, so this main function creates a QApplication.
QTEST_MAIN(tst_ShowUpdateDialog)
#include "tst_showupdatedialog.moc"

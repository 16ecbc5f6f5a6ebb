#include "core/Sha256.h"
#include "update/UpdateRun.h"

#include "NginxServer.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

// Update runs against nginx in which one file comes as a patch made by the
// zstd program: the patch applies, or it fails in some way and the file
// comes whole instead. Either way the folder ends as the new release.
namespace {

const QString TestFile = QStringLiteral("update/test.txt");
const QString PatchedFile = QStringLiteral("update/Kolu.exe");
const QString PatchPath = QStringLiteral("update/patches/Kolu.exe.zst");
const QString NewFile = QStringLiteral("update/a.dat");       // fetched whole
const QString SameFile = QStringLiteral("update/same.dat");   // unchanged: not fetched
constexpr qint64 MiB = 1024 * 1024;
// A block repeats through the file, so that a large one is cheap to make.
constexpr qint64 BlockSize = 64 * 1024;
// The places where the new version differs, as shares of the file's size.
const QList<double> EditPlaces{0.001, 0.37, 0.9};
const QByteArray EditText = "version 2.1 of this spot";
constexpr int RunTimeoutMs = 60000;
constexpr int ZstdTimeoutMs = 60000;

QString sha256Hex(const QByteArray &content)
{
    return QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
}

QString sha256OfFile(const QString &path)
{
    return Sha256::ofFile(path);
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

// `size` bytes of a block repeated; with `edited`, changed at EditPlaces and
// with a few bytes inserted after the first of them.
bool writeVersion(const QString &path, qint64 size, bool edited)
{
    QByteArray block(BlockSize, Qt::Uninitialized);
    QRandomGenerator random(2024);
    random.fillRange(reinterpret_cast<quint32 *>(block.data()), int(BlockSize / sizeof(quint32)));
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite | QIODevice::Truncate))
        return false;
    for (qint64 written = 0; written < size; written += BlockSize) {
        if (file.write(block.constData(), qMin(BlockSize, size - written)) < 0)
            return false;
    }
    if (!edited)
        return true;
    for (double place : EditPlaces) {
        file.seek(qint64(size * place));
        file.write(EditText);
    }
    // Bytes inserted shift everything after them.
    const qint64 insertAt = qint64(size * EditPlaces.first()) + EditText.size();
    file.seek(insertAt);
    const QByteArray rest = file.read(BlockSize);
    file.seek(insertAt);
    return file.write("inserted") > 0 && file.write(rest) == rest.size();
}

bool sameContent(const QString &a, const QString &b)
{
    QFile first(a);
    QFile second(b);
    if (!first.open(QIODevice::ReadOnly) || !second.open(QIODevice::ReadOnly)
        || first.size() != second.size())
        return false;
    while (!first.atEnd()) {
        if (first.read(MiB) != second.read(MiB))
            return false;
    }
    return true;
}

// Every file under `root`, relative, "/"-separated, sorted.
QStringList filesUnder(const QString &root)
{
    QStringList files;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(QDir(root).relativeFilePath(it.next()));
    files.sort();
    return files;
}

} // namespace

class tst_PatchUpdate : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void manifestPatches_data();
    void manifestPatches();
    void patchOrWholeFile_data();
    void patchOrWholeFile();
    void abortWhileApplying();

private:
    QString served(const QString &path) const { return m_root->filePath(QStringLiteral("served/") + path); }
    QString installed(const QString &path) const { return m_root->filePath(QStringLiteral("app/") + path.mid(7)); }
    // Writes PATCH with `zstd --patch-from=OLD NEW`; `windowLog` > 0 adds --long.
    bool makePatch(const QString &oldPath, const QString &newPath, const QString &patchPath, int windowLog);
    // GET requests that nginx answered for a path of the release.
    int requestsFor(const QString &path) const;

    std::unique_ptr<QTemporaryDir> m_root;
    std::unique_ptr<NginxServer> m_nginx;
    QString m_zstd;
};

namespace {

QStringList s_messages;
QtMessageHandler s_previousHandler = nullptr;

void collectMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    s_messages.append(message);
    s_previousHandler(type, context, message);
}

} // namespace

void tst_PatchUpdate::init()
{
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY(m_root->isValid());
    m_zstd = QStandardPaths::findExecutable(QStringLiteral("zstd"));
    QVERIFY2(!m_zstd.isEmpty(), "zstd is not installed (scripts/setup installs it)");
    s_messages.clear();
    s_previousHandler = qInstallMessageHandler(collectMessage);
}

void tst_PatchUpdate::cleanup()
{
    qInstallMessageHandler(s_previousHandler);
    m_nginx.reset();
    m_root.reset();
}

bool tst_PatchUpdate::makePatch(const QString &oldPath, const QString &newPath, const QString &patchPath,
                                int windowLog)
{
    QDir().mkpath(QFileInfo(patchPath).path());
    QStringList arguments{QStringLiteral("-q"), QStringLiteral("-f"), QStringLiteral("-1"),
                          QStringLiteral("--patch-from=") + oldPath, newPath, QStringLiteral("-o"), patchPath};
    if (windowLog > 0)
        arguments.prepend(QStringLiteral("--long=%1").arg(windowLog));
    QProcess zstd;
    zstd.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    zstd.start(m_zstd, arguments);
    return zstd.waitForFinished(ZstdTimeoutMs) && zstd.exitStatus() == QProcess::NormalExit
           && zstd.exitCode() == 0;
}

int tst_PatchUpdate::requestsFor(const QString &path) const
{
    QFile log(m_nginx->configFolder() + QStringLiteral("/access.log"));
    if (!log.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray request = "\"GET /" + path.toUtf8() + ' ';
    return int(log.readAll().count(request));
}

void tst_PatchUpdate::manifestPatches_data()
{
    QTest::addColumn<QByteArray>("patches");  // the manifest's "patches" value
    QTest::addColumn<QString>("from");        // of update/Kolu.exe; empty: no patch
    QTest::addColumn<QString>("path");

    QTest::newRow("a patch") << QByteArray(R"({"update/Kolu.exe": {"from": "ab12", "path": "update/p/K.zst"}})")
                             << "ab12" << "update/p/K.zst";
    QTest::newRow("digest in capitals") << QByteArray(R"({"update/Kolu.exe": {"from": "AB12", "path": "p"}})")
                                        << "ab12" << "p";
    QTest::newRow("no path") << QByteArray(R"({"update/Kolu.exe": {"from": "ab12"}})") << "" << "";
    QTest::newRow("no digest") << QByteArray(R"({"update/Kolu.exe": {"path": "p"}})") << "" << "";
    QTest::newRow("entry not an object") << QByteArray(R"({"update/Kolu.exe": "p"})") << "" << "";
    QTest::newRow("not an object") << QByteArray(R"([{"from": "ab12", "path": "p"}])") << "" << "";
}

// What the manifest's "patches" offers, and what it leaves out.
void tst_PatchUpdate::manifestPatches()
{
    QFETCH(QByteArray, patches);
    QFETCH(QString, from);
    QFETCH(QString, path);

    const Manifest manifest = Manifest::fromJson(R"({"newversion": "2.1", "updatelist": ["update/Kolu.exe"], )"
                                                 R"("patches": )" + patches + "}");
    const Manifest::Patch patch = manifest.patchOf(PatchedFile);
    QCOMPARE(patch.isValid(), !from.isEmpty());
    QCOMPARE(patch.from, from);
    QCOMPARE(patch.path, path);
    QCOMPARE(manifest.patches.size(), from.isEmpty() ? 0 : 1);
}

void tst_PatchUpdate::patchOrWholeFile_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<qint64>("size");      // of the patched file
    QTest::addColumn<int>("windowLog");    // zstd --long for the patch; 0: none
    QTest::addColumn<bool>("patchUsed");   // the file was rebuilt from the patch
    QTest::addColumn<bool>("patchFetched");
    QTest::addColumn<bool>("sizesGiven");  // the manifest gives the sizes, as make-manifest writes them

    const qint64 small = 3 * MiB + 12345;
    QTest::newRow("patch applied") << "" << small << 0 << true << true << false;
    QTest::newRow("patch applied, sizes given") << "" << small << 0 << true << true << true;
    QTest::newRow("local file not the one the patch starts from")
        << "other local" << small << 0 << false << false << false;
    QTest::newRow("file absent locally") << "no local" << small << 0 << false << false << false;
    QTest::newRow("patch cut short") << "truncated" << small << 0 << false << true << false;
    QTest::newRow("patch corrupted") << "corrupted" << small << 0 << false << true << false;
    QTest::newRow("patch missing (404)") << "missing" << small << 0 << false << true << false;
    QTest::newRow("patch makes another file") << "other result" << small << 0 << false << true << false;
    // Refused before a byte is decoded: the frame declares another size.
    QTest::newRow("patch makes a file of another size, sizes given")
        << "other result" << small << 0 << false << true << true;
    QTest::newRow("patch differs from its digest") << "patch digest" << small << 0 << false << true << false;
    // Beyond zstd's default window of 128 MiB: the patch needs --long, the
    // decoder a window raised to what the frame declares.
    QTest::newRow("file of 130 MiB") << "" << 130 * MiB << 28 << true << true << false;
}

void tst_PatchUpdate::patchOrWholeFile()
{
    QFETCH(QString, fault);
    QFETCH(qint64, size);
    QFETCH(int, windowLog);
    QFETCH(bool, patchUsed);
    QFETCH(bool, patchFetched);
    QFETCH(bool, sizesGiven);

    // The release 2.1 on the server.
    const QByteArray testContent = "server ok\n";
    const QByteArray unchangedContent = "the same in 2.0 and 2.1";
    QVERIFY(writeFile(served(TestFile), testContent));
    QVERIFY(writeFile(served(NewFile), "new in 2.1"));
    QVERIFY(writeFile(served(SameFile), unchangedContent));
    QVERIFY(writeVersion(served(PatchedFile), size, true));

    // The installation of 2.0, and the 2.0 version the patch starts from.
    QVERIFY(writeFile(installed(SameFile), unchangedContent));
    QString oldVersion = installed(PatchedFile);
    if (fault == QLatin1String("other local") || fault == QLatin1String("no local"))
        oldVersion = m_root->filePath(QStringLiteral("kept/Kolu.exe"));
    QVERIFY(writeVersion(oldVersion, size, false));
    if (fault == QLatin1String("other local"))
        QVERIFY(writeFile(installed(PatchedFile), "Kolu 1.9"));

    // The patch, made well or badly.
    if (fault == QLatin1String("other result")) {
        const QString other = m_root->filePath(QStringLiteral("kept/other.exe"));
        QVERIFY(writeVersion(other, size + 1, true));
        QVERIFY(makePatch(oldVersion, other, served(PatchPath), windowLog));
    } else {
        QVERIFY(makePatch(oldVersion, served(PatchedFile), served(PatchPath), windowLog));
    }
    QFile patch(served(PatchPath));
    QVERIFY(patch.open(QIODevice::ReadWrite));
    const qint64 wholePatch = patch.size();
    if (fault == QLatin1String("truncated")) {
        QVERIFY(patch.resize(wholePatch / 2));
    } else if (fault == QLatin1String("corrupted")) {
        QByteArray bytes = patch.readAll();
        for (qint64 i = wholePatch / 3; i < wholePatch / 3 + 16; ++i)
            bytes[i] = char(bytes.at(i) ^ 0x5a);
        QVERIFY(patch.seek(0) && patch.write(bytes) == bytes.size());
    }
    patch.close();
    const qint64 patchSize = patch.size();

    Manifest manifest;
    manifest.newVersion = QStringLiteral("2.1");
    manifest.testFile = TestFile;
    manifest.updateList = QStringList{NewFile, PatchedFile, SameFile};
    // Digests of the files as served, the patch among them.
    for (const QString &path : {TestFile, NewFile, PatchedFile, SameFile, PatchPath})
        manifest.sha256.insert(path, sha256OfFile(served(path)));
    manifest.patches.insert(PatchedFile, {sha256OfFile(oldVersion), PatchPath});
    if (fault == QLatin1String("patch digest"))
        manifest.sha256.insert(PatchPath, sha256Hex("another patch"));
    if (sizesGiven) {
        for (const QString &path : {TestFile, NewFile, PatchedFile, SameFile, PatchPath})
            manifest.sizes.insert(path, QFileInfo(served(path)).size());
    }
    if (fault == QLatin1String("missing"))
        QVERIFY(QFile::remove(served(PatchPath)));

    m_nginx = std::make_unique<NginxServer>(m_root->filePath(QStringLiteral("served")));
    QVERIFY2(m_nginx->isRunning(), qPrintable(m_nginx->errorString()));
    manifest.server = m_nginx->url(QStringLiteral("/")).toString();

    const QString appDir = m_root->filePath(QStringLiteral("app"));
    UpdateRun run(manifest, appDir);
    QList<QPair<int, bool>> finished;
    qint64 received = -1;
    connect(&run, &UpdateRun::itemFinished, this, [&](int index, bool ok) { finished.append({index, ok}); });
    connect(&run, &UpdateRun::transferProgress, this, [&](qint64 bytes, qint64, qint64) { received = bytes; });
    QSignalSpy result(&run, &UpdateRun::result);
    run.start();
    QVERIFY(result.wait(RunTimeoutMs));

    // A patch that fails costs the whole file, never the update.
    QCOMPARE(run.runError(), UpdateRun::NoError);
    QCOMPARE(finished, (QList<QPair<int, bool>>{{0, true}, {1, true}, {2, true}}));
    QCOMPARE(filesUnder(appDir), (QStringList{"Kolu.exe", "a.dat", "same.dat", "test.txt"}));
    for (const QString &path : {TestFile, NewFile, PatchedFile, SameFile})
        QVERIFY2(sameContent(installed(path), served(path)), qPrintable(path));

    QCOMPARE(requestsFor(PatchPath) > 0, patchFetched);
    QCOMPARE(requestsFor(PatchedFile) > 0, !patchUsed);
    QCOMPARE(requestsFor(SameFile), 0);
    // The transfer line counts what travelled: the patch, not the file, when it is used.
    const qint64 patchBytes = patchFetched && fault != QLatin1String("missing") ? patchSize : 0;
    const qint64 wholeBytes = patchUsed ? 0 : QFileInfo(served(PatchedFile)).size();
    QCOMPARE(received, testContent.size() + QFileInfo(served(NewFile)).size() + patchBytes + wholeBytes);

    // A patch not used is one line of the log, with the reason.
    const QString notUsed = QStringLiteral("patch not used:: ") + PatchedFile + QLatin1Char(' ');
    const QStringList lines = s_messages.filter(QStringLiteral("patch not used::"));
    if (patchUsed) {
        QVERIFY2(lines.isEmpty(), qPrintable(lines.join(QLatin1Char('\n'))));
    } else {
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().startsWith(notUsed) && lines.first().size() > notUsed.size() + 5,
                 qPrintable(lines.first()));
        if (sizesGiven && fault == QLatin1String("other result"))
            QVERIFY2(lines.first().contains(QStringLiteral("expected")), qPrintable(lines.first()));
    }
}

// OK in the middle of a run, while a patch is being applied: the run stops
// at once without fetching the file whole, the folder is as it was and no
// staging folder is left.
void tst_PatchUpdate::abortWhileApplying()
{
    constexpr qint64 Size = 64 * MiB;
    QVERIFY(writeFile(served(TestFile), "server ok\n"));
    QVERIFY(writeVersion(served(PatchedFile), Size, true));
    QVERIFY(writeVersion(installed(PatchedFile), Size, false));
    QVERIFY(makePatch(installed(PatchedFile), served(PatchedFile), served(PatchPath), 0));
    const QString before = sha256OfFile(installed(PatchedFile));

    Manifest manifest;
    manifest.newVersion = QStringLiteral("2.1");
    manifest.testFile = TestFile;
    manifest.updateList = QStringList{PatchedFile};
    manifest.sha256.insert(PatchedFile, sha256OfFile(served(PatchedFile)));
    manifest.patches.insert(PatchedFile, {before, PatchPath});
    m_nginx = std::make_unique<NginxServer>(m_root->filePath(QStringLiteral("served")));
    QVERIFY2(m_nginx->isRunning(), qPrintable(m_nginx->errorString()));
    manifest.server = m_nginx->url(QStringLiteral("/")).toString();

    const QString appDir = m_root->filePath(QStringLiteral("app"));
    UpdateRun run(manifest, appDir);
    QSignalSpy result(&run, &UpdateRun::result);
    // Stops the run once the rebuilt file has begun to grow in the staging folder.
    QTimer watch;
    watch.setInterval(1);
    connect(&watch, &QTimer::timeout, this, [&] {
        QDirIterator staged(appDir, {QStringLiteral("*-Kolu.exe")}, QDir::Files | QDir::Hidden,
                            QDirIterator::Subdirectories);
        if (staged.hasNext() && QFileInfo(staged.next()).size() > 0) {
            watch.stop();
            run.kill();
        }
    });
    watch.start();
    run.start();
    QVERIFY(result.wait(RunTimeoutMs));

    QCOMPARE(run.runError(), UpdateRun::Aborted);
    QCOMPARE(requestsFor(PatchedFile), 0);
    QCOMPARE(filesUnder(appDir), QStringList{QStringLiteral("Kolu.exe")});
    QCOMPARE(QDir(appDir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("Kolu.exe")});
    QCOMPARE(sha256OfFile(installed(PatchedFile)), before);
}

QTEST_GUILESS_MAIN(tst_PatchUpdate)
#include "tst_patchupdate.moc"

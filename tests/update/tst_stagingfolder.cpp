/*
 * Runs StagingFolder against real folders on disk and compares its results, and what the disk then
 * holds, with tables of expected outcomes. init() builds a temporary root with an app folder to
 * stage in beside a user folder whose contents have to survive. The tests then plant a file,
 * folder, link or second name, or move the staging folder away, before they call openFile(),
 * remove() or open(). Snapshots from before and after the call show whether the user's files were
 * reached through what was planted. Rows that need links are skipped where links can't be made,
 * and Windows has a branch of its own where a held folder refuses to be renamed.
 */
#include "update/ApplicationFolder.h"
#include "fs/DurableFile.h"
#include "update/StagingFolder.h"

#include "EverybodyMayWrite.h"
#include "FolderSnapshot.h"
#include "TestLinks.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#ifndef Q_OS_WIN
#include <unistd.h>
#endif

#ifdef Q_OS_WIN
#include "UnderWine.h"

#include <windows.h>
#endif

namespace {

using Access = StagingFolder::Access;
using Removal = StagingFolder::Removal;

// What a test puts under the name that the staging folder is asked to open.
enum class Planted { Nothing, File, LinkToFile, Folder, LinkToFolder, SecondName };

// Gives an existing file a second directory entry, a hard link. Neither name is the original
// afterwards: bytes written through one are read through the other, which a symbolic link check
// would not notice. Both names must be on one volume, as they are under m_root, and `name` must
// still be free, or the result is false.
bool makeSecondName(const QString &existing, const QString &name)
{
#ifdef Q_OS_WIN
    // The new name comes first here, the reverse of link() below. The temporary strings behind
    // utf16() live until the full expression ends, so the pointers hold for the call.
    return ::CreateHardLinkW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(name).utf16()),
                             reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(existing).utf16()),
                             nullptr);
#else
    // The existing name comes first, and 0 means success.
    return ::link(QFile::encodeName(existing).constData(), QFile::encodeName(name).constData()) == 0;
#endif
}

} // namespace

// QTest::addColumn and QFETCH carry values by their meta type, so the enums used as columns are
// declared here, at global scope as the macro requires.
Q_DECLARE_METATYPE(Planted)
Q_DECLARE_METATYPE(Access)
Q_DECLARE_METATYPE(Removal)

// The staging folder of a run: made private and held, its files reached
// through it and never through a link, and removed only while it is the
// folder it made.
class tst_StagingFolder : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls init() and cleanup() around each data row, not once per test function, so a
    // row never sees what an earlier one planted.
    void init();
    void cleanup();
    // Qt Test pairs a test with its table by the _data suffix: rename one and the other must
    // follow.
    void onlyPlainFilesOfItsOwnAreOpened_data();
    void onlyPlainFilesOfItsOwnAreOpened();
    void madeFilesTakeTheirPermissionsLate();
    void removal_data();
    void removal();
    void leftoverIsHeldOnlyWhenItIsTheUsers_data();
    void leftoverIsHeldOnlyWhenItIsTheUsers();

private:
    // The two folders are siblings under one root, so a hard link from one into the other stays on
    // one volume, and a snapshot of one does not take in the other.
    QString appPath() const { return m_root->path() + QStringLiteral("/app"); }
    QString userPath() const { return m_root->path() + QStringLiteral("/user"); }

    // Held by pointer so that init() can replace the folder for the next row and cleanup() can
    // delete it at a known moment.
    std::unique_ptr<QTemporaryDir> m_root;
};

void tst_StagingFolder::init()
{
    m_root = std::make_unique<QTemporaryDir>();
    // A failure here keeps the test function from running on a folder that was never made.
    QVERIFY(m_root->isValid());
    // Entries read as path=content, so this makes Kolu.exe holding "exe 2.0". populate() also
    // makes the folder itself, which nothing else does before StagingFolder::create() needs it.
    populate(appPath(), {"Kolu.exe=exe 2.0"});
    populate(userPath(), {"thesis.tex=\\chapter{One}", "notes/todo.txt=write chapter two"});
}

void tst_StagingFolder::cleanup()
{
    // Runs after the test function has returned, when its local StagingFolder and QFile are
    // already gone. An open handle could keep Windows from deleting the tree.
    m_root.reset();
}

void tst_StagingFolder::onlyPlainFilesOfItsOwnAreOpened_data()
{
    QTest::addColumn<Planted>("planted");
    QTest::addColumn<Access>("access");
    QTest::addColumn<bool>("opened");
    QTest::addColumn<QByteArray>("content");  // what the opened file holds

    QTest::newRow("nothing, to read") << Planted::Nothing << Access::Read << false << QByteArray();
    QTest::newRow("nothing, to write into") << Planted::Nothing << Access::Write << false << QByteArray();
    QTest::newRow("nothing, to write anew") << Planted::Nothing << Access::Rewrite << true << QByteArray();
    QTest::newRow("nothing, to make") << Planted::Nothing << Access::Create << true << QByteArray();
    QTest::newRow("a file, to read") << Planted::File << Access::Read << true << QByteArray("staged");
    QTest::newRow("a file, to sync") << Planted::File << Access::Sync << true << QByteArray("staged");
    QTest::newRow("a file, to write into") << Planted::File << Access::Write << true << QByteArray("staged");
    QTest::newRow("a file, to write anew") << Planted::File << Access::Rewrite << true << QByteArray();
    QTest::newRow("a file, to make") << Planted::File << Access::Create << false << QByteArray();
    // std::pair deduces the literals as const char *, so texts of different lengths still form one
    // list type and fit the %s of addRow(). Three planted things times five ways to open give 15
    // refused rows.
    for (const auto &[planted, what] : {std::pair{Planted::LinkToFile, "a link to the user's file"},
                                        std::pair{Planted::Folder, "a folder"},
                                        std::pair{Planted::LinkToFolder, "a link to the user's folder"}}) {
        for (const auto &[access, how] : {std::pair{Access::Read, "to read"}, std::pair{Access::Sync, "to sync"},
                                          std::pair{Access::Write, "to write into"},
                                          std::pair{Access::Rewrite, "to write anew"},
                                          std::pair{Access::Create, "to make"}})
            QTest::addRow("%s, %s", what, how) << planted << access << false << QByteArray();
    }
    // Another name of the user's file: reading it reads what was staged, but
    // what is written or given permissions there would be the user's too.
    QTest::newRow("a second name of the user's file, to read") << Planted::SecondName << Access::Read << true
                                                                << QByteArray("\\chapter{One}");
    QTest::newRow("a second name of the user's file, to write into") << Planted::SecondName << Access::Write
                                                                      << false << QByteArray();
    QTest::newRow("a second name of the user's file, to write anew") << Planted::SecondName << Access::Rewrite
                                                                      << false << QByteArray();
}

// Whatever was under the name, the user's files are as they were.
void tst_StagingFolder::onlyPlainFilesOfItsOwnAreOpened()
{
    QFETCH(Planted, planted);
    QFETCH(Access, access);
    QFETCH(bool, opened);
    QFETCH(QByteArray, content);

    QString problem;
    const std::unique_ptr<StagingFolder> staging = StagingFolder::create(appPath(), &problem);
    QVERIFY2(staging, qPrintable(problem));
    const QString name = QStringLiteral("0-Kolu.exe");
    const QString path = staging->filePath(name);
    TestLinks links;
    switch (planted) {
    case Planted::Nothing:
        break;
    case Planted::File:
        populate(staging->path(), {"0-Kolu.exe=staged"});
        break;
    case Planted::LinkToFile:
    case Planted::LinkToFolder: {
        const QString target = planted == Planted::LinkToFile ? userPath() + QStringLiteral("/thesis.tex")
                                                              : userPath() + QStringLiteral("/notes");
        // An empty answer means that links can be made here; otherwise it is the reason to skip
        // the row.
        const QString why = TestLinks::whyNot(target);
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
        QVERIFY(links.make(target, path));
        break;
    }
    case Planted::Folder:
        QVERIFY(QDir().mkdir(path));
        break;
    case Planted::SecondName:
        QVERIFY(makeSecondName(userPath() + QStringLiteral("/thesis.tex"), path));
        break;
    }
    // Taken after the planting, so that the comparison at the end covers openFile() and the write
    // alone.
    const FolderSnapshot userBefore = snapshotOf(userPath());

    QFile file;
    QCOMPARE(staging->openFile(&file, name, access, &problem), opened);
    if (opened) {
        QVERIFY(file.isOpen());
        // The Write row on a file expects "staged" here, so that access must open the file for
        // reading too. Reading leaves the position at the end: the write below goes after those
        // six bytes.
        QCOMPARE(file.readAll(), content);
        if (access != Access::Read && access != Access::Sync)
            QCOMPARE(file.write("new"), qint64(3));
    } else {
        QVERIFY(!problem.isEmpty());
    }
    // Closing flushes what QFile has buffered. Without it, bytes that went to the user's file
    // might not be on disk yet when the snapshot is taken. After a refused open there is nothing
    // to close.
    file.close();
    QCOMPARE(snapshotOf(userPath()), userBefore);
}

// A file the folder makes is the user's alone until it is readied: then it
// takes the permissions of the file it will replace, or those of a new file.
void tst_StagingFolder::madeFilesTakeTheirPermissionsLate()
{
    const std::unique_ptr<StagingFolder> staging = StagingFolder::create(appPath());
    QVERIFY(staging);
    const QString model = appPath() + QStringLiteral("/Kolu.exe");
    // Read and execute for everybody, unlike the 0600 expected of a fresh staged file, so a mode
    // taken from the model can be told from one left as it was.
    FolderSnapshotDetail::setMode(model, 0555);
    for (const QString &name : {QStringLiteral("0-Kolu.exe"), QStringLiteral("1-new.txt")}) {
        QFile file;
        QVERIFY(staging->openFile(&file, name, Access::Create));
        QVERIFY(file.write("content") > 0);
        file.close();
    }
    const FolderSnapshot made = snapshotOf(staging->path());
    QCOMPARE(made.value(QStringLiteral("0-Kolu.exe")).mode, FolderSnapshotDetail::keptFileMode(0600));

    QFile replacing;
    QVERIFY(staging->openFile(&replacing, QStringLiteral("0-Kolu.exe"), Access::Sync));
    // One of two ways to ready a file: through its open handle, with the path of the file whose
    // permissions it takes. The other, below, goes by name with no model and collects into toSync
    // what syncFiles() then has to sync.
    QVERIFY(staging->prepareSync(replacing, model));
    replacing.close();
    QStringList toSync;
    QVERIFY(staging->readyForCommit(QStringLiteral("1-new.txt"), QString(), false, &toSync));
    QVERIFY(staging->syncFiles(toSync));

    const FolderSnapshot readied = snapshotOf(staging->path());
    QCOMPARE(readied.value(QStringLiteral("0-Kolu.exe")).mode, FolderSnapshotDetail::keptFileMode(0555));
    QCOMPARE(readied.value(QStringLiteral("1-new.txt")).mode, FolderEntry::newFileMode());
    // Made writable again for cleanup(), since Windows refuses to delete a read-only file.
    FolderSnapshotDetail::setMode(model, 0644);
}

void tst_StagingFolder::removal_data()
{
    // These words are matched in removal(). One that has no branch there ends in the last one,
    // where the folder is renamed away and another is put in its place.
    QTest::addColumn<QString>("meanwhile");  // what happens to the folder after it is made
    QTest::addColumn<Removal>("removal");

    QTest::newRow("as it was made") << "" << Removal::Removed;
    QTest::newRow("a link to the user's folder inside") << "link inside" << Removal::Removed;
    QTest::newRow("folders inside") << "folders inside" << Removal::Removed;
    QTest::newRow("deeper than it removes") << "too deep" << Removal::Failed;
    QTest::newRow("renamed away, a link to the user's folder in its place") << "link in its place"
                                                                             << Removal::LeftAlone;
    QTest::newRow("renamed away, another folder in its place") << "folder in its place" << Removal::LeftAlone;
}

// The removal goes through the folder held, depth first, a link as the
// link; a folder that is not the one made any more is not touched.
void tst_StagingFolder::removal()
{
    QFETCH(QString, meanwhile);
    QFETCH(Removal, removal);

    std::unique_ptr<StagingFolder> staging = StagingFolder::create(appPath());
    QVERIFY(staging);
    QFile file;
    QVERIFY(staging->openFile(&file, QStringLiteral("0-Kolu.exe"), Access::Create));
    // Closed before the removal, as a file still open can keep its folder from being removed on
    // Windows.
    file.close();
    const QString movedAway = m_root->path() + QStringLiteral("/moved-away");
    TestLinks links;
    if (meanwhile == "link inside" || meanwhile == "link in its place") {
        const QString why = TestLinks::whyNot(userPath());
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
    }
    if (meanwhile == "link inside") {
        QVERIFY(links.make(userPath(), staging->filePath(QStringLiteral("notes"))));
#ifdef Q_OS_WIN
        // Wine removes a link made on the Linux side by none of the calls that
        // remove a junction as itself (it takes it for the folder it leads
        // to): the link stays, and with it the folder; the user's stays whole.
        if (underWine())
            removal = Removal::Failed;
#endif
    } else if (meanwhile == "folders inside") {
        populate(staging->path(), {"a/b/c.txt=c", "a/d.txt=d", "e/"});
    } else if (meanwhile == "too deep") {
        QString deep = QStringLiteral("d");
        // The bound is inclusive, so the path has MaxRemovalDepth + 2 folders: with a maximum of
        // 3, the loop adds four to the first "d" and makes five.
        for (int level = 0; level <= StagingFolder::MaxRemovalDepth; ++level)
            deep += QStringLiteral("/d");
        QVERIFY(QDir().mkpath(staging->filePath(deep)));
    } else if (!meanwhile.isEmpty()) {
#ifdef Q_OS_WIN
        // Held without delete sharing: nobody can take it away, this program neither.
        QVERIFY(!QDir().rename(staging->path(), movedAway));
        QVERIFY(staging->isInPlace());
        // Expects Removed whatever the row says: the rename was refused, so the folder is still
        // the one that was made. The return skips the checks meant for a replaced folder.
        QCOMPARE(staging->remove(), Removal::Removed);
        QVERIFY(!QFileInfo::exists(staging->path()));
        return;
#else
        // The rename succeeds although the folder is held. path() still gives the old place, which
        // is where the link or the other folder is then put.
        QVERIFY(QDir().rename(staging->path(), movedAway));
        if (meanwhile == "link in its place")
            QVERIFY(links.make(userPath(), staging->path()));
        else
            populate(staging->path(), {"theirs.txt=somebody's"});
#endif
    }
    // Both snapshots come after the meddling, so they hold the link or folder put in place. The
    // folder moved away lies beside app and user and is in neither.
    const FolderSnapshot userBefore = snapshotOf(userPath());
    const FolderSnapshot appBefore = snapshotOf(appPath());

    // Has to be set before remove() is called. It also checks that the warning comes: Qt Test
    // fails the test when an ignored message never arrives.
    if (removal == Removal::LeftAlone)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^staging folder:: not the folder this "
                                                                             "run holds any more, left alone")));
    if (removal == Removal::Failed)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^staging folder:: could not remove")));
    QCOMPARE(staging->remove(), removal);

    // For a link inside, this shows that the link went and not what it leads to.
    QCOMPARE(snapshotOf(userPath()), userBefore);
    if (removal == Removal::LeftAlone) {
        QCOMPARE(snapshotOf(appPath()), appBefore);
        // The one it made is where it was taken, as it was.
        QVERIFY(QFileInfo::exists(movedAway + QStringLiteral("/0-Kolu.exe")));
    } else if (removal == Removal::Removed) {
        QVERIFY(!DurableFile::exists(staging->path()));
    }
}

void tst_StagingFolder::leftoverIsHeldOnlyWhenItIsTheUsers_data()
{
    QTest::addColumn<QString>("leftover");
    QTest::addColumn<bool>("held");

    QTest::newRow("a folder of the user's") << "own" << true;
    QTest::newRow("a folder that others may write") << "writable" << false;
    QTest::newRow("a link to a folder of the user's") << "link" << false;
    QTest::newRow("a file") << "file" << false;
    QTest::newRow("nothing") << "missing" << false;
}

void tst_StagingFolder::leftoverIsHeldOnlyWhenItIsTheUsers()
{
    QFETCH(QString, leftover);
    QFETCH(bool, held);

    // A fixed name, unlike that of a folder from create(), so that the leftover can be planted
    // before open() is asked for it.
    const QString name = ApplicationFolder::StagingPrefix + QStringLiteral("left");
    const QString path = appPath() + QLatin1Char('/') + name;
    TestLinks links;
    if (leftover == "own" || leftover == "writable")
        populate(path, {"resume={}"});
    // The folder is filled first and opened to others afterwards, so it differs from the "own" row
    // in its permissions alone.
    if (leftover == "writable")
        QVERIFY(letEverybodyWrite(path));
    if (leftover == "file")
        populate(appPath(), {name + QStringLiteral("=not a folder")});
    if (leftover == "link") {
        const QString why = TestLinks::whyNot(userPath());
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
        QVERIFY(links.make(userPath(), path));
    }

    QString problem;
    const std::unique_ptr<StagingFolder> staging = StagingFolder::open(appPath(), name, &problem);
    QCOMPARE(bool(staging), held);
    // The problem is told exactly when nothing is held: a refusal without a reason fails, and so
    // does a reason beside a held folder.
    QCOMPARE(problem.isEmpty(), held);
    if (staging)
        QVERIFY(staging->entry(QStringLiteral("resume")).isFile());
}

// Runs under a QCoreApplication, so no display is needed. The .moc include that follows is
// required because the Q_OBJECT class is defined in this .cpp.
QTEST_GUILESS_MAIN(tst_StagingFolder)
#include "tst_stagingfolder.moc"

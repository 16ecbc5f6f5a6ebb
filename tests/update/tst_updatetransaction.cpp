#include "update/ApplicationFolder.h"
#include "update/ResumeStore.h"
#include "update/StagingFolder.h"
#include "update/UpdateJournal.h"
#include "update/UpdateRecovery.h"
#include "update/UpdateTransaction.h"

#include "FolderSnapshot.h"
#include "TestLinks.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// Steps are written "+path=content" (stage that content and put it at path)
// and "-path" (remove path). Staged files are readable by their owner only,
// as a temporary file would be, so that a mode taken over from the staged
// file shows. "*path=content" stages a file that is put on the disk with the
// mode of the file it replaces ahead of the commit, as an update run does;
// "~path=content" one put on the disk with the mode of a new file instead,
// as if the file it replaces had changed its mode since.
class tst_UpdateTransaction : public QObject
{
    Q_OBJECT

private slots:
    void insidePath_data();
    void insidePath();
    // Names from outside with control characters.
    void controlCharacters_data();
    void controlCharacters();
    void stagingNamesWithControlCharacters_data();
    void stagingNamesWithControlCharacters();
    void commit_data();
    void commit();
    void uncommittedRunLeavesNothing();
    void committedRunNotFinishedIsLeftToTheNextStart();
    void oversizedJournalIsNotRead();
    void precheck_data();
    void precheck();
    void linksOnTheWay_data();
    void linksOnTheWay();
    void stagedMustBeAFileOfItsOwn_data();
    void stagedMustBeAFileOfItsOwn();
    void stagingFolderTakenAwayIsLeftAlone_data();
    void stagingFolderTakenAwayIsLeftAlone();

private:
    // Kept out of the slots section, since Qt Test would run a private slot as a test of its own.
    static void addSteps(UpdateTransaction &transaction, const QStringList &steps);
};

void tst_UpdateTransaction::addSteps(UpdateTransaction &transaction, const QStringList &steps)
{
    for (const QString &step : steps) {
        if (step.startsWith(QLatin1Char('-'))) {
            transaction.remove(step.mid(1));
            continue;
        }
        const qsizetype eq = step.indexOf(QLatin1Char('='));
        const QString relative = step.mid(1, eq - 1);
        const QString staged = transaction.newStagedPath(relative);
        QFile file(staged);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(step.mid(eq + 1).toUtf8());
        file.close();
        QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
        if (step.startsWith(QLatin1Char('+'))) {
            transaction.replace(relative, staged);
            continue;
        }
        const bool targetsMode = step.startsWith(QLatin1Char('*'));
        const QString model = targetsMode ? transaction.appDir() + QLatin1Char('/') + relative : QString();
        // On the disk with its permissions, as a checked file is before the commit.
        QStringList toSync;
        QVERIFY(transaction.staging()->readyForCommit(QFileInfo(staged).fileName(), model, false, &toSync));
        QVERIFY(transaction.staging()->syncFiles(toSync));
        transaction.replace(relative, staged, true);
    }
}

void tst_UpdateTransaction::insidePath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");

    QTest::newRow("plain") << "a.txt" << "a.txt";
    QTest::newRow("nested, doubled and dot steps") << "a/./b//c.dll" << "a/b/c.dll";
    QTest::newRow("backslashes") << "plugins\\a.dll" << "plugins/a.dll";
    QTest::newRow(".. that stays inside") << "sub/../a.txt" << "a.txt";
    QTest::newRow("name starting with dots") << "..a" << "..a";
    QTest::newRow(".. at the start") << "../a.txt" << "";
    QTest::newRow(".. climbing above") << "sub/../../a.txt" << "";
    QTest::newRow(".. with backslashes") << "sub\\..\\..\\a.txt" << "";
    QTest::newRow("absolute") << "/etc/passwd" << "";
    QTest::newRow("network share") << "\\\\host\\share\\a" << "";
    QTest::newRow("drive") << "C:/Windows/a.dll" << "";
    QTest::newRow("drive without slash") << "c:a.dll" << "";
    QTest::newRow("the folder itself") << "sub/.." << "";
    QTest::newRow("empty") << "" << "";
    QTest::newRow("colon inside") << "docs/a:b.txt" << "";
    QTest::newRow("colon as a stream name") << "Kolu.exe::$DATA" << "";
    QTest::newRow("device name") << "nul" << "";
    QTest::newRow("device name with an extension") << "nul.txt" << "";
    QTest::newRow("device name, mixed case, in a folder") << "plugins/Com1.dat" << "";
    QTest::newRow("device name as a folder") << "LPT9/a.dll" << "";
    QTest::newRow("device name with two extensions") << "aux.tar.gz" << "";
    QTest::newRow("device name with a blank before the extension") << "con .txt" << "";
    QTest::newRow("device name with a superscript digit") << "com\u00B9.log" << "";
    QTest::newRow("names that only begin like a device") << "console/com10.dll" << "console/com10.dll";
    QTest::newRow("component ending in a dot") << "docs./a.txt" << "";
    QTest::newRow("name ending in a dot") << "a.txt." << "";
    QTest::newRow("name ending in a blank") << "docs/a.txt " << "";
    QTest::newRow("a staging folder") << ".kolu-update-Ab12Cd/journal" << "";
    QTest::newRow("a staging folder, other case") << ".KOLU-UPDATE-x/a" << "";
    QTest::newRow("a staging name below the top") << "docs/.kolu-update-x" << "docs/.kolu-update-x";
}

void tst_UpdateTransaction::insidePath()
{
    QFETCH(QString, path);
    QFETCH(QString, expected);
    QCOMPARE(ApplicationFolder::insidePath(path), expected);
}

void tst_UpdateTransaction::controlCharacters_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("shown");  // as a log line gives it; the path itself when it passes

    // QStringLiteral keeps what follows a NUL.
    QTest::newRow("a NUL that makes the name \"..\"")
        << QStringLiteral("..\u0000/victim.txt") << "..\\u0000/victim.txt";
    QTest::newRow("a NUL before an extension") << QStringLiteral("Kolu.exe\u0000.txt") << "Kolu.exe\\u0000.txt";
    QTest::newRow("a tab") << QStringLiteral("docs/a\tb.txt") << "docs/a\\u0009b.txt";
    QTest::newRow("a line feed") << QStringLiteral("docs/a\nb.txt") << "docs/a\\u000Ab.txt";
    QTest::newRow("a carriage return at the end") << QStringLiteral("a.dll\r") << "a.dll\\u000D";
    QTest::newRow("an escape sequence") << QStringLiteral("\u001b[2Ja.txt") << "\\u001B[2Ja.txt";
    QTest::newRow("DEL") << QStringLiteral("a\u007f.txt") << "a\\u007F.txt";
    QTest::newRow("C1: next line") << QStringLiteral("a\u0085b.txt") << "a\\u0085b.txt";
    QTest::newRow("C1: the last") << QStringLiteral("a\u009f.txt") << "a\\u009F.txt";
    QTest::newRow("right-to-left override") << QStringLiteral("plugins/\u202Etxt.exe") << "plugins/\\u202Etxt.exe";
    QTest::newRow("left-to-right embedding") << QStringLiteral("a\u202A.txt") << "a\\u202A.txt";
    QTest::newRow("left-to-right and right-to-left marks")
        << QStringLiteral("a\u200E\u200F.txt") << "a\\u200E\\u200F.txt";
    QTest::newRow("isolates") << QStringLiteral("a\u2066b\u2069.txt") << "a\\u2066b\\u2069.txt";
    QTest::newRow("Arabic letter mark") << QStringLiteral("a\u061C.txt") << "a\\u061C.txt";
    QTest::newRow("line and paragraph separators")
        << QStringLiteral("a\u2028b\u2029.txt") << "a\\u2028b\\u2029.txt";
    QTest::newRow("half of a surrogate pair")
        << QStringLiteral("a") + QChar(0xD800) + QStringLiteral(".txt") << "a\\uD800.txt";
    QTest::newRow("the other half alone")
        << QStringLiteral("a") + QChar(0xDC00) + QStringLiteral(".txt") << "a\\uDC00.txt";
    QTest::newRow("the halves the wrong way round")
        << QStringLiteral("a") + QChar(0xDC00) + QChar(0xD800) << "a\\uDC00\\uD800";
    // What names of every script need passes.
    QTest::newRow("letters of other scripts") << QStringLiteral("docs/\u03A9mega/\u30C7\u30FC\u30BF.txt")
                                              << QStringLiteral("docs/\u03A9mega/\u30C7\u30FC\u30BF.txt");
    QTest::newRow("a zero-width joiner and non-joiner")
        << QStringLiteral("fonts/\u0915\u094D\u200D\u0937-\u200C.ttf")
        << QStringLiteral("fonts/\u0915\u094D\u200D\u0937-\u200C.ttf");
    QTest::newRow("a character beyond the first plane")
        << QString::fromUtf8("icons/\xF0\x9F\x98\x80.png") << QString::fromUtf8("icons/\xF0\x9F\x98\x80.png");
    QTest::newRow("a no-break space") << QStringLiteral("a\u00A0b.txt") << QStringLiteral("a\u00A0b.txt");
    QTest::newRow("a backslash and u, as text") << "docs\\u0000.txt" << "docs\\u0000.txt";
}

// What the system, a log or a reader sees of such a name is not what the
// folder's rules look at: insidePath() refuses it, and the log shows it
// without the character itself.
void tst_UpdateTransaction::controlCharacters()
{
    QFETCH(QString, path);
    QFETCH(QString, shown);
    const bool refused = shown != path;
    QCOMPARE(ApplicationFolder::hasControlCharacter(path), refused);
    QCOMPARE(ApplicationFolder::printable(path), shown);
    QVERIFY(!ApplicationFolder::hasControlCharacter(ApplicationFolder::printable(path)));
    QCOMPARE(ApplicationFolder::insidePath(path).isEmpty(), refused);
    QCOMPARE(ApplicationFolder::downloadTarget(QStringLiteral("update/") + path).isEmpty(), refused);
}

void tst_UpdateTransaction::stagingNamesWithControlCharacters_data()
{
    QTest::addColumn<QString>("field");  // of a journal's step, or "resume" for a resume entry's staged name
    QTest::addColumn<QString>("name");

    const QString nul = QStringLiteral("..\u0000");
    QTest::newRow("a target through a NUL") << "target" << nul + QStringLiteral("/victim.txt");
    QTest::newRow("an original kept aside as \"..\" and a NUL") << "keptAside" << nul;
    QTest::newRow("a staged file with a line feed") << "staged" << QStringLiteral("1-a\n.dll");
    QTest::newRow("a created folder with a NUL") << "createdFolders" << nul + QStringLiteral("/x");
    QTest::newRow("a resumed file staged as \"..\" and a NUL") << "resume" << nul;
    QTest::newRow("a resumed file staged with an escape") << "resume" << QStringLiteral("1-\u001b[2J");
}

// The journal and the resume data are files in the staging folder that
// another program may have written: what names a control character there is
// not taken.
void tst_UpdateTransaction::stagingNamesWithControlCharacters()
{
    QFETCH(QString, field);
    QFETCH(QString, name);

    if (field == QLatin1String("resume")) {
        QTemporaryDir staging;
        QVERIFY(staging.isValid());
        ResumeStore store;
        store.release = QStringLiteral("manifest abc");
        store.files.append({QStringLiteral("update/a.dll"), QString(64, QLatin1Char('a')), 10,
                            QStringLiteral("0-a.dll"), QByteArray(), {}, true});
        store.files.append({QStringLiteral("update/b.dll"), QString(64, QLatin1Char('b')), 10, name,
                            QByteArray(), {}, true});
        const QFileInfo held(staging.path());
        const std::unique_ptr<StagingFolder> folder = StagingFolder::open(held.path(), held.fileName());
        QVERIFY(folder && store.write(*folder));
        ResumeStore read;
        QVERIFY(ResumeStore::read(*folder, &read));
        QCOMPARE(read.files.size(), 1);
        QCOMPARE(read.files.first().staged, QStringLiteral("0-a.dll"));
        return;
    }
    UpdateJournal journal;
    journal.newVersion = QStringLiteral("2.1");
    UpdateJournal::Step step{QStringLiteral("a.dll"), QStringLiteral("0.orig"), QStringLiteral("1-a.dll"), QString()};
    if (field == QLatin1String("target"))
        step.target = name;
    else if (field == QLatin1String("keptAside"))
        step.keptAside = name;
    else if (field == QLatin1String("staged"))
        step.staged = name;
    else
        journal.createdFolders.append(name);
    journal.steps.append(step);
    QString problem;
    QCOMPARE(UpdateJournal::parse(journal.text(), nullptr, &problem), UpdateJournal::State::Damaged);
    QVERIFY2(problem.contains(QLatin1String("outside")), qPrintable(problem));
}

void tst_UpdateTransaction::commit_data()
{
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<int>("failedStep");  // -1: the commit succeeds
    QTest::addColumn<QStringList>("after");  // when it succeeds

    const QStringList installed{"Kolu.exe=old exe", "a.dll=old a", "plugins/p.dll=old p",
                                "docs/", "readme.txt=read me"};

    QTest::newRow("replace, add in new folders, remove")
        << installed
        << QStringList{"+a.dll=new a", "+plugins/q/r.dll=new r", "-readme.txt", "+Kolu.exe=new exe"}
        << -1
        << QStringList{"Kolu.exe=new exe", "a.dll=new a", "plugins/p.dll=old p",
                       "plugins/q/r.dll=new r", "docs/"};
    QTest::newRow("removing something missing or a folder changes nothing")
        << installed << QStringList{"-nothing.txt", "-docs", "-plugins"} << -1 << installed;
    QTest::newRow("a path touched twice: removed, then downloaded again")
        << installed << QStringList{"-a.dll", "+a.dll=new a"} << -1
        << QStringList{"Kolu.exe=old exe", "a.dll=new a", "plugins/p.dll=old p", "docs/",
                       "readme.txt=read me"};
    QTest::newRow("a path touched twice: downloaded, then removed")
        << installed << QStringList{"+new.txt=n", "+a.dll=new a", "-a.dll", "-new.txt"} << -1
        << QStringList{"Kolu.exe=old exe", "plugins/p.dll=old p", "docs/", "readme.txt=read me"};

    QTest::newRow("last step fails: a file stands where a folder is needed")
        << installed
        << QStringList{"+a.dll=new a", "-readme.txt", "+new/deep/x.dll=x", "+Kolu.exe/x.dll=x"}
        << 3 << QStringList();
    QTest::newRow("a folder stands where the file goes")
        << installed << QStringList{"+Kolu.exe=new exe", "+docs=a file now"} << 1 << QStringList();
    QTest::newRow("replaced files keep their modes, new files get the usual one")
        << QStringList{"755:Kolu.exe=old exe", "600:secret.key=old key", "444:ro.cfg=old cfg"}
        << QStringList{"+Kolu.exe=new exe", "+secret.key=new key", "+ro.cfg=new cfg", "+bin/new.exe=n"}
        << -1
        << QStringList{"755:Kolu.exe=new exe", "600:secret.key=new key", "444:ro.cfg=new cfg",
                       "bin/new.exe=n"};
    // The new file may belong to another user than the one it replaces.
    QTest::newRow("setuid and setgid bits are not handed on")
        << QStringList{"6755:tool=old tool"} << QStringList{"+tool=new tool"} << -1
        << QStringList{"755:tool=new tool"};
    QTest::newRow("files put on the disk ahead keep those modes")
        << QStringList{"755:Kolu.exe=old exe", "600:secret.key=old key"}
        << QStringList{"*Kolu.exe=new exe", "*secret.key=new key", "*bin/new.exe=n"} << -1
        << QStringList{"755:Kolu.exe=new exe", "600:secret.key=new key", "bin/new.exe=n"};
    QTest::newRow("a file put on the disk ahead with another mode gets the right one")
        << QStringList{"755:Kolu.exe=old exe", "444:ro.cfg=old cfg"}
        << QStringList{"~Kolu.exe=new exe", "~ro.cfg=new cfg"} << -1
        << QStringList{"755:Kolu.exe=new exe", "444:ro.cfg=new cfg"};
    QTest::newRow("failure after the same path was touched twice")
        << installed << QStringList{"-a.dll", "+a.dll=new a", "+plugins/p.dll=new p", "+docs=x"}
        << 3 << QStringList();
}

void tst_UpdateTransaction::commit()
{
    QFETCH(QStringList, before);
    QFETCH(QStringList, steps);
    QFETCH(int, failedStep);
    QFETCH(QStringList, after);

    QTemporaryDir app;
    populate(app.path(), before);
    const FolderSnapshot original = snapshotOf(app.path());
    {
        UpdateTransaction transaction(app.path());
        QVERIFY(transaction.isValid());
        QVERIFY(transaction.stagingDir().startsWith(app.path() + "/."));
        addSteps(transaction, steps);
        QCOMPARE(transaction.commit(), failedStep < 0);
        QCOMPARE(transaction.failedStep(), failedStep);
        if (failedStep < 0)
            QVERIFY(transaction.finish());
    }
    QCOMPARE(snapshotOf(app.path()), failedStep < 0 ? snapshotFor(after) : original);
}

void tst_UpdateTransaction::uncommittedRunLeavesNothing()
{
    QTemporaryDir app;
    populate(app.path(), {"a.dll=old a"});
    const FolderSnapshot original = snapshotOf(app.path());
    {
        UpdateTransaction transaction(app.path());
        addSteps(transaction, {"+a.dll=new a", "-a.dll", "+b/c.dll=c"});
        QVERIFY(snapshotOf(app.path()) != original);  // the staged files are there
    }
    QCOMPARE(snapshotOf(app.path()), original);
}

// Destroyed after a commit without finish() (the version could not be
// recorded): the journal stays, and the next start records the version.
void tst_UpdateTransaction::committedRunNotFinishedIsLeftToTheNextStart()
{
    QTemporaryDir app;
    populate(app.path(), {"a.dll=old a"});
    QString staging;
    {
        UpdateTransaction transaction(app.path());
        addSteps(transaction, {"+a.dll=new a", "+b/c.dll=c"});
        transaction.setNewVersion("2.1");
        QVERIFY(transaction.commit());
        staging = transaction.stagingDir();
    }
    QCOMPARE(UpdateJournal::read(staging, nullptr), UpdateJournal::State::Finished);

    QStringList recorded;
    QVERIFY(UpdateRecovery::recover(app.path(), [&](const QString &version) {
        recorded.append(version);
        return true;
    }));
    QCOMPARE(recorded, QStringList{"2.1"});
    QCOMPARE(snapshotOf(app.path()), snapshotFor({"a.dll=new a", "b/c.dll=c"}));
}

// A journal grown past any release's (someone else wrote it): refused
// without reading it into memory.
void tst_UpdateTransaction::oversizedJournalIsNotRead()
{
    QTemporaryDir app;
    populate(app.path(), {"a.dll=old a"});
    UpdateTransaction transaction(app.path());
    addSteps(transaction, {"+a.dll=new a"});
    transaction.setNewVersion("2.1");
    QVERIFY(transaction.commit());
    QFile journal(transaction.stagingDir() + QLatin1Char('/') + UpdateJournal::FileName);
    QVERIFY(journal.open(QIODevice::ReadWrite));
    QVERIFY(journal.resize(qint64(1) << 40));  // sparse: 1 TiB in size, nothing on the disk
    journal.close();
    QString problem;
    QCOMPARE(UpdateJournal::read(transaction.stagingDir(), nullptr, &problem), UpdateJournal::State::Damaged);
    QVERIFY2(problem.contains(QLatin1String("larger than")), qPrintable(problem));
    QVERIFY(journal.resize(0));
}

void tst_UpdateTransaction::precheck_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("replaceable");
    QTest::addColumn<bool>("removable");

    QTest::newRow("existing file") << "a.dll" << true << true;
    QTest::newRow("missing file in missing folders") << "x/y/z.dll" << true << true;
    QTest::newRow("a folder") << "docs" << false << true;
    QTest::newRow("below a file") << "a.dll/x.dll" << false << true;
    QTest::newRow("deep below a file") << "a.dll/x/y.dll" << false << true;
}

void tst_UpdateTransaction::precheck()
{
    QFETCH(QString, path);
    QFETCH(bool, replaceable);
    QFETCH(bool, removable);

    QTemporaryDir app;
    populate(app.path(), {"a.dll=a", "docs/"});
    UpdateTransaction transaction(app.path());
    QCOMPARE(transaction.folder().canReplace(path), replaceable);
    QCOMPARE(transaction.folder().canRemove(path), removable);
}

void tst_UpdateTransaction::linksOnTheWay_data()
{
    QTest::addColumn<QString>("link");         // a link in the application folder to a folder outside
    QTest::addColumn<bool>("afterThePlan");    // it comes in the way between the steps' plan and the commit
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<int>("failedStep");       // -1: the commit succeeds

    QTest::newRow("a file to write through a linked folder")
        << "docs" << false << QStringList{"+a.dll=new a", "+docs/new.txt=new"} << 1;
    QTest::newRow("a file to remove through a linked folder")
        << "docs" << false << QStringList{"+a.dll=new a", "-docs/secret.txt"} << 1;
    QTest::newRow("a linked folder deeper down")
        << "plugins/docs" << false << QStringList{"+plugins/docs/deep/new.txt=new"} << 0;
    QTest::newRow("a folder the release makes, a link by the time it is made")
        << "docs" << true << QStringList{"+a.dll=new a", "+docs/new.txt=new"} << 1;
    // A link as the file itself is replaced as the link, never written through.
    QTest::newRow("a link as the last part of the path")
        << "a.dll" << false << QStringList{"+a.dll=new a"} << -1;
}

// Nothing is written, moved or removed through a link in a folder of the
// way: the commit fails before it changes anything outside, and the folder
// is put back.
void tst_UpdateTransaction::linksOnTheWay()
{
    QFETCH(QString, link);
    QFETCH(bool, afterThePlan);
    QFETCH(QStringList, steps);
    QFETCH(int, failedStep);

    QTemporaryDir root;
    const QString app = root.filePath(QStringLiteral("app"));
    const QString outside = root.filePath(QStringLiteral("outside"));
    populate(app, {"a.dll=old a", "plugins/p.dll=p"});
    populate(outside, {"secret.txt=somebody's secret"});
    const FolderSnapshot outsideBefore = snapshotOf(outside);
    // A folder outside, or for the last part of a path a file outside.
    const QString linkTarget = link == QLatin1String("a.dll") ? outside + QStringLiteral("/secret.txt") : outside;
    if (const QString why = TestLinks::whyNot(linkTarget); !why.isEmpty())
        QSKIP(qPrintable(why));
    TestLinks links;
    const auto makeLink = [&] { QVERIFY(links.make(linkTarget, app + QLatin1Char('/') + link)); };
    if (link == QLatin1String("a.dll"))
        QVERIFY(QFile::remove(app + QStringLiteral("/a.dll")));
    if (!afterThePlan)
        makeLink();
    const FolderSnapshot before = snapshotOf(app);

    {
        UpdateTransaction transaction(app);
        addSteps(transaction, steps);
        if (afterThePlan) {
            // The commit plans its steps, then changes the folder: the link comes in between.
            transaction.setProgressHook([&](int changes) {
                if (changes == 1)
                    makeLink();
            });
        }
        QCOMPARE(transaction.commit(), failedStep < 0);
        QCOMPARE(transaction.failedStep(), failedStep);
        if (failedStep < 0)
            QVERIFY(transaction.finish());
    }
    QCOMPARE(snapshotOf(outside), outsideBefore);
    if (failedStep >= 0) {
        FolderSnapshot now = snapshotOf(app);
        if (afterThePlan)
            now.remove(link + QLatin1Char('/'));
        QCOMPARE(now, before);
        return;
    }
    QCOMPARE(QFileInfo(app + QStringLiteral("/a.dll")).isSymLink(), false);
    QCOMPARE(snapshotOf(app).value(QStringLiteral("a.dll")).content, QByteArray("new a"));
}

void tst_UpdateTransaction::stagedMustBeAFileOfItsOwn_data()
{
    QTest::addColumn<QString>("staged");  // what stands in the staging folder under the staged name

    QTest::newRow("a link to a file outside") << "link";
    QTest::newRow("a folder") << "folder";
    QTest::newRow("nothing") << "missing";
}

// What takes a file's place is a file in the staging folder itself: a link
// there (to a file outside, say) or a folder is refused before anything
// changes, and so is a staged file that is gone.
void tst_UpdateTransaction::stagedMustBeAFileOfItsOwn()
{
    QFETCH(QString, staged);
    QTemporaryDir root;
    const QString app = root.filePath(QStringLiteral("app"));
    const QString outside = root.filePath(QStringLiteral("outside"));
    populate(app, {"a.dll=old a"});
    populate(outside, {"secret.txt=somebody's secret"});
    const FolderSnapshot before = snapshotOf(app);
    const FolderSnapshot outsideBefore = snapshotOf(outside);
    TestLinks links;
    {
        UpdateTransaction transaction(app);
        // A well-staged file first, so that the refusal is the second step's.
        const QString first = transaction.newStagedPath(QStringLiteral("docs/new.txt"));
        populate(transaction.stagingDir(), {QFileInfo(first).fileName() + QStringLiteral("=new")});
        transaction.replace(QStringLiteral("docs/new.txt"), first);
        const QString path = transaction.newStagedPath(QStringLiteral("a.dll"));
        if (staged == QLatin1String("link")) {
            const QString secret = outside + QStringLiteral("/secret.txt");
            if (const QString why = TestLinks::whyNot(secret); !why.isEmpty())
                QSKIP(qPrintable(why));
            QVERIFY(links.make(secret, path));
        } else if (staged == QLatin1String("folder"))
            QVERIFY(QDir().mkpath(path));
        transaction.replace(QStringLiteral("a.dll"), path);
        QVERIFY(!transaction.commit());
        QCOMPARE(transaction.failedStep(), 1);
    }
    QCOMPARE(snapshotOf(app), before);
    QCOMPARE(snapshotOf(outside), outsideBefore);
}

void tst_UpdateTransaction::stagingFolderTakenAwayIsLeftAlone_data()
{
    QTest::addColumn<bool>("commit");  // tried after the staging folder was taken away

    QTest::newRow("the run ends without a commit") << false;
    QTest::newRow("the commit is tried") << true;
}

// Another program renames the staging folder away after the files are
// staged and puts a link to a folder of the user's in its place. On POSIX
// the transaction goes on in the folder it made: a commit is refused before
// anything changes (a recovery would not find its journal), and the clean-up
// leaves the link and the user's folder alone. On Windows the folder, held
// without delete sharing, cannot be renamed at all.
void tst_UpdateTransaction::stagingFolderTakenAwayIsLeftAlone()
{
    QFETCH(bool, commit);
    QTemporaryDir root;
    const QString app = root.filePath(QStringLiteral("app"));
    const QString user = root.filePath(QStringLiteral("user"));
    const QString movedAway = root.filePath(QStringLiteral("moved-away"));
    populate(app, {"a.dll=old a"});
    populate(user, {"thesis.tex=\\chapter{One}", "notes/todo.txt=write chapter two"});
    if (const QString why = TestLinks::whyNot(user); !why.isEmpty())
        QSKIP(qPrintable(why));
    const FolderSnapshot before = snapshotOf(app);
    const FolderSnapshot userBefore = snapshotOf(user);
    TestLinks links;
    QString staging;
    {
        UpdateTransaction transaction(app);
        addSteps(transaction, {"+a.dll=new a", "+b/c.dll=c", "-old.txt"});
        staging = transaction.stagingDir();
#ifdef Q_OS_WIN
        QVERIFY(!QDir().rename(staging, movedAway));
        QVERIFY(!commit || transaction.commit());
        return;
#else
        QVERIFY(QDir().rename(staging, movedAway));
        QVERIFY(links.make(user, staging));
        if (commit) {
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^the staging folder is not in its place any more"));
            QVERIFY(!transaction.commit());
            QCOMPARE(transaction.failedStep(), transaction.stepCount());
        }
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("^staging folder:: not the folder this run holds any more, left alone"));
#endif
    }
    QCOMPARE(snapshotOf(user), userBefore);
    // The link, not the updater's, is all that is new; nothing else changed.
    FolderSnapshot now = snapshotOf(app);
    QVERIFY(now.remove(QFileInfo(staging).fileName() + QLatin1Char('/')) == 1);
    QCOMPARE(now, before);
    // The folder it made, wherever it went, holds what it staged.
    QCOMPARE(QDir(movedAway).entryList(QDir::Files).size(), 2);
}

QTEST_GUILESS_MAIN(tst_UpdateTransaction)
#include "tst_updatetransaction.moc"

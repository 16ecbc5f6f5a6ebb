/*
 * Checks which steps ReleasePlan::make() chooses for each path of an update, along with the
 * version comparison and the manifest path checks that guard it. A planning test fills a temporary
 * folder, builds a Manifest and usually a ReleaseIndex from short text entries, hashes the local
 * files the plan asks for, and compares the resulting steps as plain strings. The steps are not
 * carried out, so the comparison covers decisions, their order and the reasons for refusal. The
 * helpers at the top turn the tables' compact "path=content" notation into digests and description
 * text, so the tables hold readable contents instead of hashes.
 */
#include "update/ApplicationFolder.h"
#include "update/ReleaseIndex.h"
#include "update/ReleasePlan.h"
#include "update/ReleaseVersion.h"
#include "core/Sha256.h"

#include "FolderSnapshot.h"
#include "TestLinks.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

namespace {

// toHex() writes lowercase digits, so manifests, indexes and descriptions built here all carry the
// digests of the contents in one spelling.
QString sha256Hex(const QByteArray &content)
{
    return QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
}

// "path=content" entries as path -> digest of the content.
QHash<QString, QString> digestsOf(const QStringList &entries)
{
    // A path given twice keeps its last content. The order of a QHash is unspecified, so callers
    // that loop over the result must not depend on the order of the table's entries.
    QHash<QString, QString> digests;
    for (const QString &entry : entries) {
        // The first equals sign splits the entry, so a content may hold more of them: "x=a=b" is
        // path x with content "a=b". An entry without one would become both the path and the
        // content, because left(-1) and mid(0) each return the whole string.
        const qsizetype eq = entry.indexOf(QLatin1Char('='));
        digests.insert(entry.left(eq), sha256Hex(entry.mid(eq + 1).toUtf8()));
    }
    return digests;
}

// A step as the table writes it: "fetch a.dll", "patch a.dll", "keep a.dll",
// "delete old.txt", "refuse x: why".
QString describe(const ReleasePlan::Step &step)
{
    using Action = ReleasePlan::Step::Action;
    // There is no default branch, which lets a compiler warn when Action gains a value that has no
    // text here.
    switch (step.action) {
    case Action::Keep:
        return QStringLiteral("keep ") + step.target;
    case Action::Fetch:
        return QStringLiteral("fetch ") + step.target;
    case Action::Patch:
        return QStringLiteral("patch ") + step.target;
    case Action::Delete:
        return QStringLiteral("delete ") + step.target;
    case Action::Refuse:
        // A refused step is named by the path as the manifest writes it, prefix included, while
        // the other steps show their target in the folder: "refuse update/docs: ..." but "fetch
        // a.dll". Passing both strings to one arg() call keeps a percent sign in the path from
        // being taken for a placeholder.
        return QStringLiteral("refuse %1: %2").arg(step.item.path, step.problem);
    }
    // Reached only by a value outside the enumeration. The empty string matches no expected step,
    // so the comparison fails.
    return QString();
}

// A release's description of version 2.1 from "file path=content",
// "delete path" and "patch path=content it starts from" lines.
QByteArray descriptionText(const QStringList &lines)
{
    // Fields are separated by tabs and each record ends with a line feed. The version equals the
    // newVersion that the tests put into the manifest.
    QByteArray text = "kolu-release\t1\nversion\t2.1\n";
    for (const QString &line : lines) {
        const QString kind = line.section(QLatin1Char(' '), 0, 0);
        // Taking everything after the first space keeps spaces inside the content: "file
        // update/a.dll=a 2.1" gives the kind "file", the path "update/a.dll" and the content "a
        // 2.1", which is written with size 5.
        const QString rest = line.section(QLatin1Char(' '), 1);
        const QString path = rest.section(QLatin1Char('='), 0, 0);
        const QByteArray content = rest.section(QLatin1Char('='), 1).toUtf8();
        // A kind other than "file" and "delete" falls through to the patch record, so a misspelt
        // kind in a table turns into a patch. That record holds the digest and size of the patch
        // itself, here the 5 bytes of "patch", then the path, the digest of the content it starts
        // from and the patch's own path.
        if (kind == QLatin1String("file"))
            text += "file\t" + sha256Hex(content).toLatin1() + '\t' + QByteArray::number(content.size()) + '\t'
                    + path.toUtf8() + '\n';
        else if (kind == QLatin1String("delete"))
            text += "delete\t" + path.toUtf8() + '\n';
        else
            text += "patch\t" + sha256Hex("patch").toLatin1() + "\t5\t" + path.toUtf8() + '\t'
                    + sha256Hex(content).toLatin1() + '\t' + path.toUtf8() + ".signed.zst\n";
    }
    return text;
}

// The plan's steps as describe() writes them, after "problem: ..." when it has one.
QStringList describe(const ReleasePlan &plan)
{
    // Problem and steps go into one list, so a row that expects a problem alone also proves that
    // the plan has no steps.
    QStringList described;
    if (!plan.problem().isEmpty())
        described.append(QStringLiteral("problem: ") + plan.problem());
    for (const ReleasePlan::Step &step : plan.steps())
        described.append(describe(step));
    return described;
}

// The local files' digests as the run finds them.
QHash<QString, QString> localDigestsFor(const Manifest &manifest, const ReleaseIndex &index,
                                        const ApplicationFolder &folder)
{
    // The plan itself says which files it wants hashed, and make() later receives exactly these
    // digests. The keys are the paths as localFilesToHash() returns them. Manifest, index and
    // folder must therefore be the same ones that make() gets, or the plan may look for a digest
    // that was not computed.
    QHash<QString, QString> digests;
    const QStringList hashed = ReleasePlan::localFilesToHash(manifest, index, folder);
    for (const QString &path : hashed)
        digests.insert(path, Sha256::ofFile(path));
    return digests;
}

} // namespace

// What a run does with each item of a manifest, from the manifest, the
// release's index and the local files.
class tst_ReleasePlan : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs each private slot as a test and calls the slot of the same name ending in _data
    // first to fill its table. A pair whose names drift apart loses its rows, and QFETCH then
    // finds no data.
    void plan_data();
    void plan();
    void signedPlan_data();
    void signedPlan();
    void testFileIsAReleaseFile_data();
    void testFileIsAReleaseFile();
    void repeatedPaths_data();
    void repeatedPaths();
    void newerVersion_data();
    void newerVersion();
    void linksOnTheWay_data();
    void linksOnTheWay();

    // Paths with control characters in the manifest.
    void manifestPathWithControlCharacter_data();
    void manifestPathWithControlCharacter();
};

// Values are streamed into a row by position, so their order and types must follow the addColumn()
// calls. Adding a column means extending every row.
void tst_ReleasePlan::plan_data()
{
    QTest::addColumn<QStringList>("local");       // the application folder: "path=content", "folder/"
    QTest::addColumn<QStringList>("updates");     // "updatelist" (with the server's prefix)
    QTest::addColumn<QStringList>("deletions");   // "dellist"
    QTest::addColumn<QStringList>("manifestSums"); // the manifest's digests: "path=content"
    QTest::addColumn<QStringList>("indexSums");    // the index's digests: "path=content"; none: no index
    QTest::addColumn<bool>("signatureRequired");
    QTest::addColumn<QStringList>("patches");     // "path=content it starts from"
    QTest::addColumn<QStringList>("expected");

    // The entry with a trailing slash and no content makes docs a folder, which the last row uses
    // as a target that is not a file.
    const QStringList installed{"a.dll=a 2.0", "b.dll=b 2.0", "old.txt=old", "docs/"};

    // The digest of a.dll matches the local content, so it is kept. That of b.dll differs and
    // c.dll is not installed, so both are fetched. Targets lose the "update/" prefix, while the
    // deletion is already written relative to the folder.
    QTest::newRow("digests that match and differ")
        << installed << QStringList{"update/a.dll", "update/b.dll", "update/c.dll"} << QStringList{"old.txt"}
        << QStringList{"update/a.dll=a 2.0", "update/b.dll=b 2.1", "update/c.dll=c 2.1"}
        << QStringList() << false << QStringList()
        << QStringList{"keep a.dll", "fetch b.dll", "fetch c.dll", "delete old.txt"};
    QTest::newRow("no digest: every file is fetched")
        << installed << QStringList{"update/a.dll"} << QStringList()
        << QStringList() << QStringList() << false << QStringList()
        << QStringList{"fetch a.dll"};
    // The index wins for a.dll: it says 2.0, which is installed, although the manifest says 2.1.
    // The index does not name b.dll, so the manifest's digest decides there. Both files are kept.
    QTest::newRow("the index's digest before the manifest's")
        << installed << QStringList{"update/a.dll", "update/b.dll"} << QStringList()
        << QStringList{"update/a.dll=a 2.1", "update/b.dll=b 2.0"}
        << QStringList{"update/a.dll=a 2.0"} << false << QStringList()
        << QStringList{"keep a.dll", "keep b.dll"};
    // An index of the older kind signs no deletions and no sizes: with a key
    // only a description of the release will do.
    QTest::newRow("signed: an index of the older kind")
        << installed << QStringList{"update/a.dll", "update/b.dll"} << QStringList()
        << QStringList{"update/b.dll=b 2.0"}
        << QStringList{"update/a.dll=a 2.0"} << true << QStringList()
        << QStringList{"problem: no signed description of the release"};
    // The patch is chosen because the digest it starts from is that of the installed "a 2.0", and
    // the manifest gives a digest for the result, "a 2.1".
    QTest::newRow("a patch from the local file")
        << installed << QStringList{"update/a.dll"} << QStringList()
        << QStringList{"update/a.dll=a 2.1"} << QStringList() << false
        << QStringList{"update/a.dll=a 2.0"}
        << QStringList{"patch a.dll"};
    QTest::newRow("a patch from another version")
        << installed << QStringList{"update/a.dll"} << QStringList()
        << QStringList{"update/a.dll=a 2.1"} << QStringList() << false
        << QStringList{"update/a.dll=a 1.9"}
        << QStringList{"fetch a.dll"};
    // The patch starts from "a 2.0", which a.dll happens to hold, but new.dll does not exist. The
    // base has to be the target's own local file, not any file with the right content.
    QTest::newRow("a patch without a local file")
        << installed << QStringList{"update/new.dll"} << QStringList()
        << QStringList{"update/new.dll=new"} << QStringList() << false
        << QStringList{"update/new.dll=a 2.0"}
        << QStringList{"fetch new.dll"};
    // The base matches the installed file, but nothing says what the patched file must hash to, so
    // the whole file is fetched.
    QTest::newRow("a patch without a digest to check its result")
        << installed << QStringList{"update/a.dll"} << QStringList()
        << QStringList() << QStringList() << false
        << QStringList{"update/a.dll=a 2.0"}
        << QStringList{"fetch a.dll"};
    // Refusal is decided step by step here: a.dll is still fetched between two refused paths. The
    // folder docs is refused as a file to write, yet as a deletion it still becomes a step.
    QTest::newRow("paths the folder refuses")
        << installed << QStringList{"update/../../evil.dll", "update/docs", "update/a.dll"}
        << QStringList{"../outside.txt", "docs"}
        << QStringList() << QStringList() << false << QStringList()
        << QStringList{"refuse update/../../evil.dll: cannot write update/../../evil.dll",
                       "refuse update/docs: cannot write update/docs", "fetch a.dll",
                       "refuse ../outside.txt: cannot remove ../outside.txt",
                       "delete docs"};
}

// Runs with the signature optional or required as the row says, and with the older kind of index
// or none. The manifest's fields are filled directly, so no JSON parsing takes part.
void tst_ReleasePlan::plan()
{
    QFETCH(QStringList, local);
    QFETCH(QStringList, updates);
    QFETCH(QStringList, deletions);
    QFETCH(QStringList, manifestSums);
    QFETCH(QStringList, indexSums);
    QFETCH(bool, signatureRequired);
    QFETCH(QStringList, patches);
    QFETCH(QStringList, expected);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    populate(root.path(), local);
    const ApplicationFolder folder(root.path());

    Manifest manifest;
    manifest.newVersion = QStringLiteral("2.1");
    manifest.server = QStringLiteral("http://files.example/");
    manifest.updateList = updates;
    manifest.delList = deletions;
    const QHash<QString, QString> manifestDigests = digestsOf(manifestSums);
    for (auto it = manifestDigests.cbegin(); it != manifestDigests.cend(); ++it)
        manifest.sha256.insert(it.key(), it.value());
    // Called on a temporary, asKeyValueRange() takes the hash over, so the range stays valid for
    // the whole loop. The ".zst" suffix gives the patch a path of its own, which the loop over the
    // steps checks below.
    for (const auto &[path, from] : digestsOf(patches).asKeyValueRange())
        manifest.patches.insert(path, {from, path + QStringLiteral(".zst")});
    ReleaseIndex index;
    // An index of the older kind has one "digest, two spaces, path" line per file. Without entries
    // the index stays default-constructed and the manifest names none, which is the case of a
    // release with no index.
    if (!indexSums.isEmpty()) {
        manifest.signedIndex = QStringLiteral("release.sha256");
        QByteArray text;
        for (const auto &[path, digest] : digestsOf(indexSums).asKeyValueRange())
            text += digest.toLatin1() + "  " + path.toUtf8() + '\n';
        QString problem;
        index = ReleaseIndex::fromText(text, &problem);
        QVERIFY2(index.isValid(), qPrintable(problem));
    }

    // The last argument says that the manifest's test file arrived. It is fixed to true here and
    // varied in testFileIsAReleaseFile().
    const ReleasePlan plan = ReleasePlan::make(manifest, index, signatureRequired, folder,
                                               localDigestsFor(manifest, index, folder), true);
    QCOMPARE(describe(plan), expected);
    for (const ReleasePlan::Step &step : plan.steps()) {
        // A patch step must carry the digest of the finished file, not that of the content it
        // starts from, since that is what the result is checked against.
        if (step.action == ReleasePlan::Step::Action::Patch) {
            QCOMPARE(step.patchUrl, manifest.server + step.item.path + QStringLiteral(".zst"));
            QCOMPARE(step.digest, manifest.sha256.value(step.item.path));
        }
        if (step.bringsFile())
            QCOMPARE(step.url, manifest.server + step.item.path);
    }
}

// Every row is planned with a signature required, so the description column decides and the
// manifest's columns can at most agree with it, order it or make the plan fail.
void tst_ReleasePlan::signedPlan_data()
{
    QTest::addColumn<QStringList>("updates");      // the manifest's "updatelist"
    QTest::addColumn<QStringList>("deletions");    // its "dellist"
    QTest::addColumn<QStringList>("patches");      // its "patches": "path=content it starts from"
    QTest::addColumn<QStringList>("description");  // "file path=content", "delete path", "patch path=from content"
    QTest::addColumn<QStringList>("expected");     // the steps; or "problem: ..." alone

    // Installed: a.dll and b.dll of 2.0, c.dll already of 2.1, old.txt.
    const QStringList release{"file update/test.txt=ok", "file update/a.dll=a 2.1",
                              "file update/b.dll=b 2.1", "file update/c.dll=c 2.1", "delete old.txt"};
    // The release also has update/test.txt, which these lists leave out. It brings no step in any
    // row because it is the manifest's test file and signedPlan() reports it as arrived.
    const QStringList all{"update/a.dll", "update/b.dll", "update/c.dll"};

    QTest::newRow("the lists agree with the signed release")
        << all << QStringList{"old.txt"} << QStringList() << release
        << QStringList{"fetch a.dll", "fetch b.dll", "keep c.dll", "delete old.txt"};
    // The manifest leaves out b.dll and c.dll. The first differs from the signed digest and is
    // fetched after the listed items. The second already matches and gets no step at all, whereas
    // a listed file that matches gets a "keep" step.
    QTest::newRow("a changed file left out comes after the lists")
        << QStringList{"update/a.dll"} << QStringList{"old.txt"} << QStringList() << release
        << QStringList{"fetch a.dll", "delete old.txt", "fetch b.dll"};
    // The manifest cannot suppress a signed deletion by staying silent about it: old.txt is
    // deleted all the same.
    QTest::newRow("a signed deletion left out comes last")
        << all << QStringList() << QStringList() << release
        << QStringList{"fetch a.dll", "fetch b.dll", "keep c.dll", "delete old.txt"};
    QTest::newRow("a signed deletion of a file that is not there is no step")
        << all << QStringList() << QStringList() << QStringList(release) + QStringList{"delete gone.txt"}
        << QStringList{"fetch a.dll", "fetch b.dll", "keep c.dll", "delete old.txt"};
    QTest::newRow("a file the signed release does not have")
        << QStringList(all) + QStringList{"update/evil.dll"} << QStringList{"old.txt"} << QStringList() << release
        << QStringList{"problem: the manifest lists update/evil.dll, which the signed release does not"};
    // Kolu.exe is in the test folder, so the deletion would have an effect. One such entry makes
    // the whole plan fail instead of dropping just that entry.
    QTest::newRow("a deletion the signed release does not make")
        << all << QStringList{"old.txt", "Kolu.exe"} << QStringList() << release
        << QStringList{"problem: the manifest deletes Kolu.exe, which the signed release does not"};
    QTest::newRow("a signed patch from the local file")
        << all << QStringList{"old.txt"} << QStringList()
        << QStringList(release) + QStringList{"patch update/a.dll=a 2.0"}
        << QStringList{"patch a.dll", "fetch b.dll", "keep c.dll", "delete old.txt"};
    QTest::newRow("a signed patch from another version")
        << all << QStringList{"old.txt"} << QStringList()
        << QStringList(release) + QStringList{"patch update/a.dll=a 1.9"}
        << QStringList{"fetch a.dll", "fetch b.dll", "keep c.dll", "delete old.txt"};
    // Where the same file of the folder gets two fates, the order of the
    // lists, which the server chooses, would pick one.
    QTest::newRow("two files of the description land on one file")
        << all << QStringList{"old.txt"} << QStringList() << QStringList(release) + QStringList{"file updat2/a.dll=a, other"}
        << QStringList{"problem: the signed release names a.dll twice, as update/a.dll and as updat2/a.dll"};
    // Both spellings lead to b.dll with the same content, "b 2.1". Equal digests do not excuse the
    // repetition, because the check goes by the target.
    QTest::newRow("one file written two ways")
        << all << QStringList{"old.txt"} << QStringList() << QStringList(release) + QStringList{"file update/./b.dll=b 2.1"}
        << QStringList{"problem: the signed release names b.dll twice, as update/b.dll and as update/./b.dll"};
    // Paths of files lose their first folder and paths of deletions do not, so update/a.dll and
    // a.dll meet at the same target.
    QTest::newRow("a file of the description that it deletes too")
        << all << QStringList{"old.txt"} << QStringList() << QStringList(release) + QStringList{"delete a.dll"}
        << QStringList{"problem: the signed release names a.dll twice, as update/a.dll and as a.dll"};
    // signedPlan() creates no docs folder, so the two spellings must be recognized as one path
    // without docs being there.
    QTest::newRow("one deletion written two ways")
        << all << QStringList{"old.txt"} << QStringList() << QStringList(release) + QStringList{"delete docs/../old.txt"}
        << QStringList{"problem: the signed release names old.txt twice, as old.txt and as docs/../old.txt"};
#ifdef Q_OS_WIN
    // On Windows the two names reach the same file. The message names the target in the spelling
    // of the later entry, A.DLL.
    QTest::newRow("two files whose names differ in letter case only")
        << all << QStringList{"old.txt"} << QStringList() << QStringList(release) + QStringList{"file update/A.DLL=A"}
        << QStringList{"problem: the signed release names A.DLL twice, as update/a.dll and as update/A.DLL"};
#else
    // Elsewhere the names count as two targets. The manifest does not list A.DLL, so its fetch
    // comes after the listed items.
    QTest::newRow("two files whose names differ in letter case only")
        << all << QStringList{"old.txt"} << QStringList() << QStringList(release) + QStringList{"file update/A.DLL=A"}
        << QStringList{"fetch a.dll", "fetch b.dll", "keep c.dll", "delete old.txt", "fetch A.DLL"};
#endif
    // The offered patch starts from the installed "a 2.0" and would fit, but the signed release
    // does not contain it, so a.dll is fetched whole.
    QTest::newRow("a patch only the manifest offers")
        << all << QStringList{"old.txt"} << QStringList{"update/a.dll=a 2.0"} << release
        << QStringList{"fetch a.dll", "fetch b.dll", "keep c.dll", "delete old.txt"};
}

// With a release key the signed description alone says what happens.
void tst_ReleasePlan::signedPlan()
{
    QFETCH(QStringList, updates);
    QFETCH(QStringList, deletions);
    QFETCH(QStringList, patches);
    QFETCH(QStringList, description);
    QFETCH(QStringList, expected);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    // The contents are chosen against the release in the table: a.dll and b.dll differ from it and
    // c.dll equals it. Changing one of them changes the expected step in nearly every row.
    populate(root.path(), {"a.dll=a 2.0", "b.dll=b 2.0", "c.dll=c 2.1", "old.txt=old", "Kolu.exe=exe"});
    const ApplicationFolder folder(root.path());

    Manifest manifest;
    manifest.newVersion = QStringLiteral("2.1");
    manifest.server = QStringLiteral("http://files.example/");
    manifest.testFile = QStringLiteral("update/test.txt");
    manifest.signedRelease = QStringLiteral("release.kolu");
    manifest.updateList = updates;
    manifest.delList = deletions;
    // These patches end in ".zst" while those of descriptionText() end in ".signed.zst", so the
    // URL checked below tells which of the two sources a patch step came from.
    for (const auto &[path, from] : digestsOf(patches).asKeyValueRange())
        manifest.patches.insert(path, {from, path + QStringLiteral(".zst")});
    QString problem;
    // The description goes straight to the parser. The signature itself is not part of this test;
    // the plan is merely told that one is required.
    const ReleaseIndex index = ReleaseIndex::fromText(descriptionText(description), &problem);
    QVERIFY2(index.isValid(), qPrintable(problem));

    const ReleasePlan plan = ReleasePlan::make(manifest, index, true, folder,
                                               localDigestsFor(manifest, index, folder), true);
    QCOMPARE(describe(plan), expected);
    // Every file comes with its signed size, and a patch from the signed release only.
    for (const ReleasePlan::Step &step : plan.steps()) {
        // The bound on the size must equal the signed size exactly, with no slack on top.
        if (step.bringsFile()) {
            QCOMPARE(step.size, index.sizeOf(step.item.path));
            QCOMPARE(step.maxSize(), step.size);
        }
        if (step.action == ReleasePlan::Step::Action::Patch) {
            QCOMPARE(step.patchUrl, manifest.server + step.item.path + QStringLiteral(".signed.zst"));
            // The 5 is the length of the text "patch", whose digest and size descriptionText()
            // writes into each patch record.
            QCOMPARE(step.patchSize, 5);
        }
    }
}

// The description is the same for all rows: test.txt, a.dll and core.dat, in that order. What
// varies is which of them serves as the test file, whether it arrived, and whether a key is in
// use.
void tst_ReleasePlan::testFileIsAReleaseFile_data()
{
    QTest::addColumn<QString>("testFile");      // the manifest's "testfile"
    QTest::addColumn<QStringList>("updates");   // its "updatelist"
    QTest::addColumn<bool>("arrived");          // the test file came with its digest
    QTest::addColumn<bool>("inPlace");          // the folder holds test.txt of 2.1 already
    QTest::addColumn<bool>("signatureRequired");
    QTest::addColumn<QStringList>("expected");

    const QString test = QStringLiteral("update/test.txt");
    const QString core = QStringLiteral("update/core.dat");
    const QStringList both{"update/a.dll", core};
    const QStringList a{"update/a.dll"};

    QTest::newRow("the test file arrived") << test << both << true << false << true
                                           << QStringList{"fetch a.dll", "fetch core.dat"};
    // The manifest does not list test.txt, so its fetch follows the listed files, as for any
    // signed file that the lists leave out.
    QTest::newRow("a test file that did not arrive is fetched as signed")
        << test << both << false << false << true << QStringList{"fetch a.dll", "fetch core.dat", "fetch test.txt"};
    // The local content "ok" already has the signed digest, so nothing is left to do for test.txt
    // although it did not arrive.
    QTest::newRow("a test file that did not arrive and is in place already")
        << test << both << false << true << true << QStringList{"fetch a.dll", "fetch core.dat"};
    // Here core.dat is the test file and update/test.txt an ordinary file of the release. Neither
    // is listed, and they follow a.dll in the order of the description.
    QTest::newRow("a release file named as the test file and left out of the lists")
        << core << a << false << false << true << QStringList{"fetch a.dll", "fetch test.txt", "fetch core.dat"};
    // With or without its arrival, the listed core.dat is fetched once. There is no step for
    // test.txt, because without a key the description adds no files that the lists leave out.
    QTest::newRow("without a key, a listed test file that did not arrive")
        << core << both << false << false << false << QStringList{"fetch a.dll", "fetch core.dat"};
    QTest::newRow("without a key, a listed test file that arrived")
        << core << both << true << false << false << QStringList{"fetch a.dll", "fetch core.dat"};
}

// The test file only tests the server: a file of the release that is also
// the test file is fetched under its signed size and digest unless it
// arrived as the test file with that digest, and a file of the manifest's
// lists is fetched as listed.
void tst_ReleasePlan::testFileIsAReleaseFile()
{
    QFETCH(QString, testFile);
    QFETCH(QStringList, updates);
    QFETCH(bool, arrived);
    QFETCH(bool, inPlace);
    QFETCH(bool, signatureRequired);
    QFETCH(QStringList, expected);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    // Both files hold the 2.0 contents, so each differs from the release and needs a fetch when
    // the plan covers it.
    populate(root.path(), {"a.dll=a 2.0", "core.dat=core 2.0"});
    if (inPlace)
        populate(root.path(), {"test.txt=ok"});
    const ApplicationFolder folder(root.path());

    Manifest manifest;
    manifest.newVersion = QStringLiteral("2.1");
    manifest.server = QStringLiteral("http://files.example/");
    manifest.testFile = testFile;
    manifest.signedRelease = QStringLiteral("release.kolu");
    manifest.updateList = updates;
    QString problem;
    const ReleaseIndex index = ReleaseIndex::fromText(
        descriptionText({"file update/test.txt=ok", "file update/a.dll=a 2.1", "file update/core.dat=core 2.1"}),
        &problem);
    QVERIFY2(index.isValid(), qPrintable(problem));

    const ReleasePlan plan = ReleasePlan::make(manifest, index, signatureRequired, folder,
                                               localDigestsFor(manifest, index, folder), arrived);
    QCOMPARE(describe(plan), expected);
    // Every expected step is a fetch of a file that the description names, so size and digest can
    // be compared without a condition. This covers the rows without a key too, where they also
    // come from the index.
    for (const ReleasePlan::Step &step : plan.steps()) {
        QCOMPARE(step.size, index.sizeOf(step.item.path));
        QCOMPARE(step.digest, index.digestOf(step.item.path));
    }
}

void tst_ReleasePlan::repeatedPaths_data()
{
    QTest::addColumn<QByteArray>("lists");  // the manifest's lists, as JSON members
    QTest::addColumn<bool>("signatureRequired");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QStringList>("repeated");

    // Listed three times, update/a.dll appears once in the expected repetitions: the list names
    // repeated paths and does not count them.
    const QByteArray again = R"("updatelist": ["update/a.dll", "update/b.dll", "update/a.dll", "update/a.dll"],)"
                             R"( "dellist": ["old.txt", "old.txt"])";
    // The repetition spans two lists. b.dll keeps its place from updatelist, so it comes before
    // a.dll, although reglist names a.dll first.
    const QByteArray acrossLists = R"("updatelist": ["update/b.dll"], "reglist": ["update/a.dll", "update/b.dll"])";
    const QStringList once{"fetch a.dll", "fetch b.dll", "delete old.txt"};

    QTest::newRow("a file and a deletion listed again") << again << false << once
                                                        << QStringList{"update/a.dll", "old.txt"};
    QTest::newRow("a file and a deletion listed again, with a key")
        << again << true << once << QStringList{"update/a.dll", "old.txt"};
    // The description also deletes old.txt, but without a key a deletion that the manifest does
    // not list is not added.
    QTest::newRow("a file of updatelist listed again in reglist")
        << acrossLists << false << QStringList{"fetch b.dll", "fetch a.dll"} << QStringList{"update/b.dll"};
}

// A path that the manifest's lists name again is carried out once, at its
// first place: the run asks for it once and the window shows one row.
void tst_ReleasePlan::repeatedPaths()
{
    QFETCH(QByteArray, lists);
    QFETCH(bool, signatureRequired);
    QFETCH(QStringList, expected);
    QFETCH(QStringList, repeated);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    populate(root.path(), {"a.dll=a 2.0", "b.dll=b 2.0", "old.txt=old"});
    const ApplicationFolder folder(root.path());

    // The manifest is parsed from JSON here because its record of repeated paths is part of what
    // is tested. The row supplies bare members, so the braces are added around them.
    const Manifest manifest = Manifest::fromJson(
        R"({"newversion": "2.1", "server": "http://files.example/", "signedrelease": "release.kolu", )" + lists
        + "}");
    QCOMPARE(manifest.repeated, repeated);
    // Both counts must already be free of repetitions before a plan is made. Comparing them with
    // the expected steps works because in these rows each distinct item leads to exactly one step.
    QCOMPARE(manifest.items().size(), expected.size());
    QCOMPARE(manifest.itemCount(), expected.size());
    QString problem;
    const ReleaseIndex index = ReleaseIndex::fromText(
        descriptionText({"file update/a.dll=a 2.1", "file update/b.dll=b 2.1", "delete old.txt"}), &problem);
    QVERIFY2(index.isValid(), qPrintable(problem));
    const ReleasePlan plan = ReleasePlan::make(manifest, index, signatureRequired, folder,
                                               localDigestsFor(manifest, index, folder), true);
    QCOMPARE(describe(plan), expected);
}

// Versions are compared component by component as numbers, and anything that is not dotted digits
// counts as not newer, on either side.
void tst_ReleasePlan::newerVersion_data()
{
    QTest::addColumn<QString>("candidate");
    QTest::addColumn<QString>("installed");
    QTest::addColumn<bool>("newer");

    QTest::newRow("a later minor version") << "2.1" << "2.0" << true;
    // As text "10" would sort before "9". This row and its reverse below fail if components are
    // compared as strings.
    QTest::newRow("ten after nine") << "2.10" << "2.9" << true;
    QTest::newRow("nine before ten") << "2.9" << "2.10" << false;
    QTest::newRow("the same") << "2.1" << "2.1" << false;
    QTest::newRow("a missing component is 0") << "2.1.0" << "2.1" << false;
    QTest::newRow("a third component") << "2.1.1" << "2.1" << true;
    QTest::newRow("an older major version") << "1.99" << "2.0" << false;
    // 010 means ten, which is more than nine. Read as octal it would be eight and the result would
    // flip.
    QTest::newRow("leading zeros") << "2.010" << "2.9" << true;
    // The last components differ only in their final digit and exceed 64 bits, so converting them
    // to an integer type would overflow.
    QTest::newRow("longer than any integer") << "2.100000000000000000000000000001" << "2.100000000000000000000000000000" << true;
    // An empty installed version lets any candidate that can be ordered count as newer. An empty
    // candidate, in the last row, does not get that treatment.
    QTest::newRow("nothing installed yet") << "2.1" << "" << true;
    QTest::newRow("a suffix cannot be ordered") << "2.1-beta" << "2.0" << false;
    QTest::newRow("letters cannot be ordered") << "2.1b" << "2.0" << false;
    QTest::newRow("an empty component") << "2..1" << "2.0" << false;
    // 2.1 would beat 2.0, but the suffix makes the installed version impossible to order, and the
    // doubt is settled against updating.
    QTest::newRow("an installed version that cannot be ordered") << "2.1" << "2.0-rc" << false;
    // Qt's number parsing accepts a leading plus sign, so a check that relied on it alone would
    // take "+3" for 3.
    QTest::newRow("a sign") << "+3" << "2" << false;
    QTest::newRow("an empty version") << "" << "2.0" << false;
}

void tst_ReleasePlan::newerVersion()
{
    QFETCH(QString, candidate);
    QFETCH(QString, installed);
    QFETCH(bool, newer);

    QString why;
    QCOMPARE(ReleaseVersion::isNewer(candidate, installed, &why), newer);
    // A reason is given exactly when the answer is no, which includes equal and older versions as
    // well as those that cannot be ordered.
    QCOMPARE(why.isEmpty(), newer);
}

void tst_ReleasePlan::linksOnTheWay_data()
{
    QTest::addColumn<QStringList>("updates");
    QTest::addColumn<QStringList>("deletions");
    QTest::addColumn<QString>("problem");

    // a.dll is not affected by the link, yet it gets no step either: the one path through docs
    // stops the whole plan.
    QTest::newRow("a file to write in a linked folder")
        << QStringList{"update/a.dll", "update/docs/new.txt"} << QStringList()
        << "docs/new.txt goes through the link docs";
    QTest::newRow("a file to delete in a linked folder")
        << QStringList{"update/a.dll"} << QStringList{"docs/secret.txt"}
        << "docs/secret.txt goes through the link docs";
    // Nothing in the lists passes through the link. linksOnTheWay() looks for "test file" in the
    // row's name and then puts the test file below docs, so renaming the row changes what it
    // tests.
    QTest::newRow("the test file in a linked folder")
        << QStringList{"update/a.dll"} << QStringList() << "docs/test.txt goes through the link docs";
    // Here the link is the last part of the path and not a folder on the way to it. The plan
    // accepts that, so the expected problem is empty.
    QTest::newRow("a link as the file itself")
        << QStringList{"update/a.dll", "update/tool.dll"} << QStringList() << "";
}

// A release that would change anything through a link in the application
// folder is refused as a whole, before anything changes.
void tst_ReleasePlan::linksOnTheWay()
{
    QFETCH(QStringList, updates);
    QFETCH(QStringList, deletions);
    QFETCH(QString, problem);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    // The application folder is one level below the temporary root, so that "outside" can lie next
    // to it: beyond the application folder, but still removed with the root.
    const QString app = root.filePath(QStringLiteral("app"));
    populate(app, {"a.dll=a 2.0"});
    populate(root.filePath(QStringLiteral("outside")), {"secret.txt=somebody's", "tool.dll=somebody's"});
    const QString outside = root.filePath(QStringLiteral("outside"));
    // Declared after root and therefore destroyed before it, while the temporary folder still
    // exists.
    TestLinks links;
    QVERIFY(links.make(outside, app + QStringLiteral("/docs")));
    // Just one row needs a link to a file, which may not be possible on every machine. That row is
    // skipped with the reason, and the rows that need the folder link alone still run.
    if (updates.contains(QStringLiteral("update/tool.dll"))) {
        const QString tool = outside + QStringLiteral("/tool.dll");
        if (const QString why = TestLinks::whyNot(tool); !why.isEmpty())
            QSKIP(qPrintable(why));
        QVERIFY(links.make(tool, app + QStringLiteral("/tool.dll")));
    }

    Manifest manifest;
    manifest.newVersion = QStringLiteral("2.1");
    manifest.server = QStringLiteral("http://files.example/");
    manifest.testFile = QString::fromLatin1(QTest::currentDataTag()).contains(QLatin1String("test file"))
                            ? QStringLiteral("update/docs/test.txt")
                            : QStringLiteral("update/test.txt");
    manifest.updateList = updates;
    manifest.delList = deletions;
    // There is no index, no required signature and no local digest, so the refusal can rest on
    // nothing but the paths and the links in the folder.
    const ReleasePlan plan = ReleasePlan::make(manifest, ReleaseIndex(), false, ApplicationFolder(app), {}, true);
    QCOMPARE(plan.problem(), problem);
    // A plan has either a problem or steps. The row without a problem must therefore produce at
    // least one step.
    QCOMPARE(plan.steps().isEmpty(), !problem.isEmpty());
}

void tst_ReleasePlan::manifestPathWithControlCharacter_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QByteArray>("value");  // JSON
    QTest::addColumn<QString>("shown");     // the path as the reason gives it; empty: usable

    QTest::newRow("dellist: a NUL that makes the name \"..\"")
        << "dellist" << QByteArray(R"(["old.txt", "..\u0000/victim.txt"])") << "..\\u0000/victim.txt";
    QTest::newRow("updatelist: a NUL before the extension")
        << "updatelist" << QByteArray(R"(["update/Kolu.exe\u0000.txt"])") << "update/Kolu.exe\\u0000.txt";
    QTest::newRow("reglist: a carriage return")
        << "reglist" << QByteArray(R"(["update/reg/r.dat\r"])") << "update/reg/r.dat\\u000D";
    QTest::newRow("testfile: an escape sequence")
        << "testfile" << QByteArray(R"("update/\u001b[2Jt.txt")") << "update/\\u001B[2Jt.txt";
    QTest::newRow("signedrelease: a NUL")
        << "signedrelease" << QByteArray(R"("release.kolu\u0000.txt")") << "release.kolu\\u0000.txt";
    QTest::newRow("signedindex: a line feed")
        << "signedindex" << QByteArray(R"("release\n.sha256")") << "release\\u000A.sha256";
    // Here the path is the key of an object, not an element of a list, so keys have to be checked
    // as well. The same goes for the sizes and the patches below.
    QTest::newRow("a digest's path: a right-to-left override")
        << "sha256" << QByteArray(R"({"update/a\u202e.dll": "ab"})") << "update/a\\u202E.dll";
    QTest::newRow("a size's path: C1")
        << "sizes" << QByteArray(R"({"update/a\u0085.dll": 1})") << "update/a\\u0085.dll";
    QTest::newRow("the file a patch is for: a NUL")
        << "patches" << QByteArray(R"({"update/a\u0000.dll": {"from": "ab", "path": "update/p.zst"}})")
        << "update/a\\u0000.dll";
    // Half of a surrogate pair is no character by itself and has no valid UTF-8 form. This row
    // covers the path inside the patch entry, the row before it the key that names the patched
    // file.
    QTest::newRow("a patch's own path: half of a surrogate pair")
        << "patches" << QByteArray(R"({"update/a.dll": {"from": "ab", "path": "update/p\ud800.zst"}})")
        << "update/p\\uD800.zst";
    // Paths the plan refuses one by one, as before.
    QTest::newRow("dellist: \"..\" without a NUL")
        << "dellist" << QByteArray(R"(["../outside.txt"])") << "";
    // The joiner U+200D is a format character like the U+202E refused above, so the Unicode
    // category alone cannot decide. Names in scripts that need joiners must stay usable.
    QTest::newRow("updatelist: letters, joiners and a no-break space")
        << "updatelist" << QByteArray(R"(["update/\u30C7\u200D\u00A0.dat"])") << "";
}

// A path that the system would read otherwise than it is checked makes the
// whole manifest unusable, whichever of its paths it is, and the reason
// shows it without the character.
void tst_ReleasePlan::manifestPathWithControlCharacter()
{
    QFETCH(QString, field);
    QFETCH(QByteArray, value);
    QFETCH(QString, shown);

    // This manifest is usable as it stands. Each row replaces or adds a single field, so a reason
    // that appears must come from that field.
    QJsonObject manifest = QJsonDocument::fromJson(R"({"newversion": "2.1", "server": "http://files.example/",
        "testfile": "update/t.txt", "updatelist": ["update/a.dll"], "dellist": ["old.txt"], "reglist": []})")
                               .object();
    // The value is wrapped in an object because some rows give a bare string, while a JSON
    // document is expected to have an object or array at its top. The check after it catches a row
    // whose JSON is malformed.
    const QJsonDocument fieldValue = QJsonDocument::fromJson("{\"v\": " + value + "}");
    QVERIFY(fieldValue.isObject());
    manifest.insert(field, fieldValue.object().value(QStringLiteral("v")));
    // Writing the object out and parsing it again sends the character through the same entry point
    // as a manifest's text, instead of setting the field directly.
    const QString reason = Manifest::fromJson(QJsonDocument(manifest).toJson()).unusableReason();
    // An empty value marks the rows that must remain usable, so the reason has to be empty as
    // well.
    if (shown.isEmpty()) {
        QCOMPARE(reason, QString());
        return;
    }
    QCOMPARE(reason, QStringLiteral("the path \"%1\" holds a control character").arg(shown));
}

// The tests need an event-loop application object but no GUI, so they run without a display. The
// moc output is included after it because the Q_OBJECT class is defined in a source file and not
// in a header.
QTEST_GUILESS_MAIN(tst_ReleasePlan)
#include "tst_releaseplan.moc"

/*
 * Asks ReleaseTrust three questions, about the manifest, the index and the test file, and checks
 * the text it answers with; an empty text means no objection. Each test takes its rows from the
 * slot of the same name ending in _data. It sets up a new ReleaseTrust, with or without a key,
 * fills in a Manifest, and for the last two questions gets an index that indexOf() has parsed from
 * real text. The tests share constants and helpers but no members, so they can run in any order
 * and need no files or server.
 */
#include "update/Manifest.h"
#include "update/ReleaseIndex.h"
#include "update/ReleaseTrust.h"

#include <QCryptographicHash>
#include <QTest>

namespace {

// Setting this key is what makes a signature required. No test here has a signature checked with
// it.
const QByteArray Key = "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3";
// Ten bytes; indexOf() writes this size into the description beside the digest.
const QByteArray TestContent = "server ok\n";

QString sha256Hex(const QByteArray &content)
{
    return QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
}

// The release 2.1 as a description, or as the older index (digests only),
// listing the test file with `testDigest` unless that is empty.
ReleaseIndex indexOf(bool description, const QString &version, const QString &testDigest)
{
    QByteArray text;
    // Only the description has a header, so `version` has no effect on the older index.
    if (description)
        text = "kolu-release\t1\nversion\t" + version.toUtf8() + "\n";
    // One entry in either format: tabs between "file", digest, size and path, or digest, two
    // blanks and path. The older format has no place for the size.
    const auto line = [description](const QString &digest, qint64 size, const QString &path) {
        return (description ? QStringLiteral("file\t%1\t%2\t%3\n").arg(digest).arg(size).arg(path)
                            : QStringLiteral("%1  %2\n").arg(digest, path))
            .toUtf8();
    };
    // a.dll is listed in both formats, so the index has an entry even when the test file is left
    // out. Its size 5 is the length of "a 2.1".
    text += line(sha256Hex("a 2.1"), 5, QStringLiteral("update/a.dll"));
    if (!testDigest.isEmpty())
        text += line(testDigest, TestContent.size(), QStringLiteral("update/test.txt"));
    QString problem;
    ReleaseIndex index = ReleaseIndex::fromText(text, &problem);
    // A helper that returns a value cannot use QVERIFY, so it prints the parser's problem and
    // leaves the check of isValid() to the caller.
    if (!index.isValid())
        qWarning().noquote() << "fixture:" << problem;
    return index;
}

} // namespace

class tst_ReleaseTrust : public QObject
{
    Q_OBJECT

private slots:
    void manifestProblem_data();
    void manifestProblem();
    void indexProblem_data();
    void indexProblem();
    void testFileProblem_data();
    void testFileProblem();
};

void tst_ReleaseTrust::manifestProblem_data()
{
    QTest::addColumn<bool>("keyed");
    QTest::addColumn<QString>("signedIndex");
    QTest::addColumn<QString>("signedRelease");
    QTest::addColumn<QString>("problem");

    QTest::newRow("no key, nothing signed") << false << "" << "" << "";
    QTest::newRow("key, description named") << true << "" << "update/release.txt" << "";
    QTest::newRow("key, only the older index named")
        << true << "update/index.txt" << "" << "the manifest names no signed description of the release";
    QTest::newRow("key, nothing signed named") << true << "" << "" << "the manifest names no signed index";
}

void tst_ReleaseTrust::manifestProblem()
{
    QFETCH(bool, keyed);
    QFETCH(QString, signedIndex);
    QFETCH(QString, signedRelease);
    QFETCH(QString, problem);

    ReleaseTrust trust;
    // Without a key the tested value is a blank and a line break rather than nothing: a key file
    // holding only white space must count as no key.
    trust.setReleaseKey(keyed ? Key : QByteArray(" \n"));
    QCOMPARE(trust.requiresSignature(), keyed);
    Manifest manifest;
    manifest.signedIndex = signedIndex;
    manifest.signedRelease = signedRelease;
    // The whole text is compared here, while indexProblem() compares only the beginning.
    QCOMPARE(trust.manifestProblem(manifest), problem);
}

void tst_ReleaseTrust::indexProblem_data()
{
    QTest::addColumn<bool>("keyed");
    QTest::addColumn<bool>("description");
    QTest::addColumn<QString>("version");    // the description's
    QTest::addColumn<QString>("installed");
    QTest::addColumn<QString>("floor");
    QTest::addColumn<bool>("listsTestFile");
    QTest::addColumn<QString>("problem");    // how it begins; empty: none

    QTest::newRow("newer than both") << true << true << "2.1" << "2.0" << "2.0" << true << "";
    // Empty versions set no lower bound, so 2.1 passes.
    QTest::newRow("nothing installed known") << true << true << "2.1" << "" << "" << true << "";
    // The older index carries no version, so the "2.1" of this row does not reach it.
    QTest::newRow("not a description")
        << true << false << "2.1" << "2.0" << "" << true << "the signed file does not describe the release";
    // An equal version is refused like an older one. The expected text stops at the colon because
    // the message goes on after it.
    QTest::newRow("same as installed")
        << true << true << "2.0" << "2.0" << "" << true << "the signed release is not newer than the installed one: ";
    QTest::newRow("older than installed")
        << true << true << "1.9" << "2.0" << "" << true << "the signed release is not newer than the installed one: ";
    // The settings lost or lowered the installed version; the floor stays.
    QTest::newRow("installed lowered, not above the floor")
        << true << true << "2.1" << "1.0" << "2.1" << true
        << "the signed release is not newer than the newest one installed here: ";
    // 2.1 is above 2.0, so the version checks pass and only the missing entry is left to object
    // to.
    QTest::newRow("test file not listed")
        << true << true << "2.1" << "2.0" << "" << false << "the index does not list update/test.txt";
    // Without a key nothing of this is asked.
    QTest::newRow("no key, older index, old version") << false << false << "" << "3.0" << "3.0" << false << "";
}

void tst_ReleaseTrust::indexProblem()
{
    QFETCH(bool, keyed);
    QFETCH(bool, description);
    QFETCH(QString, version);
    QFETCH(QString, installed);
    QFETCH(QString, floor);
    QFETCH(bool, listsTestFile);
    QFETCH(QString, problem);

    ReleaseTrust trust;
    if (keyed)
        trust.setReleaseKey(Key);
    trust.setInstalledVersion(installed);
    trust.setVersionFloor(floor);
    Manifest manifest;
    manifest.testFile = QStringLiteral("update/test.txt");
    // An empty digest makes indexOf() leave the test file out.
    const ReleaseIndex index = indexOf(description, version, listsTestFile ? sha256Hex(TestContent) : QString());
    // A fixture that does not parse must fail here, not show up as a refusal.
    QVERIFY(index.isValid());
    const QString found = trust.indexProblem(manifest, index);
    // Every string starts with an empty one, so "no problem" needs an exact comparison.
    if (problem.isEmpty())
        QCOMPARE(found, QString());
    else
        QVERIFY2(found.startsWith(problem), qPrintable(found));
}

void tst_ReleaseTrust::testFileProblem_data()
{
    QTest::addColumn<bool>("keyed");
    QTest::addColumn<QString>("listed");    // the test file's digest in the index; empty: not listed
    QTest::addColumn<QString>("manifested"); // its digest in the manifest's "sha256"
    QTest::addColumn<QByteArray>("arrived");
    QTest::addColumn<QString>("problem");
    QTest::addColumn<bool>("read");         // the arrived file's digest was asked for

    const QString good = sha256Hex(TestContent);
    const QString other = sha256Hex("other");
    QTest::newRow("key, matches the description") << true << good << "" << TestContent << "" << true;
    QTest::newRow("key, differs from the description")
        << true << good << "" << QByteArray("server ok, changed\n") << "update/test.txt does not match its digest" << true;
    // The description alone counts: the manifest's digest is not asked.
    QTest::newRow("key, the manifest's digest differs") << true << good << other << TestContent << "" << true;
    // The manifest has the right digest, yet with a key it does not stand in for the missing
    // entry, and the file is not hashed.
    QTest::newRow("key, not listed") << true << "" << good << TestContent << "the index does not list update/test.txt"
                                      << false;
    QTest::newRow("no key, matches the index") << false << good << "" << TestContent << "" << true;
    QTest::newRow("no key, differs from the index")
        << false << other << "" << TestContent << "update/test.txt does not match its digest" << true;
    // Without a key the manifest's digest is used when the index lists none.
    QTest::newRow("no key, digest only in the manifest, differs")
        << false << "" << other << TestContent << "update/test.txt does not match its digest" << true;
    // With nothing to compare, the file is accepted unread.
    QTest::newRow("no key, no digest anywhere") << false << "" << "" << TestContent << "" << false;
}

void tst_ReleaseTrust::testFileProblem()
{
    QFETCH(bool, keyed);
    QFETCH(QString, listed);
    QFETCH(QString, manifested);
    QFETCH(QByteArray, arrived);
    QFETCH(QString, problem);
    QFETCH(bool, read);

    ReleaseTrust trust;
    if (keyed)
        trust.setReleaseKey(Key);
    Manifest manifest;
    manifest.testFile = QStringLiteral("update/test.txt");
    // No entry at all is inserted for an empty digest, so the map really lacks the file.
    if (!manifested.isEmpty())
        manifest.sha256.insert(manifest.testFile, manifested);
    // The key also picks the format: a description with one, the older index without.
    const ReleaseIndex index = indexOf(keyed, QStringLiteral("2.1"), listed);
    bool asked = false;
    // The digest is handed over as a function, so that the arrived file is hashed only if the
    // answer depends on it; `asked` records whether that happened.
    const QString found = trust.testFileProblem(manifest, index, [&] {
        asked = true;
        return sha256Hex(arrived);
    });
    QCOMPARE(found, problem);
    QCOMPARE(asked, read);
}

// The checks need no window, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(tst_ReleaseTrust)
#include "tst_releasetrust.moc"

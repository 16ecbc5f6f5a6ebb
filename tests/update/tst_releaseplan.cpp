#include "update/ApplicationFolder.h"
#include "update/ReleaseIndex.h"
#include "update/ReleasePlan.h"
#include "update/Sha256.h"

#include "FolderSnapshot.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QTest>

namespace {

QString sha256Hex(const QByteArray &content)
{
    return QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
}

// "path=content" entries as path -> digest of the content.
QHash<QString, QString> digestsOf(const QStringList &entries)
{
    QHash<QString, QString> digests;
    for (const QString &entry : entries) {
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
        return QStringLiteral("refuse %1: %2").arg(step.item.path, step.problem);
    }
    return QString();
}

} // namespace

// What a run does with each item of a manifest, from the manifest, the
// release's index and the local files.
class tst_ReleasePlan : public QObject
{
    Q_OBJECT

private slots:
    void plan_data();
    void plan();
};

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

    const QStringList installed{"a.dll=a 2.0", "b.dll=b 2.0", "old.txt=old", "docs/"};

    QTest::newRow("digests that match and differ")
        << installed << QStringList{"update/a.dll", "update/b.dll", "update/c.dll"} << QStringList{"old.txt"}
        << QStringList{"update/a.dll=a 2.0", "update/b.dll=b 2.1", "update/c.dll=c 2.1"}
        << QStringList() << false << QStringList()
        << QStringList{"keep a.dll", "fetch b.dll", "fetch c.dll", "delete old.txt"};
    QTest::newRow("no digest: every file is fetched")
        << installed << QStringList{"update/a.dll"} << QStringList()
        << QStringList() << QStringList() << false << QStringList()
        << QStringList{"fetch a.dll"};
    QTest::newRow("the index's digest before the manifest's")
        << installed << QStringList{"update/a.dll", "update/b.dll"} << QStringList()
        << QStringList{"update/a.dll=a 2.1", "update/b.dll=b 2.0"}
        << QStringList{"update/a.dll=a 2.0"} << false << QStringList()
        << QStringList{"keep a.dll", "keep b.dll"};
    QTest::newRow("signed: only the index counts")
        << installed << QStringList{"update/a.dll", "update/b.dll"} << QStringList()
        << QStringList{"update/b.dll=b 2.0"}
        << QStringList{"update/a.dll=a 2.0"} << true << QStringList()
        << QStringList{"keep a.dll", "refuse update/b.dll: not in the signed index"};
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
    QTest::newRow("a patch without a local file")
        << installed << QStringList{"update/new.dll"} << QStringList()
        << QStringList{"update/new.dll=new"} << QStringList() << false
        << QStringList{"update/new.dll=a 2.0"}
        << QStringList{"fetch new.dll"};
    QTest::newRow("a patch without a digest to check its result")
        << installed << QStringList{"update/a.dll"} << QStringList()
        << QStringList() << QStringList() << false
        << QStringList{"update/a.dll=a 2.0"}
        << QStringList{"fetch a.dll"};
    QTest::newRow("paths the folder refuses")
        << installed << QStringList{"update/../../evil.dll", "update/docs", "update/a.dll"}
        << QStringList{"../outside.txt", "docs"}
        << QStringList() << QStringList() << false << QStringList()
        << QStringList{"refuse update/../../evil.dll: cannot write update/../../evil.dll",
                       "refuse update/docs: cannot write update/docs", "fetch a.dll",
                       "refuse ../outside.txt: cannot remove ../outside.txt",
                       "delete docs"};
}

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
    for (const auto &[path, from] : digestsOf(patches).asKeyValueRange())
        manifest.patches.insert(path, {from, path + QStringLiteral(".zst")});
    ReleaseIndex index;
    if (!indexSums.isEmpty()) {
        manifest.signedIndex = QStringLiteral("release.sha256");
        QByteArray text;
        for (const auto &[path, digest] : digestsOf(indexSums).asKeyValueRange())
            text += digest.toLatin1() + "  " + path.toUtf8() + '\n';
        QString problem;
        index = ReleaseIndex::fromText(text, &problem);
        QVERIFY2(index.isValid(), qPrintable(problem));
    }

    // The local files as the run hashes them.
    QHash<QString, QString> localDigests;
    const QStringList hashed = ReleasePlan::localFilesToHash(manifest, folder);
    for (const QString &path : hashed)
        localDigests.insert(path, Sha256::ofFile(path));

    const ReleasePlan plan = ReleasePlan::make(manifest, index, signatureRequired, folder, localDigests);
    QStringList described;
    for (const ReleasePlan::Step &step : plan.steps())
        described.append(describe(step));
    QCOMPARE(described, expected);
    for (const ReleasePlan::Step &step : plan.steps()) {
        if (step.action == ReleasePlan::Step::Action::Patch) {
            QCOMPARE(step.patchUrl, manifest.server + step.item.path + QStringLiteral(".zst"));
            QCOMPARE(step.digest, manifest.sha256.value(step.item.path));
        }
        if (step.bringsFile())
            QCOMPARE(step.url, manifest.server + step.item.path);
    }
}

QTEST_GUILESS_MAIN(tst_ReleasePlan)
#include "tst_releaseplan.moc"

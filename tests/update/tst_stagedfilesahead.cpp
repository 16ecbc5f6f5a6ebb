#include "update/StagedFilesAhead.h"
#include "update/StagingFolder.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

using Kind = StagingFolder::Entry::Kind;

// What is under an item's name before its file is made.
enum class Planted { Nothing, File, Folder };

QString nameOf(int item)
{
    return QString::number(item) + QStringLiteral("-page.html");
}

} // namespace

Q_DECLARE_METATYPE(Planted)

// The staged files of a run, made empty ahead of their items' turn on a
// thread of its own: handed over by name, made only where nothing else
// stands, never made once taken, and gone when never taken.
class tst_StagedFilesAhead : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void takeHandsOverTheReservedName();
    void madeAsAFileToWriteAnew_data();
    void madeAsAFileToWriteAnew();
    void takenBeforeItsTurnIsLeftToItsTaker();
    void stopRemovesOnlyWhatWasNotTaken();

private:
    // Items 0, 2, 4, ... `count` of them, added under nameOf(item).
    void addEvenItems(StagedFilesAhead &ahead, int count);

    std::unique_ptr<QTemporaryDir> m_root;
    std::shared_ptr<const StagingFolder> m_staging;
};

void tst_StagedFilesAhead::init()
{
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY(m_root->isValid());
    QString problem;
    m_staging = StagingFolder::create(m_root->path(), &problem);
    QVERIFY2(m_staging, qPrintable(problem));
}

void tst_StagedFilesAhead::cleanup()
{
    m_staging.reset();
    m_root.reset();
}

void tst_StagedFilesAhead::addEvenItems(StagedFilesAhead &ahead, int count)
{
    for (int i = 0; i < count; ++i)
        ahead.add(2 * i, nameOf(2 * i));
}

void tst_StagedFilesAhead::takeHandsOverTheReservedName()
{
    StagedFilesAhead ahead(m_staging);
    addEvenItems(ahead, 3);
    ahead.begin();
    QVERIFY(ahead.has(2));
    QVERIFY(!ahead.has(1));
    QCOMPARE(ahead.take(2), nameOf(2));
    QVERIFY(!ahead.has(2));
    QCOMPARE(ahead.take(2), QString());  // once
    QCOMPARE(ahead.take(3), QString());  // never added
    QCOMPARE(ahead.take(0), nameOf(0));
    QCOMPARE(ahead.take(4), nameOf(4));
}

void tst_StagedFilesAhead::madeAsAFileToWriteAnew_data()
{
    QTest::addColumn<Planted>("planted");
    QTest::addColumn<Kind>("kind");  // what is under the name once made

    QTest::newRow("nothing: made") << Planted::Nothing << Kind::File;
    QTest::newRow("a file: emptied") << Planted::File << Kind::File;
    QTest::newRow("a folder: left to the taker") << Planted::Folder << Kind::Other;
}

void tst_StagedFilesAhead::madeAsAFileToWriteAnew()
{
    QFETCH(Planted, planted);
    QFETCH(Kind, kind);

    const QString name = nameOf(0);
    const QString path = m_staging->filePath(name);
    if (planted == Planted::File)
        QVERIFY(m_staging->writeFile(name, "an earlier run's bytes"));
    else if (planted == Planted::Folder)
        QVERIFY(QDir().mkdir(path));

    StagedFilesAhead ahead(m_staging);
    ahead.add(0, name);
    ahead.begin();
    ahead.waitUntilMade();
    const StagingFolder::Entry made = m_staging->entry(name);
    QCOMPARE(made.kind, kind);
    QCOMPARE(ahead.take(0), name);
    if (kind != Kind::File) {
        // Its taker meets the problem as it would have without it.
        QFile file;
        QString problem;
        QVERIFY(!m_staging->openFile(&file, name, StagingFolder::Access::Rewrite, &problem));
        QVERIFY(!problem.isEmpty());
        return;
    }
    QCOMPARE(made.size, qint64(0));
    // What its taker opens to write anew is that file.
    QFile file;
    QVERIFY(m_staging->openFile(&file, name, StagingFolder::Access::Rewrite));
    QCOMPARE(file.write("new"), qint64(3));
    file.close();
    QCOMPARE(m_staging->entry(name).size, qint64(3));
}

void tst_StagedFilesAhead::takenBeforeItsTurnIsLeftToItsTaker()
{
    const int count = 2 * StagedFilesAhead::CatchUpGap + 2;
    StagedFilesAhead ahead(m_staging);
    addEvenItems(ahead, count);
    const int early = 2;  // the second item
    QCOMPARE(ahead.take(early), nameOf(early));
    ahead.begin();
    ahead.waitUntilMade();
    QCOMPARE(m_staging->entry(nameOf(early)).kind, Kind::Missing);
    // The rest go on being made.
    const int last = 2 * (count - 1);
    QCOMPARE(m_staging->entry(nameOf(last)).kind, Kind::File);
    // And a file its taker has written is never emptied by a late make.
    QFile file;
    QVERIFY(m_staging->openFile(&file, nameOf(early), StagingFolder::Access::Rewrite));
    QCOMPARE(file.write("arrived"), qint64(7));
    file.close();
    ahead.stop();
    QCOMPARE(m_staging->entry(nameOf(early)).size, qint64(7));
}

void tst_StagedFilesAhead::stopRemovesOnlyWhatWasNotTaken()
{
    StagedFilesAhead ahead(m_staging);
    addEvenItems(ahead, 3);
    ahead.begin();
    ahead.waitUntilMade();
    QCOMPARE(ahead.take(2), nameOf(2));
    ahead.stop();
    QCOMPARE(m_staging->entry(nameOf(0)).kind, Kind::Missing);
    QCOMPARE(m_staging->entry(nameOf(2)).kind, Kind::File);
    QCOMPARE(m_staging->entry(nameOf(4)).kind, Kind::Missing);
    QVERIFY(!ahead.has(4));
    QCOMPARE(ahead.take(4), QString());
    ahead.begin();  // no new start once stopped
    ahead.waitUntilMade();
    QCOMPARE(m_staging->entry(nameOf(4)).kind, Kind::Missing);
}

QTEST_GUILESS_MAIN(tst_StagedFilesAhead)
#include "tst_stagedfilesahead.moc"

// The patch applier on its own, with frames whose headers say what the
// output and the decoder's memory will be: what it refuses before it
// decodes, and what it writes when it does.

#include "update/PatchApplier.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

constexpr qint64 MiB = 1024 * 1024;
const QByteArray Streamed = QByteArray("streamed ").repeated(100);

// zstd frames, in hex.
// The fuzz target's input (fuzz/corpus/patch_applier/crash-window-of-1-GiB
// without its mode byte): a frame that declares no content size and a window
// of 2^29 * 15/8 bytes, followed by a second frame; the decoder allocated
// the whole window, almost 1 GiB, for a file that may have 1 MiB.
const QByteArray HugeWindow = QByteArray::fromHex("28b52ffd009f85100048730100000028b52ffd240001000099747365616d65642001");
// "streamed " 40 times, its size (360 bytes) declared.
const QByteArray Declared360 = QByteArray::fromHex("28b52ffd6468008500004873747265616d65642001005c54cb11f0a3ca81");
// `Streamed`, with no size declared and a window of 1 KiB (zstd --no-content-size --zstd=wlog=10).
const QByteArray StreamedSmallWindow = QByteArray::fromHex("28b52ffd04008500004873747265616d656420010078599523562e2beb");

} // namespace

class tst_PatchApplier : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void apply_data();
    void apply();

private:
    QTemporaryDir m_dir;
    QString m_oldPath;
};

void tst_PatchApplier::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_oldPath = m_dir.filePath(QStringLiteral("old"));
    QFile old(m_oldPath);
    QVERIFY(old.open(QIODevice::WriteOnly));
    QVERIFY(old.write(QByteArray("old version\n").repeated(80)) > 0);
}

void tst_PatchApplier::apply_data()
{
    QTest::addColumn<QByteArray>("patch");
    QTest::addColumn<qint64>("size");       // setOutputSize()'s size; -1: unknown
    QTest::addColumn<qint64>("maxSize");    // and its bound when the size is unknown
    QTest::addColumn<QByteArray>("output"); // what it writes; empty when it refuses
    QTest::addColumn<QString>("refusal");   // part of the reason

    QTest::newRow("no size declared, a window far beyond the output's bound")
        << HugeWindow << qint64(-1) << MiB << QByteArray() << "asks for a window of 2^30 bytes";
    QTest::newRow("a declared size beyond the bound")
        << Declared360 << qint64(-1) << qint64(100) << QByteArray() << "builds more than 100 bytes";
    QTest::newRow("a declared size within the bound")
        << Declared360 << qint64(-1) << qint64(360) << QByteArray("streamed ").repeated(40) << "";
    QTest::newRow("the expected size declared")
        << Declared360 << qint64(360) << qint64(-1) << QByteArray("streamed ").repeated(40) << "";
    QTest::newRow("another size declared than expected")
        << Declared360 << qint64(361) << qint64(-1) << QByteArray() << "expected 361 bytes";
    QTest::newRow("no size declared, a window the output can need")
        << StreamedSmallWindow << qint64(-1) << qint64(4096) << Streamed << "";
    QTest::newRow("no size declared, more output than the bound")
        << StreamedSmallWindow << qint64(-1) << qint64(500) << QByteArray() << "builds more than 500 bytes";
}

void tst_PatchApplier::apply()
{
    QFETCH(QByteArray, patch);
    QFETCH(qint64, size);
    QFETCH(qint64, maxSize);
    QFETCH(QByteArray, output);
    QFETCH(QString, refusal);

    const QString patchPath = m_dir.filePath(QStringLiteral("patch"));
    const QString outputPath = m_dir.filePath(QStringLiteral("output"));
    QFile patchFile(patchPath);
    QVERIFY(patchFile.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(patchFile.write(patch), patch.size());
    patchFile.close();

    PatchApplier applier;
    applier.setOutputSize(size, maxSize);
    const bool applied = applier.apply(m_oldPath, patchPath, outputPath);
    if (!refusal.isEmpty()) {
        QVERIFY(!applied);
        QVERIFY2(applier.errorString().contains(refusal), qPrintable(applier.errorString()));
        QVERIFY(!QFile::exists(outputPath));
        return;
    }
    QVERIFY2(applied, qPrintable(applier.errorString()));
    QFile written(outputPath);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), output);
    QCOMPARE(applier.resultSize(), qint64(output.size()));
}

QTEST_GUILESS_MAIN(tst_PatchApplier)
#include "tst_patchapplier.moc"

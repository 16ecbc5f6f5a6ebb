#include "fs/OpenFileLimit.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <vector>

class tst_OpenFileLimit : public QObject
{
    Q_OBJECT

private slots:
    void grantedFilesCanBeHeldOpen();
};

// What allow() grants of far more than any system lets a process hold can
// all be open at once, each with its descriptor taken as the staging folder
// takes it (handle()).
void tst_OpenFileLimit::grantedFilesCanBeHeldOpen()
{
    const int granted = OpenFileLimit::allow(1 << 20);
    QVERIFY(granted >= OpenFileLimit::Least);
    QVERIFY(granted <= 1 << 20);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    std::vector<std::unique_ptr<QFile>> files;
    // A grant of the whole request (no limit at all) is tried as far as any
    // limit a system sets by default.
    const int opened = qMin(granted, 20000);
    files.reserve(std::size_t(opened));
    for (int i = 0; i < opened; ++i) {
        auto file = std::make_unique<QFile>(dir.filePath(QStringLiteral("f%1").arg(i)));
        QVERIFY2(file->open(QIODevice::WriteOnly), qPrintable(QStringLiteral("file %1 of %2 granted: %3")
                                                                   .arg(i).arg(granted).arg(file->errorString())));
        QVERIFY2(file->handle() >= 0, qPrintable(QStringLiteral("file %1 of %2 granted has no descriptor")
                                                     .arg(i).arg(granted)));
        files.push_back(std::move(file));
    }
}

QTEST_GUILESS_MAIN(tst_OpenFileLimit)
#include "tst_openfilelimit.moc"

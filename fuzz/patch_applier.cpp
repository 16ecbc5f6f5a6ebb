// The patch applier (PatchApplier): one zstd frame applied against a fixed
// old file, with the output held to a size as the update run holds it.
// Whatever the frame declares, the applier writes no more than it may,
// reports what it wrote, and its memory stays within what the output needs
// (libFuzzer's -malloc_limit_mb, see scripts/fuzz, catches the rest).
//
// Input: a mode byte; with ExactSize three bytes of the expected size
// (little-endian); then the patch.

#include "FuzzCheck.h"

#include "update/PatchApplier.h"
#include "core/Sha256.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

// CMake gives the folder of fuzz/data; elsewhere it is taken from the project's root.
#ifndef KOLU_FUZZ_DATA_DIR
#define KOLU_FUZZ_DATA_DIR "fuzz/data"
#endif

namespace {

constexpr uint8_t ExactSize = 0x01;  // else: a size not known, at most MaxOutput
constexpr qint64 MaxOutput = 1 << 20;
const QString OldFile = QStringLiteral(KOLU_FUZZ_DATA_DIR "/patch-old.bin");

QTemporaryDir *workDir()
{
    static QTemporaryDir dir;
    if (!dir.isValid() || !QFile::exists(OldFile)) {
        std::fprintf(stderr, "no temporary folder, or no %s\n", qPrintable(OldFile));
        std::abort();
    }
    return &dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const bool exact = data[0] & ExactSize;
    qint64 offset = 1;
    qint64 expected = -1;
    if (exact) {
        if (size < 4)
            return 0;
        expected = qint64(data[1]) | qint64(data[2]) << 8 | qint64(data[3]) << 16;
        offset = 4;
    }
    const uchar *patchData = data + offset;
    const qint64 patchSize = qint64(size) - offset;

    const int windowLog = PatchApplier::declaredWindowLog(patchData, patchSize);
    FUZZ_CHECK(windowLog == -1 || (windowLog >= 10 && windowLog <= 63));

    const QString patchPath = workDir()->filePath(QStringLiteral("patch"));
    const QString outputPath = workDir()->filePath(QStringLiteral("output"));
    QFile patch(patchPath);
    FUZZ_CHECK(patch.open(QIODevice::WriteOnly | QIODevice::Truncate));
    FUZZ_CHECK(patch.write(reinterpret_cast<const char *>(patchData), patchSize) == patchSize);
    patch.close();

    // One applier for every input, as the update run keeps one for all its patches.
    static PatchApplier applier;
    applier.setOutputSize(expected, MaxOutput);
    const bool applied = applier.apply(OldFile, patchPath, outputPath);
    if (!applied) {
        FUZZ_CHECK(!applier.errorString().isEmpty());
        FUZZ_CHECK(!QFile::exists(outputPath));
        return 0;
    }
    FUZZ_CHECK(applier.resultSize() <= (exact ? expected : MaxOutput));
    FUZZ_CHECK(!exact || applier.resultSize() == expected);
    QFile output(outputPath);
    FUZZ_CHECK(output.open(QIODevice::ReadOnly));
    const QByteArray written = output.readAll();
    FUZZ_CHECK(written.size() == applier.resultSize());
    Sha256 hash;
    hash.addData(written);
    FUZZ_CHECK(hash.hexResult() == applier.resultDigest());
    output.close();
    QFile::remove(outputPath);
    return 0;
}

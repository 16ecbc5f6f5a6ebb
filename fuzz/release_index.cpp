// The release's signed index in both of its forms (ReleaseIndex::fromText):
// what it accepts holds together and names no path with a control
// character, and written out again in the same form it reads back the same.
//
// Input: the text of release.kolu or release.sha256.

#include "FuzzCheck.h"

#include "update/ApplicationFolder.h"
#include "update/ReleaseIndex.h"

#include <QByteArray>

#include <cstdint>

namespace {

QByteArray sizeText(qint64 size)
{
    return QByteArray::number(size);
}

// The index as make-manifest writes it.
QByteArray textOf(const ReleaseIndex &index, const QByteArray &original)
{
    QByteArray text;
    if (!index.describesRelease()) {
        // CRLF, which the reader takes too (no path it accepts ends in CR).
        for (const ReleaseIndex::File &file : index.files())
            text += file.digest.toLatin1() + "  " + file.path.toUtf8() + "\r\n";
        return text;
    }
    text = "kolu-release\t1\nversion\t" + index.version().toUtf8() + '\n';
    for (const ReleaseIndex::File &file : index.files())
        text += "file\t" + file.digest.toLatin1() + '\t' + sizeText(file.size) + '\t' + file.path.toUtf8() + '\n';
    for (const QString &path : index.deletions())
        text += "delete\t" + path.toUtf8() + '\n';
    // The patches in the order the original lists them: the index keeps them by file.
    for (const QByteArray &line : original.split('\n')) {
        if (line.startsWith("patch\t"))
            text += line + '\n';
    }
    return text;
}

void checkSame(const ReleaseIndex &a, const ReleaseIndex &b)
{
    FUZZ_CHECK(b.isValid());
    FUZZ_CHECK(a.describesRelease() == b.describesRelease() && a.version() == b.version());
    FUZZ_CHECK(a.size() == b.size() && a.deletions() == b.deletions());
    for (int i = 0; i < a.size(); ++i) {
        const ReleaseIndex::File &x = a.files().at(i);
        const ReleaseIndex::File &y = b.files().at(i);
        FUZZ_CHECK(x.path == y.path && x.digest == y.digest && x.size == y.size);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char *>(data), qsizetype(size));
    QString error;
    const ReleaseIndex index = ReleaseIndex::fromText(text, &error);
    if (!index.isValid()) {
        FUZZ_CHECK(!error.isEmpty());
        FUZZ_CHECK(index.size() == 0 && index.deletions().isEmpty());
        return 0;
    }

    FUZZ_CHECK(index.describesRelease() != index.version().isEmpty());
    for (const ReleaseIndex::File &file : index.files()) {
        FUZZ_CHECK(!file.path.isEmpty() && index.contains(file.path));
        FUZZ_CHECK(!ApplicationFolder::hasControlCharacter(file.path));
        FUZZ_CHECK(file.digest.size() == 64 && file.digest == file.digest.toLower());
        FUZZ_CHECK(index.digestOf(file.path) == file.digest && index.sizeOf(file.path) == file.size);
        if (index.describesRelease())
            FUZZ_CHECK(file.size >= 0 && file.size <= ReleaseIndex::MaxFileBytes);
        else
            FUZZ_CHECK(file.size == -1);
    }
    for (const QString &path : index.deletions())
        FUZZ_CHECK(!path.isEmpty() && index.deletes(path) && !ApplicationFolder::hasControlCharacter(path));
    for (const QByteArray &line : text.split('\n')) {
        const QList<QByteArray> fields = line.split('\t');
        if (!index.describesRelease() || fields.first() != "patch" || fields.size() != 6)
            continue;
        const ReleaseIndex::Patch patch = index.patchFor(QString::fromUtf8(fields.at(3)), QString::fromLatin1(fields.at(4)));
        FUZZ_CHECK(patch.isValid() && index.listsPatch(patch.path) && index.contains(patch.filePath));
        FUZZ_CHECK(!ApplicationFolder::hasControlCharacter(patch.path));
        FUZZ_CHECK(patch.size >= 0 && patch.size <= ReleaseIndex::MaxFileBytes);
    }

    QString againError;
    const ReleaseIndex again = ReleaseIndex::fromText(textOf(index, text), &againError);
    checkSame(index, again);
    return 0;
}

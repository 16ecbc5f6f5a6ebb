// Minisign's public keys and signatures (MinisignVerifier): what it reads
// is read strictly, and a signature counts only as it was written.
//
// Input: a mode byte; then, unless the mode says the demo's keys, a line of
// public keys; then the signature's text, a NUL byte and the message.

#include "FuzzCheck.h"

#include "update/MinisignVerifier.h"

#include <QByteArray>
#include <QList>

#include <cstdint>

namespace {

// The demo's two public keys, which the seed corpus's signatures are made with.
const QByteArray DemoKeys = "RWRg5yfAcFlzUt8GR6BTwZukdTLlfK3wlHWqxnjDcvoOpM+63K0qhqyT;"
                            "RWSxeonIFq0ptvJ77cEB/Y6VLKSl5Oa9W1zoeGcePRS7pwNZmdbEki8h";
constexpr uint8_t UseDemoKeys = 0x01;

// The one way to write these bytes in base64: a text read as base64 is that text.
bool isCanonicalBase64(const QByteArray &text)
{
    return QByteArray::fromBase64(text).toBase64() == text;
}

QList<QByteArray> linesOf(const QByteArray &text)
{
    QList<QByteArray> lines = text.split('\n');
    for (QByteArray &line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    QByteArray rest(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    QByteArray keys = DemoKeys;
    if (!(data[0] & UseDemoKeys)) {
        const qsizetype end = rest.indexOf('\n');
        keys = rest.left(end);
        rest = end < 0 ? QByteArray() : rest.mid(end + 1);
    }
    const qsizetype nul = rest.indexOf('\0');
    const QByteArray signature = rest.left(nul);
    const QByteArray message = nul < 0 ? QByteArray() : rest.mid(nul + 1);

    const MinisignVerifier verifier(keys);
    FUZZ_CHECK(verifier.hasKey() == verifier.keyError().isEmpty());
    if (verifier.hasKey()) {
        for (const QByteArray &key : keys.split(MinisignVerifier::KeySeparator)) {
            const QByteArray line = key.trimmed();
            FUZZ_CHECK(line.isEmpty() || (line.size() == 56 && isCanonicalBase64(line)));
        }
    }

    QString comment;
    QString error;
    const bool good = verifier.verify(message, signature, &comment, &error);
    FUZZ_CHECK(good == error.isEmpty());
    if (!good)
        return 0;
    FUZZ_CHECK(verifier.hasKey());
    // Only minisign's own lines verify: no other spelling of the same bytes.
    const QList<QByteArray> lines = linesOf(signature);
    FUZZ_CHECK(lines.size() >= 4);
    FUZZ_CHECK(isCanonicalBase64(lines.at(1)) && lines.at(1).size() == 100);
    FUZZ_CHECK(isCanonicalBase64(lines.at(3)) && lines.at(3).size() == 88);
    FUZZ_CHECK(comment == QString::fromUtf8(lines.at(2).mid(int(sizeof("trusted comment: ")) - 1)));
    return 0;
}

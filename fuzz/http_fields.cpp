// The numbers of an HTTP answer's head and chunk lines (HttpFields): every
// value read is one the same reader gets back from its plain text, and a
// range it accepts is a range.
//
// Input: one field value, given to each reader.

#include "FuzzCheck.h"

#include "http/HttpFields.h"

#include <QByteArray>

#include <cstdint>
#include <limits>

namespace {

bool isDigits(QByteArrayView text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView text(reinterpret_cast<const char *>(data), qsizetype(size));

    qint64 count = -1;
    const bool isCount = HttpFields::parseByteCount(text, &count);
    FUZZ_CHECK(isCount == isDigits(text));
    if (isCount) {
        qint64 again = -1;
        FUZZ_CHECK(count >= 0);
        FUZZ_CHECK(HttpFields::parseByteCount(QByteArray::number(count), &again) && again == count);
    }

    qint64 length = -1;
    if (HttpFields::parseContentLength(text, &length)) {
        qint64 again = -1;
        FUZZ_CHECK(length >= 0);
        FUZZ_CHECK(HttpFields::parseContentLength(QByteArray::number(length), &again) && again == length);
    }

    HttpFields::ContentRange range;
    if (HttpFields::parseContentRange(text, &range)) {
        FUZZ_CHECK((range.first < 0) == (range.last < 0));
        FUZZ_CHECK(range.first <= range.last);
        FUZZ_CHECK(range.total >= -1 && range.first >= -1);
        FUZZ_CHECK(range.total < 0 || range.last < range.total);
        FUZZ_CHECK(range.first >= 0 || range.total >= 0);
        const QByteArray span = range.first < 0 ? QByteArray("*")
                                                : QByteArray::number(range.first) + '-' + QByteArray::number(range.last);
        const QByteArray total = range.total < 0 ? QByteArray("*") : QByteArray::number(range.total);
        HttpFields::ContentRange again;
        FUZZ_CHECK(HttpFields::parseContentRange("bytes " + span + '/' + total, &again));
        FUZZ_CHECK(again.first == range.first && again.last == range.last && again.total == range.total);
    }

    qint64 chunk = -1;
    if (HttpFields::parseChunkSize(text, &chunk)) {
        qint64 again = -1;
        FUZZ_CHECK(chunk >= 0 && chunk <= std::numeric_limits<qint64>::max());
        FUZZ_CHECK(HttpFields::parseChunkSize(QByteArray::number(chunk, 16) + "\r\n", &again) && again == chunk);
    }
    return 0;
}

/*
 * Reads the numbers in header values and chunk lines by walking their bytes, without copying them
 * except to parse a date. The length, range and retry parsers all take their decimal counts from
 * parseByteCount(), while chunk sizes have their own hex loop. Each parser writes its result only
 * once the whole text has passed, so a caller's variable keeps its old value when false comes
 * back.
 */
#include "http/HttpFields.h"

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QTimeZone>

#include <limits>

namespace {

constexpr qint64 Largest = std::numeric_limits<qint64>::max();
constexpr QByteArrayView RangeUnit = "bytes";

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The value of a hex digit; -1 for any other character.
int hexValue(char c)
{
    if (isDigit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// A byte count, or "*" (-1).
bool parseCountOrStar(QByteArrayView text, qint64 *count)
{
    if (text == "*") {
        *count = -1;
        return true;
    }
    return HttpFields::parseByteCount(text, count);
}

} // namespace

bool HttpFields::parseByteCount(QByteArrayView text, qint64 *count)
{
    if (text.isEmpty())
        return false;
    qint64 value = 0;
    for (const char c : text) {
        if (!isDigit(c))
            return false;
        const int digit = c - '0';
        // The test runs before the multiplication, so nothing overflows. Once value is Largest it
        // stays there, but the loop goes on, so a later non-digit still fails the whole text.
        value = value > (Largest - digit) / 10 ? Largest : value * 10 + digit;
    }
    *count = value;
    return true;
}

bool HttpFields::parseContentLength(QByteArrayView value, qint64 *length)
{
    // -1 can mean "no count yet" because parsed counts are never negative. "5, 5" gives 5; "5, 6"
    // fails, and so does "5,", whose last piece is empty.
    qint64 found = -1;
    while (true) {
        const qsizetype comma = value.indexOf(',');
        qint64 count = 0;
        if (!parseByteCount((comma < 0 ? value : value.first(comma)).trimmed(), &count)
            || (found >= 0 && count != found))
            return false;
        found = count;
        if (comma < 0)
            break;
        value = value.sliced(comma + 1);
    }
    *length = found;
    return true;
}

bool HttpFields::parseContentRange(QByteArrayView value, ContentRange *range)
{
    // The size test comes first: it keeps at() and first() within the text.
    if (value.size() <= RangeUnit.size() || value.at(RangeUnit.size()) != ' '
        || value.first(RangeUnit.size()).compare(RangeUnit, Qt::CaseInsensitive) != 0)
        return false;
    QByteArrayView rest = value.sliced(RangeUnit.size());
    while (rest.startsWith(' '))
        rest = rest.sliced(1);
    const qsizetype slash = rest.indexOf('/');
    if (slash < 0)
        return false;
    ContentRange parsed;
    if (!parseCountOrStar(rest.sliced(slash + 1), &parsed.total))
        return false;
    const QByteArrayView span = rest.first(slash);
    if (span == "*") {
        if (parsed.total < 0)
            return false;  // "*/*" says nothing
        *range = parsed;
        return true;
    }
    const qsizetype dash = span.indexOf('-');
    if (dash < 0 || !parseByteCount(span.first(dash), &parsed.first)
        || !parseByteCount(span.sliced(dash + 1), &parsed.last))
        return false;
    // last is inclusive, so it must stay below total: "bytes 0-99/100" passes, "bytes 0-100/100"
    // does not.
    if (parsed.last < parsed.first || (parsed.total >= 0 && parsed.last >= parsed.total))
        return false;
    *range = parsed;
    return true;
}

bool HttpFields::parseChunkSize(QByteArrayView line, qint64 *size)
{
    if (line.endsWith('\n'))
        line.chop(1);
    if (line.endsWith('\r'))
        line.chop(1);
    qsizetype i = 0;
    qint64 value = 0;
    for (; i < line.size(); ++i) {
        const int digit = hexValue(line.at(i));
        if (digit < 0)
            break;
        // Unlike parseByteCount(), a size past qint64 is refused, not capped. "1a" runs 1, then 1
        // * 16 + 10 = 26.
        if (value > (Largest - digit) / 16)
            return false;
        value = value * 16 + digit;
    }
    if (i == 0)
        return false;  // no digits: empty, signed, spaced or not hex
    while (i < line.size() && isBlank(line.at(i)))
        ++i;
    if (i < line.size() && line.at(i) != ';')
        return false;
    *size = value;
    return true;
}

bool HttpFields::parseRetryAfter(QByteArrayView value, const QDateTime &now, qint64 *milliseconds)
{
    const QByteArrayView text = value.trimmed();
    qint64 seconds = 0;
    if (parseByteCount(text, &seconds)) {
        // A count capped by parseByteCount() also lands above this bound, so the multiplication by
        // 1000 cannot overflow.
        constexpr qint64 Largest = std::numeric_limits<qint64>::max() / 1000;
        *milliseconds = seconds > Largest ? std::numeric_limits<qint64>::max() : seconds * 1000;
        return true;
    }
    // An HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT", always in GMT.
    if (text.size() > 64)
        return false;
    QDateTime when = QLocale::c().toDateTime(QString::fromLatin1(text.data(), text.size()),
                                             QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"));
    if (!when.isValid())
        return false;
    // The quoted 'GMT' is matched as plain text and sets no zone, so the parsed time is local.
    // This keeps the clock reading and makes it UTC; without it the wait would be off by the
    // machine's UTC offset.
    when.setTimeZone(QTimeZone::utc());
    *milliseconds = qMax<qint64>(0, now.msecsTo(when));
    return true;
}

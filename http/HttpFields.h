#pragma once

#include <QByteArrayView>
#include <QtGlobal>

class QDateTime;

// The numbers in an HTTP answer's head and in its chunk lines, read
// strictly: digits only, with no sign, space or "0x" before them, and never
// through an overflow. (QByteArray::toLongLong() takes "+5", " 5" and, in
// base 16, "0x10" and "-0", and gives 0 for a value past qint64.)
class HttpFields
{
public:
    // What a Content-Range says: "bytes first-last/total". first and last
    // are -1 for "bytes */total" (an answer to a range past the end), total
    // is -1 for "bytes first-last/*" (a file of unknown size).
    struct ContentRange
    {
        qint64 first = -1;
        qint64 last = -1;
        qint64 total = -1;
    };

    HttpFields() = delete;

    // A count of bytes in decimal digits (Content-Length, the numbers of a
    // Content-Range). Digits worth more than qint64 holds give its largest
    // value: far more than any size limit lets through. False for an empty
    // text and for anything but digits.
    static bool parseByteCount(QByteArrayView text, qint64 *count);
    // A Content-Length value: a byte count, or the same count more than
    // once, where the header came more than once (joined with ", ").
    static bool parseContentLength(QByteArrayView value, qint64 *length);
    // A Content-Range value; false when it is malformed, when its last byte
    // comes before its first, or when its range goes past its total.
    static bool parseContentRange(QByteArrayView value, ContentRange *range);
    // The size of a chunk from its size line, line end included or not: hex
    // digits, then maybe spaces and extensions after a ';'. False for
    // anything else, and for a size past qint64.
    static bool parseChunkSize(QByteArrayView line, qint64 *size);
    // How long a Retry-After value asks to wait, in milliseconds, seen at
    // `now`: delay-seconds, or an HTTP date (a date already past gives 0).
    // False for anything else. A value too large for qint64 milliseconds
    // gives its largest value; the caller caps it.
    static bool parseRetryAfter(QByteArrayView value, const QDateTime &now, qint64 *milliseconds);
};

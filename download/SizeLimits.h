#pragma once

#include <QString>
#include <QtGlobal>

// What a file's size may be, known before its download starts: exactly
// expectedSize() bytes where that is known, else at most maxSize(), and
// never more than Ceiling. Every size that a server announces is held
// against them before anything is allocated, computed or written for it.
class SizeLimits
{
public:
    // The largest file the download engine fetches, whatever is set: 1 TiB,
    // far beyond any file of an update. Below it, offsets and sizes stay far
    // from qint64's end, also multiplied by a part's number or a time in
    // milliseconds, and a file has at most 2^20 parts of
    // DownloadControl::BytesPerPart.
    static constexpr qint64 Ceiling = qint64(1) << 40;

    // Exactly `size` bytes where it is known (not negative), else at most
    // `maxSize` (negative: no bound but Ceiling).
    static SizeLimits of(qint64 size, qint64 maxSize);

    // Exactly `size` bytes (0: an empty file); negative: unknown, the default.
    void setExpectedSize(qint64 size);
    // At most `bytes`; negative: no bound but Ceiling, the default. A bound
    // above Ceiling is Ceiling.
    void setMaxSize(qint64 bytes);

    bool knowsSize() const { return m_expectedSize >= 0; }
    qint64 expectedSize() const { return m_expectedSize; }  // -1: unknown
    qint64 maxSize() const { return m_maxSize; }            // -1: none
    // The most bytes the file may have: its expected size where that is
    // known, else the smaller of its max size and Ceiling.
    qint64 bound() const;

    // Empty when a file can meet the limits; else why none can (an
    // expected size above the max size or Ceiling).
    QString conflict() const;
    // Empty when a file of `size` bytes, as `source` announced it, meets the
    // limits; else why it is refused, with the size announced and the size
    // allowed.
    QString refusal(qint64 size, const QString &source) const;
    // Empty when `source` reaching `bytes` into the file stays within
    // bound(); else why it is refused. For what does not tell the whole
    // size: a range of a file of unknown total, a body of unknown length.
    QString excess(qint64 bytes, const QString &source) const;

private:
    qint64 m_expectedSize = -1;
    qint64 m_maxSize = -1;
};

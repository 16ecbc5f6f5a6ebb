#pragma once

#include "download/RangeLedger.h"
#include "download/SizeLimits.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

class DownloadPool;
class QFile;
class QThreadPool;

// What a DownloadControl is to fetch, and how: a value handed to it whole.
struct DownloadRequest
{
    // What a file's first request asks for unless told otherwise.
    static constexpr qint64 DefaultFirstRequestBytes = 1048576;

    QUrl url;
    // The file the bytes go into, at their own offsets: opened by the caller
    // for reading and writing (emptied, unless the download resumes), and
    // taken by the control, which closes and deletes it before it ends. The
    // control never reaches the file by its path: it neither opens nor
    // removes it; after a failed download it is the caller's to remove.
    QFile *file = nullptr;
    // How messages name the file (its path; empty: file's name), for
    // messages alone: the file is never reached by it.
    QString displayPath;
    // Why the caller could not open the file, `file` then null: the download
    // fails at once (DownloadError::Disk) with this.
    QString fileError;
    // What the file's size may be (SizeLimits): an answer beyond them fails
    // the download at once, and nothing beyond them is written. The requests
    // are the same with limits as without.
    SizeLimits limits;
    // What the first request asks for: its answer tells the size, and the
    // rest of the file goes in one part per whole DownloadControl::
    // BytesPerPart (at least one) beyond it.
    qint64 firstRequestBytes = DefaultFirstRequestBytes;
    // Whether the rest after the first request goes in pieces of about this
    // many bytes, in the file's order, rather than one even share per part
    // (0): the file then fills from its start, for a reader of what has
    // arrived in order to keep pace (digestPool).
    qint64 pieceBytes = 0;
    // Where the file's SHA-256 is worked out as it arrives (ArrivalDigest),
    // from `digestReader`, a second handle of the file that the caller opened
    // for reading and the control takes; null: not.
    QThreadPool *digestPool = nullptr;
    QFile *digestReader = nullptr;
    // What an interrupted download left in `file`: the ranges there, the
    // ETag they came with (empty: none) and the file's size as the server
    // told it then (negative: nothing to resume). Only the rest is asked
    // for, with "If-Range", so that a file changed on the server is not mixed
    // with the old bytes: it then comes whole again, once. Without a
    // validator only another size tells a changed file (the caller checks
    // the whole file's digest). Ranges outside the file are dropped, and a
    // size that the limits refuse means the whole file.
    QList<RangeLedger::Range> resumeRanges;
    QByteArray resumeValidator;
    qint64 resumeSize = -1;
    // Whose connections carry the requests; it must outlive the control.
    // Null: a pool of the control's own, of DownloadControl::MaxRunningParts
    // connections, which opens them while the first answer is awaited.
    DownloadPool *pool = nullptr;
};

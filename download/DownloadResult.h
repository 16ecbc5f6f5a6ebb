#pragma once

#include "download/DownloadError.h"
#include "download/RangeLedger.h"

#include <QByteArray>
#include <QList>
#include <QString>

// How a DownloadControl ended.
struct DownloadResult
{
    DownloadError error = DownloadError::NoError;
    QString errorString;  // empty without an error
    qint64 bytesReceived = 0;
    // The file's size as the answers told it (or the resume data); 0 when unknown.
    qint64 fileSize = 0;
    // What is in the file, in order and merged: all of it after a success,
    // what arrived after kill() (for a later run to resume from), nothing
    // after a failure.
    QList<RangeLedger::Range> rangesDone;
    QByteArray validator;  // the ETag the bytes came with; empty: none
    // The file's SHA-256 as lowercase hex, worked out as it arrived
    // (DownloadRequest::digestPool); empty when not asked for, or the file
    // could not be read back.
    QString digest;
    // Whether it went on from DownloadRequest::resumeRanges.
    bool resumed = false;

    bool succeeded() const { return error == DownloadError::NoError; }
};

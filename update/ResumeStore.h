#pragma once

#include "download/RangeLedger.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

class StagingFolder;

// What an update run has fetched so far, kept in its staging folder
// ("resume"), so that a run of the same release after a kill, a crash or a
// Close goes on from there: files that arrived and were checked are not
// fetched again, and a file that was under way continues with the byte
// ranges it is missing. Written every few hundred ms while files travel,
// replaced in one step (a write cut short leaves the one before).
class ResumeStore
{
public:
    static const QString FileName;
    // Older resume data is not used, and recovery removes its staging folder.
    static constexpr qint64 MaxAgeSeconds = 7 * 24 * 3600;
    // A longer file is not read.
    static constexpr qint64 MaxBytes = 16 * 1024 * 1024;
    // A file under way with more ranges than this is not resumed but
    // fetched whole again: each gap costs at least one request. A run that
    // is interrupted leaves about one gap per part under way (at most 16 of
    // a file at once, DownloadControl::MaxRunningParts) and the rest of the
    // file; this is four such interruptions in a row.
    static constexpr int MaxRangesPerFile = 64;

    using Range = RangeLedger::Range;  // first and last byte, inclusive
    struct File
    {
        QString path;         // the download path, as the manifest names it
        QString digest;       // what the file must be
        // Its size: the plan's, or where the plan has none (a manifest
        // without "sizes") the one the server's first answer told. An entry
        // without one (as older versions kept them then) is not read.
        qint64 size = -1;
        QString staged;       // its name in the staging folder
        QByteArray validator; // what the server sent the ranges with (ETag); empty: none
        QList<Range> ranges;  // bytes that are in the staged file
        bool verified = false;  // whole, checked against its digest, on the disk
    };

    QString release;  // the identity of the release (see ReleasePlan::releaseIdentity())
    QList<File> files;

    bool write(const StagingFolder &staging) const;
    // What write() does, in two steps for a caller that keeps the entries
    // of files that no longer change: one file's entry, and a store of
    // `release` with the entries given, joined by commas.
    static QByteArray entryOf(const File &file);
    static bool writeEntries(const StagingFolder &staging, const QString &release, const QByteArray &entries);
    // The store of a staging folder; false when there is none, or it is
    // unreadable, too large, or older than MaxAgeSeconds. An entry with more
    // than MaxRangesPerFile ranges is left out.
    static bool read(const StagingFolder &staging, ResumeStore *store);
    // Whether the staging folder holds resume data young enough to be used.
    static bool isFresh(const StagingFolder &staging);
    static bool isFresh(const QString &stagingDir);
};

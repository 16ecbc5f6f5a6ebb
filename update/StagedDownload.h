#pragma once

#include "download/DownloadRequest.h"

#include <QString>

#include <memory>

class DownloadControl;
class QObject;
class StagingFolder;

// How an update run sets up the download of one file into one file of its
// staging folder: the staged file is opened through the folder
// (StagingFolder::openFile()) and handed to the DownloadControl, which never
// reaches it by its path, and a download that fails leaves no staged file.
class StagedDownload
{
public:
    // What a file's first request asks for in an update run: enough for most
    // small files, and short, so that a larger file's size is known soon and
    // the rest of it can be shared out over the connections.
    static constexpr qint64 FirstRequestBytes = 256 * 1024;
    // The pieces of a file that is hashed as it arrives (DownloadRequest::
    // digestPool), in the file's order.
    static constexpr qint64 PieceBytes = 8 * 1024 * 1024;

    StagedDownload() = delete;

    // A download of `request` (its url, limits, resume data, pool, digest
    // pool) into the staged file `name`, not started. What the resume data
    // describes is gone there when the file cannot be opened to go on with:
    // it comes whole then.
    static DownloadControl *create(DownloadRequest request, std::shared_ptr<const StagingFolder> staging,
                                   const QString &name, QObject *parent);
};

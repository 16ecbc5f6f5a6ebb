#pragma once

#include "core/Job.h"

// Why a download failed, as its caller decides on it (a full disk is not a
// file that did not arrive). The values are those of the job's error():
// NoError and KilledError as every Job has them, the causes of a download's
// own after them.
enum class DownloadError {
    NoError = Job::NoError,
    Killed = Job::KilledError,         // kill() stopped it; what arrived stays in the file
    Network = Job::UserDefinedError,   // the connection failed, timed out or ended early
    Server,                            // the server refused the request, or its answer is unusable
    Disk,                              // the file did not take the bytes
    Changed,                           // the file on the server is not the one the bytes came from
    TooLarge,                          // a size beyond the limits (SizeLimits) was announced or arrived
};

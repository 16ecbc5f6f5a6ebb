#pragma once

// Why an update run failed, in the plain terms the window tells the user.
enum class FailureCause {
    None,        // the run did not fail
    Server,      // the download server cannot be used
    NotArrived,  // a file did not arrive whole
    Mismatch,    // a file arrived but is not the release's
    Disk,        // the disk did not take a file, or the folder could not change
    BusyFile,    // a file stayed in use by another program
    Untrusted,   // the release is not signed as the updater demands
    Stopped,     // the run was stopped before its end
};

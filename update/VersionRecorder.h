#pragma once

#include <functional>

class QString;

// Records the version that the application folder now holds where Kolu reads
// it (Preferences::recordVersion() in the program); false when it could not
// be written.
using VersionRecorder = std::function<bool(const QString &version)>;

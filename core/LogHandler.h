#pragma once

#include <QtGlobal>

class QFileInfo;
class QMessageLogContext;
class QString;

namespace Kolu {
// A log file larger than this is deleted before the next line is written.
constexpr qint64 LogSizeLimit = 1048576;
}

// The message handler: appends one time-stamped line per message to
// "qzlog.log" in logFolderPath(). A fatal message ends the process after its
// line, as a crash (on Windows a fail-fast exception, 0xC0000409).
void logMessage(QtMsgType type, const QMessageLogContext &context, const QString &message);

// "korvel/log" in the per-user data folder. Only the last level is created:
// without a "korvel" folder there is no log folder and no log.
QString logFolderPath();

// The log file: "qzlog.log" in logFolderPath().
QString logFilePath();

// Deletes the file, or the folder with everything in it, that entry names.
void removeFileOrFolder(const QFileInfo &entry);

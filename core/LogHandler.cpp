#include "core/LogHandler.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QString>
#include <QTime>

#include <cstdlib>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {

const QString LogFileName = QStringLiteral("qzlog.log");
const QString TimeFormat = QStringLiteral("hh:mm:ss:zzz");

QString lineFormat(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return QStringLiteral("%1: Debug: %2");
    case QtInfoMsg:
        return QStringLiteral("%1: Info: %2");
    case QtWarningMsg:
        return QStringLiteral("%1: Warning: %2");
    case QtCriticalMsg:
        return QStringLiteral("%1: Critical: %2");
    case QtFatalMsg:
        break;
    }
    return QStringLiteral("%1: Fatal: %2");
}

// Ends the process once a fatal message is in the log. On Windows it ends as
// a crash does, so that Windows Error Reporting records it and a parent sees
// the exception code 0xC0000409 (STATUS_STACK_BUFFER_OVERRUN, reason
// FAST_FAIL_FATAL_APP_EXIT): MinGW's abort() ends it with exit code 3, which
// nothing tells from an ordinary exit. No exception handler of the process
// runs first.
[[noreturn]] void endAfterFatal()
{
#ifdef Q_OS_WIN
    if (IsProcessorFeaturePresent(PF_FASTFAIL_AVAILABLE)) {
#ifdef _MSC_VER
        __fastfail(FAST_FAIL_FATAL_APP_EXIT);
#else
        // __fastfail(), which MinGW's headers lack: int 29h with the reason in rcx.
        __asm__ volatile("int $0x29" : : "c"(FAST_FAIL_FATAL_APP_EXIT) : "memory");
#endif
    }
    // Before Windows 8: the same report, as STATUS_FAIL_FAST_EXCEPTION.
    RaiseFailFastException(nullptr, nullptr, 0);
#endif
    std::abort();
}

} // namespace

void logMessage(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    // Both markers are filled in one pass, so a "%1" inside the message stays as it is.
    const QString line = lineFormat(type).arg(QTime::currentTime().toString(TimeFormat), message);

    const QFileInfo logFile(logFilePath());
    if (logFile.exists() && logFile.size() > Kolu::LogSizeLimit)
        removeFileOrFolder(logFile);

    QFile file(logFile.filePath());
    if (file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        file.write(line.toUtf8() + '\n');
        file.close();
    }

    if (type == QtFatalMsg)
        endAfterFatal();
}

QString logFolderPath()
{
    const QString path = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
                         + QStringLiteral("/korvel/log");
    if (!QFileInfo::exists(path))
        QDir().mkdir(path);
    return path;
}

QString logFilePath()
{
    return logFolderPath() + QLatin1Char('/') + LogFileName;
}

void removeFileOrFolder(const QFileInfo &entry)
{
    if (entry.isDir()) {
        const QDir folder(entry.filePath());
        const QFileInfoList children = folder.entryInfoList();
        for (const QFileInfo &child : children) {
            if (child.fileName() != QLatin1String(".") && child.fileName() != QLatin1String(".."))
                removeFileOrFolder(child);
        }
        entry.absoluteDir().rmdir(entry.fileName());
    } else if (entry.isFile()) {
        entry.absoluteDir().remove(entry.fileName());
    }
}

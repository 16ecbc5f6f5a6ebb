#pragma once

#include <QByteArray>
#include <QMap>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A throw-away installation of Kolu as the updater finds it: the application
// folder (with a stand-in "Kolu.exe" that records each start outside the
// folder) and a user home of its own holding the settings store, the data
// folder for the log and the temporary and runtime folders.
class AppFolder
{
public:
    // Kolu.exe a shell script.
    AppFolder();
    // Kolu.exe the given program, which records its starts in the same place
    // (beside the application folder, in kolu-started.log).
    explicit AppFolder(const QByteArray &koluProgram);
    ~AppFolder();

    bool isValid() const { return m_root.isValid(); }
    QString path() const;                        // the application folder
    QString filePath(const QString &relative) const;
    QString stateFolder(const QString &name) const;  // a fresh folder beside it

    void writeFile(const QString &relative, const QByteArray &content);
    QByteArray readFile(const QString &relative) const;

    void setUserInfo(const QString &version, const QString &email);
    QString storedVersion() const;

    int relaunchCount() const;   // how often "Kolu.exe" was started
    QStringList relaunches() const;  // the record's lines, one per start
    QString logText() const;     // the updater's log file

    // Puts the application folder, as it is, on a file system of its own of
    // `bytes` (tmpfs), unmounted when this goes; false where that cannot be
    // done (not root).
    bool moveToFileSystemOf(qint64 bytes);
    // The size of such a file system that the folder as it is now fits on
    // and that fills up on the way of an update to the release files under
    // `releaseFiles`: at "download", with half of them written; at
    // "journal", once every one has arrived and the run keeps what it may
    // resume from, when the journal is written.
    qint64 fileSystemFullAt(const QString &fullAt, const QString &releaseFiles) const;

    // The bytes that have arrived in its staging folders, as blocks on the
    // disk (a file under way may have its whole length already).
    qint64 stagedBytes() const;

    // Every file and folder of the application folder: relative path ("a/b"
    // for a file, "a/" for a folder) to the SHA-256 of its content.
    QMap<QString, QByteArray> snapshot() const;

    // The variables of the system's proxy settings on Linux.
    static const char *const ProxyVariables[8];

    // Environment for running the updater on `display` against `serverUrl`,
    // with the system locale `locale` (e.g. "zh_CN.UTF-8"), without a proxy.
    QProcessEnvironment environment(const QString &display, const QString &serverUrl,
                                    const QString &locale) const;

private:
    void writeKolu(const QByteArray &program);  // Kolu.exe, with its run bit
    QString homePath(const QString &relative) const;
    QString settingsFile() const;

    QTemporaryDir m_root;
    bool m_mounted = false;  // the application folder is a file system of its own
};

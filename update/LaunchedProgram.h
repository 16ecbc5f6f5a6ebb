#pragma once

#include <QObject>
#include <QString>

#include <memory>

// A program that the updater starts and then watches until it ends, such as
// Kolu on probation (see Probation). It is started as QProcess::startDetached()
// starts one (in a session of its own on POSIX, with the updater's
// environment and standard files), and outlives the updater: nothing ends it
// when this object or the updater goes.
//
// Watching needs what the platform offers for a process that the updater does
// not wait for in the ordinary way: on Linux a pidfd of its own child (a
// child, so that its exit status is the updater's to read, and a pidfd, so
// that no other part of the process reaps it and the event loop hears of its
// end); on Windows its process handle.
class LaunchedProgram : public QObject
{
    Q_OBJECT

public:
    // How a program ended.
    struct Exit
    {
        bool crashed = false;  // a signal (POSIX) or an exception code (Windows) ended it
        quint32 code = 0;      // the exit code, or the signal or exception code
        // It ended as a program that did its work ends: exit code 0.
        bool isSuccess() const { return !crashed && code == 0; }
        // "exit code 3", "signal 11 (Segmentation fault)", "exception 0xC0000005"
        QString toString() const;
    };

    explicit LaunchedProgram(QObject *parent = nullptr);
    // Stops watching; the program runs on.
    ~LaunchedProgram() override;

    // Starts `program` in `workingDirectory` without arguments; false, with
    // errorString(), when it could not be started.
    bool start(const QString &program, const QString &workingDirectory);
    QString errorString() const { return m_errorString; }
    bool isRunning() const;
    // Stops watching: the program runs on as any detached one.
    void release();

signals:
    // Once, when the program has ended.
    void ended(const LaunchedProgram::Exit &exit);

private:
    struct Watch;  // the platform's hold on the process

    void noteEnded(const Exit &exit);

    std::unique_ptr<Watch> m_watch;
    QString m_errorString;
};

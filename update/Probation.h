#pragma once

#include "core/CompositeJob.h"
#include "update/LaunchedProgram.h"
#include "update/PreviousRelease.h"
#include "update/VersionRecorder.h"

#include <QString>
#include <QThreadPool>

class QTimer;

// The probation of a release that an update has installed over a previous
// one: Kolu is started as ever and watched, without a window, for
// seconds() (Kolu::ProbationSeconds). It passes when it still runs then or
// has ended with exit code 0 by then: the previous release's files go. It
// fails when it ends before with another code or by a crash (a signal, an
// exception code), or cannot be started at all: the previous release is put
// back (PutBackJob, then its version recorded through the recorder), as
// exactly and as safely as the commit put the new one in place. A release
// whose probation was begun PreviousRelease::MaxProbations times and never
// decided fails without another one.
//
// Without a way back (a first install, or none left from an update)
// isPending() is false and the job ends at once with NoError: nothing to
// decide, and nothing started. Every decision is logged ("probation
// passed::", "probation failed::").
class Probation : public CompositeJob
{
    Q_OBJECT

public:
    enum Error {
        NoError = Job::NoError,
        PutBack = Job::UserDefinedError,  // failed; the previous release is back with its version
        NotPutBack,  // failed, and putting back did not get to its end: the next start goes on
    };

    // The probation of the way back that waits in `appDir`, if one does;
    // `recordVersion` records the previous version after putting back.
    Probation(const QString &appDir, VersionRecorder recordVersion, QObject *parent = nullptr);
    ~Probation() override;

    // Kolu::ProbationSeconds, or for one run a shorter time from 1 s up in
    // the environment variable KOLU_PROBATION_SECONDS (the tests').
    static int defaultSeconds();

    bool isPending() const { return m_previous.isValid(); }
    int seconds() const { return m_seconds; }
    void setSeconds(int seconds) { m_seconds = seconds; }
    QString newVersion() const { return m_previous.newVersion(); }
    QString previousVersion() const { return m_previous.previousVersion(); }
    // How the new release failed: "ended with exit code 3", "could not be
    // started: ..."; empty while it has not.
    QString failure() const { return m_failure; }

    void start() override;

protected:
    void subjobFinished(Job *job) override;
    void doKill() override;

private:
    void begin();
    QString koluPath() const;
    void programEnded(const LaunchedProgram::Exit &exit);
    // Ends the watch once: false when the probation has decided already.
    bool decide();
    void passed(const QString &how);
    void failed(const QString &how);
    void putBackEnded(Job *job);

    QString m_appDir;
    PreviousRelease m_previous;
    VersionRecorder m_recordVersion;
    int m_seconds;
    LaunchedProgram *m_program = nullptr;
    QTimer *m_deadline = nullptr;
    QThreadPool m_putBacks;  // putting back, which may wait for Kolu and for busy files
    Job *m_putBack = nullptr;
    QString m_failure;
    bool m_decided = false;
};

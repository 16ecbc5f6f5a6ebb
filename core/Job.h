#pragma once

#include <QObject>
#include <QString>

// A piece of long work that goes on beside the event loop (after KDE's
// KJob): start() begins it and returns at once; result() is emitted exactly
// once, when the job has ended in whatever way, kill() included; error() and
// errorString() then tell how it ended. A job is used once.
class Job : public QObject
{
    Q_OBJECT

public:
    enum {
        NoError = 0,
        KilledError = 1,         // kill() ended it
        UserDefinedError = 100,  // the first of a job's own error codes
    };

    explicit Job(QObject *parent = nullptr);
    ~Job() override;

    // Begins the work; returns at once.
    virtual void start() = 0;
    // Stops the work at once: once kill() returns, the job touches nothing
    // any more and result() has been emitted (KilledError). Does nothing
    // once the job has ended.
    void kill();

    bool isFinished() const { return m_finished; }
    int error() const { return m_error; }
    QString errorString() const { return m_errorString; }

signals:
    void result(Job *job);

protected:
    // Stops the work under way, for kill(), before result() is emitted
    // (KilledError). Should it end the job itself with emitResult(), that is
    // with KilledError too: a killed job ends as killed, whatever its work
    // made of the stop (a sub-job's result heard here, say). The one
    // exception is work that had done what cannot be undone before it saw
    // the stop (an update's commit that was through): the job then ends as
    // that work did, since "killed" would tell that nothing changed.
    virtual void doKill() {}
    // Ends the job with this outcome and emits result(); only the first call counts.
    void emitResult(int error = NoError, const QString &errorString = QString());

private:
    QString m_errorString;
    int m_error = NoError;
    bool m_finished = false;
};

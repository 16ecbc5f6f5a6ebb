#include "core/Job.h"

Job::Job(QObject *parent)
    : QObject(parent)
{
}

Job::~Job() = default;

void Job::kill()
{
    if (m_finished)
        return;
    doKill();
    emitResult(KilledError, QStringLiteral("stopped"));
}

void Job::emitResult(int error, const QString &errorString)
{
    if (m_finished)
        return;
    m_finished = true;
    m_error = error;
    m_errorString = error == NoError ? QString() : errorString;
    emit result(this);
}

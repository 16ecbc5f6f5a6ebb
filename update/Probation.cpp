#include "update/Probation.h"

#include "core/Constants.h"
#include "update/PutBackJob.h"

#include <QDebug>
#include <QDir>
#include <QMetaObject>
#include <QTimer>

namespace {

const char SecondsVariable[] = "KOLU_PROBATION_SECONDS";

} // namespace

Probation::Probation(const QString &appDir, VersionRecorder recordVersion, QObject *parent)
    : CompositeJob(parent)
    , m_appDir(QDir(appDir).absolutePath())
    , m_previous(PreviousRelease::find(appDir))
    , m_recordVersion(std::move(recordVersion))
    , m_seconds(defaultSeconds())
    , m_deadline(new QTimer(this))
{
    m_putBacks.setMaxThreadCount(1);
    m_deadline->setSingleShot(true);
    connect(m_deadline, &QTimer::timeout, this, [this] {
        passed(QStringLiteral("still runs after %1 s").arg(m_seconds));
    });
}

Probation::~Probation()
{
    // Before the pool, whose thread their work runs on.
    qDeleteAll(findChildren<Job *>(QString(), Qt::FindDirectChildrenOnly));
}

int Probation::defaultSeconds()
{
    bool ok = false;
    const int seconds = qEnvironmentVariableIntValue(SecondsVariable, &ok);
    return ok && seconds >= 1 && seconds < Kolu::ProbationSeconds ? seconds : Kolu::ProbationSeconds;
}

QString Probation::koluPath() const
{
    return m_appDir + QLatin1Char('/') + Kolu::MainApplication;
}

void Probation::start()
{
    QMetaObject::invokeMethod(this, &Probation::begin, Qt::QueuedConnection);
}

void Probation::begin()
{
    if (isFinished() || m_decided)
        return;
    if (!isPending()) {
        emitResult();
        return;
    }
    if (m_previous.probations() >= PreviousRelease::MaxProbations) {
        failed(QStringLiteral("began its probation %1 times and never ended it").arg(m_previous.probations()));
        return;
    }
    // Counted before Kolu starts: a probation that never decides counts too.
    if (!m_previous.noteProbationBegun())
        qWarning() << "cannot count the probation of::" << newVersion();
    const QString kolu = koluPath();
    m_program = new LaunchedProgram(this);
    connect(m_program, &LaunchedProgram::ended, this, &Probation::programEnded);
    qInfo().noquote() << QStringLiteral("probation:: Kolu %1 watched for %2 s; Kolu %3 kept aside in %4")
                             .arg(newVersion())
                             .arg(m_seconds)
                             .arg(previousVersion(), m_previous.stagingDir());
    if (!m_program->start(kolu, m_appDir)) {
        qWarning() << "relaunch failed::" << kolu << m_program->errorString();
        failed(QStringLiteral("could not be started: %1").arg(m_program->errorString()));
        return;
    }
    m_deadline->start(m_seconds * 1000);
}

void Probation::programEnded(const LaunchedProgram::Exit &exit)
{
    if (exit.isSuccess())
        passed(QStringLiteral("ended with %1").arg(exit.toString()));
    else
        failed(QStringLiteral("ended with %1").arg(exit.toString()));
}

bool Probation::decide()
{
    if (std::exchange(m_decided, true))
        return false;
    m_deadline->stop();
    if (m_program)
        m_program->release();
    return true;
}

void Probation::passed(const QString &how)
{
    if (!decide())
        return;
    qInfo().noquote() << QStringLiteral("probation passed:: Kolu %1 %2; the files of Kolu %3 go")
                             .arg(newVersion(), how, previousVersion());
    if (!m_previous.discard())
        qWarning() << "the previous release's files could not all go; the next start removes them::"
                   << m_previous.stagingDir();
    emitResult();
}

void Probation::failed(const QString &how)
{
    if (!decide())
        return;
    m_failure = how;
    qWarning().noquote() << QStringLiteral("probation failed:: Kolu %1 %2; putting Kolu %3 back")
                                .arg(newVersion(), how, previousVersion());
    m_putBack = new PutBackJob(m_appDir, m_previous.stagingDir(), m_previous.journal(), koluPath(), &m_putBacks,
                               this);
    addSubjob(m_putBack);
    m_putBack->start();
}

void Probation::subjobFinished(Job *job)
{
    CompositeJob::subjobFinished(job);
    if (job == m_putBack)
        putBackEnded(job);
}

void Probation::putBackEnded(Job *job)
{
    m_putBack = nullptr;
    if (job->error() != NoError
        || PreviousRelease::close(m_appDir, m_previous.stagingDir(), m_previous.journal(), m_recordVersion)
               != PreviousRelease::PutBack::Done) {
        qWarning() << "put back:: not to its end; the next start goes on from::" << m_previous.stagingDir();
        emitResult(NotPutBack, QStringLiteral("Kolu %1 %2, and Kolu %3 could not be put back")
                                   .arg(newVersion(), m_failure, previousVersion()));
        return;
    }
    qInfo().noquote() << QStringLiteral("put back:: Kolu %1 is installed again; Kolu %2 is held back")
                             .arg(previousVersion(), newVersion());
    emitResult(PutBack, QStringLiteral("Kolu %1 %2").arg(newVersion(), m_failure));
}

void Probation::doKill()
{
    m_deadline->stop();
    if (m_program)
        m_program->release();
    m_putBack = nullptr;
    CompositeJob::doKill();
}

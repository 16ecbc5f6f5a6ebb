#include "UpdateTransaction.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

namespace {

const QString StagingTemplate = QStringLiteral("/.kolu-update-XXXXXX");

bool isPresent(const QFileInfo &info)
{
    return info.exists() || info.isSymLink();
}

bool isRealDir(const QFileInfo &info)
{
    return info.isDir() && !info.isSymLink();
}

} // namespace

UpdateTransaction::UpdateTransaction(const QString &appDir)
    : m_appDir(QDir(appDir).absolutePath())
    , m_staging(std::make_unique<QTemporaryDir>(m_appDir + StagingTemplate))
{
}

UpdateTransaction::~UpdateTransaction() = default;

bool UpdateTransaction::isValid() const
{
    return m_staging->isValid();
}

QString UpdateTransaction::appDir() const
{
    return m_appDir;
}

QString UpdateTransaction::stagingDir() const
{
    return m_staging->path();
}

QString UpdateTransaction::insidePath(const QString &path)
{
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:"));
    QString unified = path;
    unified.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (unified.startsWith(QLatin1Char('/')) || drive.match(unified).hasMatch())
        return QString();
    const QString cleaned = QDir::cleanPath(unified);
    if (cleaned.isEmpty() || cleaned == QLatin1String(".") || cleaned == QLatin1String("..")
        || cleaned.startsWith(QLatin1String("../")))
        return QString();
    return cleaned;
}

QString UpdateTransaction::newStagedPath(const QString &relativePath)
{
    return m_staging->filePath(QString::number(m_nextStaged++) + QLatin1Char('-')
                               + QFileInfo(relativePath).fileName());
}

bool UpdateTransaction::canReplace(const QString &relativePath) const
{
    const QFileInfo target(targetPath(relativePath));
    if (isRealDir(target))
        return false;
    // The nearest folder that exists must take the new file or its folders.
    QString holder = target.path();
    while (!QFileInfo::exists(holder) && QFileInfo(holder).path() != holder)
        holder = QFileInfo(holder).path();
    const QFileInfo holderInfo(holder);
    return holderInfo.isDir() && holderInfo.isWritable();
}

bool UpdateTransaction::canRemove(const QString &relativePath) const
{
    const QFileInfo target(targetPath(relativePath));
    if (!isPresent(target) || isRealDir(target))
        return true;
    return QFileInfo(target.path()).isWritable();
}

int UpdateTransaction::replace(const QString &relativePath, const QString &stagedPath)
{
    m_steps.append({Kind::Replace, relativePath, stagedPath});
    return int(m_steps.size()) - 1;
}

int UpdateTransaction::remove(const QString &relativePath)
{
    m_steps.append({Kind::Remove, relativePath, QString()});
    return int(m_steps.size()) - 1;
}

int UpdateTransaction::stepCount() const
{
    return int(m_steps.size());
}

bool UpdateTransaction::commit()
{
    if (m_committed)
        return true;
    if (!isValid()) {
        m_failedStep = 0;
        return false;
    }
    for (int i = 0; i < m_steps.size(); ++i) {
        if (!carryOut(i)) {
            qWarning() << "update step failed::" << m_steps.at(i).relativePath;
            m_failedStep = i;
            undo();
            return false;
        }
    }
    m_committed = true;
    return true;
}

int UpdateTransaction::failedStep() const
{
    return m_failedStep;
}

bool UpdateTransaction::isCommitted() const
{
    return m_committed;
}

QString UpdateTransaction::targetPath(const QString &relativePath) const
{
    return m_appDir + QLatin1Char('/') + relativePath;
}

bool UpdateTransaction::carryOut(int index)
{
    const Step &step = m_steps.at(index);
    const QString target = targetPath(step.relativePath);
    const QFileInfo info(target);
    const bool present = isPresent(info);
    if (isRealDir(info))
        return step.kind == Kind::Remove;  // folders are never removed, nor replaced by a file

    const auto touched = std::find_if(m_touched.cbegin(), m_touched.cend(), [&](const Touched &t) {
        return t.relativePath == step.relativePath;
    });
    if (touched == m_touched.cend()) {
        Touched first{step.relativePath, QString()};
        if (present) {
            const QString aside = m_staging->filePath(QStringLiteral("aside-%1").arg(index));
            if (!QFile::rename(target, aside))
                return false;
            first.keptAside = aside;
        }
        m_touched.append(first);
    } else if (present && !QFile::remove(target)) {
        // Whatever is there now was put there by an earlier step.
        return false;
    }

    if (step.kind == Kind::Remove)
        return true;
    return makeParentOf(target) && QFile::rename(step.stagedPath, target);
}

bool UpdateTransaction::makeParentOf(const QString &target)
{
    const QString parent = QFileInfo(target).path();
    QStringList missing;
    for (QString dir = parent; !QFileInfo::exists(dir) && QFileInfo(dir).path() != dir;
         dir = QFileInfo(dir).path())
        missing.prepend(dir);
    for (const QString &dir : std::as_const(missing)) {
        if (!QDir().mkdir(dir))
            return false;
        m_createdDirs.append(dir);
    }
    return QFileInfo(parent).isDir();
}

void UpdateTransaction::undo()
{
    bool restored = true;
    for (auto it = m_touched.crbegin(); it != m_touched.crend(); ++it) {
        const QString target = targetPath(it->relativePath);
        const QFileInfo now(target);
        if (isPresent(now) && !isRealDir(now) && !QFile::remove(target))
            restored = false;
        if (!it->keptAside.isEmpty() && !QFile::rename(it->keptAside, target))
            restored = false;
    }
    m_touched.clear();
    for (auto it = m_createdDirs.crbegin(); it != m_createdDirs.crend(); ++it)
        QDir().rmdir(*it);
    m_createdDirs.clear();
    if (!restored) {
        // Never throw away the originals that could not go back.
        m_staging->setAutoRemove(false);
        qWarning() << "could not put the application folder back; originals kept in::"
                   << m_staging->path();
    }
}

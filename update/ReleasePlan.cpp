#include "update/ReleasePlan.h"

#include "update/ApplicationFolder.h"
#include "update/ReleaseIndex.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

namespace {

using Step = ReleasePlan::Step;
using Action = ReleasePlan::Step::Action;

Step refused(Step step, const QString &problem)
{
    step.action = Action::Refuse;
    step.problem = problem;
    return step;
}

// A patch is fetched instead of the whole file when the local file is the
// one it starts from and the result can be checked; else the whole file.
Step patchedOrWhole(Step step, const Manifest &manifest, const ReleaseIndex &index,
                    bool signatureRequired, const QString &localDigest)
{
    step.action = Action::Fetch;
    const Manifest::Patch patch = manifest.patchOf(step.item.path);
    if (!patch.isValid())
        return step;
    QString reason;
    if (step.digest.isEmpty())
        reason = QStringLiteral("no digest to check the patched file against");
    else if (localDigest.isEmpty())
        reason = QStringLiteral("no local file to apply it to");
    else if (patch.from != localDigest)
        reason = QStringLiteral("the local file is not the one it applies to");
    if (!reason.isEmpty()) {
        qInfo().noquote() << "patch not used::" << step.item.path << reason;
        return step;
    }
    step.action = Action::Patch;
    step.patchUrl = manifest.urlOf(patch.path);
    step.patchDigest = ReleasePlan::expectedDigest(manifest, index, signatureRequired, patch.path);
    return step;
}

Step deletion(Step step, const ApplicationFolder &folder)
{
    qDebug() << " delpath::" << folder.path() + QDir::separator() + step.item.path;
    step.target = ApplicationFolder::insidePath(step.item.path);
    if (step.target.isEmpty() || !folder.canRemove(step.target)) {
        qWarning() << "cannot remove::" << step.item.path;
        return refused(step, QStringLiteral("cannot remove %1").arg(step.item.path));
    }
    step.action = Action::Delete;
    return step;
}

Step download(Step step, const Manifest &manifest, const ReleaseIndex &index, bool signatureRequired,
              const ApplicationFolder &folder, const QHash<QString, QString> &localDigests)
{
    const QString path = step.item.path;
    step.target = ApplicationFolder::downloadTarget(path);
    if (!step.target.isEmpty())
        qDebug() << "localfilepath::" << folder.filePath(step.target);
    if (step.target.isEmpty() || !folder.canReplace(step.target)) {
        qWarning() << "cannot write::" << path;
        return refused(step, QStringLiteral("cannot write %1").arg(path));
    }
    step.url = manifest.urlOf(path);
    step.digest = ReleasePlan::expectedDigest(manifest, index, signatureRequired, path);
    if (step.digest.isEmpty() && signatureRequired) {
        qWarning().noquote() << "untrusted release:: the index does not list" << path;
        return refused(step, QStringLiteral("not in the signed index"));
    }
    const QString local = folder.filePath(step.target);
    const QString localDigest = QFileInfo(local).isFile() ? localDigests.value(local) : QString();
    if (!step.digest.isEmpty() && localDigest == step.digest) {
        qDebug() << "unchanged::" << path;
        step.action = Action::Keep;
        return step;
    }
    return patchedOrWhole(step, manifest, index, signatureRequired, localDigest);
}

} // namespace

QString ReleasePlan::expectedDigest(const Manifest &manifest, const ReleaseIndex &index,
                                    bool signatureRequired, const QString &path)
{
    if (signatureRequired)
        return index.digestOf(path);
    const QString indexed = index.digestOf(path);
    return indexed.isEmpty() ? manifest.digestOf(path) : indexed;
}

QStringList ReleasePlan::localFilesToHash(const Manifest &manifest, const ApplicationFolder &folder)
{
    QStringList paths;
    if (manifest.sha256.isEmpty() && manifest.signedIndex.isEmpty())
        return paths;
    const QList<Manifest::Item> items = manifest.items();
    for (const Manifest::Item &item : items) {
        const QString target = ApplicationFolder::downloadTarget(item.path);
        if (item.kind == Manifest::Item::Kind::Download && !target.isEmpty())
            paths.append(folder.filePath(target));
    }
    return paths;
}

ReleasePlan ReleasePlan::make(const Manifest &manifest, const ReleaseIndex &index,
                              bool signatureRequired, const ApplicationFolder &folder,
                              const QHash<QString, QString> &localDigests)
{
    ReleasePlan plan;
    const QList<Manifest::Item> items = manifest.items();
    for (const Manifest::Item &item : items) {
        Step step;
        step.item = item;
        plan.m_steps.append(item.kind == Manifest::Item::Kind::Delete
                                ? deletion(step, folder)
                                : download(step, manifest, index, signatureRequired, folder,
                                           localDigests));
    }
    return plan;
}

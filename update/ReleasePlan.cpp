#include "update/ReleasePlan.h"

#include "update/ApplicationFolder.h"
#include "fs/DurableFile.h"
#include "fs/FolderBeneath.h"
#include "update/ReleaseIndex.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSet>

namespace {

using Step = ReleasePlan::Step;
using Action = ReleasePlan::Step::Action;
using Kind = Manifest::Item::Kind;

using Sources = ReleasePlan::Sources;

Step refused(Step step, const QString &problem)
{
    step.action = Action::Refuse;
    step.problem = problem;
    return step;
}

// The digest of the file a download would replace; empty when there is none.
QString localDigestOf(const Sources &sources, const QString &target)
{
    const QString local = sources.folder.filePath(target);
    return QFileInfo(local).isFile() ? sources.localDigests.value(local) : QString();
}

// A patch is fetched instead of the whole file when the local file is the
// one it starts from and the result can be checked; else the whole file.
// With a key only the description's patches count.
Step patchedOrWhole(Step step, const Sources &sources, const QString &localDigest)
{
    step.action = Action::Fetch;
    const QString path = step.item.path;
    const Manifest::Patch offered = sources.manifest.patchOf(path);
    if (sources.signatureRequired) {
        const ReleaseIndex::Patch patch = sources.index.patchFor(path, localDigest);
        if (offered.isValid() && !sources.index.listsPatch(offered.path))
            qInfo().noquote() << "patch not used::" << path << "the signed release does not list"
                              << offered.path;
        if (localDigest.isEmpty() || !patch.isValid())
            return step;
        step.action = Action::Patch;
        step.patchUrl = sources.manifest.urlOf(patch.path);
        step.patchDigest = patch.digest;
        step.patchSize = patch.size;
        return step;
    }
    if (!offered.isValid())
        return step;
    QString reason;
    if (step.digest.isEmpty())
        reason = QStringLiteral("no digest to check the patched file against");
    else if (localDigest.isEmpty())
        reason = QStringLiteral("no local file to apply it to");
    else if (offered.from != localDigest)
        reason = QStringLiteral("the local file is not the one it applies to");
    if (!reason.isEmpty()) {
        qInfo().noquote() << "patch not used::" << path << reason;
        return step;
    }
    step.action = Action::Patch;
    step.patchUrl = sources.manifest.urlOf(offered.path);
    step.patchDigest = ReleasePlan::expectedDigest(sources.manifest, sources.index, false, offered.path);
    step.patchSize = ReleasePlan::expectedSize(sources.manifest, sources.index, false, offered.path);
    return step;
}

// ApplicationFolder::canReplace(), with the folder that would hold the
// file looked at once per plan.
bool canReplace(const Sources &sources, const QString &target)
{
    const QString holder = ApplicationFolder::folderOf(target);
    return ApplicationFolder::lookOnce(sources.looks.canHold, holder,
                                       [&] { return sources.folder.canHoldFilesIn(holder); })
           && !DurableFile::isRealFolder(sources.folder.filePath(target));
}

Step deletion(Step step, const Sources &sources)
{
    qDebug() << " delpath::" << sources.folder.path() + QDir::separator() + step.item.path;
    step.target = ApplicationFolder::insidePath(step.item.path);
    if (step.target.isEmpty() || !sources.folder.canRemove(step.target)) {
        qWarning() << "cannot remove::" << step.item.path;
        return refused(step, QStringLiteral("cannot remove %1").arg(step.item.path));
    }
    step.action = Action::Delete;
    return step;
}

Step download(Step step, const Sources &sources)
{
    const QString path = step.item.path;
    step.target = ApplicationFolder::downloadTarget(path);
    if (!step.target.isEmpty())
        qDebug() << "localfilepath::" << sources.folder.filePath(step.target);
    if (step.target.isEmpty() || !canReplace(sources, step.target)) {
        qWarning() << "cannot write::" << path;
        return refused(step, QStringLiteral("cannot write %1").arg(path));
    }
    step.url = sources.manifest.urlOf(path);
    step.digest = ReleasePlan::expectedDigest(sources.manifest, sources.index, sources.signatureRequired, path);
    step.size = ReleasePlan::expectedSize(sources.manifest, sources.index, sources.signatureRequired, path);
    if (step.digest.isEmpty() && sources.signatureRequired) {
        qWarning().noquote() << "untrusted release:: the index does not list" << path;
        return refused(step, QStringLiteral("not in the signed index"));
    }
    const QString localDigest = localDigestOf(sources, step.target);
    if (!step.digest.isEmpty() && localDigest == step.digest) {
        qDebug() << "unchanged::" << path;
        step.action = Action::Keep;
        return step;
    }
    return patchedOrWhole(step, sources, localDigest);
}

Step stepFor(const Manifest::Item &item, const Sources &sources)
{
    Step step;
    step.item = item;
    return item.kind == Kind::Delete ? deletion(step, sources) : download(step, sources);
}

// Why a manifest's lists may not be carried out under the signed
// description; empty when every file and deletion they name is signed.
QString unsignedItem(const Manifest &manifest, const ReleaseIndex &index)
{
    for (const QStringList *list : {&manifest.updateList, &manifest.regList}) {
        for (const QString &path : *list) {
            if (!index.contains(path))
                return QStringLiteral("the manifest lists %1, which the signed release does not").arg(path);
        }
    }
    for (const QString &path : manifest.delList) {
        if (!index.deletes(path))
            return QStringLiteral("the manifest deletes %1, which the signed release does not").arg(path);
    }
    return QString();
}

// Why the signed description does not say what becomes of every file: two
// of its files, two of its deletions, or a file and a deletion that land
// on one file of the folder (a path written two ways, or under two
// prefixes) would leave the outcome to the order of the manifest's lists,
// which the update server chooses. Empty when each has a place of its own.
QString placeNamedTwice(const ReleaseIndex &index)
{
    QHash<QString, QString> named;  // ApplicationFolder::fileKey() of a place -> the path that names it
    const auto twice = [&named](const QString &target, const QString &path) {
        if (target.isEmpty())
            return QString();  // leads nowhere in the folder: its own step refuses it
        const QString key = ApplicationFolder::fileKey(target);
        const auto found = named.constFind(key);
        if (found == named.constEnd()) {
            named.insert(key, path);
            return QString();
        }
        return QStringLiteral("the signed release names %1 twice, as %2 and as %3").arg(target, *found, path);
    };
    for (const ReleaseIndex::File &file : index.files()) {
        if (const QString why = twice(ApplicationFolder::downloadTarget(file.path), file.path); !why.isEmpty())
            return why;
    }
    for (const QString &path : index.deletions()) {
        if (const QString why = twice(ApplicationFolder::insidePath(path), path); !why.isEmpty())
            return why;
    }
    return QString();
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

qint64 ReleasePlan::expectedSize(const Manifest &manifest, const ReleaseIndex &index,
                                 bool signatureRequired, const QString &path)
{
    if (signatureRequired)
        return index.sizeOf(path);
    const qint64 indexed = index.sizeOf(path);
    return indexed >= 0 ? indexed : manifest.sizeOf(path);
}

QString ReleasePlan::releaseIdentity(const Manifest &manifest, const ReleaseIndex &index,
                                     bool signatureRequired)
{
    if (signatureRequired)
        return index.describesRelease() ? QStringLiteral("signed ") + index.textDigest() : QString();
    QStringList lines{manifest.newVersion};
    for (const QString &path : manifest.updateList + manifest.regList) {
        const QString digest = expectedDigest(manifest, index, false, path);
        if (digest.isEmpty())
            return QString();
        lines.append(path + QLatin1Char('\t') + digest + QLatin1Char('\t')
                     + QString::number(expectedSize(manifest, index, false, path)));
    }
    lines.sort();
    return QStringLiteral("manifest ")
           + QString::fromLatin1(QCryptographicHash::hash(lines.join(QLatin1Char('\n')).toUtf8(),
                                                          QCryptographicHash::Sha256).toHex());
}

QStringList ReleasePlan::localFilesToHash(const Manifest &manifest, const ReleaseIndex &index,
                                          const ApplicationFolder &folder)
{
    QStringList paths;
    if (manifest.sha256.isEmpty() && manifest.signedIndex.isEmpty() && manifest.signedRelease.isEmpty())
        return paths;
    QStringList downloads = manifest.updateList + manifest.regList;
    for (const ReleaseIndex::File &file : index.files())
        downloads.append(file.path);
    QSet<QString> seen;
    for (const QString &path : std::as_const(downloads)) {
        const QString target = ApplicationFolder::downloadTarget(path);
        if (!target.isEmpty() && !seen.contains(target)) {
            seen.insert(target);
            paths.append(folder.filePath(target));
        }
    }
    return paths;
}

ReleasePlan ReleasePlan::make(const Manifest &manifest, const ReleaseIndex &index,
                              bool signatureRequired, const ApplicationFolder &folder,
                              const QHash<QString, QString> &localDigests, bool testFileArrived)
{
    ReleasePlan plan;
    FolderLooks looks;
    const Sources sources{manifest, index, signatureRequired, folder, localDigests, testFileArrived, looks};
    for (const QString &path : manifest.repeated)
        qInfo().noquote() << "listed more than once, carried out once::" << path;
    if (signatureRequired) {
        if (!index.describesRelease()) {
            plan.m_problem = QStringLiteral("no signed description of the release");
            return plan;
        }
        plan.m_problem = placeNamedTwice(index);
        if (plan.m_problem.isEmpty())
            plan.m_problem = unsignedItem(manifest, index);
        if (!plan.m_problem.isEmpty())
            return plan;
    }
    const QList<Manifest::Item> items = manifest.items();
    for (const Manifest::Item &item : items)
        plan.m_steps.append(stepFor(item, sources));
    if (signatureRequired)
        plan.addWhatTheListsLeftOut(sources);
    plan.refuseLinksOnTheWay(sources, ApplicationFolder::downloadTarget(manifest.testFile));
    return plan;
}

void ReleasePlan::refuseLinksOnTheWay(const Sources &sources, const QString &testTarget)
{
    // A link in a folder of the way would take a change somewhere else.
    QStringList targets{testTarget};
    for (const Step &step : std::as_const(m_steps))
        targets.append(step.target);
    for (const QString &target : std::as_const(targets)) {
        if (target.isEmpty())
            continue;
        const QString link = ApplicationFolder::lookOnce(sources.looks.linkOnTheWay, ApplicationFolder::folderOf(target),
                                                         [&] { return sources.folder.linkOnTheWay(target); });
        if (!link.isEmpty()) {
            m_problem = QStringLiteral("%1 goes through the link %2").arg(target, link);
            m_steps.clear();
            return;
        }
    }
}

void ReleasePlan::addWhatTheListsLeftOut(const Sources &sources)
{
    const Manifest &manifest = sources.manifest;
    const ReleaseIndex &index = sources.index;
    const ApplicationFolder &folder = sources.folder;

    // What the manifest left out: the signed files whose local copies
    // differ, then the signed deletions of files that are there. The test
    // file is one of them unless it arrived whole with its signed digest: a
    // test file that did not arrive counts as passed, and its file must
    // still come.
    const QSet<QString> listed(manifest.updateList.cbegin(), manifest.updateList.cend());
    const QSet<QString> alsoListed(manifest.regList.cbegin(), manifest.regList.cend());
    for (const ReleaseIndex::File &file : index.files()) {
        if ((file.path == manifest.testFile && sources.testFileArrived) || listed.contains(file.path)
            || alsoListed.contains(file.path))
            continue;
        const QString target = ApplicationFolder::downloadTarget(file.path);
        if (!target.isEmpty() && localDigestOf(sources, target) == file.digest)
            continue;
        qInfo().noquote() << "not in the manifest's lists, fetched as signed::" << file.path;
        m_steps.append(stepFor({Kind::Download, file.path}, sources));
    }
    const QSet<QString> deleted(manifest.delList.cbegin(), manifest.delList.cend());
    for (const QString &path : index.deletions()) {
        const QString target = ApplicationFolder::insidePath(path);
        if (deleted.contains(path)
            || (!target.isEmpty()
                && FolderBeneath::entryBeneath(folder.path(), target) == FolderBeneath::Entry::Missing))
            continue;
        qInfo().noquote() << "not in the manifest's lists, deleted as signed::" << path;
        m_steps.append(stepFor({Kind::Delete, path}, sources));
    }
}

QList<Manifest::Item> ReleasePlan::items() const
{
    QList<Manifest::Item> items;
    items.reserve(m_steps.size());
    for (const Step &step : m_steps)
        items.append(step.item);
    return items;
}

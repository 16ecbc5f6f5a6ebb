#include "update/ReleaseTrust.h"

#include "update/Manifest.h"
#include "update/ReleaseIndex.h"
#include "update/ReleasePlan.h"
#include "update/ReleaseVersion.h"

QString ReleaseTrust::manifestProblem(const Manifest &manifest) const
{
    if (!requiresSignature() || !manifest.signedRelease.isEmpty())
        return QString();
    return manifest.signedIndex.isEmpty() ? QStringLiteral("the manifest names no signed index")
                                          : QStringLiteral("the manifest names no signed description of the release");
}

QString ReleaseTrust::indexProblem(const Manifest &manifest, const ReleaseIndex &index) const
{
    if (!requiresSignature())
        return QString();
    QString why;
    if (!index.describesRelease())
        return QStringLiteral("the signed file does not describe the release");
    if (!ReleaseVersion::isNewer(index.version(), m_installedVersion, &why))
        return QStringLiteral("the signed release is not newer than the installed one: ") + why;
    // Also when the shared settings lost the installed version, or hold an older one.
    if (!ReleaseVersion::isNewer(index.version(), m_versionFloor, &why))
        return QStringLiteral("the signed release is not newer than the newest one installed here: ") + why;
    if (!manifest.testFile.isEmpty() && !index.contains(manifest.testFile))
        return QStringLiteral("the index does not list %1").arg(manifest.testFile);
    return QString();
}

QString ReleaseTrust::testFileProblem(const Manifest &manifest, const ReleaseIndex &index,
                                      const std::function<QString()> &digestOfArrived) const
{
    const QString digest = ReleasePlan::expectedDigest(manifest, index, requiresSignature(), manifest.testFile);
    if (digest.isEmpty() && requiresSignature())
        return QStringLiteral("the index does not list %1").arg(manifest.testFile);
    if (!digest.isEmpty() && digestOfArrived() != digest)
        return QStringLiteral("%1 does not match its digest").arg(manifest.testFile);
    return QString();
}

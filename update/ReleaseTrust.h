#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

class Manifest;
class ReleaseIndex;

// What a release must satisfy before a run fetches any of its files. With a
// release key (the base64 lines of minisign's .pub files, separated by ";")
// the manifest must name a signed description of the release, which must
// verify (ReleaseIndexFetch), describe the whole release, name a version
// newer than the installed one and than the newest this updater has
// installed here (VersionFloor), and list the test file. Without a key a
// description or index, where the manifest names one, still gives digests.
// Either way the test file that arrived is installed too, so it must be the
// release's where its digest is known. Each check returns why the release is
// refused; empty when it passes.
class ReleaseTrust
{
public:
    ReleaseTrust() = default;

    void setReleaseKey(const QByteArray &publicKeys) { m_releaseKey = publicKeys.trimmed(); }
    QByteArray releaseKey() const { return m_releaseKey; }
    bool requiresSignature() const { return !m_releaseKey.isEmpty(); }
    // The version installed now (see ReleaseVersion); empty: none is known.
    void setInstalledVersion(const QString &version) { m_installedVersion = version; }
    // The newest version this updater has installed here before; empty: none is known.
    void setVersionFloor(const QString &version) { m_versionFloor = version; }

    // Before anything is fetched: the manifest names what the key demands.
    QString manifestProblem(const Manifest &manifest) const;
    // The index or description as fetched and verified.
    QString indexProblem(const Manifest &manifest, const ReleaseIndex &index) const;
    // The test file that arrived, whose digest `digestOfArrived` reads (only
    // when there is one to compare with).
    QString testFileProblem(const Manifest &manifest, const ReleaseIndex &index,
                            const std::function<QString()> &digestOfArrived) const;

private:
    QByteArray m_releaseKey;
    QString m_installedVersion;
    QString m_versionFloor;
};

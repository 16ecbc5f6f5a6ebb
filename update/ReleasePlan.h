#pragma once

#include "update/Manifest.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

class ApplicationFolder;
class ReleaseIndex;

// What an update run does to the application folder, decided once, before
// any of the manifest's files is fetched, from the manifest, the release's
// index (when there is one) and the digests of the local files: for every
// item of the manifest, in its order, what becomes of it and what its file
// must be at the end. The run carries the plan out and decides nothing of
// its own; the commit puts in place exactly what the plan names.
class ReleasePlan
{
public:
    struct Step
    {
        enum class Action {
            Keep,    // the local file already is the new one: nothing to fetch or change
            Fetch,   // the whole file is fetched
            Patch,   // a patch is fetched and applied to the local file
            Delete,  // the file is removed
            Refuse,  // the item cannot be carried out (`problem` says why)
        };

        Action action = Action::Refuse;
        Manifest::Item item;  // as the manifest gives it
        QString target;       // relative to the application folder
        QString url;          // where the file comes from
        QString digest;       // the SHA-256 the file must have at the end; empty when unknown
        QString patchUrl;     // Patch: where the patch comes from
        QString patchDigest;  // Patch: the patch's SHA-256; empty when unknown
        QString problem;      // Refuse: why

        bool isDownload() const { return item.kind == Manifest::Item::Kind::Download; }
        // Whether the step puts a new file in place.
        bool bringsFile() const { return action == Action::Fetch || action == Action::Patch; }
    };

    // The SHA-256 (lowercase hex) that a download path of the manifest must
    // have; empty when unknown. With a release key only the signed index
    // tells: the manifest's own digests travel unsigned in the same reply as
    // the lists. Without one, the index's digest comes before the manifest's.
    static QString expectedDigest(const Manifest &manifest, const ReleaseIndex &index,
                                  bool signatureRequired, const QString &path);
    // The local files whose digests a plan needs: those that the manifest's
    // downloads would replace, when any digest is coming (from the manifest
    // or an index); without one, no local file can be known to be current.
    static QStringList localFilesToHash(const Manifest &manifest, const ApplicationFolder &folder);

    // The plan for `manifest` in `folder`. `localDigests`: path in the
    // folder -> digest, as LocalDigests found them. Logs what it decides.
    static ReleasePlan make(const Manifest &manifest, const ReleaseIndex &index,
                            bool signatureRequired, const ApplicationFolder &folder,
                            const QHash<QString, QString> &localDigests);

    const QList<Step> &steps() const { return m_steps; }
    int size() const { return int(m_steps.size()); }
    const Step &at(int index) const { return m_steps.at(index); }

private:
    QList<Step> m_steps;
};

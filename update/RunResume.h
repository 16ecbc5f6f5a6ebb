#pragma once

#include "update/ResumeStore.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QString>

#include <functional>

class ReleasePlan;
class StagingFolder;
class UpdateTransaction;

// What an update run keeps of its files for a later run of the same
// release, and takes over from an earlier one (see ResumeStore): at the
// start it adopts what an interrupted run left in its staging folder and
// removes every such leftover; while it runs it writes what has arrived into
// its own staging folder, at most every SaveIntervalMs.
class RunResume
{
public:
    // What has arrived is kept for a later run at most this often.
    static constexpr int SaveIntervalMs = 250;

    // `appDir` as ApplicationFolder::path() writes it, absolute and clean:
    // the journal records name the folder so.
    explicit RunResume(const QString &appDir);

    // The release's identity (ReleasePlan::releaseIdentity()); empty:
    // nothing is kept or taken over.
    void setIdentity(const QString &identity) { m_identity = identity; }
    bool keepsFiles() const { return !m_identity.isEmpty(); }

    // Takes over what an interrupted run of the same release left in its
    // staging folder (the newest such), moving the files that `plan` fetches
    // into `transaction`'s, and removes every leftover of this user's runs
    // that never began a commit.
    void adoptLeftovers(UpdateTransaction *transaction, const ReleasePlan &plan);
    // What an earlier run left of item `index`, once; nothing when it left none.
    bool hasAdopted(int index) const { return m_adopted.contains(index); }
    ResumeStore::File takeAdopted(int index) { return m_adopted.take(index); }

    // Something of a file under way has changed since the last save.
    void noteChanged() { m_changed = true; }
    // A file has ended, checked: it is kept as it is from here on.
    void noteFinished(const ResumeStore::File &file);

    // Writes what has arrived into `staging`: the files that have ended and
    // those under way (`underWay`, asked only when it writes), every
    // SaveIntervalMs when something changed, or `now`. The files it names;
    // -1 when it wrote nothing this time.
    int save(const StagingFolder &staging, const std::function<QList<ResumeStore::File>()> &underWay, bool now);

private:
    QString m_appDir;
    QString m_identity;
    QHash<int, ResumeStore::File> m_adopted;  // item -> what an earlier run left of it
    QByteArray m_done;  // the entries of the files that have ended (ResumeStore::entryOf())
    int m_doneCount = 0;
    QElapsedTimer m_lastSave;
    bool m_changed = false;
};

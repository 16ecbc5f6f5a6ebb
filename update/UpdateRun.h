#pragma once

#include "update/Manifest.h"
#include "update/ReleaseIndex.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QThreadPool>

#include <functional>
#include <memory>

class DownloadControl;
class DownloadPool;
class LocalDigests;
class PatchQueue;
class QTimer;
class ReleaseIndexFetch;
class UpdateTransaction;

// One update run: carries a manifest out in the application folder.
//
// The run downloads the manifest's test file and checks it; then the
// release's index of digests (see ReleaseIndex), which must carry a good
// signature when the run has a release key; then it fetches every file of
// the manifest at once over one pool of connections, while it
// reports the items strictly in list order (itemStarted(), itemPercent(),
// itemFinished()), as if it took them one after the other. A file whose local
// version already has the expected digest is not fetched; one the manifest
// offers a patch for, whose local version the patch starts from, comes as the
// patch, applied on a thread of its own (PatchQueue), or whole should the
// patch fail in any way. New files wait in the staging folder of an
// UpdateTransaction and take their places together once every item has
// succeeded; only then is the new version recorded. A failed item, a failed
// commit or abort() leaves the folder as it was. result() is emitted exactly
// once.
class UpdateRun : public QObject
{
    Q_OBJECT

public:
    enum Error {
        NoError = 0,
        ServerTestFailed,  // the test file says the download server is unusable
        UntrustedRelease,  // no good signed index, or the test file does not match it
        StagingFailed,     // no staging folder could be made in the application folder
        ItemFailed,        // a file did not arrive whole, or a path is unusable
        CommitFailed,      // the files could not take their places
        Aborted,
    };
    enum class Phase { Idle, TestingServer, Running, Finished };
    using VersionRecorder = std::function<bool(const QString &version)>;

    // Files downloading at the same time; their parts share the pool's connections.
    static constexpr int MaxFilesInFlight = 64;
    // What a file's first request asks for: enough for most small files, and
    // short, so that a larger file's size is known soon and the rest of it
    // can be shared out over the connections.
    static constexpr qint64 FirstRequestBytes = 256 * 1024;
    static constexpr int ProgressIntervalMs = 250;

    UpdateRun(const Manifest &manifest, const QString &appDir, QObject *parent = nullptr);
    ~UpdateRun() override;

    // Called with the new version once the files are in place.
    void setVersionRecorder(VersionRecorder recorder);
    // The cap of the connections to the download server.
    void setMaxConnections(int count);
    // The public key that releases must be signed with (the base64 line of
    // minisign's .pub file). With a key, only files that the manifest's
    // signed index lists with their digest are installed; without one an
    // index, if the manifest names one, still checks the digests.
    void setReleaseKey(const QByteArray &publicKey);
    bool requiresSignature() const { return !m_releaseKey.isEmpty(); }

    // Starts the run once control returns to the event loop.
    void start();
    // Stops the run at once and puts the folder back; result() follows.
    void abort();

    Phase phase() const { return m_phase; }
    bool isFinished() const { return m_phase == Phase::Finished; }
    Error error() const { return m_error; }
    QString errorString() const { return m_errorString; }
    const Manifest &manifest() const { return m_manifest; }
    const QList<Manifest::Item> &items() const { return m_items; }

    // The lines of a text file without their terminators; empty when it cannot be read.
    static QStringList readTextLines(const QString &path);

signals:
    // The test file passed: the items follow.
    void serverTested();
    void itemStarted(int index);
    void itemPercent(int index, int percent);
    void itemFinished(int index, bool ok);
    // The item whose file could not take its place when the run was committed.
    void commitFailed(int index);
    // Bytes of all files so far, of the files whose size is known, and the
    // recent speed in bytes per second.
    void transferProgress(qint64 received, qint64 total, qint64 bytesPerSecond);
    void result(UpdateRun *run);

private:
    enum class State {
        Waiting,
        Running,    // downloading
        Verifying,  // the staged file is checked and put on the disk
        Done,
        Failed,
        Stopped,
    };
    struct ItemState
    {
        State state = State::Waiting;
        QString target;   // relative to the application folder
        QString staged;   // where the new content waits
        DownloadControl *control = nullptr;
        qint64 bytes = 0; // of a finished download
        bool unchanged = false;  // the local file already is the new one
        bool synced = false;     // the staged file is on the disk with its permissions
        bool startReported = false;
        Manifest::Patch patch;   // fetched instead of the file while valid
        QString patchFile;       // where the patch waits
    };

    // The SHA-256 (lowercase hex) a download path must have; empty when unknown.
    QString expectedDigest(const QString &path) const;
    void begin();
    void hashLocalFiles();
    void checkTestFile();
    void fetchIndex();
    void indexFetched();
    QString testFileMismatch() const;
    void refuseRelease(const QString &reason);
    void releaseTrusted();
    void downloadFiles();
    void prepareItem(int index);
    void startMore();
    // The finished download of a running item, handed to deleteLater(); null
    // when the item no longer waits for it.
    DownloadControl *takeFinishedControl(int index);
    void itemDownloaded(int index);
    // On a worker thread: hashes the staged file of item `index` (with
    // `hash`) and puts it on the disk with the permissions it will have in
    // its place, so that the commit need not; then stagedFileChecked().
    void checkStagedFile(int index, bool hash);
    void stagedFileChecked(int index, const QString &digest, bool synced);
    // A patch is fetched instead of the whole file when the local file is
    // the one it starts from; one that fails for any reason only means the
    // whole file is fetched after all.
    void choosePatch(int index, const QString &localDigest);
    void fetchPatch(int index);
    void patchDownloaded(int index);
    void patchApplied(int index, const QString &error);
    void fetchWholeInstead(int index, const QString &reason);
    void noteFailure(int index, const QString &reason);
    void advanceCursor();
    void commitAndRecord();
    void reportProgress();
    DownloadControl *newControl(const QString &stagedPath);
    void stopItem(int index);
    // Stops every download, patch and check, so that none touches the
    // staging folder any more.
    void stopWork();
    void finish(Error error, const QString &text);

    Manifest m_manifest;
    QList<Manifest::Item> m_items;
    QList<ItemState> m_states;
    QString m_appDir;
    VersionRecorder m_recordVersion;
    std::unique_ptr<UpdateTransaction> m_transaction;
    DownloadPool *m_pool = nullptr;
    LocalDigests *m_localDigests = nullptr;  // of the files the run may replace
    PatchQueue *m_patchQueue = nullptr;  // once the first patch has arrived
    DownloadControl *m_testDownload = nullptr;
    QString m_testTarget;
    QString m_testStaged;
    bool m_testArrived = false;
    QByteArray m_releaseKey;
    ReleaseIndexFetch *m_indexFetch = nullptr;
    ReleaseIndex m_index;  // valid once fetched and checked
    QTimer *m_progressTimer = nullptr;
    QThreadPool m_checks;  // hashes and syncs files off the thread that reads the sockets
    QElapsedTimer m_clock;
    QList<QPair<qint64, qint64>> m_samples;  // (ms, bytes received) of the last seconds
    QString m_errorString;
    qint64 m_finishedBytes = 0;
    int m_cursor = 0;          // the first item not yet reported as finished
    int m_firstWaiting = 0;    // no item before it waits to be started
    int m_firstFailure = -1;   // the first item known to have failed
    int m_running = 0;
    int m_lastPercent = -1;
    Phase m_phase = Phase::Idle;
    Error m_error = NoError;
};

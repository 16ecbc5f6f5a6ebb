#pragma once

#include <QString>

#include <atomic>
#include <memory>

class QFile;
struct ZSTD_DCtx_s;

// Rebuilds the new version of a file from the version on the disk and a
// patch: one zstd frame compressed with the old file as its prefix, as
// `zstd --patch-from=OLD NEW -o PATCH` writes it.
//
// The old file is memory-mapped, not read into memory, and the rebuilt file
// is streamed to its place. The decoder keeps the frame's window in memory
// while it works: never more than the rebuilt file's size, and for a patch
// (whose window reaches back into the old file) about that. A patch that asks
// for a window beyond 2^MaxWindowLog bytes is refused. One object applies any
// number of patches, one after the other, and keeps its decoder (and its
// window's memory, which is then ready) between them until releaseMemory().
class PatchApplier
{
public:
    // The largest window a patch may ask for: 2 GiB (1 GiB on 32-bit systems),
    // the most zstd itself can handle.
    static const int MaxWindowLog;

    PatchApplier();
    ~PatchApplier();
    PatchApplier(const PatchApplier &) = delete;
    PatchApplier &operator=(const PatchApplier &) = delete;

    // apply() gives up soon after `*flag` turns true (from any thread).
    void setCancelFlag(const std::atomic_bool *flag);
    // What the next apply() may write: exactly `size` bytes, which the
    // patch's frame must declare as its content size before anything is
    // decoded (so that the decoder's memory stays within it), or at most
    // `maxSize` when the size is not known (-1). With a `maxSize`, a frame
    // that declares more is refused before decoding, and one that declares
    // no size may ask for no larger window than the old file and `maxSize`
    // bytes of output need.
    void setOutputSize(qint64 size, qint64 maxSize);
    // Gives the decoder's memory back; the next apply() makes it anew.
    void releaseMemory();

    // Writes the file that `patchPath` makes of `oldPath` to `outputPath`
    // (created or truncated). On failure errorString() says why and the
    // output is removed.
    bool apply(const QString &oldPath, const QString &patchPath, const QString &outputPath);
    // The same with the patch and the output open already (the patch for
    // reading, the output empty, for writing); a failed output is left to
    // the caller to remove.
    bool apply(const QString &oldPath, QFile &patch, QFile &output);

    QString errorString() const { return m_error; }
    // The SHA-256 (lowercase hex) of what the last successful apply() wrote.
    QString resultDigest() const { return m_resultDigest; }
    qint64 resultSize() const { return m_resultSize; }

    // The base-2 logarithm of the window that the zstd frame at the start of
    // `data` declares, rounded up; -1 when `data` does not start with the
    // header of a zstd frame (or the header is cut short).
    static int declaredWindowLog(const uchar *data, qint64 size);

private:
    struct ContextDeleter
    {
        void operator()(ZSTD_DCtx_s *context) const;
    };

    bool decode(const uchar *patch, qint64 patchSize, const uchar *old, qint64 oldSize, QFile &output);
    bool fail(const QString &reason);

    std::unique_ptr<ZSTD_DCtx_s, ContextDeleter> m_context;
    const std::atomic_bool *m_cancel = nullptr;
    qint64 m_expectedSize = -1;
    qint64 m_maxSize = -1;
    QString m_error;
    QString m_resultDigest;
    qint64 m_resultSize = 0;
};

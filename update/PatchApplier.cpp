#include "update/PatchApplier.h"

#include "core/Sha256.h"

#include <QFile>
#include <QtEndian>

#include <memory>

#ifdef Q_OS_LINUX
// For ZSTD_createDCtx_advanced(), of libzstd's experimental part (its shared
// library exports it): the decoder's memory comes from allocateBlock().
#define ZSTD_STATIC_LINKING_ONLY
#include <sys/mman.h>
#include <cstdlib>
#endif
#include <zstd.h>

#ifdef Q_OS_WIN
#include <windows.h>
#include <io.h>
#endif

namespace {

constexpr quint32 FrameMagic = 0xFD2FB528;
// The smallest window zstd knows.
constexpr int MinWindowLog = 10;
// A frame header: magic number, descriptor, and the window descriptor or the content size.
constexpr qint64 MinHeaderSize = 6;
constexpr uchar SingleSegmentFlag = 0x20;
// The rebuilt file goes to the disk in pieces of this size.
constexpr qint64 OutputChunk = 1 << 20;

int ceilLog2(quint64 value)
{
    int log = 0;
    while (log < 63 && (quint64(1) << log) < value)
        ++log;
    return log;
}

QString zstdError(size_t code)
{
    return QString::fromLatin1(ZSTD_getErrorName(code));
}

#ifdef Q_OS_LINUX

// The decoder fills its window (as large as the rebuilt file) once, page by
// page. On huge pages that is one page fault per 2 MiB rather than one per
// 4 KiB, which counts on virtual machines, where a fault costs microseconds.
constexpr size_t HugePageSize = 2 * 1024 * 1024;

void *allocateBlock(void *, size_t size)
{
    if (size < HugePageSize)
        return std::malloc(size);
    void *block = nullptr;
    if (posix_memalign(&block, HugePageSize, size) != 0)
        return nullptr;
    // A hint only: without huge pages the block is made of small ones.
    madvise(block, size, MADV_HUGEPAGE);
    return block;
}

void freeBlock(void *, void *block)
{
    std::free(block);
}

ZSTD_DCtx *newDecoder()
{
    return ZSTD_createDCtx_advanced({allocateBlock, freeBlock, nullptr});
}

#else

ZSTD_DCtx *newDecoder()
{
    return ZSTD_createDCtx();
}

#endif

// A whole open file in memory, read-only, while the object lives. On
// Windows QFile maps no file that it was handed by descriptor (as the
// staging folder opens them): the system's own mapping does it there.
class MappedFile
{
public:
    MappedFile(QFile &file, qint64 size)
        : m_file(file)
    {
#ifdef Q_OS_WIN
        const HANDLE handle = file.handle() < 0 ? INVALID_HANDLE_VALUE
                                                : reinterpret_cast<HANDLE>(::_get_osfhandle(file.handle()));
        m_mapping = handle == INVALID_HANDLE_VALUE ? nullptr
                                                   : ::CreateFileMappingW(handle, nullptr, PAGE_READONLY, 0, 0, nullptr);
        m_data = m_mapping ? static_cast<const uchar *>(::MapViewOfFile(m_mapping, FILE_MAP_READ, 0, 0, SIZE_T(size)))
                           : nullptr;
        if (!m_data)
            m_error = qt_error_string(-1);
#else
        m_data = file.map(0, size);
        if (!m_data)
            m_error = file.errorString();
#endif
    }
    ~MappedFile()
    {
#ifdef Q_OS_WIN
        if (m_data)
            ::UnmapViewOfFile(m_data);
        if (m_mapping)
            ::CloseHandle(m_mapping);
#else
        if (m_data)
            m_file.unmap(const_cast<uchar *>(m_data));
#endif
    }
    MappedFile(const MappedFile &) = delete;
    MappedFile &operator=(const MappedFile &) = delete;

    const uchar *data() const { return m_data; }
    QString errorString() const { return m_error; }

private:
    QFile &m_file;
    const uchar *m_data = nullptr;
    QString m_error;
#ifdef Q_OS_WIN
    HANDLE m_mapping = nullptr;
#endif
};

} // namespace

const int PatchApplier::MaxWindowLog = sizeof(size_t) == 4 ? 30 : 31;

void PatchApplier::ContextDeleter::operator()(ZSTD_DCtx_s *context) const
{
    ZSTD_freeDCtx(context);
}

PatchApplier::PatchApplier() = default;

PatchApplier::~PatchApplier() = default;

void PatchApplier::setCancelFlag(const std::atomic_bool *flag)
{
    m_cancel = flag;
}

void PatchApplier::setOutputSize(qint64 size, qint64 maxSize)
{
    m_expectedSize = size;
    m_maxSize = size >= 0 ? size : maxSize;
}

void PatchApplier::releaseMemory()
{
    m_context.reset();
}

int PatchApplier::declaredWindowLog(const uchar *data, qint64 size)
{
    if (!data || size < MinHeaderSize || qFromLittleEndian<quint32>(data) != FrameMagic)
        return -1;
    quint64 window = 0;
    if (data[4] & SingleSegmentFlag) {
        // The window is the whole content.
        const unsigned long long content = ZSTD_getFrameContentSize(data, size_t(size));
        if (content == ZSTD_CONTENTSIZE_ERROR || content == ZSTD_CONTENTSIZE_UNKNOWN)
            return -1;
        window = content;
    } else {
        // An exponent of 10 + the top five bits and a mantissa of eighths in the low three.
        const int exponent = MinWindowLog + (data[5] >> 3);
        const quint64 base = quint64(1) << exponent;
        window = base + base / 8 * (data[5] & 7);
    }
    return qMax(MinWindowLog, ceilLog2(window));
}

bool PatchApplier::apply(const QString &oldPath, const QString &patchPath, const QString &outputPath)
{
    QFile patch(patchPath);
    QFile output(outputPath);
    if (!patch.open(QIODevice::ReadOnly)) {
        m_resultDigest.clear();
        m_resultSize = 0;
        return fail(QStringLiteral("cannot read the patch: %1").arg(patch.errorString()));
    }
    if (!output.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        m_resultDigest.clear();
        m_resultSize = 0;
        return fail(QStringLiteral("cannot write %1: %2").arg(outputPath, output.errorString()));
    }
    if (apply(oldPath, patch, output))
        return true;
    output.close();
    QFile::remove(outputPath);
    return false;
}

bool PatchApplier::apply(const QString &oldPath, QFile &patch, QFile &output)
{
    m_error.clear();
    m_resultDigest.clear();
    m_resultSize = 0;

    const qint64 patchSize = patch.size();
    if (patchSize == 0)
        return fail(QStringLiteral("the patch is empty"));
    const MappedFile patchMap(patch, patchSize);
    if (!patchMap.data())
        return fail(QStringLiteral("cannot map the patch: %1").arg(patchMap.errorString()));

    QFile old(oldPath);
    if (!old.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot read the old file: %1").arg(old.errorString()));
    const qint64 oldSize = old.size();
    // An empty old file cannot be mapped; the patch then refers to nothing.
    const uchar *oldData = oldSize > 0 ? old.map(0, oldSize) : nullptr;
    if (oldSize > 0 && !oldData)
        return fail(QStringLiteral("cannot map the old file: %1").arg(old.errorString()));

    return decode(patchMap.data(), patchSize, oldData, oldSize, output);
}

bool PatchApplier::decode(const uchar *patch, qint64 patchSize, const uchar *old, qint64 oldSize, QFile &output)
{
    const int windowLog = declaredWindowLog(patch, patchSize);
    if (windowLog < 0)
        return fail(QStringLiteral("the patch does not start with a zstd frame"));
    if (windowLog > MaxWindowLog)
        return fail(QStringLiteral("the patch asks for a window of 2^%1 bytes, more than 2^%2")
                        .arg(windowLog)
                        .arg(MaxWindowLog));
    const unsigned long long declared = ZSTD_getFrameContentSize(patch, size_t(patchSize));
    const bool declaresSize = declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR;
    if (m_expectedSize >= 0) {
        if (declared != (unsigned long long)m_expectedSize)
            return fail(QStringLiteral("the patch does not build a file of the expected %1 bytes")
                            .arg(m_expectedSize));
    } else if (m_maxSize >= 0) {
        if (declaresSize && declared > (unsigned long long)m_maxSize)
            return fail(QStringLiteral("the patch builds more than %1 bytes").arg(m_maxSize));
        // The decoder keeps as much of the output as the window reaches back
        // over, or all of it when the frame says how long it is. A frame that
        // does not must ask for no more than a patch can use: back from the
        // end of the output to the start of the old file.
        const int needed = qMax(MinWindowLog, ceilLog2(quint64(oldSize) + quint64(m_maxSize)));
        if (!declaresSize && windowLog > needed)
            return fail(QStringLiteral("the patch asks for a window of 2^%1 bytes, more than the "
                                       "old file and at most %2 bytes of output need")
                            .arg(windowLog)
                            .arg(m_maxSize));
    }

    if (!m_context)
        m_context.reset(newDecoder());
    ZSTD_DCtx *context = m_context.get();
    if (!context)
        return fail(QStringLiteral("no memory for the decoder"));
    // A new frame with new parameters; the buffers of the last one stay.
    size_t status = ZSTD_DCtx_reset(context, ZSTD_reset_session_and_parameters);
    if (!ZSTD_isError(status))
        status = ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, windowLog);
    if (!ZSTD_isError(status))
        status = ZSTD_DCtx_refPrefix(context, old, size_t(oldSize));
    if (ZSTD_isError(status))
        return fail(QStringLiteral("cannot set the decoder up: %1").arg(zstdError(status)));

    Sha256 hash;
    QByteArray chunk(OutputChunk, Qt::Uninitialized);
    ZSTD_inBuffer in{patch, size_t(patchSize), 0};
    for (;;) {
        if (m_cancel && m_cancel->load())
            return fail(QStringLiteral("stopped"));
        ZSTD_outBuffer out{chunk.data(), size_t(chunk.size()), 0};
        const size_t left = ZSTD_decompressStream(context, &out, &in);
        if (ZSTD_isError(left))
            return fail(QStringLiteral("the patch does not apply: %1").arg(zstdError(left)));
        if (m_maxSize >= 0 && qint64(out.pos) > m_maxSize - m_resultSize)
            return fail(QStringLiteral("the patch builds more than %1 bytes").arg(m_maxSize));
        if (out.pos > 0) {
            if (output.write(chunk.constData(), qint64(out.pos)) != qint64(out.pos))
                return fail(QStringLiteral("cannot write the patched file: %1").arg(output.errorString()));
            hash.addData(QByteArrayView(chunk.constData(), qsizetype(out.pos)));
            m_resultSize += qint64(out.pos);
        }
        if (left == 0)
            break;  // the frame is complete and all of it written out
        // With output room to spare, the decoder stopped for want of input.
        if (in.pos == in.size && out.pos < out.size)
            return fail(QStringLiteral("the patch is cut short"));
    }
    // The prefix holds for one frame only: anything after it would be decoded without it.
    if (in.pos != in.size)
        return fail(QStringLiteral("the patch has data after its frame"));
    if (!output.flush())
        return fail(QStringLiteral("cannot write the patched file: %1").arg(output.errorString()));
    m_resultDigest = hash.hexResult();
    return true;
}

bool PatchApplier::fail(const QString &reason)
{
    m_error = reason;
    m_resultDigest.clear();
    return false;
}

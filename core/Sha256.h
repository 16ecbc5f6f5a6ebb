#pragma once

#include <QByteArrayView>
#include <QString>

#include <atomic>
#include <memory>

class QIODevice;

// SHA-256 of a stream of bytes or of a file, as lowercase hex. Where the
// build has OpenSSL it does the work (several times faster than Qt's own
// code, which matters: an update hashes every local file and every new one);
// elsewhere QCryptographicHash does.
class Sha256
{
public:
    // A file is read in pieces of this size.
    static constexpr qint64 ReadChunkBytes = 1 << 20;

    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void addData(QByteArrayView data);
    // The digest of everything added; the object is spent afterwards.
    QString hexResult();

    // The digest of a file's content; empty when it cannot be read, or when
    // `stop` turned true (it is looked at between blocks of a MiB).
    static QString ofFile(const QString &path, const std::atomic_bool *stop = nullptr);
    // The same of what is left to read of an open file or other device.
    static QString ofDevice(QIODevice &device, const std::atomic_bool *stop = nullptr);

private:
    struct State;
    std::unique_ptr<State> d;
};

#include "core/Sha256.h"

#include <QByteArray>
#include <QFile>

#ifdef KOLU_HAVE_OPENSSL
#include <openssl/evp.h>
#else
#include <QCryptographicHash>
#endif

#ifdef KOLU_HAVE_OPENSSL

struct Sha256::State
{
    State() : context(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context, EVP_sha256(), nullptr); }
    ~State() { EVP_MD_CTX_free(context); }
    void add(QByteArrayView data) { EVP_DigestUpdate(context, data.data(), size_t(data.size())); }
    QByteArray result()
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context, digest, &length);
        return QByteArray(reinterpret_cast<const char *>(digest), int(length));
    }

    EVP_MD_CTX *context;
};

#else

struct Sha256::State
{
    void add(QByteArrayView data) { hash.addData(data); }
    QByteArray result() { return hash.result(); }

    QCryptographicHash hash{QCryptographicHash::Sha256};
};

#endif

Sha256::Sha256()
    : d(std::make_unique<State>())
{
}

Sha256::~Sha256() = default;

void Sha256::addData(QByteArrayView data)
{
    d->add(data);
}

QString Sha256::hexResult()
{
    return QString::fromLatin1(d->result().toHex());
}

QString Sha256::ofFile(const QString &path, const std::atomic_bool *stop)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return QString();
    return ofDevice(file, stop);
}

QString Sha256::ofDevice(QIODevice &device, const std::atomic_bool *stop)
{
    Sha256 hash;
    QByteArray buffer(ReadChunkBytes, Qt::Uninitialized);
    for (;;) {
        if (stop && *stop)
            return QString();
        const qint64 read = device.read(buffer.data(), buffer.size());
        if (read < 0)
            return QString();
        if (read == 0)
            break;
        hash.addData(QByteArrayView(buffer.constData(), read));
    }
    return hash.hexResult();
}

#include "update/MinisignVerifier.h"

#include <QList>
#include <QStringList>

#include <sodium.h>

namespace {

const QByteArray KeyAlgorithm = "Ed";
const QByteArray LegacyAlgorithm = "Ed";     // the message itself is signed
const QByteArray PrehashedAlgorithm = "ED";  // its BLAKE2b-512 digest is signed
const QByteArray UntrustedPrefix = "untrusted comment: ";
const QByteArray TrustedPrefix = "trusted comment: ";

constexpr int AlgorithmBytes = 2;
constexpr int KeyIdBytes = 8;
constexpr int KeyBytes = crypto_sign_PUBLICKEYBYTES;
constexpr int SignatureBytes = crypto_sign_BYTES;
constexpr int PrehashBytes = crypto_generichash_BYTES_MAX;  // 64: BLAKE2b-512
constexpr int SignatureLines = 4;

bool sodiumReady()
{
    // Safe to call again and from any thread; -1 only when it cannot work at all.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Strict base64, as minisign writes it: a character outside the alphabet, a
// bad length, padding left out, or bits set after the last byte are errors,
// so that a key or a signature has one spelling only. (Qt's strict mode
// alone takes "QR==" for "QQ==", "QQ" for "QQ==", and a last character
// whose bits make no whole byte.)
bool decodeBase64(const QByteArray &text, QByteArray *bytes)
{
    const auto result = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!result || result.decoded.toBase64() != text)
        return false;
    *bytes = result.decoded;
    return true;
}

// The lines of a text without their "\n" or "\r\n"; a last line without its
// terminator counts, trailing empty lines do not.
QList<QByteArray> linesOf(const QByteArray &text)
{
    QList<QByteArray> lines = text.split('\n');
    for (QByteArray &line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

bool verifyDetached(const QByteArray &signature, const QByteArray &message, const QByteArray &key)
{
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(signature.constData()),
                                       reinterpret_cast<const unsigned char *>(message.constData()),
                                       quint64(message.size()),
                                       reinterpret_cast<const unsigned char *>(key.constData()))
           == 0;
}

QByteArray blake2b512(const QByteArray &message)
{
    QByteArray digest(PrehashBytes, Qt::Uninitialized);
    crypto_generichash(reinterpret_cast<unsigned char *>(digest.data()), size_t(digest.size()),
                       reinterpret_cast<const unsigned char *>(message.constData()),
                       quint64(message.size()), nullptr, 0);
    return digest;
}

bool failWith(QString *error, const QString &text)
{
    if (error)
        *error = text;
    return false;
}

} // namespace

MinisignVerifier::MinisignVerifier(const QByteArray &publicKeys)
{
    if (!sodiumReady()) {
        m_keyError = QStringLiteral("libsodium cannot be initialised");
        return;
    }
    const QList<QByteArray> texts = publicKeys.split(KeySeparator);
    for (const QByteArray &text : texts) {
        const QByteArray line = text.trimmed();
        if (line.isEmpty())
            continue;
        QByteArray bytes;
        if (!decodeBase64(line, &bytes) || bytes.size() != AlgorithmBytes + KeyIdBytes + KeyBytes)
            m_keyError = QStringLiteral("the public key is not a minisign key");
        else if (!bytes.startsWith(KeyAlgorithm))
            m_keyError = QStringLiteral("the public key is not an Ed25519 key");
        if (!m_keyError.isEmpty()) {
            m_keys.clear();
            return;
        }
        m_keys.append({bytes.mid(AlgorithmBytes, KeyIdBytes), bytes.mid(AlgorithmBytes + KeyIdBytes)});
    }
    if (m_keys.isEmpty())
        m_keyError = QStringLiteral("no public key");
}

bool MinisignVerifier::verify(const QByteArray &message, const QByteArray &signature,
                              QString *trustedComment, QString *error) const
{
    if (!hasKey())
        return failWith(error, m_keyError);
    const QList<QByteArray> lines = linesOf(signature);
    if (lines.size() != SignatureLines || !lines.at(0).startsWith(UntrustedPrefix)
        || !lines.at(2).startsWith(TrustedPrefix))
        return failWith(error, QStringLiteral("the signature is not in minisign's format"));

    QByteArray signatureBlock;
    if (!decodeBase64(lines.at(1), &signatureBlock)
        || signatureBlock.size() != AlgorithmBytes + KeyIdBytes + SignatureBytes)
        return failWith(error, QStringLiteral("the signature line is malformed"));
    const QByteArray algorithm = signatureBlock.left(AlgorithmBytes);
    const QByteArray keyId = signatureBlock.mid(AlgorithmBytes, KeyIdBytes);
    const QByteArray signatureBytes = signatureBlock.mid(AlgorithmBytes + KeyIdBytes);
    if (algorithm != PrehashedAlgorithm && algorithm != LegacyAlgorithm)
        return failWith(error, QStringLiteral("unknown signature algorithm"));
    const Key *signer = nullptr;
    QStringList expected;
    for (const Key &candidate : m_keys) {
        expected.append(QString::fromLatin1(candidate.id.toHex()));
        if (candidate.id == keyId)
            signer = &candidate;
    }
    if (!signer)
        return failWith(error, QStringLiteral("signed with another key (key id %1, expected %2)")
                                   .arg(QString::fromLatin1(keyId.toHex()),
                                        expected.join(QStringLiteral(" or "))));

    const QByteArray signedBytes = algorithm == PrehashedAlgorithm ? blake2b512(message) : message;
    if (!verifyDetached(signatureBytes, signedBytes, signer->key))
        return failWith(error, QStringLiteral("the signature does not match the content"));

    const QByteArray comment = lines.at(2).mid(TrustedPrefix.size());
    QByteArray globalSignature;
    if (!decodeBase64(lines.at(3), &globalSignature) || globalSignature.size() != SignatureBytes)
        return failWith(error, QStringLiteral("the trusted comment's signature is malformed"));
    if (!verifyDetached(globalSignature, signatureBytes + comment, signer->key))
        return failWith(error, QStringLiteral("the trusted comment's signature does not match"));

    if (trustedComment)
        *trustedComment = QString::fromUtf8(comment);
    return true;
}

#include "update/ReleaseIndex.h"

#include "update/MinisignVerifier.h"

#include <QList>

namespace {

constexpr int DigestHexLength = 64;
const QByteArray Separator = "  ";

bool isLowerHex(const QByteArray &text)
{
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

ReleaseIndex invalid(QString *error, const QString &text)
{
    if (error)
        *error = text;
    return ReleaseIndex();
}

} // namespace

const QString ReleaseIndex::VersionCommentPrefix = QStringLiteral("version ");

ReleaseIndex ReleaseIndex::fromText(const QByteArray &text, QString *error)
{
    ReleaseIndex index;
    QList<QByteArray> lines = text.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();  // the terminator of the last line
    for (int i = 0; i < lines.size(); ++i) {
        QByteArray line = lines.at(i);
        if (line.endsWith('\r'))
            line.chop(1);
        const QByteArray digest = line.left(DigestHexLength);
        const QString path = QString::fromUtf8(line.mid(DigestHexLength + Separator.size()));
        // sha256sum starts the line of an awkward name with "\" and escapes it: not for us.
        if (digest.size() != DigestHexLength || !isLowerHex(digest)
            || line.mid(DigestHexLength, Separator.size()) != Separator || path.isEmpty())
            return invalid(error, QStringLiteral("line %1 of the index is malformed").arg(i + 1));
        if (index.m_digests.contains(path))
            return invalid(error, QStringLiteral("the index lists %1 twice").arg(path));
        index.m_digests.insert(path, QString::fromLatin1(digest));
    }
    index.m_valid = true;
    return index;
}

ReleaseIndex ReleaseIndex::fromSigned(const QByteArray &text, const QByteArray &signature,
                                      const QByteArray &publicKey, const QString &version,
                                      QString *error)
{
    const MinisignVerifier verifier(publicKey);
    QString comment;
    QString reason;
    if (!verifier.verify(text, signature, &comment, &reason))
        return invalid(error, QStringLiteral("bad signature of the index: ") + reason);
    if (comment != VersionCommentPrefix + version)
        return invalid(error, QStringLiteral("the index is signed for \"%1\", not for \"%2%3\"")
                                  .arg(comment, VersionCommentPrefix, version));
    return fromText(text, error);
}

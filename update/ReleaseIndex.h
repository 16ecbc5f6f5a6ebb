#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

// The list of a release's files with their SHA-256, as `sha256sum` writes it:
// one line per file, the lowercase hex digest, two blanks and the path as the
// manifest names it. The publisher signs it with minisign; the signature's
// trusted comment is "version <the release's version>", so that the index of
// one release cannot be passed off as another's.
class ReleaseIndex
{
public:
    // The trusted comment of a release's signature is this followed by its version.
    static const QString VersionCommentPrefix;
    // A longer index is refused unread.
    static constexpr qint64 MaxIndexBytes = 16 * 1024 * 1024;
    // A longer signature file is refused unread.
    static constexpr qint64 MaxSignatureBytes = 4096;

    // An index that lists nothing and is not valid.
    ReleaseIndex() = default;

    // Reads the index's text. An invalid index when a line is not "digest,
    // two blanks, path", or a path is listed twice; `error` says why.
    static ReleaseIndex fromText(const QByteArray &text, QString *error);
    // The index, once `signature` (a .minisig file's text) verifies with
    // `publicKey` and its trusted comment is exactly "version <version>".
    static ReleaseIndex fromSigned(const QByteArray &text, const QByteArray &signature,
                                   const QByteArray &publicKey, const QString &version,
                                   QString *error);

    bool isValid() const { return m_valid; }
    int size() const { return int(m_digests.size()); }
    bool contains(const QString &path) const { return m_digests.contains(path); }
    // The lowercase hex SHA-256 of `path`; empty when the index does not list it.
    QString digestOf(const QString &path) const { return m_digests.value(path); }

private:
    QHash<QString, QString> m_digests;
    bool m_valid = false;
};

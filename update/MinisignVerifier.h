#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// Checks signatures made by minisign with one of a build's Ed25519 public
// keys (more than one while a key is being rotated: a release signed by any
// of them counts).
//
// A key is the base64 line that `minisign -G` prints (and writes as the
// second line of its .pub file): "Ed", an 8-byte key id and the 32-byte key.
// A signature is the text of a .minisig file, four lines:
//
//     untrusted comment: <anything>
//     base64 of: "ED" or "Ed", the signer's key id, the 64-byte signature
//     trusted comment: <text>
//     base64 of: the 64-byte global signature
//
// "ED" signs the BLAKE2b-512 digest of the message (minisign's default),
// "Ed" the message itself (`minisign -l`). The global signature signs the
// 64 signature bytes followed by the trusted comment's text, so that the
// comment cannot be swapped. A signature counts only when its key id is that
// of one of the keys and both signatures verify with that key.
class MinisignVerifier
{
public:
    // Separates the keys of a build that trusts more than one.
    static constexpr char KeySeparator = ';';

    // `publicKeys`: one key, or several separated by KeySeparator.
    explicit MinisignVerifier(const QByteArray &publicKeys);

    // Whether every key could be read; a verifier with a key it cannot read
    // accepts nothing.
    bool hasKey() const { return m_keyError.isEmpty(); }
    QString keyError() const { return m_keyError; }

    // Whether `signature` is a good signature of `message`. On success
    // `trustedComment` gets the trusted comment's text; on failure `error`
    // says what did not hold.
    bool verify(const QByteArray &message, const QByteArray &signature, QString *trustedComment,
                QString *error) const;

private:
    struct Key
    {
        QByteArray id;
        QByteArray key;
    };

    QList<Key> m_keys;
    QString m_keyError;
};

#pragma once

#include <QByteArray>
#include <QString>

// Checks signatures made by minisign with one Ed25519 public key.
//
// The key is the base64 line that `minisign -G` prints (and writes as the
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
// comment cannot be swapped. A signature counts only when the key ids match
// and both signatures verify with the key.
class MinisignVerifier
{
public:
    explicit MinisignVerifier(const QByteArray &publicKey);

    // Whether the key could be read; a verifier without one accepts nothing.
    bool hasKey() const { return m_keyError.isEmpty(); }
    QString keyError() const { return m_keyError; }

    // Whether `signature` is a good signature of `message`. On success
    // `trustedComment` gets the trusted comment's text; on failure `error`
    // says what did not hold.
    bool verify(const QByteArray &message, const QByteArray &signature, QString *trustedComment,
                QString *error) const;

private:
    QByteArray m_keyId;
    QByteArray m_key;
    QString m_keyError;
};

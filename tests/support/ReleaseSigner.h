#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <memory>

class QTemporaryDir;

// A minisign key pair made for a test by the real minisign (without a
// password), and signatures made with it, as a publisher makes them.
class ReleaseSigner
{
public:
    using File = QPair<QString, QByteArray>;  // manifest path, content

    ReleaseSigner();
    ~ReleaseSigner();

    bool isValid() const { return m_error.isEmpty(); }
    QString errorString() const { return m_error; }

    // The public key as the build takes it: the base64 line of the .pub file.
    QByteArray publicKey() const { return m_publicKey; }
    QString secretKeyFile() const;
    QString publicKeyFile() const;

    // The .minisig text of `content` with `trustedComment`; `legacy`: the
    // old form that signs the content itself (minisign -l). Empty on failure.
    QByteArray sign(const QByteArray &content, const QString &trustedComment, bool legacy = false);

    // sha256sum's text for the files.
    static QByteArray indexOf(const QList<File> &files);
    // The release's description ("kolu-release 1") of the files, in order,
    // and the deletions.
    static QByteArray descriptionOf(const QList<File> &files, const QStringList &deletions = {},
                                    const QString &version = QStringLiteral("2.1"));

private:
    bool run(const QStringList &arguments);

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_minisign;
    QByteArray m_publicKey;
    QString m_error;
};

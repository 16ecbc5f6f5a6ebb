#include "TestAuthority.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

constexpr int OpensslTimeoutMs = 30000;
const QString ValidDays = QStringLiteral("2");

} // namespace

TestAuthority::TestAuthority()
    : m_dir(std::make_unique<QTemporaryDir>())
{
    const QString extensions = m_dir->filePath(QStringLiteral("server.ext"));
    QFile ext(extensions);
    if (!ext.open(QIODevice::WriteOnly)
        || ext.write("basicConstraints=CA:FALSE\n"
                     "keyUsage=digitalSignature,keyEncipherment\n"
                     "extendedKeyUsage=serverAuth\n"
                     "subjectAltName=IP:127.0.0.1,IP:0.0.0.0,DNS:localhost\n") < 0) {
        m_error = QStringLiteral("cannot write %1").arg(extensions);
        return;
    }
    ext.close();
    const QString request = m_dir->filePath(QStringLiteral("server.csr"));
    if (!openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-keyout", m_dir->filePath("ca.key"), "-out", authorityCertificate(),
                  "-days", ValidDays, "-subj", "/CN=Kolu Test Authority"})
        || !openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-keyout", serverKey(), "-out", request, "-subj", "/CN=127.0.0.1"})
        || !openssl({"x509", "-req", "-in", request, "-CA", authorityCertificate(),
                     "-CAkey", m_dir->filePath("ca.key"), "-CAcreateserial", "-out", serverCertificate(),
                     "-days", ValidDays, "-extfile", extensions}))
        return;

    // OpenSSL finds a certificate in a folder by the hash of its subject.
    QProcess hash;
    hash.start(QStringLiteral("openssl"), {"x509", "-noout", "-subject_hash", "-in", authorityCertificate()});
    hash.waitForFinished(OpensslTimeoutMs);
    const QString name = QString::fromLatin1(hash.readAllStandardOutput().trimmed()) + QStringLiteral(".0");
    QDir().mkpath(hashedFolder());
    if (name.size() < 3 || !QFile::copy(authorityCertificate(), QDir(hashedFolder()).filePath(name)))
        m_error = QStringLiteral("cannot make the hashed folder");
}

TestAuthority::~TestAuthority() = default;

bool TestAuthority::openssl(const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForFinished(OpensslTimeoutMs) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        m_error = QStringLiteral("openssl %1: %2 %3")
                      .arg(arguments.join(QLatin1Char(' ')), process.errorString(),
                           QString::fromLocal8Bit(process.readAll()));
        return false;
    }
    return true;
}

QString TestAuthority::authorityCertificate() const
{
    return m_dir->filePath(QStringLiteral("ca.pem"));
}

QString TestAuthority::serverCertificate() const
{
    return m_dir->filePath(QStringLiteral("server.pem"));
}

QString TestAuthority::serverKey() const
{
    return m_dir->filePath(QStringLiteral("server.key"));
}

QString TestAuthority::hashedFolder() const
{
    return m_dir->filePath(QStringLiteral("hashed"));
}

QByteArray TestAuthority::nginxDirectives() const
{
    return "ssl_certificate " + QFile::encodeName(serverCertificate()) + ";\n"
           "        ssl_certificate_key " + QFile::encodeName(serverKey()) + ";";
}

#include "ReleaseSigner.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

constexpr int MinisignTimeoutMs = 30000;

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

ReleaseSigner::ReleaseSigner()
    : m_dir(std::make_unique<QTemporaryDir>())
    , m_minisign(QStandardPaths::findExecutable(QStringLiteral("minisign")))
{
    if (m_minisign.isEmpty()) {
        m_error = QStringLiteral("minisign is not installed (scripts/setup installs it)");
        return;
    }
    if (!run({"-G", "-W", "-p", publicKeyFile(), "-s", secretKeyFile()}))
        return;
    m_publicKey = readFile(publicKeyFile()).split('\n').value(1).trimmed();
}

ReleaseSigner::~ReleaseSigner() = default;

QString ReleaseSigner::secretKeyFile() const
{
    return m_dir->filePath(QStringLiteral("release.key"));
}

QString ReleaseSigner::publicKeyFile() const
{
    return m_dir->filePath(QStringLiteral("release.pub"));
}

bool ReleaseSigner::run(const QStringList &arguments)
{
    QProcess process;
    process.start(m_minisign, arguments);
    process.closeWriteChannel();
    if (!process.waitForFinished(MinisignTimeoutMs) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        m_error = QStringLiteral("minisign %1: %2")
                      .arg(arguments.join(QLatin1Char(' ')),
                           QString::fromLocal8Bit(process.readAllStandardError()));
        return false;
    }
    return true;
}

QByteArray ReleaseSigner::sign(const QByteArray &content, const QString &trustedComment, bool legacy)
{
    const QString message = m_dir->filePath(QStringLiteral("message"));
    const QString signature = message + QStringLiteral(".minisig");
    QFile file(message);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        return QByteArray();
    file.close();
    QStringList arguments{"-S", "-W", "-s", secretKeyFile(), "-m", message, "-x", signature,
                          "-t", trustedComment};
    if (legacy)
        arguments.append(QStringLiteral("-l"));
    return run(arguments) ? readFile(signature) : QByteArray();
}

QByteArray ReleaseSigner::indexOf(const QList<File> &files)
{
    QByteArray text;
    for (const File &file : files)
        text += QCryptographicHash::hash(file.second, QCryptographicHash::Sha256).toHex() + "  "
                + file.first.toUtf8() + '\n';
    return text;
}

QByteArray ReleaseSigner::descriptionOf(const QList<File> &files, const QStringList &deletions,
                                        const QString &version)
{
    QByteArray text = "kolu-release\t1\nversion\t" + version.toUtf8() + '\n';
    for (const File &file : files)
        text += "file\t" + QCryptographicHash::hash(file.second, QCryptographicHash::Sha256).toHex() + '\t'
                + QByteArray::number(file.second.size()) + '\t' + file.first.toUtf8() + '\n';
    for (const QString &path : deletions)
        text += "delete\t" + path.toUtf8() + '\n';
    return text;
}

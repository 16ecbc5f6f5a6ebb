/*
 * Builds a temporary root that holds the application folder, a home folder and the start record
 * side by side, and reads back what a run left there. The constructors lay out the folders,
 * environment() points a child process at them, and the log and settings are later read from those
 * same paths. Moving the application folder onto a tmpfs sets m_mounted, which makes the
 * destructor unmount it before m_root deletes the tree. fileSystemFullAt() measures the folder as
 * it stands, so its result fits only while the content stays unchanged.
 */
#include "AppFolder.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>

#include <sys/stat.h>

namespace {

const char ApplicationFolder[] = "Kolu";
const char HomeFolder[] = "home";
// Lies in the root and not in the application folder, so that a start leaves snapshot() unchanged.
const char RelaunchRecord[] = "kolu-started.log";
const char LogFile[] = ".local/share/korvel/log/qzlog.log";
// Where the folder's content waits while a file system is mounted on it.
const char KeptFolder[] = "kept-app";
constexpr int CommandTimeoutMs = 30000;
// A tmpfs gives each file whole pages.
constexpr qint64 PageBytes = 4096;
// What a run keeps to resume from, beside the files it fetched.
constexpr qint64 ResumePages = 1;

// Appends one line per start to a file outside the application folder.
QByteArray standInScript(const QString &record)
{
    // The single quotes keep a path with spaces in one piece, while $(pwd) stands outside them and
    // is evaluated at each start, giving the working directory of that start.
    return "#!/bin/sh\necho \"started in $(pwd)\" >> '" + record.toUtf8() + "'\n";
}

// Runs a command to its end; whether it succeeded.
bool succeeds(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, arguments);
    // A program that cannot be started fails at waitForFinished(). The exit status is checked as
    // well because an exit code means nothing after a crash. On a timeout the QProcess destructor
    // kills the command.
    return process.waitForFinished(CommandTimeoutMs) && process.exitStatus() == QProcess::NormalExit
           && process.exitCode() == 0;
}

qint64 pages(qint64 bytes)
{
    // Rounds up: 1 byte and 4096 bytes take one page, 4097 bytes take two, and an empty file takes
    // none.
    return (bytes + PageBytes - 1) / PageBytes;
}

// The pages that the files beneath `folder` take on a tmpfs.
qint64 pagesOfFiles(const QString &folder)
{
    qint64 taken = 0;
    QDirIterator files(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext())
        taken += pages(QFileInfo(files.next()).size());
    return taken;
}

} // namespace

AppFolder::AppFolder()
    : AppFolder(QByteArray())
{
    // The script needs the path of the root, which exists only once the other constructor has run.
    // That one gets an empty program and therefore writes no Kolu.exe itself.
    if (m_root.isValid())
        writeKolu(standInScript(QDir(m_root.path()).filePath(QLatin1String(RelaunchRecord))));
}

AppFolder::AppFolder(const QByteArray &koluProgram)
{
    if (!m_root.isValid())
        return;
    QDir root(m_root.path());
    for (const char *folder : {".config", ".local/share/korvel", "runtime", "tmp"})
        root.mkpath(homePath(QLatin1String(folder)));
    // XDG_RUNTIME_DIR must be accessible to its owner alone, and Qt checks this, so the default
    // mode from mkpath() is not enough.
    QFile::setPermissions(homePath(QStringLiteral("runtime")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    root.mkpath(path());
    if (!koluProgram.isEmpty())
        writeKolu(koluProgram);
}

AppFolder::~AppFolder()
{
    // Has to happen here, since m_root removes the tree right after this body and could not remove
    // a mount point. The lazy unmount detaches the folder even while a process still uses it.
    if (m_mounted)
        QProcess::execute(QStringLiteral("umount"), {QStringLiteral("--lazy"), path()});
}

void AppFolder::writeKolu(const QByteArray &program)
{
    const QString kolu = filePath(QStringLiteral("Kolu.exe"));
    writeFile(QStringLiteral("Kolu.exe"), program);
    // Comes after the write because the file must exist. The run bits are added to the present
    // permissions, so read and write access stay as they were.
    QFile::setPermissions(kolu, QFile::permissions(kolu) | QFile::ExeOwner | QFile::ExeUser);
}

QString AppFolder::path() const
{
    return QDir(m_root.path()).filePath(QLatin1String(ApplicationFolder));
}

QString AppFolder::filePath(const QString &relative) const
{
    return QDir(path()).filePath(relative);
}

QString AppFolder::homePath(const QString &relative) const
{
    return QDir(m_root.path()).filePath(QLatin1String(HomeFolder) + QLatin1Char('/') + relative);
}

QString AppFolder::stateFolder(const QString &name) const
{
    const QString folder = QDir(m_root.path()).filePath(name);
    // Each call empties the folder, so asking for the same name again discards what an earlier
    // user of it left.
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    return folder;
}

void AppFolder::writeFile(const QString &relative, const QByteArray &content)
{
    const QString target = filePath(relative);
    QDir().mkpath(QFileInfo(target).path());
    QFile file(target);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(content);
}

QByteArray AppFolder::readFile(const QString &relative) const
{
    QFile file(filePath(relative));
    // A missing file and an empty one both give an empty array.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString AppFolder::settingsFile() const
{
    return homePath(QStringLiteral(".config/" KOLU_E2E_ORGANIZATION "/tolvane.conf"));
}

void AppFolder::setUserInfo(const QString &version, const QString &email)
{
    // QSettings writes its changes out when it is destroyed, so the values are in the file by the
    // time this returns.
    QSettings settings(settingsFile(), QSettings::IniFormat);
    settings.setValue(QStringLiteral("userinfo/version"), version);
    settings.setValue(QStringLiteral("userinfo/useremail"), email);
}

QString AppFolder::storedVersion() const
{
    QSettings settings(settingsFile(), QSettings::IniFormat);
    return settings.value(QStringLiteral("userinfo/version")).toString();
}

int AppFolder::relaunchCount() const
{
    return int(relaunches().size());
}

QStringList AppFolder::relaunches() const
{
    QFile record(QDir(m_root.path()).filePath(QLatin1String(RelaunchRecord)));
    if (!record.open(QIODevice::ReadOnly))
        return {};
    // Every record line ends in a newline. Skipping empty parts drops the piece after the last
    // one, so two starts give two entries and not three.
    return QString::fromUtf8(record.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QString AppFolder::logText() const
{
    QFile log(homePath(QLatin1String(LogFile)));
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
}

bool AppFolder::moveToFileSystemOf(qint64 bytes)
{
    if (m_mounted)
        return false;
    // The mount will hide the folder's present content, so a copy is put aside first and brought
    // back afterwards. The "/." in both copies takes the content, hidden files included, without
    // the folder itself.
    const QString kept = stateFolder(QLatin1String(KeptFolder));
    if (!succeeds(QStringLiteral("cp"), {QStringLiteral("-a"), path() + QStringLiteral("/."), kept}))
        return false;
    if (!succeeds(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                            QStringLiteral("size=%1,mode=755").arg(bytes), QStringLiteral("kolu-e2e"),
                                            path()}))
        return false;
    // Set before the content is copied back, so that the destructor unmounts even if that copy
    // fails.
    m_mounted = true;
    return succeeds(QStringLiteral("cp"), {QStringLiteral("-a"), kept + QStringLiteral("/."), path()});
}

qint64 AppFolder::fileSystemFullAt(const QString &fullAt, const QString &releaseFiles) const
{
    const qint64 release = pagesOfFiles(releaseFiles);
    // Any value other than "journal" means half the release, rounded up to a page: 5 release pages
    // make 20480 bytes, half is 10240, which gives room for 3. For "journal" the same release gets
    // 5 + 1 = 6 pages. The pages the folder already takes are added on top.
    const qint64 room = fullAt == QLatin1String("journal") ? release + ResumePages : pages(release * PageBytes / 2);
    return (pagesOfFiles(path()) + room) * PageBytes;
}

QMap<QString, QByteArray> AppFolder::snapshot() const
{
    QMap<QString, QByteArray> entries;
    const QDir base(path());
    QDirIterator it(path(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        const QString relative = base.relativeFilePath(info.filePath());
        if (info.isDir()) {
            // The trailing slash tells a folder from a file of the same name, and makes empty
            // folders show up when two snapshots are compared.
            entries.insert(relative + QLatin1Char('/'), QByteArray());
            continue;
        }
        QFile file(info.filePath());
        QCryptographicHash hash(QCryptographicHash::Sha256);
        if (file.open(QIODevice::ReadOnly))
            hash.addData(&file);
        entries.insert(relative, hash.result().toHex());
    }
    return entries;
}

const char *const AppFolder::ProxyVariables[] = {"http_proxy", "https_proxy", "all_proxy", "no_proxy",
                                                 "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"};

QProcessEnvironment AppFolder::environment(const QString &display, const QString &serverUrl,
                                           const QString &locale) const
{
    // Starts from the test's own environment, so PATH and the like carry over, and then replaces
    // whatever would lead the program to the real user's files.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), homePath(QString()));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), homePath(QStringLiteral(".config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), homePath(QStringLiteral(".local/share")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), homePath(QStringLiteral("runtime")));
    // The single-instance segment's key file lives in the temporary folder.
    env.insert(QStringLiteral("TMPDIR"), homePath(QStringLiteral("tmp")));
    env.insert(QStringLiteral("DISPLAY"), display);
    // Forces X11, so that DISPLAY decides where the windows appear even in a Wayland session.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("LC_ALL"), locale);
    // LANGUAGE would take precedence over LC_ALL when translations are chosen.
    env.remove(QStringLiteral("LANGUAGE"));
    // Chromium refuses to run as root with its sandbox on, and mounting the tmpfs needs root.
    env.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    env.insert(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS"), QStringLiteral("--disable-gpu --no-sandbox"));
    env.insert(QStringLiteral("KOLU_UPDATE_SERVER"), serverUrl);
    // The updater follows the system's proxy settings: none unless a test sets one.
    for (const char *name : ProxyVariables)
        env.remove(QString::fromLatin1(name));
    return env;
}

qint64 AppFolder::stagedBytes() const
{
    qint64 bytes = 0;
    QDirIterator folders(path(), {QStringLiteral(".kolu-update-*")}, QDir::Dirs | QDir::Hidden);
    while (folders.hasNext()) {
        QDirIterator staged(folders.next(), QDir::Files | QDir::Hidden);
        while (staged.hasNext()) {
            struct stat info;
            // st_blocks counts units of 512 bytes whatever the file system's block size, so a
            // sparse file of 1 MiB with 8 blocks written adds 4096. A file that vanishes between
            // listing and stat() is skipped.
            if (::stat(QFile::encodeName(staged.next()).constData(), &info) == 0)
                bytes += qint64(info.st_blocks) * 512;
        }
    }
    return bytes;
}

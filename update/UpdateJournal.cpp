#include "update/UpdateJournal.h"

#include "update/ApplicationFolder.h"
#include "fs/BusyFilePatience.h"
#include "fs/DurableFile.h"
#include "fs/FolderBeneath.h"
#include "core/Sha256.h"
#include "update/StagingFolder.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFileInfo>
#include <QHash>
#include <QSet>

namespace {

const QByteArray Header = QByteArrayLiteral("kolu-update-journal ");
const QByteArray DigestMark = QByteArrayLiteral("\nsha256 ");
const QByteArray FinishedLine = QByteArrayLiteral("finished\n");
const QByteArray PuttingBackLine = QByteArrayLiteral("putting back\n");
constexpr int DigestHexLength = 64;

const QString NewVersionKey = QStringLiteral("newVersion");
const QString PreviousVersionKey = QStringLiteral("previousVersion");
const QString CreatedFoldersKey = QStringLiteral("createdFolders");
const QString StepsKey = QStringLiteral("steps");
const QString TargetKey = QStringLiteral("target");
const QString KeptAsideKey = QStringLiteral("keptAside");
const QString StagedKey = QStringLiteral("staged");
const QString PlacedKey = QStringLiteral("placed");

QString journalPath(const QString &stagingDir)
{
    return stagingDir + QLatin1Char('/') + UpdateJournal::FileName;
}

QByteArray digestOf(const QByteArray &bytes)
{
    Sha256 hash;
    hash.addData(bytes);
    return hash.hexResult().toLatin1();
}

// A path the journal may name inside the application folder.
bool isInsidePath(const QString &path)
{
    // The path must come back from insidePath() unchanged: one that would first have to be altered
    // is refused, not corrected.
    return !path.isEmpty() && ApplicationFolder::insidePath(path) == path;
}

// A name the journal may give inside the staging folder; empty means none.
bool isPlainName(const QString &name)
{
    return name.isEmpty()
           || (!name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'))
               && name != QLatin1String(".") && name != QLatin1String("..")
               && !ApplicationFolder::hasControlCharacter(name));
}

// Returns false so that a failing check can report and return in one statement; `problem` may be
// null.
bool setProblem(QString *problem, const QString &text)
{
    if (problem)
        *problem = text;
    return false;
}

bool parseBody(const QByteArray &json, UpdateJournal *journal, QString *problem)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (!document.isObject())
        return setProblem(problem, QStringLiteral("not a JSON object: ") + error.errorString());
    const QJsonObject object = document.object();
    UpdateJournal read;
    read.newVersion = object.value(NewVersionKey).toString();
    read.previousVersion = object.value(PreviousVersionKey).toString();
    const QJsonArray folders = object.value(CreatedFoldersKey).toArray();
    for (const QJsonValue &folder : folders) {
        if (!isInsidePath(folder.toString()))
            return setProblem(problem, QStringLiteral("a folder outside the application folder"));
        read.createdFolders.append(folder.toString());
    }
    const QJsonArray steps = object.value(StepsKey).toArray();
    for (const QJsonValue &value : steps) {
        const QJsonObject step = value.toObject();
        const UpdateJournal::Step parsed{step.value(TargetKey).toString(),
                                         step.value(KeptAsideKey).toString(),
                                         step.value(StagedKey).toString(),
                                         step.value(PlacedKey).toString()};
        if (!isInsidePath(parsed.target))
            return setProblem(problem, QStringLiteral("a target outside the application folder"));
        if (!isPlainName(parsed.keptAside) || !isPlainName(parsed.staged))
            return setProblem(problem, QStringLiteral("a name outside the staging folder"));
        read.steps.append(parsed);
    }
    *journal = read;
    return true;
}

} // namespace

const QString UpdateJournal::FileName = QStringLiteral("journal");

QByteArray UpdateJournal::text(QByteArray *bodyDigest) const
{
    QJsonArray stepArray;
    for (const Step &step : steps)
        stepArray.append(QJsonObject{{TargetKey, step.target},
                                     {KeptAsideKey, step.keptAside},
                                     {StagedKey, step.staged},
                                     {PlacedKey, step.placed}});
    const QJsonObject object{{NewVersionKey, newVersion},
                             {PreviousVersionKey, previousVersion},
                             {CreatedFoldersKey, QJsonArray::fromStringList(createdFolders)},
                             {StepsKey, stepArray}};
    QByteArray content = Header + QByteArray::number(Format) + '\n'
                         + QJsonDocument(object).toJson(QJsonDocument::Indented);
    if (!content.endsWith('\n'))
        content += '\n';
    const QByteArray digest = digestOf(content);
    content += DigestMark.mid(1) + digest + '\n';
    if (bodyDigest)
        *bodyDigest = digest;
    return content;
}

bool UpdateJournal::write(const StagingFolder &staging)
{
    QByteArray bodyDigest;
    const QByteArray content = text(&bodyDigest);
    // The user's alone, whatever the umask: recovery trusts nothing others may write.
    QFile file;
    if (!staging.openFile(&file, FileName, StagingFolder::Access::Create))
        return false;
    const bool written = file.write(content) == content.size() && file.flush() && DurableFile::syncOpenFile(file);
    file.close();
    if (!written || !staging.sync())
        return false;
    digest = QString::fromLatin1(bodyDigest);
    return true;
}

bool UpdateJournal::write(const QString &stagingDir)
{
    const QFileInfo info(stagingDir);
    const std::unique_ptr<StagingFolder> staging = StagingFolder::open(info.path(), info.fileName());
    return staging && write(*staging);
}

namespace {

bool appendLine(const StagingFolder &staging, const QByteArray &line)
{
    QFile file;
    if (!staging.openFile(&file, UpdateJournal::FileName, StagingFolder::Access::Write) || !file.seek(file.size()))
        return false;
    const bool written = file.write(line) == line.size() && file.flush() && DurableFile::syncOpenFile(file);
    file.close();
    return written;
}

} // namespace

bool UpdateJournal::markFinished(const StagingFolder &staging)
{
    return appendLine(staging, FinishedLine);
}

bool UpdateJournal::markPuttingBack(const StagingFolder &staging)
{
    return appendLine(staging, PuttingBackLine);
}

UpdateJournal::State UpdateJournal::read(const QString &stagingDir, UpdateJournal *journal,
                                         QString *problem)
{
    const QString path = journalPath(stagingDir);
    if (!DurableFile::exists(path))
        return State::Missing;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        setProblem(problem, QStringLiteral("cannot be opened: ") + file.errorString());
        return State::Damaged;
    }
    if (file.size() > MaxBytes) {
        setProblem(problem, QStringLiteral("larger than %1 bytes").arg(MaxBytes));
        return State::Damaged;
    }
    return parse(file.read(MaxBytes), journal, problem);
}

UpdateJournal::State UpdateJournal::parse(const QByteArray &content, UpdateJournal *journal,
                                          QString *problem)
{
    // The digest line comes last: until it is whole, the writing was cut short.
    const qsizetype mark = content.indexOf(DigestMark);
    const qsizetype digestLineEnd = mark < 0 ? -1 : content.indexOf('\n', mark + 1);
    if (digestLineEnd < 0)
        return State::Torn;
    const QByteArray body = content.left(mark + 1);
    const QByteArray digest = content.mid(mark + DigestMark.size(), digestLineEnd - mark - DigestMark.size());
    if (digest.size() != DigestHexLength || digest != digestOf(body)) {
        setProblem(problem, QStringLiteral("its digest does not match"));
        return State::Damaged;
    }
    const qsizetype headerEnd = body.indexOf('\n');
    if (body.left(headerEnd) != Header + QByteArray::number(Format)) {
        setProblem(problem, QStringLiteral("unknown format: ") + QString::fromUtf8(body.left(headerEnd)));
        return State::Damaged;
    }
    UpdateJournal parsed;
    if (!parseBody(body.mid(headerEnd + 1), &parsed, problem))
        return State::Damaged;
    parsed.digest = QString::fromLatin1(digest);
    if (journal)
        *journal = parsed;
    // Anything but the whole line (an append cut short) counts as the state
    // before it: nothing had changed for the next one yet.
    const QByteArray tail = content.mid(digestLineEnd + 1);
    if (tail == FinishedLine + PuttingBackLine)
        return State::PuttingBack;
    return tail.startsWith(FinishedLine) ? State::Finished : State::Unfinished;
}

StagingFolder::Removal UpdateJournal::discard(StagingFolder *staging)
{
    // The journal first: without it, what is left is only leftovers.
    if (staging->isInPlace() && !staging->removeFile(FileName))
        return StagingFolder::Removal::Failed;
    return staging->remove();
}

bool UpdateJournal::discard(const QString &stagingDir)
{
    const QFileInfo info(stagingDir);
    const std::unique_ptr<StagingFolder> staging = StagingFolder::open(info.path(), info.fileName());
    return staging && discard(staging.get()) == StagingFolder::Removal::Removed;
}

UpdateJournal::RollBack UpdateJournal::rollBack(const QString &appDir, const QString &stagingDir,
                                                BusyFilePatience *patience, bool overChanges) const
{
    using Entry = FolderBeneath::Entry;
    const QString staging = QFileInfo(stagingDir).fileName();
    // The first step that touched a target tells whether its original was
    // moved aside; all of them what the commit may have put there.
    QList<Step> targets;
    QHash<QString, QSet<QString>> placed;
    for (const Step &step : steps) {
        const QString key = ApplicationFolder::fileKey(step.target);
        if (!placed.contains(key))
            targets.append(step);
        if (!step.placed.isEmpty())
            placed[key].insert(step.placed);
    }
    auto aside = [&staging](const Step &step) { return staging + QLatin1Char('/') + step.keptAside; };
    auto original = [&](const Step &step) {
        return !step.keptAside.isEmpty() && FolderBeneath::entryBeneath(appDir, aside(step)) != Entry::Missing;
    };

    bool restored = true;
    bool stale = false;
    QSet<QString> changedSince;  // targets that hold what somebody else put there
    // New content goes first: a folder the commit created may stand where an
    // original has to go back.
    for (auto it = targets.crbegin(); it != targets.crend(); ++it) {
        if (!it->keptAside.isEmpty() && !original(*it))
            continue;  // the original never left its place, or is back already
        const Entry entry = FolderBeneath::entryBeneath(appDir, it->target);
        if (entry == Entry::Missing || entry == Entry::Folder)
            continue;
        const QSet<QString> ours = placed.value(ApplicationFolder::fileKey(it->target));
        if (!overChanges && !ours.isEmpty() && !ours.contains(FolderBeneath::identityBeneath(appDir, it->target))) {
            // Not what the commit put there: whoever did may have good reasons.
            qWarning() << "undo left alone, changed since the update began::" << it->target;
            changedSince.insert(ApplicationFolder::fileKey(it->target));
            stale = stale || !it->keptAside.isEmpty();
            continue;
        }
        if (FolderBeneath::removeBeneath(appDir, it->target, nullptr, patience)) {
            qDebug() << "undo removed::" << it->target;
        } else {
            qWarning() << "undo failed:: cannot remove" << it->target;
            restored = false;
        }
    }
    for (auto it = createdFolders.crbegin(); it != createdFolders.crend(); ++it) {
        if (FolderBeneath::entryBeneath(appDir, *it) == Entry::Folder
            && !FolderBeneath::removeFolderBeneath(appDir, *it))
            qWarning() << "undo kept a folder that is not empty::" << *it;
    }
    for (const Step &step : std::as_const(targets)) {
        if (!original(step) || changedSince.contains(ApplicationFolder::fileKey(step.target)))
            continue;
        if (FolderBeneath::moveBeneath(appDir, aside(step), step.target, nullptr, patience)) {
            qDebug() << "undo restored::" << step.target;
        } else {
            qWarning() << "undo failed:: cannot put back" << step.target << "from" << aside(step);
            restored = false;
        }
    }
    if (stale)
        return RollBack::Stale;
    return restored ? RollBack::Done : RollBack::Failed;
}

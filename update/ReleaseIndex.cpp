#include "update/ReleaseIndex.h"

#include "update/ApplicationFolder.h"
#include "update/MinisignVerifier.h"

#include <QCryptographicHash>


namespace {

constexpr int DigestHexLength = 64;
const QByteArray Separator = "  ";
const QByteArray DescriptionHeader = "kolu-release\t1";
const QByteArray VersionKind = "version";
const QByteArray FileKind = "file";
const QByteArray DeleteKind = "delete";
const QByteArray PatchKind = "patch";
constexpr char FieldSeparator = '\t';

bool isLowerHexDigest(const QByteArray &text)
{
    if (text.size() != DigestHexLength)
        return false;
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

// Whether line `line` names a path that no release names
// (ApplicationFolder::hasControlCharacter()); `error` then says which.
bool namesControlCharacter(const QStringList &paths, int line, QString *error)
{
    for (const QString &path : paths) {
        if (ApplicationFolder::hasControlCharacter(path)) {
            if (error)
                *error = QStringLiteral("line %1 names the path \"%2\", which holds a control character")
                             .arg(line)
                             .arg(ApplicationFolder::printable(path));
            return true;
        }
    }
    return false;
}

} // namespace

const QString ReleaseIndex::VersionCommentPrefix = QStringLiteral("version ");

qint64 ReleaseIndex::parseSize(const QByteArray &text)
{
    if (text.isEmpty() || text.size() > 15 || (text.size() > 1 && text.startsWith('0')))
        return -1;
    qint64 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
    }
    return value <= MaxFileBytes ? value : -1;
}

bool ReleaseIndex::addFile(const File &file, QString *error)
{
    if (m_fileIndex.contains(file.path)) {
        if (error)
            *error = QStringLiteral("the index lists %1 twice").arg(file.path);
        return false;
    }
    m_fileIndex.insert(file.path, int(m_files.size()));
    m_files.append(file);
    return true;
}

ReleaseIndex ReleaseIndex::fromText(const QByteArray &text, QString *error)
{
    ReleaseIndex index;
    index.m_textDigest = QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex());
    QList<QByteArray> lines = text.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();  // the terminator of the last line

    if (!lines.isEmpty() && lines.first() == DescriptionHeader) {
        // A release's description: exact bytes, no other line ends.
        if (!text.endsWith('\n'))
            return invalid(error, QStringLiteral("the description's last line has no line end"));
        index.m_description = true;
        for (int i = 1; i < lines.size(); ++i) {
            const QList<QByteArray> fields = lines.at(i).split(FieldSeparator);
            const QByteArray kind = fields.first();
            const auto malformed = [&] {
                return invalid(error, QStringLiteral("line %1 of the description is malformed").arg(i + 1));
            };
            if (i == 1) {
                if (kind != VersionKind || fields.size() != 2 || fields.at(1).isEmpty())
                    return invalid(error, QStringLiteral("the description names no version"));
                index.m_version = QString::fromUtf8(fields.at(1));
                continue;
            }
            if (kind == FileKind && fields.size() == 4) {
                const File file{QString::fromUtf8(fields.at(3)), QString::fromLatin1(fields.at(1)),
                                parseSize(fields.at(2))};
                if (!isLowerHexDigest(fields.at(1)) || file.size < 0 || file.path.isEmpty())
                    return malformed();
                if (namesControlCharacter({file.path}, i + 1, error))
                    return ReleaseIndex();
                if (!index.addFile(file, error))
                    return ReleaseIndex();
            } else if (kind == DeleteKind && fields.size() == 2) {
                const QString path = QString::fromUtf8(fields.at(1));
                if (path.isEmpty())
                    return malformed();
                if (namesControlCharacter({path}, i + 1, error))
                    return ReleaseIndex();
                if (index.deletes(path))
                    return invalid(error, QStringLiteral("the description deletes %1 twice").arg(path));
                index.m_deletionSet.insert(path);
                index.m_deletions.append(path);
            } else if (kind == PatchKind && fields.size() == 6) {
                const Patch patch{QString::fromUtf8(fields.at(5)), QString::fromLatin1(fields.at(1)),
                                  parseSize(fields.at(2)), QString::fromUtf8(fields.at(3)),
                                  QString::fromLatin1(fields.at(4))};
                if (!isLowerHexDigest(fields.at(1)) || !isLowerHexDigest(fields.at(4)) || patch.size < 0
                    || patch.path.isEmpty() || patch.filePath.isEmpty())
                    return malformed();
                if (namesControlCharacter({patch.path, patch.filePath}, i + 1, error))
                    return ReleaseIndex();
                if (index.m_patchIndex.contains({patch.filePath, patch.from}) || index.listsPatch(patch.path))
                    return invalid(error, QStringLiteral("the description lists the patch %1 twice").arg(patch.path));
                index.m_patchIndex.insert({patch.filePath, patch.from}, int(index.m_patches.size()));
                index.m_patchPaths.insert(patch.path);
                index.m_patches.append(patch);
            } else {
                return malformed();
            }
        }
        if (index.m_version.isEmpty())
            return invalid(error, QStringLiteral("the description names no version"));
        for (const Patch &patch : std::as_const(index.m_patches)) {
            if (!index.contains(patch.filePath))
                return invalid(error, QStringLiteral("the patch %1 builds no file of the release").arg(patch.path));
        }
        index.m_valid = true;
        return index;
    }

    for (int i = 0; i < lines.size(); ++i) {
        QByteArray line = lines.at(i);
        if (line.endsWith('\r'))
            line.chop(1);
        const QByteArray digest = line.left(DigestHexLength);
        const QString path = QString::fromUtf8(line.mid(DigestHexLength + Separator.size()));
        // sha256sum starts the line of an awkward name with "\" and escapes it: not for us.
        if (!isLowerHexDigest(digest) || line.mid(DigestHexLength, Separator.size()) != Separator
            || path.isEmpty())
            return invalid(error, QStringLiteral("line %1 of the index is malformed").arg(i + 1));
        if (namesControlCharacter({path}, i + 1, error))
            return ReleaseIndex();
        if (!index.addFile({path, QString::fromLatin1(digest)}, error))
            return ReleaseIndex();
    }
    index.m_valid = true;
    return index;
}

ReleaseIndex ReleaseIndex::fromSigned(const QByteArray &text, const QByteArray &signature,
                                      const QByteArray &publicKeys, const QString &version,
                                      QString *error)
{
    const MinisignVerifier verifier(publicKeys);
    QString comment;
    QString reason;
    if (!verifier.verify(text, signature, &comment, &reason))
        return invalid(error, QStringLiteral("bad signature of the index: ") + reason);
    if (comment != VersionCommentPrefix + version)
        return invalid(error, QStringLiteral("the index is signed for \"%1\", not for \"%2%3\"")
                                  .arg(comment, VersionCommentPrefix, version));
    ReleaseIndex index = fromText(text, error);
    if (index.isValid() && index.describesRelease() && index.version() != version)
        return invalid(error, QStringLiteral("the description is of version \"%1\", not \"%2\"")
                                  .arg(index.version(), version));
    return index;
}

QString ReleaseIndex::digestOf(const QString &path) const
{
    const auto found = m_fileIndex.constFind(path);
    return found == m_fileIndex.constEnd() ? QString() : m_files.at(*found).digest;
}

qint64 ReleaseIndex::sizeOf(const QString &path) const
{
    const auto found = m_fileIndex.constFind(path);
    return found == m_fileIndex.constEnd() ? -1 : m_files.at(*found).size;
}

ReleaseIndex::Patch ReleaseIndex::patchFor(const QString &filePath, const QString &from) const
{
    const auto found = m_patchIndex.constFind({filePath, from});
    return found == m_patchIndex.constEnd() ? Patch() : m_patches.at(*found);
}

#include "update/Manifest.h"

#include "http/HttpRoute.h"
#include "update/ApplicationFolder.h"
#include "update/ReleaseIndex.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QUrl>
#include <QVariant>

namespace {

QStringList listOf(const QVariant &value)
{
    QStringList texts;
    if (value.typeId() != QMetaType::QVariantList && value.typeId() != QMetaType::QStringList)
        return texts;
    const QList<QVariant> elements = value.toList();
    for (const QVariant &element : elements)
        texts.append(Manifest::textOf(element));
    return texts;
}

// The paths that one list or two lists of one kind name, each once at its
// first place; those left out go to `repeated`, once each.
class FirstOfEach
{
public:
    explicit FirstOfEach(QStringList *repeated) : m_repeated(repeated) {}

    QStringList operator()(const QStringList &paths)
    {
        QStringList kept;
        for (const QString &path : paths) {
            if (!m_seen.contains(path)) {
                m_seen.insert(path);
                kept.append(path);
            } else if (!m_noted.contains(path)) {
                m_noted.insert(path);
                m_repeated->append(path);
            }
        }
        return kept;
    }

private:
    QStringList *m_repeated;
    QSet<QString> m_seen;
    QSet<QString> m_noted;
};

QHash<QString, Manifest::Patch> patchesOf(const QVariant &value)
{
    QHash<QString, Manifest::Patch> patches;
    if (value.typeId() != QMetaType::QVariantMap)
        return patches;
    const QVariantMap entries = value.toMap();
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        if (it.value().typeId() != QMetaType::QVariantMap)
            continue;
        const QVariantMap fields = it.value().toMap();
        const Manifest::Patch patch{Manifest::textOf(fields.value(QStringLiteral("from"))).toLower(),
                                    Manifest::textOf(fields.value(QStringLiteral("path")))};
        if (patch.isValid())
            patches.insert(it.key(), patch);
    }
    return patches;
}

// Every path the manifest names: the lists' and the test file's, the signed
// files', the keys of the digests, sizes and patches, and the patches' own.
QStringList pathsOf(const Manifest &manifest)
{
    QStringList paths = manifest.updateList + manifest.delList + manifest.regList;
    paths << manifest.testFile << manifest.signedIndex << manifest.signedRelease;
    paths += manifest.sha256.keys();
    paths += manifest.sizes.keys();
    for (auto it = manifest.patches.cbegin(); it != manifest.patches.cend(); ++it)
        paths << it.key() << it.value().path;
    return paths;
}

} // namespace

QString Manifest::textOf(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::QVariantList:
    case QMetaType::QVariantMap:
    case QMetaType::QStringList:
        return QString();
    default:
        return value.toString();
    }
}

Manifest Manifest::fromMap(const QVariantMap &map)
{
    Manifest manifest;
    manifest.error = textOf(map.value(QStringLiteral("error")));
    manifest.newVersion = textOf(map.value(QStringLiteral("newversion")));
    manifest.server = textOf(map.value(QStringLiteral("server")));
    manifest.testFile = textOf(map.value(QStringLiteral("testfile")));
    manifest.signedIndex = textOf(map.value(QStringLiteral("signedindex")));
    manifest.signedRelease = textOf(map.value(QStringLiteral("signedrelease")));
    FirstOfEach downloads(&manifest.repeated);
    FirstOfEach deletions(&manifest.repeated);
    manifest.updateList = downloads(listOf(map.value(QStringLiteral("updatelist"))));
    manifest.delList = deletions(listOf(map.value(QStringLiteral("dellist"))));
    manifest.regList = downloads(listOf(map.value(QStringLiteral("reglist"))));
    const QVariant digests = map.value(QStringLiteral("sha256"));
    if (digests.typeId() == QMetaType::QVariantMap) {
        const QVariantMap entries = digests.toMap();
        for (auto it = entries.cbegin(); it != entries.cend(); ++it)
            manifest.sha256.insert(it.key(), textOf(it.value()).toLower());
    }
    const QVariant sizes = map.value(QStringLiteral("sizes"));
    if (sizes.typeId() == QMetaType::QVariantMap) {
        const QVariantMap entries = sizes.toMap();
        for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
            const qint64 size = ReleaseIndex::parseSize(textOf(it.value()).toLatin1());
            if (size >= 0)
                manifest.sizes.insert(it.key(), size);
        }
    }
    manifest.patches = patchesOf(map.value(QStringLiteral("patches")));
    return manifest;
}

Manifest Manifest::fromJson(const QByteArray &json)
{
    const QJsonDocument document = QJsonDocument::fromJson(json);
    return fromMap(document.isObject() ? document.object().toVariantMap() : QVariantMap());
}

QString Manifest::unusableReason() const
{
    // Before any of them is joined to anything: what a system call would
    // make of such a path is not what the folder's rules look at.
    const QStringList paths = pathsOf(*this);
    for (const QString &path : paths) {
        if (ApplicationFolder::hasControlCharacter(path))
            return QStringLiteral("the path \"%1\" holds a control character")
                .arg(ApplicationFolder::printable(path));
    }
    // Without these the run could neither download nor record anything.
    if (newVersion.isEmpty())
        return QStringLiteral("no new version");
    if (server.isEmpty())
        return QStringLiteral("no download server");
    // The only ways to the download server: anything else (file:, ftp:,
    // data:, ...) would read from somewhere the update server chose.
    if (!HttpRoute::isWebUrl(QUrl(server)))
        return QStringLiteral("the download server is not an http or https URL");
    if (!testFile.isEmpty() && ApplicationFolder::downloadTarget(testFile).isEmpty())
        return QStringLiteral("the test file leads out of the application folder");
    return QString();
}

QList<Manifest::Item> Manifest::items() const
{
    QList<Item> all;
    for (const QString &path : updateList)
        all.append({Item::Kind::Download, path});
    for (const QString &path : delList)
        all.append({Item::Kind::Delete, path});
    for (const QString &path : regList)
        all.append({Item::Kind::Download, path});
    return all;
}

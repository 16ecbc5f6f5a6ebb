// The update server's two JSON replies, read as the updater reads them
// (ReqUtil's body as a map): the version reply's "new_version", held up to
// the installed version as ReleaseVersion orders them, and the update
// manifest (Manifest), with every path it names as the application folder
// takes it; a usable manifest names no path with a control character.
//
// Input: a reply body.

#include "FuzzCheck.h"

#include "net/ReqUtil.h"
#include "update/ApplicationFolder.h"
#include "update/Manifest.h"
#include "update/ReleaseIndex.h"
#include "update/ReleaseVersion.h"

#include <QByteArray>
#include <QVariantMap>

#include <cstdint>

namespace {

const QString VersionField = QStringLiteral("new_version");
const QStringList InstalledVersions{QString(), QStringLiteral("2.0"), QStringLiteral("2.10.0.1"),
                                    QStringLiteral("0002.1")};

// Digests are compared in lower case.
bool isLowerCase(const QString &text)
{
    return text == text.toLower();
}

// A path that the application folder takes is one it takes as it is.
void checkInsidePath(const QString &path)
{
    const QString inside = ApplicationFolder::insidePath(path);
    if (inside.isEmpty())
        return;
    FUZZ_CHECK(ApplicationFolder::insidePath(inside) == inside);
    FUZZ_CHECK(!ApplicationFolder::hasControlCharacter(inside));
    FUZZ_CHECK(!inside.startsWith(QLatin1Char('/')) && !inside.contains(QLatin1Char(':')));
    FUZZ_CHECK(!inside.contains(QLatin1Char('\\')));
    FUZZ_CHECK(inside != QLatin1String("..") && !inside.startsWith(QLatin1String("../"))
               && !inside.contains(QLatin1String("/../")) && !inside.endsWith(QLatin1String("/..")));
}

void checkVersion(const QString &version)
{
    FUZZ_CHECK(!ReleaseVersion::isNewer(version, version) || !ReleaseVersion::isOrdered(version));
    FUZZ_CHECK(ReleaseVersion::isNewer(version, QString()) == ReleaseVersion::isOrdered(version));
    for (const QString &installed : InstalledVersions) {
        QString why;
        const bool newer = ReleaseVersion::isNewer(version, installed, &why);
        FUZZ_CHECK(newer == why.isEmpty());
        if (!installed.isEmpty())
            FUZZ_CHECK(!(newer && ReleaseVersion::isNewer(installed, version)));
    }
}

void checkManifest(const Manifest &manifest, const QByteArray &body)
{
    const Manifest again = Manifest::fromJson(body);
    FUZZ_CHECK(again.newVersion == manifest.newVersion && again.server == manifest.server);
    FUZZ_CHECK(again.updateList == manifest.updateList && again.delList == manifest.delList
               && again.regList == manifest.regList);

    const QString unusable = manifest.unusableReason();
    FUZZ_CHECK(!ApplicationFolder::hasControlCharacter(unusable));
    if (unusable.isEmpty()) {
        FUZZ_CHECK(!manifest.newVersion.isEmpty() && !manifest.server.isEmpty());
        FUZZ_CHECK(manifest.testFile.isEmpty() || !ApplicationFolder::downloadTarget(manifest.testFile).isEmpty());
        // No path of a usable manifest holds a control character.
        for (const QString &path : manifest.updateList + manifest.delList + manifest.regList
                                       + QStringList{manifest.testFile, manifest.signedIndex, manifest.signedRelease})
            FUZZ_CHECK(!ApplicationFolder::hasControlCharacter(path));
        for (auto it = manifest.patches.cbegin(); it != manifest.patches.cend(); ++it)
            FUZZ_CHECK(!ApplicationFolder::hasControlCharacter(it.key())
                       && !ApplicationFolder::hasControlCharacter(it.value().path));
    }
    const QList<Manifest::Item> items = manifest.items();
    FUZZ_CHECK(items.size() == manifest.itemCount());
    for (const Manifest::Item &item : items) {
        checkInsidePath(item.path);
        const QString target = ApplicationFolder::downloadTarget(item.path);
        if (!target.isEmpty())
            FUZZ_CHECK(ApplicationFolder::insidePath(target) == target);
        FUZZ_CHECK(manifest.urlOf(item.path).startsWith(manifest.server));
        FUZZ_CHECK(isLowerCase(manifest.digestOf(item.path)));
        const qint64 size = manifest.sizeOf(item.path);
        FUZZ_CHECK(size >= -1 && size <= ReleaseIndex::MaxFileBytes);
        const Manifest::Patch patch = manifest.patchOf(item.path);
        if (patch.isValid())
            FUZZ_CHECK(isLowerCase(patch.from));
    }
    for (auto it = manifest.sizes.cbegin(); it != manifest.sizes.cend(); ++it)
        FUZZ_CHECK(it.value() >= 0 && it.value() <= ReleaseIndex::MaxFileBytes);
    for (auto it = manifest.patches.cbegin(); it != manifest.patches.cend(); ++it)
        FUZZ_CHECK(it.value().isValid());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char *>(data), qsizetype(size));
    const QVariantMap map = ReqUtil::mapOf(body);

    // The version reply.
    checkVersion(map.value(VersionField).toString());
    // The manifest reply.
    checkManifest(Manifest::fromMap(map), body);
    return 0;
}

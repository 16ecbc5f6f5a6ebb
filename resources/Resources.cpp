#include "resources/Resources.h"

#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QImageReader>
#include <QLibraryInfo>
#include <QLocale>
#include <QPixmap>
#include <QPixmapCache>
#include <QString>

namespace {

// Resource paths take "/" on every platform.
const QString IconFolder = QStringLiteral(":/icon/");
const QString CatalogueFolder = QStringLiteral(":/ts");
const QString CatalogueFormat = QStringLiteral("%1/updater_%2.qm");
const QString QtCatalogueFolder = QStringLiteral(":/qt_ts");
const QString QtCatalogueFormat = QStringLiteral("%1/qtbase_%2.qm");

// The first image of a name is cached under the bare name, the n-th after it
// under the name, "#" and n.
QString cacheKey(const QString &name, int index)
{
    return index == 0 ? name : name + QLatin1Char('#') + QString::number(index);
}

QList<QPixmap> cachedImages(const QString &name)
{
    QList<QPixmap> images;
    QPixmap pixmap;
    while (QPixmapCache::find(cacheKey(name, images.size()), &pixmap))
        images.append(pixmap);
    return images;
}

QList<QPixmap> readImages(const QString &name)
{
    QList<QPixmap> images;
    QImageReader reader(IconFolder + name);
    do {
        const QImage image = reader.read();
        if (image.isNull())
            break;
        images.append(QPixmap::fromImage(image));
    } while (reader.jumpToNextImage());
    return images;
}

} // namespace

QIcon loadIcon(const QString &name)
{
    QList<QPixmap> images = cachedImages(name);
    if (images.isEmpty()) {
        images = readImages(name);
        for (int i = 0; i < images.size(); ++i)
            QPixmapCache::insert(cacheKey(name, i), images.at(i));
    }

    QIcon icon;
    for (const QPixmap &image : std::as_const(images))
        icon.addPixmap(image);
    return icon;
}

QString systemLanguageCode()
{
    return QLocale::system().name().left(2);
}

QString catalogPath(const QString &code)
{
    QString catalogue = code;
    if (code == QLatin1String("zh"))
        catalogue = QStringLiteral("zh_cn");
    else if (code == QLatin1String("ja"))
        catalogue = QStringLiteral("jp");
    return CatalogueFormat.arg(CatalogueFolder, catalogue);
}

QString qtCatalogPath(const QString &code)
{
    QString catalogue = code;
    if (code == QLatin1String("zh"))
        catalogue = QStringLiteral("zh_CN");
    else if (code == QLatin1String("jp"))
        catalogue = QStringLiteral("ja");
    if (catalogue.isEmpty())
        return QString();
    const QString folder = QDir::fromNativeSeparators(QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    for (const QString &path : {QtCatalogueFormat.arg(folder, catalogue),
                                QtCatalogueFormat.arg(QtCatalogueFolder, catalogue)}) {
        if (QFileInfo::exists(path))
            return path;
    }
    return QString();
}

#pragma once

// Paths relative to a root folder as the operations beneath it take them
// ("/" as separator, "" for the root itself); not for use outside fs/.

#include <QString>
#include <QStringList>

namespace RelativePath {

inline QStringList componentsOf(const QString &relative)
{
    return relative.split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

inline QString joined(const QStringList &components, qsizetype count)
{
    return components.mid(0, count).join(QLatin1Char('/'));
}

// Whether `relative` is written as joined() writes it: no empty part.
inline bool isClean(const QString &relative)
{
    return !relative.startsWith(QLatin1Char('/')) && !relative.endsWith(QLatin1Char('/'))
           && !relative.contains(QLatin1String("//"));
}

// The folder that holds `relative` ("" for the root's own entries).
inline QString parentOf(const QString &relative)
{
    if (isClean(relative)) {
        const qsizetype slash = relative.lastIndexOf(QLatin1Char('/'));
        return slash < 0 ? QString() : relative.left(slash);
    }
    const QStringList components = componentsOf(relative);
    return joined(components, components.size() - 1);
}

// The last part of `relative`.
inline QString nameOf(const QString &relative)
{
    if (isClean(relative))
        return relative.mid(relative.lastIndexOf(QLatin1Char('/')) + 1);
    return componentsOf(relative).value(componentsOf(relative).size() - 1);
}

} // namespace RelativePath

/*
 * Decides whether one dotted version is newer than another. isNewer() lets through only versions
 * that isOrdered() accepts, then compares them component by component as digit strings, and the
 * first difference settles it.
 */
#include "update/ReleaseVersion.h"

#include <QStringList>

#include <algorithm>

namespace {

// A longer version is taken for no version at all.
constexpr qsizetype MaxVersionLength = 256;

bool isDigits(const QString &text)
{
    // An empty component fails, so "1..2" and "1." are not versions. Digits of other scripts fail
    // too, because the comparison relies on the order of '0' to '9'.
    return !text.isEmpty() && std::all_of(text.cbegin(), text.cend(), [](QChar c) {
        return c >= QLatin1Char('0') && c <= QLatin1Char('9');
    });
}

// The value of a component without its leading zeros, compared as text of
// digits: no overflow, however long.
QString valueOf(const QString &component)
{
    // Stops before the last character, so "007" becomes "7" and "000" becomes "0", not an empty
    // string.
    qsizetype first = 0;
    while (first < component.size() - 1 && component.at(first) == QLatin1Char('0'))
        ++first;
    return component.mid(first);
}

int compareComponents(const QString &a, const QString &b)
{
    const QString x = valueOf(a);
    const QString y = valueOf(b);
    // Without leading zeros the longer number is the larger: "10" beats "9", which plain text
    // order would reverse.
    if (x.size() != y.size())
        return x.size() < y.size() ? -1 : 1;
    return x.compare(y);
}

bool explain(QString *why, const QString &text)
{
    // Always returns false, so callers can return it directly.
    if (why)
        *why = text;
    return false;
}

} // namespace

bool ReleaseVersion::isOrdered(const QString &version)
{
    if (version.isEmpty() || version.size() > MaxVersionLength)
        return false;
    const QStringList components = version.split(QLatin1Char('.'));
    return std::all_of(components.cbegin(), components.cend(), isDigits);
}

bool ReleaseVersion::isNewer(const QString &candidate, const QString &installed, QString *why)
{
    if (!isOrdered(candidate))
        return explain(why, QStringLiteral("the version \"%1\" is not one of dotted numbers").arg(candidate));
    if (installed.isEmpty())
        return true;
    if (!isOrdered(installed))
        return explain(why, QStringLiteral("the installed version \"%1\" is not one of dotted numbers")
                                .arg(installed));
    const QStringList a = candidate.split(QLatin1Char('.'));
    const QStringList b = installed.split(QLatin1Char('.'));
    for (qsizetype i = 0; i < qMax(a.size(), b.size()); ++i) {
        // Missing components count as 0: "1.2" equals "1.2.0", and "1.2.1" is newer than "1.2".
        const int order = compareComponents(a.value(i, QStringLiteral("0")), b.value(i, QStringLiteral("0")));
        if (order != 0)
            return order > 0 || explain(why, QStringLiteral("%1 is older than the installed %2")
                                                 .arg(candidate, installed));
    }
    return explain(why, QStringLiteral("%1 is the installed version").arg(candidate));
}

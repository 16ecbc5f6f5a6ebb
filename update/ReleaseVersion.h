#pragma once

#include <QString>

// How release versions are ordered, so that a release key never lets an
// older release in (a rollback).
//
// A version is a number of components separated by dots, each a whole
// number written in decimal digits: they compare from the left, each by its
// value (2.10 is newer than 2.9, 02 is 2), and missing components count as 0
// (2.1 is 2.1.0). Any other form ("2.1-beta", "2.1b", "", "2..1", a sign)
// cannot be ordered: such a version is never newer than another, nor is any
// version newer than it (but for an empty installed version, see isNewer()).
class ReleaseVersion
{
public:
    // Whether `version` is one that can be ordered.
    static bool isOrdered(const QString &version);
    // Whether `candidate` is newer than `installed`. An empty `installed`
    // (none recorded yet) is older than every ordered version. On false,
    // `why` says why.
    static bool isNewer(const QString &candidate, const QString &installed, QString *why = nullptr);
};

#pragma once

#include <QString>

// The version whose release failed its probation and was put back (see
// Probation), kept in the updater's own records (JournalRecords' file): the
// version query's answer of that same version is not offered again, so
// that a release that does not start is not installed over and over. A
// newer version is offered as ever; the next failure replaces the record.
class HeldBackVersion
{
public:
    // The version held back; empty when none is.
    static QString read();
    // Holds `version` back; false when the record could not be written.
    static bool hold(const QString &version);
    // Whether the answer `version` is the one held back.
    static bool isHeldBack(const QString &version);
};

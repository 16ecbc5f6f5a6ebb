#pragma once

#include <QString>

// The staging folders and journals of commits that this user began, kept in
// a place of the user's own outside the application folder: the updater's
// own settings file beside Kolu's (on Linux
// ~/.config/<organization>/kolu-updater.conf; on Windows in %APPDATA%).
// Recovery acts only on a staging folder recorded here, and on its journal
// only when the journal is the one recorded (by its digest): a staging
// folder that somebody else put into the application folder is never
// trusted. Every change is on the disk before the call returns.
class JournalRecords
{
public:
    struct Record
    {
        QString appDir;   // the application folder, absolute
        QString staging;  // the staging folder's name in it
        QString digest;   // the journal's digest; empty while it has none
        int attempts = 0; // recoveries tried and not settled
        int probations = 0; // probations of the release it installed begun and not decided
        bool isValid() const { return !staging.isEmpty(); }
    };

    // Adds `record`, or replaces the one of the same staging folder.
    static bool put(const Record &record);
    // The record of a staging folder; not valid when there is none.
    static Record find(const QString &appDir, const QString &staging);
    // Forgets the record of a staging folder.
    static bool forget(const QString &appDir, const QString &staging);
    // The file that holds the records.
    static QString fileName();
};

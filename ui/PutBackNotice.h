#pragma once

#include <QCoreApplication>
#include <QString>

// What the user is told when a release that an update installed did not
// start and the previous one was put back (see Probation): a box in the
// user's language, "Kolu 2.1 could not start, so Kolu 2.0 was put back.",
// with what happened and where the log is under it.
class PutBackNotice
{
    Q_DECLARE_TR_FUNCTIONS(PutBackNotice)

public:
    static QString text(const QString &failedVersion, const QString &previousVersion);
    // `failure`: how the release failed, as the log has it. Returns once
    // the box is closed.
    static void show(const QString &failedVersion, const QString &previousVersion, const QString &failure);
};

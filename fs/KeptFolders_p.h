#pragma once

// What KeptFolders keeps, for the operations beneath a folder (POSIX); not
// for use outside fs/.

#include "fs/KeptFolders.h"

#include <QHash>
#include <QSet>
#include <QString>

// The folders that a KeptFolders object keeps, by their path relative to its root.
struct KeptFolders::Data
{
    // The object of `root` that lives on this thread, the one made last
    // when there are several; nullptr when there is none.
    static Data *of(const QString &root);

    QString root;
    QHash<QString, int> folders;
    QSet<int> lent;  // descriptors that their holders close (keep())
    Data *outer = nullptr;  // the object made before on the same thread
};

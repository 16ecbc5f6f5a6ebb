#pragma once

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QStringList>

// Everything under a folder, hidden entries included: relative path -> file
// content, with folders as "path/" -> "". Two equal snapshots mean the folder
// is byte for byte the same.
using FolderSnapshot = QMap<QString, QByteArray>;

inline FolderSnapshot snapshotOf(const QString &root)
{
    FolderSnapshot snapshot;
    const QDir base(root);
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        const QString relative = base.relativeFilePath(path);
        if (info.isDir()) {
            snapshot.insert(relative + QLatin1Char('/'), QByteArray());
        } else {
            QFile file(path);
            file.open(QIODevice::ReadOnly);
            snapshot.insert(relative, file.readAll());
        }
    }
    return snapshot;
}

// Builds files and folders from "path=content" and "folder/" entries.
inline void populate(const QString &root, const QStringList &entries)
{
    for (const QString &entry : entries) {
        if (entry.endsWith(QLatin1Char('/'))) {
            QDir(root).mkpath(entry);
            continue;
        }
        const qsizetype eq = entry.indexOf(QLatin1Char('='));
        const QString path = root + QLatin1Char('/') + entry.left(eq);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(entry.mid(eq + 1).toUtf8());
    }
}

// The snapshot that populate() would give for `entries` (parents included).
inline FolderSnapshot snapshotFor(const QStringList &entries)
{
    FolderSnapshot snapshot;
    auto addParents = [&snapshot](const QString &path) {
        for (qsizetype slash = path.indexOf(QLatin1Char('/')); slash >= 0 && slash < path.size() - 1;
             slash = path.indexOf(QLatin1Char('/'), slash + 1))
            snapshot.insert(path.left(slash + 1), QByteArray());
    };
    for (const QString &entry : entries) {
        if (entry.endsWith(QLatin1Char('/'))) {
            addParents(entry);
            snapshot.insert(entry, QByteArray());
            continue;
        }
        const qsizetype eq = entry.indexOf(QLatin1Char('='));
        addParents(entry.left(eq));
        snapshot.insert(entry.left(eq), entry.mid(eq + 1).toUtf8());
    }
    return snapshot;
}

#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

class QTemporaryDir;

// The changes that one update run makes to the application folder, applied
// all at once or not at all.
//
// While the run goes on, nothing in the folder itself is touched: new files
// wait in a hidden staging folder inside the application folder (so that
// moving them into place is a rename on the same file system), and removals
// are only noted. commit() then carries the steps out in the order they were
// added, moving every file that is replaced or removed aside into the staging
// folder first; if any step fails, everything done so far is undone. The
// staging folder, with the kept-aside originals, goes when the object is
// destroyed, and an object destroyed without a successful commit() leaves the
// folder exactly as it found it.
class UpdateTransaction
{
public:
    explicit UpdateTransaction(const QString &appDir);
    ~UpdateTransaction();

    // False when the staging folder could not be created.
    bool isValid() const;
    QString appDir() const;
    QString stagingDir() const;

    // `path` relative to the application folder, cleaned and with "/" as
    // separator ("\" counts as one too); empty when it names the folder
    // itself or leads out of it (absolute, a drive, or ".." climbing above).
    static QString insidePath(const QString &path);

    // A fresh file name inside the staging folder for the new content of
    // `relativePath`; nothing is created.
    QString newStagedPath(const QString &relativePath);

    // Whether the file `relativePath` can be put in place or removed: the
    // target is not a folder, and the folder that will hold it is writable
    // (or can be created). A removal of something missing or of a folder is
    // allowed: it changes nothing.
    bool canReplace(const QString &relativePath) const;
    bool canRemove(const QString &relativePath) const;

    // Adds a step; returns its index.
    int replace(const QString &relativePath, const QString &stagedPath);
    int remove(const QString &relativePath);
    int stepCount() const;

    // Carries out every step. On failure the folder is put back and
    // failedStep() names the step that could not be carried out.
    bool commit();
    int failedStep() const;
    bool isCommitted() const;

private:
    enum class Kind { Replace, Remove };
    struct Step
    {
        Kind kind;
        QString relativePath;
        QString stagedPath;
    };
    // What a target held before the first step that touched it.
    struct Touched
    {
        QString relativePath;
        QString keptAside;  // where the original waits; empty when there was none
    };

    QString targetPath(const QString &relativePath) const;
    bool carryOut(int index);
    bool makeParentOf(const QString &target);
    void undo();

    QString m_appDir;
    std::unique_ptr<QTemporaryDir> m_staging;
    QList<Step> m_steps;
    QList<Touched> m_touched;
    QStringList m_createdDirs;  // in the order they were created
    int m_nextStaged = 0;
    int m_failedStep = -1;
    bool m_committed = false;
};

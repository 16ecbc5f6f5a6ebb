#pragma once

#include <QString>

#include <memory>

// While an object lives, the operations beneath `root` (FolderBeneath) on
// the thread that made it keep the folders they open (at most MaxFolders)
// and reach them again without walking from the root: a commit works in the
// same few folders thousands of times. A folder is reached the first time
// as always; later operations happen in the folder reached then, never
// through a link put in its place. Objects of one thread are made and go in
// the order of a stack, as scoped objects do. Does nothing on Windows.
class KeptFolders
{
public:
    static constexpr int MaxFolders = 256;

    explicit KeptFolders(const QString &root);
    ~KeptFolders();
    KeptFolders(const KeptFolders &) = delete;
    KeptFolders &operator=(const KeptFolders &) = delete;

    // Reaches the folder `relative` through `descriptor`, a folder that
    // the caller holds open (and keeps open while this object lives),
    // not by its name: a staging folder held since it was made. Does
    // nothing on Windows.
    void keep(const QString &relative, int descriptor);

    struct Data;  // the fs/ folder's own

private:
    std::unique_ptr<Data> d;
};

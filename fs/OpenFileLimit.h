#pragma once

// How many files the process may hold open at once, where the system sets a
// limit that a run of thousands of files can reach (POSIX: RLIMIT_NOFILE,
// often 1024 by default; Windows: the C runtime's table of descriptors, which
// a QFile's handle() takes a place in).
class OpenFileLimit
{
public:
    // Kept free for what else the process holds open: its sockets, the
    // log, the files being checked or committed.
    static constexpr int Reserve = 256;
    // The least allow() grants.
    static constexpr int Least = 16;

    OpenFileLimit() = delete;

    // How many of `wanted` more files may be held open: the limit is raised
    // as far as `wanted` and Reserve need and the system lets it (the soft
    // limit up to the hard one); at least Least, at most `wanted`.
    static int allow(int wanted);
};

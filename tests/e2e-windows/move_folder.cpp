// Usage: move-folder <from> <to>
//
// Moves a folder to another name as another program would (MoveFileExW, the
// call Explorer and "move" make): prints "moved", or "failed <error>" and
// ends with 1.

#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t **argv)
{
    if (argc != 3)
        return 2;
    if (!::MoveFileExW(argv[1], argv[2], 0)) {
        std::printf("failed %lu\n", ::GetLastError());
        std::fflush(stdout);
        return 1;
    }
    std::puts("moved");
    std::fflush(stdout);
    return 0;
}

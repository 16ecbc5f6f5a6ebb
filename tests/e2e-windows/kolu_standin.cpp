// A stand-in Kolu.exe for the end-to-end tests of the Windows build: each
// start appends "Kolu.exe <version> started in <working folder>" to
// kolu-started.log beside its folder (outside it, so that the folder's
// snapshot does not change), then it exits at once.
//
// KOLU_STANDIN_RUN_MS=<n> keeps it running for up to n ms, or until a line
// or the end arrives on its standard input (when it has one), as Kolu in use
// while the updater works. KOLU_STANDIN_EXIT_CODE=<n> ends it with that code.
// KOLU_STANDIN_CRASH=1 ends it by an access violation instead, as Windows
// ends a program that crashes: exit code 0xC0000005, no debugger asked for.

#include <windows.h>

#include <cwchar>
#include <string>

#ifndef KOLU_STANDIN_VERSION
#error "KOLU_STANDIN_VERSION names the release this stand-in belongs to"
#endif

namespace {

const wchar_t RecordName[] = L"kolu-started.log";

std::wstring environmentValue(const wchar_t *name)
{
    wchar_t value[64];
    const DWORD length = ::GetEnvironmentVariableW(name, value, DWORD(sizeof(value) / sizeof(value[0])));
    return length > 0 && length < sizeof(value) / sizeof(value[0]) ? std::wstring(value, length) : std::wstring();
}

// The folder that holds this program's folder, with a separator at its end.
std::wstring parentOfOwnFolder()
{
    wchar_t path[MAX_PATH * 4];
    const DWORD length = ::GetModuleFileNameW(nullptr, path, DWORD(sizeof(path) / sizeof(path[0])));
    std::wstring folder(path, length);
    for (int up = 0; up < 2; ++up) {
        const std::wstring::size_type slash = folder.find_last_of(L"\\/");
        if (slash == std::wstring::npos)
            return std::wstring();
        folder.resize(slash);
    }
    return folder + L"\\";
}

void appendToRecord(const std::wstring &line)
{
    const std::wstring record = parentOfOwnFolder() + RecordName;
    HANDLE file = ::CreateFileW(record.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, line.c_str(), int(line.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(std::string::size_type(bytes), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, line.c_str(), int(line.size()), &utf8[0], bytes, nullptr, nullptr);
    DWORD written = 0;
    ::WriteFile(file, utf8.data(), DWORD(utf8.size()), &written, nullptr);
    ::CloseHandle(file);
}

// Reads standard input until a line ends or the input does.
DWORD WINAPI readOneLine(void *)
{
    HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    // Started without a standard input (as the updater starts Kolu): it runs the whole time.
    if (input == nullptr || input == INVALID_HANDLE_VALUE || ::GetFileType(input) == FILE_TYPE_UNKNOWN)
        ::Sleep(INFINITE);
    char byte = 0;
    DWORD read = 0;
    while (input != nullptr && input != INVALID_HANDLE_VALUE && ::ReadFile(input, &byte, 1, &read, nullptr)
           && read == 1 && byte != '\n') {
    }
    return 0;
}

// What Windows Error Reporting does when it is told not to ask: the process
// ends with the exception's code. (Wine would start its debugger.)
LONG WINAPI endByException(EXCEPTION_POINTERS *exception)
{
    ::TerminateProcess(::GetCurrentProcess(), exception->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

} // namespace

int main()
{
    wchar_t folder[MAX_PATH * 4];
    const DWORD length = ::GetCurrentDirectoryW(DWORD(sizeof(folder) / sizeof(folder[0])), folder);
    appendToRecord(L"Kolu.exe " KOLU_STANDIN_VERSION L" started in " + std::wstring(folder, length) + L"\n");

    const std::wstring runMs = environmentValue(L"KOLU_STANDIN_RUN_MS");
    if (!runMs.empty()) {
        HANDLE reader = ::CreateThread(nullptr, 0, &readOneLine, nullptr, 0, nullptr);
        if (reader) {
            ::WaitForSingleObject(reader, DWORD(std::wcstoul(runMs.c_str(), nullptr, 10)));
            ::CloseHandle(reader);
        }
    }
    if (environmentValue(L"KOLU_STANDIN_CRASH") == L"1") {
        ::SetUnhandledExceptionFilter(&endByException);
        volatile int *nowhere = nullptr;
        *nowhere = 1;
    }
    const std::wstring exitCode = environmentValue(L"KOLU_STANDIN_EXIT_CODE");
    return exitCode.empty() ? 0 : int(std::wcstol(exitCode.c_str(), nullptr, 10));
}

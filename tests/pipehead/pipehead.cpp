// pipehead N PROGRAM [ARGUMENTS...]: runs PROGRAM with its standard output
// into a Windows pipe, copies the first N lines of it to our own standard
// output, then closes the pipe, as "PROGRAM | head -N" does; ends with
// PROGRAM's exit code. Under Wine a program started from Linux writes into
// a Unix pipe, whose state no Win32 call can see; this gives it the pipe
// that a Windows shell gives.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// One argument for the command line, quoted as the C runtime splits it.
std::string quoted(const char* arg)
{
    std::string q = "\"";
    std::size_t slashes = 0;
    for (const char* p = arg; *p; ++p) {
        if (*p == '\\') {
            ++slashes;
            continue;
        }
        q.append(*p == '"' ? slashes * 2 + 1 : slashes, '\\');
        slashes = 0;
        q += *p;
    }
    q.append(slashes * 2, '\\');
    return q + "\"";
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: pipehead N PROGRAM [ARGUMENTS...]\n");
        return 2;
    }
    long lines = std::strtol(argv[1], nullptr, 10);
    std::string command;
    for (int i = 2; i < argc; ++i)
        command += (i > 2 ? " " : "") + quoted(argv[i]);

    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE readEnd, writeEnd;
    if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) {
        std::fprintf(stderr, "pipehead: CreatePipe failed (%lu)\n", GetLastError());
        return 1;
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = writeEnd;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        std::fprintf(stderr, "pipehead: cannot start %s (%lu)\n", argv[2], GetLastError());
        return 1;
    }
    CloseHandle(writeEnd);
    CloseHandle(pi.hThread);

    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    char buf[4096];
    DWORD got = 0;
    while (lines > 0 && ReadFile(readEnd, buf, sizeof buf, &got, nullptr) && got > 0) {
        DWORD keep = 0;
        while (keep < got && lines > 0) {
            if (buf[keep++] == '\n')
                --lines;
        }
        DWORD done = 0;
        WriteFile(out, buf, keep, &done, nullptr);
    }
    CloseHandle(readEnd); // the reader goes away

    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD rc = 1;
    GetExitCodeProcess(pi.hProcess, &rc);
    CloseHandle(pi.hProcess);
    return int(rc);
}

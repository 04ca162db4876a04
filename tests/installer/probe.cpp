// Run by the installer test under Wine, beside the installed agent:
//
//   probe answer-dialog TITLE CONTROL SECONDS
//     waits (at most SECONDS) for a visible dialog of another program with
//     that title and a control of that id, prints the control's text and
//     presses the dialog's OK button. Exit code 0, or 1 when none showed.
//   probe run SECONDS PROGRAM ARGS...
//     starts PROGRAM (quoted) with ARGS joined by blanks as they are (no
//     quoting: an uninstaller's "_?=" folder must not be quoted) and
//     waits for it at most SECONDS. Exit code: the program's, or 124 when it
//     ran too long (it is then ended), 127 when it did not start.
//   probe version FILE
//     prints the file's product version, then its file version, from the
//     fixed part of its version information ("1.0.2.8 1.0.2.8").
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Search {
    const char* title;
    int control;
    HWND found;
};

BOOL CALLBACK match(HWND w, LPARAM p)
{
    auto* s = reinterpret_cast<Search*>(p);
    char cls[16] = {}, title[256] = {};
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    GetClassNameA(w, cls, sizeof cls);
    GetWindowTextA(w, title, sizeof title);
    // A hidden dialog of the same title (the agent's About box) is not it.
    if (pid != GetCurrentProcessId() && std::strcmp(cls, "#32770") == 0 &&
        std::strcmp(title, s->title) == 0 && IsWindowVisible(w) && GetDlgItem(w, s->control)) {
        s->found = w;
        return FALSE;
    }
    return TRUE;
}

int answer_dialog(const char* title, int control, int seconds)
{
    Search s{title, control, nullptr};
    for (DWORD start = GetTickCount(); !s.found; Sleep(50)) {
        EnumWindows(match, reinterpret_cast<LPARAM>(&s));
        if (!s.found && GetTickCount() - start > DWORD(seconds) * 1000) {
            std::fprintf(stderr, "probe: no dialog \"%s\" with control %d\n", title, control);
            return 1;
        }
    }
    char text[1024] = {};
    // WM_GETTEXT crosses processes: the system copies the text.
    SendMessageTimeoutA(GetDlgItem(s.found, control), WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text),
                        SMTO_ABORTIFHUNG, 5000, nullptr);
    std::fwrite(text, 1, std::strlen(text), stdout);
    std::fputc('\n', stdout);
    PostMessageA(s.found, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(s.found, IDOK)));
    return 0;
}

int run(int seconds, int argc, char** argv)
{
    std::string line = "\"" + std::string(argv[0]) + "\"";
    for (int i = 1; i < argc; i++)
        line += " " + std::string(argv[i]);
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        std::fprintf(stderr, "probe: cannot start %s (error %lu)\n", line.c_str(), GetLastError());
        return 127;
    }
    DWORD code = 124;
    if (WaitForSingleObject(pi.hProcess, DWORD(seconds) * 1000) == WAIT_OBJECT_0)
        GetExitCodeProcess(pi.hProcess, &code);
    else {
        std::fprintf(stderr, "probe: %s still running after %d s\n", line.c_str(), seconds);
        TerminateProcess(pi.hProcess, 124);
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return int(code);
}

int version(const char* file)
{
    DWORD size = GetFileVersionInfoSizeA(file, nullptr);
    std::string block(size, '\0');
    VS_FIXEDFILEINFO* f = nullptr;
    UINT len = 0;
    if (!size || !GetFileVersionInfoA(file, 0, size, block.data()) ||
        !VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&f), &len) || len < sizeof *f) {
        std::fprintf(stderr, "probe: no version information in %s\n", file);
        return 1;
    }
    std::printf("%u.%u.%u.%u %u.%u.%u.%u\n", HIWORD(f->dwProductVersionMS), LOWORD(f->dwProductVersionMS),
                HIWORD(f->dwProductVersionLS), LOWORD(f->dwProductVersionLS), HIWORD(f->dwFileVersionMS),
                LOWORD(f->dwFileVersionMS), HIWORD(f->dwFileVersionLS), LOWORD(f->dwFileVersionLS));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], "answer-dialog") == 0)
        return answer_dialog(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (argc >= 4 && std::strcmp(argv[1], "run") == 0)
        return run(std::atoi(argv[2]), argc - 3, argv + 3);
    if (argc == 3 && std::strcmp(argv[1], "version") == 0)
        return version(argv[2]);
    std::fprintf(
        stderr,
        "usage: probe answer-dialog TITLE CONTROL SECONDS | run SECONDS PROGRAM ARGS... | version FILE\n");
    return 2;
}

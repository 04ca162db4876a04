// zpoke: pokes and reads the tray agent's windows from outside, for the
// agent's end-to-end tests (a console program in the agent's Wine desktop).
//
//   zpoke post MSG [WPARAM [LPARAM]]   post a message to the agent's hidden main window
//   zpoke command ID                   post WM_COMMAND ID (a menu command)
//   zpoke power EVENT                  post WM_POWERBROADCAST EVENT (4 suspend, 7 resume)
//   zpoke windows [CLASS]              the desktop's top-level windows (of that class)
//   zpoke dialog CAPTION               each dialog (#32770) with that caption and its controls
//   zpoke main                         the agent's main window, or exit code 1
//   zpoke probe [PID|NAME]             resource figures of the agent (of PID, of each process NAME)
//   zpoke handles [PID]                each handle of the agent (or of PID): its type and name
//
// Output, one record a line:
//   window HWND pid PID visible 0|1 rect L T R B style STYLE class "CLASS" title "TITLE"
//   control ID visible 0|1 rect L T R B text "TEXT"
//   probe pid PID threads N handles N private_bytes N gdi N user N windows N   (-1: not available)
//   handle VALUE type "TYPE" name "NAME"
// Rectangles are screen coordinates; texts C-escaped (\\, \", \xNN).
// Numbers take C notation (0x...). Exit codes: 0 done, 1 window not found or
// the post failed, 2 bad usage.
#include "tests/common/resource_probe.h"
#include "tests/common/resource_probe_win32.h"

#include <windows.h>

#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The agent's main window: class and title are its string 1.
const char* const MAIN_CLASS = "Ridovade VI";
// Controls of the agent's dialogs: OK, the About fields, the error text.
const int CONTROL_IDS[] = {1, 1001, 1002, 1003, 1004, 1009, 1010, 1011};

bool number(const char* s, unsigned long long* out)
{
    char* end = nullptr;
    unsigned long long v = std::strtoull(s, &end, 0);
    if (!*s || *end)
        return false;
    *out = v;
    return true;
}

std::string escaped(const char* s)
{
    std::string out;
    for (; *s; ++s) {
        unsigned char c = static_cast<unsigned char>(*s);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += char(c);
        }
    }
    return out;
}

std::string window_text(HWND w)
{
    // WM_GETTEXT with a timeout: a hung owner must not hang the tool.
    char buf[512] = {};
    DWORD_PTR got = 0;
    if (!SendMessageTimeoutA(w, WM_GETTEXT, sizeof buf, reinterpret_cast<LPARAM>(buf), SMTO_ABORTIFHUNG, 3000,
                             &got))
        return std::string();
    buf[sizeof buf - 1] = 0;
    return buf;
}

void print_window(HWND w)
{
    char cls[256] = {};
    GetClassNameA(w, cls, sizeof cls);
    RECT r{};
    GetWindowRect(w, &r);
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    unsigned long style = static_cast<unsigned long>(GetWindowLongA(w, GWL_STYLE));
    std::printf(
        "window 0x%llx pid %lu visible %d rect %ld %ld %ld %ld style 0x%08lx class \"%s\" title \"%s\"\n",
        static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(w)), pid, IsWindowVisible(w) ? 1 : 0,
        r.left, r.top, r.right, r.bottom, style, escaped(cls).c_str(),
        escaped(window_text(w).c_str()).c_str());
}

void print_controls(HWND dlg)
{
    for (int id : CONTROL_IDS) {
        HWND c = GetDlgItem(dlg, id);
        if (!c)
            continue;
        RECT r{};
        GetWindowRect(c, &r);
        std::printf("control %d visible %d rect %ld %ld %ld %ld text \"%s\"\n", id,
                    IsWindowVisible(c) ? 1 : 0, r.left, r.top, r.right, r.bottom,
                    escaped(window_text(c).c_str()).c_str());
    }
}

std::vector<HWND> top_windows()
{
    std::vector<HWND> out;
    EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
            reinterpret_cast<std::vector<HWND>*>(p)->push_back(w);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&out));
    return out;
}

HWND main_window()
{
    HWND w = FindWindowA(MAIN_CLASS, nullptr);
    if (!w)
        std::fprintf(stderr, "zpoke: no window of class \"%s\"\n", MAIN_CLASS);
    return w;
}

int post(UINT msg, WPARAM wp, LPARAM lp)
{
    HWND w = main_window();
    if (!w)
        return 1;
    if (!PostMessageA(w, msg, wp, lp)) {
        std::fprintf(stderr, "zpoke: PostMessage failed (%lu)\n", GetLastError());
        return 1;
    }
    return 0;
}

int cmd_post(int argc, char** argv)
{
    unsigned long long msg, wp = 0, lp = 0;
    if (argc < 1 || !number(argv[0], &msg) || (argc > 1 && !number(argv[1], &wp)) ||
        (argc > 2 && !number(argv[2], &lp)))
        return 2;
    return post(UINT(msg), WPARAM(wp), LPARAM(lp));
}

int cmd_command(int argc, char** argv)
{
    unsigned long long id;
    if (argc != 1 || !number(argv[0], &id))
        return 2;
    return post(WM_COMMAND, WPARAM(id), 0);
}

int cmd_power(int argc, char** argv)
{
    unsigned long long ev;
    if (argc != 1 || !number(argv[0], &ev))
        return 2;
    return post(WM_POWERBROADCAST, WPARAM(ev), 0);
}

int cmd_windows(int argc, char** argv)
{
    if (argc > 1)
        return 2;
    for (HWND w : top_windows()) {
        char cls[256] = {};
        GetClassNameA(w, cls, sizeof cls);
        if (argc == 0 || std::strcmp(cls, argv[0]) == 0)
            print_window(w);
    }
    return 0;
}

int cmd_dialog(int argc, char** argv)
{
    if (argc != 1)
        return 2;
    int found = 0;
    for (HWND w : top_windows()) {
        char cls[256] = {};
        GetClassNameA(w, cls, sizeof cls);
        if (std::strcmp(cls, "#32770") != 0 || window_text(w) != argv[0])
            continue;
        print_window(w);
        print_controls(w);
        ++found;
    }
    return found ? 0 : 1;
}

int cmd_main(int argc, char**)
{
    if (argc != 0)
        return 2;
    HWND w = main_window();
    if (!w)
        return 1;
    print_window(w);
    return 0;
}

// Windows of a process: top-level, their children and message-only windows.
// Wine does not count USER objects (GetGuiResources says 0); windows are the
// USER objects that can be seen from outside there.
long window_count(DWORD pid)
{
    struct Count {
        DWORD pid;
        long n;
    } c{pid, 0};
    auto own = [](HWND w, LPARAM p) -> BOOL {
        auto* c = reinterpret_cast<Count*>(p);
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        if (owner == c->pid)
            ++c->n;
        return TRUE;
    };
    auto top = [](HWND w, LPARAM p) -> BOOL {
        auto* c = reinterpret_cast<Count*>(p);
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        if (owner == c->pid) {
            ++c->n;
            // Children belong to their parent's process.
            EnumChildWindows(
                w,
                [](HWND, LPARAM q) -> BOOL {
                    ++reinterpret_cast<Count*>(q)->n;
                    return TRUE;
                },
                p);
        }
        return TRUE;
    };
    EnumWindows(top, reinterpret_cast<LPARAM>(&c));
    HWND m = nullptr;
    for (int i = 0; i < 10000 && (m = FindWindowExA(HWND_MESSAGE, m, nullptr, nullptr)) != nullptr; ++i)
        own(m, reinterpret_cast<LPARAM>(&c));
    return c.n;
}

// NtQueryObject's classes and the string it returns (not in the SDK headers).
struct CountedString {
    USHORT length; // bytes
    USHORT room;
    PWSTR text;
};
using QueryObject = LONG(WINAPI*)(HANDLE, int, PVOID, ULONG, PULONG);
constexpr int OBJECT_NAME_INFORMATION = 1;
constexpr int OBJECT_TYPE_INFORMATION = 2;

std::string object_string(QueryObject query, HANDLE h, int what)
{
    alignas(8) unsigned char buf[2048] = {};
    ULONG got = 0;
    if (!query || query(h, what, buf, sizeof buf, &got) < 0)
        return "?";
    const auto* s = reinterpret_cast<const CountedString*>(buf);
    std::string out;
    for (USHORT i = 0; s->text && i < s->length / 2 && i < 512; ++i)
        out += s->text[i] < 0x80 ? char(s->text[i]) : '?';
    return out;
}

// The process a command reads: PID, 0 for zpoke itself, or the agent's.
// 2: bad usage, 1: no agent, 0: found.
int target_pid(int argc, char** argv, unsigned long long* pid)
{
    *pid = 0;
    if (argc > 1 || (argc == 1 && !number(argv[0], pid)))
        return 2;
    if (argc == 0) {
        HWND w = main_window();
        if (!w)
            return 1;
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        *pid = owner;
    } else if (*pid == 0) {
        *pid = GetCurrentProcessId();
    }
    return 0;
}

int cmd_handles(int argc, char** argv)
{
    unsigned long long pid = 0;
    if (int rc = target_pid(argc, argv, &pid))
        return rc;
    std::vector<unsigned long> values;
    HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, FALSE, DWORD(pid));
    if (!process || !process_handle_values(static_cast<unsigned long>(pid), &values)) {
        std::fprintf(stderr, "zpoke: cannot read the handles of process %llu (%lu)\n", pid, GetLastError());
        if (process)
            CloseHandle(process);
        return 1;
    }
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    auto query =
        ntdll ? reinterpret_cast<QueryObject>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryObject")))
              : nullptr;
    for (unsigned long v : values) {
        HANDLE mine = nullptr;
        std::string type = "?", name = "?";
        if (DuplicateHandle(process, reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(v)), GetCurrentProcess(),
                            &mine, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
            type = object_string(query, mine, OBJECT_TYPE_INFORMATION);
            name = object_string(query, mine, OBJECT_NAME_INFORMATION);
            CloseHandle(mine);
        }
        std::printf("handle 0x%lx type \"%s\" name \"%s\"\n", v, escaped(type.c_str()).c_str(),
                    escaped(name.c_str()).c_str());
    }
    CloseHandle(process);
    return 0;
}

// Read from this separate process, so that taking the figures adds nothing
// to them. -1: the figure is not available here.
// Processes whose image is NAME (case-insensitive), e.g. winedevice.exe,
// the host of the test hub's driver.
std::vector<DWORD> processes_named(const char* name)
{
    std::vector<DWORD> out;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE)
        return out;
    PROCESSENTRY32 pe{};
    pe.dwSize = sizeof pe;
    for (BOOL more = Process32First(snap, &pe); more; more = Process32Next(snap, &pe))
        if (lstrcmpiA(pe.szExeFile, name) == 0)
            out.push_back(pe.th32ProcessID);
    CloseHandle(snap);
    return out;
}

int cmd_probe(int argc, char** argv)
{
    std::vector<DWORD> pids;
    unsigned long long pid = 0;
    if (argc == 1 && !number(argv[0], &pid)) {
        pids = processes_named(argv[0]);
        if (pids.empty()) {
            std::fprintf(stderr, "zpoke: no process %s\n", argv[0]);
            return 1;
        }
    } else if (int rc = target_pid(argc, argv, &pid)) {
        return rc;
    } else {
        pids.push_back(DWORD(pid));
    }
    for (DWORD id : pids) {
        ResourceFigures f;
        if (!probe_process(long(id), &f)) {
            std::fprintf(stderr, "zpoke: cannot read process %lu (%lu)\n", id, GetLastError());
            return 1;
        }
        std::printf(
            "probe pid %lu threads %lld handles %lld private_bytes %lld gdi %lld user %lld windows %ld\n", id,
            static_cast<long long>(f.threads), static_cast<long long>(f.handles),
            static_cast<long long>(f.resident_bytes), static_cast<long long>(f.gdi_objects),
            static_cast<long long>(f.user_objects), window_count(id));
    }
    return 0;
}

struct Command {
    const char* name;
    int (*run)(int, char**);
};
const Command COMMANDS[] = {
    {"post", cmd_post},     {"command", cmd_command}, {"power", cmd_power}, {"windows", cmd_windows},
    {"dialog", cmd_dialog}, {"main", cmd_main},       {"probe", cmd_probe}, {"handles", cmd_handles},
};

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 2) {
        for (const Command& c : COMMANDS) {
            if (std::strcmp(argv[1], c.name) != 0)
                continue;
            int rc = c.run(argc - 2, argv + 2);
            if (rc == 2)
                std::fprintf(stderr, "zpoke: bad arguments for %s\n", c.name);
            std::fflush(stdout);
            return rc;
        }
    }
    std::fprintf(stderr, "usage: zpoke post|command|power|windows|dialog|main|probe|handles ...\n");
    return 2;
}

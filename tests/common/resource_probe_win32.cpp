// The resource probe on Windows: a process's kernel handles, threads,
// private bytes and GDI/USER objects, read through the system's own
// accounting so that the process under test runs no code of ours for it.
//
// Wine 8 answers some of these queries with a constant 0: the handle count
// (then the system-wide handle table, which Wine does keep, is counted),
// private bytes (Wine reports swap usage there) and the GUI resource counts.
// A 0 that cannot be true of a live process is reported as -1, not a figure.
#include "resource_probe_win32.h"
#include "resource_probe.h"

#include <windows.h>

#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace {

// NtQuerySystemInformation's handle table (class 16); not in the SDK headers.
struct HandleEntry {
    ULONG owner_pid;
    BYTE object_type;
    BYTE flags;
    USHORT value;
    PVOID object;
    ULONG access;
};
struct HandleTable {
    ULONG count;
    HandleEntry entries[1];
};
using QuerySystemInformation = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
constexpr ULONG SYSTEM_HANDLE_INFORMATION = 16;
constexpr LONG STATUS_INFO_LENGTH_MISMATCH = static_cast<LONG>(0xC0000004);

// The handle table entries of one process; false when the table cannot be read.
bool system_table_handles(DWORD pid, std::vector<unsigned long>* values)
{
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    auto query = ntdll ? reinterpret_cast<QuerySystemInformation>(
                             reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQuerySystemInformation")))
                       : nullptr;
    if (!query)
        return false;
    std::vector<unsigned char> buf(1 << 16);
    for (int tries = 0; tries < 8; ++tries) { // the table may grow between calls
        ULONG need = 0;
        LONG st = query(SYSTEM_HANDLE_INFORMATION, buf.data(), static_cast<ULONG>(buf.size()), &need);
        if (st == STATUS_INFO_LENGTH_MISMATCH) {
            buf.resize(std::max<size_t>(buf.size() * 2, need + 4096));
            continue;
        }
        if (st < 0 || buf.size() < sizeof(ULONG))
            return false;
        const auto* table = reinterpret_cast<const HandleTable*>(buf.data());
        size_t room = (buf.size() - offsetof(HandleTable, entries)) / sizeof(HandleEntry);
        size_t n = std::min<size_t>(table->count, room);
        values->clear();
        for (size_t i = 0; i < n; ++i)
            if (table->entries[i].owner_pid == pid)
                values->push_back(table->entries[i].value);
        return true;
    }
    return false;
}

int64_t handles_in_system_table(DWORD pid)
{
    std::vector<unsigned long> values;
    return system_table_handles(pid, &values) ? static_cast<int64_t>(values.size()) : -1;
}

} // namespace

bool process_handle_values(unsigned long pid, std::vector<unsigned long>* values)
{
    return system_table_handles(static_cast<DWORD>(pid), values);
}

namespace {

// Threads of the process, from a system-wide toolhelp snapshot (there is no
// per-process thread count query).
int64_t thread_count(DWORD pid)
{
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE)
        return -1;
    int64_t n = 0;
    THREADENTRY32 te{};
    te.dwSize = sizeof te;
    for (BOOL more = Thread32First(snap, &te); more; more = Thread32Next(snap, &te))
        if (te.th32OwnerProcessID == pid)
            ++n;
    CloseHandle(snap);
    return n;
}

} // namespace

bool probe_process(long pid, ResourceFigures* out)
{
    *out = ResourceFigures{};
    DWORD id = pid == 0 ? GetCurrentProcessId() : static_cast<DWORD>(pid);
    HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, id);
    if (!h)
        return false;
    DWORD code = 0;
    if (!GetExitCodeProcess(h, &code) || code != STILL_ACTIVE) {
        CloseHandle(h);
        return false;
    }
    // A live process holds handles (at least to its own image section), and
    // private memory; every process that has a window uses USER objects.
    DWORD handles = 0;
    if (GetProcessHandleCount(h, &handles) && handles > 0)
        out->handles = handles;
    else
        out->handles = handles_in_system_table(id);
    PROCESS_MEMORY_COUNTERS_EX mem{};
    mem.cb = sizeof mem;
    if (GetProcessMemoryInfo(h, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&mem), sizeof mem) &&
        mem.PrivateUsage > 0)
        out->resident_bytes = static_cast<int64_t>(mem.PrivateUsage);
    DWORD user = GetGuiResources(h, GR_USEROBJECTS);
    if (user > 0) {
        out->user_objects = user;
        out->gdi_objects = GetGuiResources(h, GR_GDIOBJECTS);
    }
    CloseHandle(h);
    out->threads = thread_count(id);
    return true;
}

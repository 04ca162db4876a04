// The resource probe on Windows: a process's kernel handles, threads,
// private bytes and GDI/USER objects, read through the system's own
// accounting so that the process under test runs no code of ours for it.
//
// Wine 8 answers some of these queries with a constant 0: the handle count
// (then the process's handle table is gone through entry by entry, see
// below), private bytes (Wine reports swap usage there) and the GUI resource
// counts (then the GDI objects are counted in the process's GDI handle
// table, which Wine keeps where Windows did, at the process environment
// block's GdiSharedHandleTable; USER objects stay unknown). A 0 that cannot
// be true of a live process is reported as -1, not a figure.
//
// The system-wide handle table (NtQuerySystemInformation class 16) is not
// read: to answer it, Wine's server walks every process's handles, and it
// crashes (taking every Wine program with it) when the walk comes at the
// moment a program is starting, as programs do all through a test run.
#include "resource_probe_win32.h"
#include "resource_probe.h"

#include <windows.h>

#include <psapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace {

using QuerySystemInformation = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
constexpr ULONG SYSTEM_PROCESS_INFORMATION_CLASS = 5;
constexpr LONG STATUS_INFO_LENGTH_MISMATCH = static_cast<LONG>(0xC0000004);

// The number of entries of the process's handle table, from the system's
// process list (Wine reports the table's allocated size there, which every
// handle value of the process lies within); 0 when it is not known.
ULONG handle_table_size(DWORD pid)
{
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    auto query = ntdll ? reinterpret_cast<QuerySystemInformation>(
                             reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQuerySystemInformation")))
                       : nullptr;
    if (!query)
        return 0;
    std::vector<unsigned char> buf(1 << 18);
    for (int tries = 0; tries < 8; ++tries) { // the list may grow between calls
        ULONG need = 0;
        LONG st = query(SYSTEM_PROCESS_INFORMATION_CLASS, buf.data(), static_cast<ULONG>(buf.size()), &need);
        if (st == STATUS_INFO_LENGTH_MISMATCH) {
            buf.resize(std::max<size_t>(buf.size() * 2, size_t(need) + 4096));
            continue;
        }
        if (st < 0)
            return 0;
        // Records chained by offsets; each one is checked to lie in the buffer.
        size_t at = 0;
        while (at + sizeof(SYSTEM_PROCESS_INFORMATION) <= buf.size()) {
            SYSTEM_PROCESS_INFORMATION rec;
            std::memcpy(&rec, buf.data() + at, sizeof rec);
            if (static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(rec.UniqueProcessId)) == pid)
                return rec.HandleCount;
            if (rec.NextEntryOffset == 0)
                break;
            at += rec.NextEntryOffset;
        }
        return 0;
    }
    return 0;
}

// The values of the handles the process holds, tried one by one below the
// table's size: in this process by asking for the handle's flags, in
// another by duplicating it into this one (and closing the copy), which
// reads only that process's own table. False when it cannot be read.
bool table_handles(DWORD pid, std::vector<unsigned long>* values)
{
    ULONG size = handle_table_size(pid);
    if (size == 0)
        return false;
    const bool self = pid == GetCurrentProcessId();
    HANDLE owner = self ? nullptr : OpenProcess(PROCESS_DUP_HANDLE, FALSE, pid);
    if (!self && !owner)
        return false;
    values->clear();
    for (ULONG i = 1; i <= size; ++i) { // handle values are multiples of 4 from 4
        HANDLE h = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(i) * 4);
        bool used = false;
        if (self) {
            DWORD flags = 0;
            used = GetHandleInformation(h, &flags) != 0;
        } else {
            HANDLE copy = nullptr;
            used =
                DuplicateHandle(owner, h, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS) != 0;
            if (used)
                CloseHandle(copy);
        }
        if (used)
            values->push_back(static_cast<unsigned long>(i) * 4);
    }
    if (owner)
        CloseHandle(owner);
    return true;
}

int64_t handles_in_table(DWORD pid)
{
    std::vector<unsigned long> values;
    return table_handles(pid, &values) ? static_cast<int64_t>(values.size()) : -1;
}

// The process's GDI handle table as Wine lays it out (64-bit): 0x10000
// entries of 24 bytes, an entry in use has a non-zero type at offset 14.
constexpr size_t GDI_ENTRIES = 0x10000;
constexpr size_t GDI_ENTRY_SIZE = 24;
constexpr size_t GDI_ENTRY_TYPE = 14;
constexpr size_t PEB_GDI_SHARED_HANDLE_TABLE = 0xF8; // 64-bit PEB
using QueryInformationProcess = LONG(WINAPI*)(HANDLE, int, PVOID, ULONG, PULONG);
struct BasicInformation { // ProcessBasicInformation (class 0)
    LONG exit_status;
    PVOID peb;
    ULONG_PTR affinity;
    LONG priority;
    ULONG_PTR pid;
    ULONG_PTR parent_pid;
};

int64_t gdi_objects_in_peb_table(HANDLE process)
{
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    auto query = ntdll ? reinterpret_cast<QueryInformationProcess>(
                             reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationProcess")))
                       : nullptr;
    BasicInformation basic{};
    ULONG got = 0;
    if (!query || query(process, 0, &basic, sizeof basic, &got) < 0 || !basic.peb)
        return -1;
    UINT_PTR table = 0;
    SIZE_T n = 0;
    if (!ReadProcessMemory(process, static_cast<const char*>(basic.peb) + PEB_GDI_SHARED_HANDLE_TABLE, &table,
                           sizeof table, &n) ||
        n != sizeof table || !table)
        return -1;
    std::vector<unsigned char> entries(GDI_ENTRIES * GDI_ENTRY_SIZE);
    if (!ReadProcessMemory(process, reinterpret_cast<const void*>(table), entries.data(), entries.size(),
                           &n) ||
        n != entries.size())
        return -1;
    int64_t used = 0;
    for (size_t i = 0; i < GDI_ENTRIES; ++i)
        if (entries[i * GDI_ENTRY_SIZE + GDI_ENTRY_TYPE] != 0)
            ++used;
    return used;
}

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
        out->handles = handles_in_table(id);
    PROCESS_MEMORY_COUNTERS_EX mem{};
    mem.cb = sizeof mem;
    if (GetProcessMemoryInfo(h, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&mem), sizeof mem) &&
        mem.PrivateUsage > 0)
        out->resident_bytes = static_cast<int64_t>(mem.PrivateUsage);
    DWORD user = GetGuiResources(h, GR_USEROBJECTS);
    if (user > 0) {
        out->user_objects = user;
        out->gdi_objects = GetGuiResources(h, GR_GDIOBJECTS);
    } else {
        out->gdi_objects = gdi_objects_in_peb_table(h);
    }
    CloseHandle(h);
    out->threads = thread_count(id);
    return true;
}

bool process_handle_values(unsigned long pid, std::vector<unsigned long>* values)
{
    return table_handles(static_cast<DWORD>(pid), values);
}

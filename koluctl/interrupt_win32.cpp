// Ctrl-C on Windows: the console runs the handler on a thread of its own;
// it only sets a flag that the waits look at every few milliseconds.
#include "koluctl/koluctl.h"

#include <windows.h>

#include <winternl.h>

#include <atomic>

namespace {

std::atomic<int> g_interrupted{0};

BOOL WINAPI on_console_event(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    g_interrupted.store(1);
    // A closed console ends the process as soon as the handler returns:
    // give the main thread time to release an imported device first.
    if (event == CTRL_CLOSE_EVENT)
        Sleep(4000);
    return TRUE;
}

// NtQueryInformationFile's FilePipeLocalInformation (24) and its record, as
// the driver kit declares them; the last two fields are what is read.
constexpr int FILE_PIPE_LOCAL_INFORMATION_CLASS = 24;
struct pipe_local_information {
    ULONG NamedPipeType, NamedPipeConfiguration, MaximumInstances, CurrentInstances, InboundQuota,
        ReadDataAvailable, OutboundQuota, WriteQuotaAvailable, NamedPipeState, NamedPipeEnd;
};
constexpr ULONG FILE_PIPE_DISCONNECTED_STATE = 1;
constexpr ULONG FILE_PIPE_CLOSING_STATE = 4;
constexpr NTSTATUS PIPE_BROKEN = NTSTATUS(0xC000014BL);
constexpr NTSTATUS PIPE_DISCONNECTED = NTSTATUS(0xC00000B0L);
constexpr NTSTATUS ACCESS_DENIED = NTSTATUS(0xC0000022L);

} // namespace

void interrupt_install()
{
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool interrupted()
{
    return g_interrupted.load() != 0;
}

// The pipe's own state: closing once the read end is closed (disconnected
// for a named pipe whose client has gone). Asked of the pipe without
// writing; a handle that is no such pipe tells nothing.
bool stream_reader_gone(intptr_t stream)
{
    HANDLE h = reinterpret_cast<HANDLE>(stream);
    if (h == nullptr || h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_PIPE)
        return false;
    pipe_local_information info = {};
    IO_STATUS_BLOCK io = {};
    NTSTATUS st = NtQueryInformationFile(h, &io, &info, sizeof info,
                                         FILE_INFORMATION_CLASS(FILE_PIPE_LOCAL_INFORMATION_CLASS));
    if (st == PIPE_BROKEN || st == PIPE_DISCONNECTED)
        return true;
    if (st == ACCESS_DENIED)
        return pipe_write_refused(stream);
    return st >= 0 && (info.NamedPipeState == FILE_PIPE_CLOSING_STATE ||
                       info.NamedPipeState == FILE_PIPE_DISCONNECTED_STATE);
}

bool pipe_write_refused(intptr_t pipe)
{
    DWORD done = 0;
    if (WriteFile(reinterpret_cast<HANDLE>(pipe), "", 0, &done, nullptr))
        return false;
    DWORD e = GetLastError();
    return e == ERROR_NO_DATA || e == ERROR_BROKEN_PIPE || e == ERROR_PIPE_NOT_CONNECTED;
}

bool output_reader_gone()
{
    return stream_reader_gone(reinterpret_cast<intptr_t>(GetStdHandle(STD_OUTPUT_HANDLE)));
}

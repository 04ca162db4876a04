// Ctrl-C on Windows: the console runs the handler on a thread of its own;
// it only sets a flag that the waits look at every few milliseconds.
#include "koluctl/koluctl.h"

#include <windows.h>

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

} // namespace

void interrupt_install()
{
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool interrupted()
{
    return g_interrupted.load() != 0;
}

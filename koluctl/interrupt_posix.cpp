// Ctrl-C on POSIX: SIGINT and SIGTERM only set a flag; the waits look at it
// every few milliseconds. SIGPIPE is ignored: a reader that went away must
// not end the program before it has released its device.
#include "koluctl/koluctl.h"

#include <csignal>

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void on_signal(int)
{
    g_interrupted = 1;
}

} // namespace

void interrupt_install()
{
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

bool interrupted()
{
    return g_interrupted != 0;
}

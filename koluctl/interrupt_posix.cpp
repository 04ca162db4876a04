// Ctrl-C on POSIX: SIGINT and SIGTERM only set a flag; the waits look at it
// every few milliseconds. SIGPIPE is ignored: a reader that went away must
// not end the program before it has released its device.
#include "koluctl/koluctl.h"

#include <csignal>
#include <poll.h>
#include <unistd.h>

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

bool stream_reader_gone(intptr_t stream)
{
    // No events asked for: only the conditions that poll always reports.
    // A pipe without a reader gives POLLERR, a socket whose peer has gone
    // or a hung-up terminal POLLHUP; a file or /dev/null neither.
    struct pollfd p = {};
    p.fd = int(stream);
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

bool output_reader_gone()
{
    return stream_reader_gone(STDOUT_FILENO);
}

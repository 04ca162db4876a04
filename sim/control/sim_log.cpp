/*
 * Formats each message into a 1024-byte buffer, cutting longer text, and writes it to stderr
 * unless its level is above a process-wide atomic threshold that may change at run time.
 */
#include "sim/control/sim_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {
std::atomic<int> g_level{1};
}

void sim_log_set_level(int level)
{
    g_level.store(level, std::memory_order_relaxed);
}

int sim_log_level()
{
    return g_level.load(std::memory_order_relaxed);
}

void sim_log(int level, const char* fmt, ...)
{
    if (level > sim_log_level())
        return;
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "sim: %s\n", buf); // one call per line, so threads do not interleave
}

/*
 * Formats on the caller's stack, then calls the installed sink or, without one, the platform
 * output.
 */
#include "kolu/platform/debug.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {
std::atomic<debug_sink_fn> g_sink_fn{nullptr};
std::atomic<void*> g_sink_ctx{nullptr};
} // namespace

void debug_set_sink(debug_sink_fn sink, void* ctx)
{
    // Context before function: the release store pairs with debug_print's acquire load, so whoever
    // sees the new sink also sees its context.
    g_sink_ctx.store(ctx, std::memory_order_relaxed);
    g_sink_fn.store(sink, std::memory_order_release);
}

void debug_print(const char* fmt, ...)
{
    char buf[DEBUG_PRINT_BUFFER];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    debug_sink_fn fn = g_sink_fn.load(std::memory_order_acquire);
    if (fn)
        fn(buf, g_sink_ctx.load(std::memory_order_relaxed));
    else
        debug_platform_write(buf);
}

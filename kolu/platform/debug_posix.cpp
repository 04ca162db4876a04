#include "kolu/platform/debug.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

void debug_platform_write(const char* text)
{
    static const bool enabled = std::getenv("KOLU_DEBUG") != nullptr;
    if (!enabled)
        return;
    // One write call per line keeps lines of different threads apart.
    std::size_t len = 0;
    while (text[len])
        ++len;
    ssize_t r = write(STDERR_FILENO, text, len);
    (void)r;
}

// Waiting for one socket with select, as the control channel and discovery
// do it.
#pragma once

#include "kolu/platform/sock.h"

#ifndef _WIN32
#include <cerrno>
#endif

enum class sock_wait_for { read, write };

// Waits up to ms milliseconds (-1: no limit) for s to become readable, or writable
// (a failed connect counts: it is reported in the exception set on Windows).
// select's result: > 0 ready, 0 time-out, < 0 error. A POSIX descriptor
// beyond FD_SETSIZE cannot be waited for and gives an error instead of an
// overrun of the set.
inline int sock_wait_ms(sock_t s, sock_wait_for what, int ms)
{
#ifndef _WIN32
    if (s < 0 || s >= FD_SETSIZE)
        return -1;
#endif
    for (;;) {
        fd_set set, except;
        FD_ZERO(&set);
        FD_ZERO(&except);
        FD_SET(s, &set);
        FD_SET(s, &except);
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        int r = select(static_cast<int>(s) + 1, what == sock_wait_for::read ? &set : nullptr,
                       what == sock_wait_for::write ? &set : nullptr,
                       what == sock_wait_for::write ? &except : nullptr, ms < 0 ? nullptr : &tv);
#ifndef _WIN32
        if (r < 0 && errno == EINTR)
            continue; // a signal is no socket error
#endif
        return r;
    }
}

inline int sock_wait(sock_t s, sock_wait_for what, int seconds)
{
    return sock_wait_ms(s, what, seconds < 0 ? -1 : seconds * 1000);
}

// The threads of this process (Linux: /proc/self/task), for checks that a
// component leaves none behind. Header only; native builds.
#pragma once

#include <dirent.h>

namespace common {

// How many threads this process has now (0 when /proc cannot be read).
inline int thread_count()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

} // namespace common

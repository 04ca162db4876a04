// The probe natively: everything but the heap comes from /proc, so it reads
// another process as well as this one; the heap figure is this process's
// own allocator (the sanitizers' allocator in their builds, where malloc's
// own statistics stay empty).
#include "tests/common/resource_probe.h"

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizers' runtime (gcc ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#define PROBE_SANITIZER_HEAP 1
#endif

namespace {

bool is_self(long pid)
{
    return pid == 0 || pid == long(getpid());
}

// Entries of a /proc folder other than . and ..; -1 when it cannot be read.
// With sockets, the folder is a descriptor folder: its sockets are counted
// there, and when it is this process's, the probe's own descriptor is left out.
int64_t count_entries(const std::string& dir, int64_t* sockets, bool self)
{
    DIR* d = opendir(dir.c_str());
    if (!d)
        return -1;
    const int own = dirfd(d);
    int64_t n = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        if (sockets) {
            if (self && std::atoi(e->d_name) == own)
                continue;
            char target[64];
            const std::string link = dir + "/" + e->d_name;
            const ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
            if (len > 0) {
                target[len] = 0;
                *sockets += std::strncmp(target, "socket:", 7) == 0;
            }
        }
        ++n;
    }
    closedir(d);
    return n;
}

int64_t resident_bytes(const std::string& dir)
{
    FILE* f = std::fopen((dir + "/statm").c_str(), "r");
    if (!f)
        return -1;
    long long size = 0, resident = -1;
    const int got = std::fscanf(f, "%lld %lld", &size, &resident);
    std::fclose(f);
    return got == 2 ? resident * sysconf(_SC_PAGESIZE) : -1;
}

int64_t own_heap_bytes()
{
#if defined(PROBE_SANITIZER_HEAP)
    return int64_t(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 m = mallinfo2();
    return int64_t(m.uordblks + m.hblkhd);
#endif
}

} // namespace

bool probe_process(long pid, ResourceFigures* out)
{
    const bool self = is_self(pid);
    const std::string dir = self ? std::string("/proc/self") : "/proc/" + std::to_string(pid);
    ResourceFigures f;
    f.threads = count_entries(dir + "/task", nullptr, self);
    int64_t sockets = 0;
    f.handles = count_entries(dir + "/fd", &sockets, self);
    if (f.threads < 0 || f.handles < 0)
        return false;
    f.sockets = sockets;
    f.resident_bytes = resident_bytes(dir);
    f.heap_bytes = self ? own_heap_bytes() : -1;
    *out = f;
    return true;
}

// The CPU time of this process and of each of its threads, for the
// benchmarks' CPU per byte and their shares of the run (which thread was
// on a CPU how long).
#pragma once

#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <map>
#include <string>

namespace bench {

struct ThreadCpu {
    std::string name; // the thread's name (pthread_setname_np)
    double cpu;       // CPU seconds so far
};

// CPU seconds of a clock (CLOCK_PROCESS_CPUTIME_ID, CLOCK_THREAD_CPUTIME_ID).
inline double cpu_clock(clockid_t id)
{
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU seconds of the whole process so far (every thread's).
inline double process_cpu()
{
    return cpu_clock(CLOCK_PROCESS_CPUTIME_ID);
}

// Every thread of the process by thread id. The per-thread CPU clock of a
// thread id is the kernel's (~tid << 3) | 6.
inline std::map<int, ThreadCpu> threads_now()
{
    std::map<int, ThreadCpu> m;
    DIR* d = opendir("/proc/self/task");
    if (!d)
        return m;
    while (dirent* e = readdir(d)) {
        const int tid = std::atoi(e->d_name);
        if (tid <= 0)
            continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(f, name);
        timespec ts{};
        const clockid_t id = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
        if (clock_gettime(id, &ts) == 0)
            m[tid] = {name, static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9};
    }
    closedir(d);
    return m;
}

// CPU seconds of the threads named name.
inline double threads_cpu(const std::string& name)
{
    double sum = 0;
    for (const auto& [tid, t] : threads_now())
        if (t.name == name)
            sum += t.cpu;
    return sum;
}

} // namespace bench

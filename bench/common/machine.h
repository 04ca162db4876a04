// The line every benchmark starts its report with: the machine it ran on
// and its load, since the figures only compare within one run.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/utsname.h>
#include <thread>

namespace bench {

inline void print_machine()
{
    utsname u{};
    uname(&u);
    std::string model = "?";
    std::ifstream f("/proc/cpuinfo");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("model name", 0) == 0) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    double load[3] = {};
    getloadavg(load, 3);
    std::printf("machine: %u CPUs (%s), %s %s, load %.1f %.1f %.1f\n", std::thread::hardware_concurrency(),
                model.c_str(), u.sysname, u.release, load[0], load[1], load[2]);
}

} // namespace bench

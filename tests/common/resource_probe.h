// tests/common/resource_probe.h
// Figures of one process's resources, read from outside its code paths so
// that soak tests can compare them cycle after cycle. -1: not available on
// this platform.
#pragma once
#include <cstdint>

struct ResourceFigures {
    int64_t threads = -1;
    int64_t handles = -1;        // open descriptors natively, kernel handles on Windows
    int64_t sockets = -1;        // of those, sockets (natively)
    int64_t resident_bytes = -1; // resident set natively, private bytes on Windows
    int64_t heap_bytes = -1;     // bytes in use by malloc (natively)
    int64_t gdi_objects = -1;    // Windows
    int64_t user_objects = -1;   // Windows
};

// pid 0: this process. False when the process cannot be read.
bool probe_process(long pid, ResourceFigures* out);

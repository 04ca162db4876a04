// The library's debug output: one formatted line per call, to the debugger
// output on Windows (OutputDebugStringA) and to stderr on POSIX when the
// environment variable KOLU_DEBUG is set. Tests replace the sink to assert
// on the exact texts.
#pragma once

#include <cstddef>

// Size of the formatting buffer; longer texts are cut (always terminated).
inline constexpr std::size_t DEBUG_PRINT_BUFFER = 512;

// printf-style; the buffer lives on the caller's stack, so any number of
// threads may print at once.
void debug_print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Receives every formatted line. Called on the printing thread.
using debug_sink_fn = void (*)(const char* text, void* ctx);

// Replaces the sink (nullptr restores the platform output). Meant to be set
// once, before other threads print (tests install one capture for the whole
// program); the sink and its context must outlive every printing thread.
void debug_set_sink(debug_sink_fn sink, void* ctx);

// The platform output on its own (what the default sink does).
void debug_platform_write(const char* text);

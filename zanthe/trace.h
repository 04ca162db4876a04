// DebugTrace: the agent's debug output, one formatted text per call to the
// debugger output (OutputDebugStringA).
#pragma once

#include <cstdarg>
#include <cstddef>

// Size of the formatting buffer: at most 2047 characters, always terminated.
inline constexpr std::size_t TRACE_BUFFER = 2048;

// Formats into out (TRACE_BUFFER bytes), cutting longer output.
void FormatTrace(char* out, const char* fmt, va_list args);

void DebugTrace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Where DebugTrace's texts go instead of the debugger output: tests assert
// on the exact texts with it. nullptr restores the debugger output.
using TraceSink = void (*)(const char* text);
void SetTraceSink(TraceSink sink);

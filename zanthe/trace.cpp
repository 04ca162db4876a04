/*
 * Formats each text on the stack and passes it to the installed sink, or to the debugger without
 * one.
 */
#include "zanthe/trace.h"

#include <cstdio>
#include <windows.h>

void FormatTrace(char* out, const char* fmt, va_list args)
{
    // vsnprintf cuts and terminates; a formatting error leaves an empty text.
    if (std::vsnprintf(out, TRACE_BUFFER, fmt, args) < 0)
        out[0] = '\0';
}

namespace {
TraceSink g_sink;
}

void SetTraceSink(TraceSink sink)
{
    g_sink = sink;
}

void DebugTrace(const char* fmt, ...)
{
    char text[TRACE_BUFFER];
    va_list args;
    va_start(args, fmt);
    FormatTrace(text, fmt, args);
    va_end(args);
    // The buffer ends with this call, so a sink must copy what it keeps.
    if (g_sink)
        g_sink(text);
    else
        OutputDebugStringA(text);
}

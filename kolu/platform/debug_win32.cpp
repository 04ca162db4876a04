/*
 * Hands each text unchanged to the debugger, without an environment switch.
 */
#include "kolu/platform/debug.h"

#include <windows.h>

void debug_platform_write(const char* text)
{
    OutputDebugStringA(text);
}

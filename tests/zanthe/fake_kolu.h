// A scripted stand-in for kolu.dll: the exports the agent calls, serving
// prepared server lists and recording every call. Built as a DLL named
// kolu.dll beside the agent's tests, so the agent's code reaches it exactly
// as it reaches the real library (import library, dllimport data).
#pragma once

#include "kolu.h"

#if defined(FAKE_KOLU_BUILD)
#define FAKE_API __declspec(dllexport)
#else
#define FAKE_API __declspec(dllimport)
#endif

extern "C" {

enum FakeFn {
    FAKE_OPEN,
    FAKE_CLOSE,
    FAKE_SCAN,
    FAKE_LIST,
    FAKE_IMPORT,
    FAKE_UNIMPORT,
    FAKE_PERF_TEST,
    FAKE_PERF_RESULT
};

struct FakeCall {
    int fn;     // FakeFn
    unsigned a; // first argument (server address, window, ...)
    unsigned b; // second argument (deviceID, size, ...)
};

// Forgets the calls and the servers; KOLUOpen returns 0, the rate 0.
FAKE_API void fake_reset(void);
// The list that KOLUGetServerList serves from now on (copied; n may be 0).
FAKE_API void fake_set_servers(const _KOLU_SERVER* servers, int n);
// What KOLUGetServerList returns, whatever the list (negative counts too).
FAKE_API void fake_set_list_result(int n);
FAKE_API void fake_set_perf_result(int rate);
FAKE_API void fake_set_open_result(int result);
// Runs at the start of every KOLUGetPerformanceResult (nullptr: none), as
// the caller waits for the library: what the library sends meanwhile.
FAKE_API void fake_set_perf_hook(void (*hook)(void));
// Copies up to max recorded calls; returns how many were recorded.
FAKE_API int fake_calls(FakeCall* out, int max);
}

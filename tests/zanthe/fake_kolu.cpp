/*
 * Answers the agent's library calls from a few globals that the tests prepare through the fake_
 * functions. Most KOLU functions first record their arguments and then return a prepared value or
 * 0; KOLURequestUnimportDevice and KOLUOption return 0 without a record. One mutex guards the
 * shared state, and recorded calls pile up until fake_reset.
 */
#include "tests/zanthe/fake_kolu.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

char computerName[32];

namespace {

std::mutex g_mu;
std::vector<FakeCall> g_calls;
std::vector<_KOLU_SERVER> g_servers;
// A separate flag is needed because 0 and negative numbers are valid forced results, so no value
// of g_listResult could mean "not forced".
bool g_listForced = false;
int g_listResult = 0;
int g_perfResult = 0;
int g_openResult = 0;
void (*g_perfHook)(void) = nullptr;

void Record(int fn, unsigned a, unsigned b)
{
    // Takes the lock itself. std::mutex is not recursive, so a caller must not hold g_mu here.
    std::lock_guard<std::mutex> lock(g_mu);
    g_calls.push_back({fn, a, b});
}

} // namespace

extern "C" {

void fake_reset(void)
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_calls.clear();
    g_servers.clear();
    g_listForced = false;
    g_perfResult = 0;
    g_openResult = 0;
    g_perfHook = nullptr;
}

void fake_set_servers(const _KOLU_SERVER* servers, int n)
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_servers.assign(servers, servers + n);
}

void fake_set_list_result(int n)
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_listForced = true;
    g_listResult = n;
}

void fake_set_perf_result(int rate)
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_perfResult = rate;
}

void fake_set_open_result(int result)
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_openResult = result;
}

void fake_set_perf_hook(void (*hook)(void))
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_perfHook = hook;
}

int fake_calls(FakeCall* out, int max)
{
    std::lock_guard<std::mutex> lock(g_mu);
    int n = static_cast<int>(g_calls.size());
    // With max 0 nothing is written, so out may then be null.
    std::copy_n(g_calls.begin(), std::min(n, max), out);
    return n;
}

int KOLUOpen(msgwin_t, unsigned int notifyMessage, int pidFilter, int vidFilter)
{
    // The product id goes into the high half and the vendor id into the low half: 0x0101 and
    // 0x2a5f are recorded as 0x01012a5f.
    Record(FAKE_OPEN, notifyMessage, unsigned(pidFilter) << 16 | unsigned(vidFilter));
    return g_openResult;
}

int KOLUClose(void)
{
    Record(FAKE_CLOSE, 0, 0);
    return 0;
}

int KOLUManualScan(void)
{
    Record(FAKE_SCAN, 0, 0);
    return 0;
}

// As the library does: records copied in order, each device's server
// pointer naming the caller's record.
int KOLUGetServerList(_KOLU_SERVER* buffer, int maxCount)
{
    Record(FAKE_LIST, unsigned(maxCount), 0);
    std::lock_guard<std::mutex> lock(g_mu);
    int n = std::min(int(g_servers.size()), maxCount);
    for (int i = 0; i < n; ++i) {
        buffer[i] = g_servers[std::size_t(i)];
        for (auto& d : buffer[i].devices)
            d.server = &buffer[i];
    }
    // A forced result changes only the returned number. With two servers, room for both and -1
    // forced, two records are still copied.
    return g_listForced ? g_listResult : n;
}

int KOLUImportDevice(unsigned int server, unsigned int deviceID)
{
    Record(FAKE_IMPORT, server, deviceID);
    return 0;
}

int KOLUUnimportDevice(unsigned int server, unsigned int deviceID)
{
    Record(FAKE_UNIMPORT, server, deviceID);
    return 0;
}

int KOLURequestUnimportDevice(unsigned int, unsigned int)
{
    return 0;
}

int KOLUDoPerformanceTest(unsigned int server, unsigned int size)
{
    Record(FAKE_PERF_TEST, server, size);
    return 0;
}

int KOLUGetPerformanceResult(unsigned int server)
{
    Record(FAKE_PERF_RESULT, server, 0);
    void (*hook)(void);
    {
        // The hook is copied under the lock but runs without it, because a hook that calls the
        // library or a fake_ function would otherwise deadlock.
        std::lock_guard<std::mutex> lock(g_mu);
        hook = g_perfHook;
    }
    if (hook)
        hook();
    // The rate is read after the hook, so a hook can still set the result of this very call.
    std::lock_guard<std::mutex> lock(g_mu);
    return g_perfResult;
}

int KOLUOption(unsigned int, unsigned int)
{
    return 0;
}
}

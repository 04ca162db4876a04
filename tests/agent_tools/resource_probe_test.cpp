// The Windows resource probe counts what a process really holds: handles,
// threads and GDI objects opened and closed show up one for one, another
// process is read by its id, and an ended one is not read at all; probing
// goes on while other programs start and end.
#include "tests/common/resource_probe.h"
#include "tests/common/resource_probe_win32.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

ResourceFigures self()
{
    ResourceFigures f;
    EXPECT_TRUE(probe_process(0, &f));
    return f;
}

TEST(ResourceProbe, CountsHandlesOpenedAndClosed)
{
    ResourceFigures before = self();
    ASSERT_GT(before.handles, 0);
    std::vector<HANDLE> events;
    for (int i = 0; i < 16; ++i)
        events.push_back(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    EXPECT_EQ(self().handles, before.handles + 16);
    for (HANDLE h : events)
        CloseHandle(h);
    EXPECT_EQ(self().handles, before.handles);
}

TEST(ResourceProbe, CountsThreadsStartedAndEnded)
{
    ResourceFigures before = self();
    ASSERT_GE(before.threads, 1);
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::vector<HANDLE> threads;
    for (int i = 0; i < 3; ++i)
        threads.push_back(CreateThread(
            nullptr, 0,
            [](void* e) -> DWORD { return WaitForSingleObject(static_cast<HANDLE>(e), INFINITE); }, stop, 0,
            nullptr));
    EXPECT_EQ(self().threads, before.threads + 3);
    SetEvent(stop);
    WaitForMultipleObjects(DWORD(threads.size()), threads.data(), TRUE, 10000);
    for (HANDLE t : threads)
        CloseHandle(t);
    CloseHandle(stop);
    EXPECT_EQ(self().threads, before.threads);
}

TEST(ResourceProbe, CountsGdiObjectsCreatedAndDeleted)
{
    ResourceFigures before = self();
    ASSERT_GT(before.gdi_objects, 0); // the stock objects at least
    std::vector<HBRUSH> brushes;
    for (int i = 0; i < 10; ++i)
        brushes.push_back(CreateSolidBrush(RGB(i, 0, 0)));
    EXPECT_EQ(self().gdi_objects, before.gdi_objects + 10);
    for (HBRUSH b : brushes)
        DeleteObject(b);
    EXPECT_EQ(self().gdi_objects, before.gdi_objects);
}

// Probes this process over and over while the file KOLU_PROBE_WHILE names
// exists (at most 60 s), each probe answering with its figures; started by
// probe_beside_starts.sh while programs start and end beside it, as they do
// all through a test run.
TEST(ResourceProbe, DISABLED_ProbesForAWhile)
{
    const char* file = std::getenv("KOLU_PROBE_WHILE");
    ASSERT_TRUE(file);
    const DWORD start = GetTickCount();
    std::printf("probing\n");
    std::fflush(stdout);
    long rounds = 0, bad = 0;
    while (GetFileAttributesA(file) != INVALID_FILE_ATTRIBUTES && GetTickCount() - start < 60000) {
        ResourceFigures f;
        if (!probe_process(0, &f) || f.handles <= 0)
            ++bad;
        // The handle list is the quick part: it is read more often.
        for (int i = 0; i < 16; ++i) {
            std::vector<unsigned long> values;
            if (!process_handle_values(GetCurrentProcessId(), &values) || values.empty())
                ++bad;
        }
        ++rounds;
    }
    EXPECT_EQ(bad, 0);
    EXPECT_GT(rounds, 0);
    std::printf("probed %ld rounds\n", rounds);
}

// The other process: this program again, running only this (disabled)
// test, which waits until it is ended; bounded, so that nothing is left
// behind if the parent fails first.
TEST(ResourceProbe, DISABLED_ChildWaits)
{
    Sleep(30000);
}

TEST(ResourceProbe, ReadsAnotherProcessUntilItEnds)
{
    char exe[MAX_PATH] = {};
    ASSERT_GT(GetModuleFileNameA(nullptr, exe, sizeof exe), 0u);
    char cmd[MAX_PATH + 96];
    wsprintfA(cmd, "\"%s\" --gtest_also_run_disabled_tests --gtest_filter=ResourceProbe.DISABLED_ChildWaits",
              exe);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // A child that has started for good: ending one still suspended in its
    // start-up is a path Wine's server handles badly under load.
    ASSERT_TRUE(CreateProcessA(nullptr, cmd, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    ResourceFigures f;
    EXPECT_TRUE(probe_process(long(pi.dwProcessId), &f));
    EXPECT_GE(f.threads, 1);
    EXPECT_GT(f.handles, 0);
    TerminateProcess(pi.hProcess, 3);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
    EXPECT_FALSE(probe_process(long(pi.dwProcessId), &f));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

} // namespace

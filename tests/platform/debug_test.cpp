/*
 * These tests send text through debug_print and compare what the log capture recorded with the
 * exact lines expected, for formatting, truncation and concurrent callers. Each test clears the
 * capture first, so that its counts cover only its own output.
 */
#include "kolu/platform/debug.h"
#include "tests/common/log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

TEST(DebugPrint, FormatsOneLinePerCall)
{
    testlog::clear();
    debug_print("rudp_stop\n");
    debug_print(">> do_connect: success. ip=0x%08x, port=%d\n", 0x0100007fu, 5000);
    EXPECT_EQ(testlog::lines(), (std::vector<std::string>{
                                    "rudp_stop\n", ">> do_connect: success. ip=0x0100007f, port=5000\n"}));
}

TEST(DebugPrint, CutsAtBufferSizeAndTerminates)
{
    testlog::clear();
    std::string longer(2000, 'x');
    debug_print("%s", longer.c_str());
    auto all = testlog::lines();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0], std::string(DEBUG_PRINT_BUFFER - 1, 'x'));
}

TEST(DebugPrint, ThreadsDoNotShareTheBuffer)
{
    testlog::clear();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i)
                debug_print("thread %d line %d\n", t, i);
        });
    for (auto& th : threads)
        th.join();
    // Threads may interleave their lines in any order, so each of the 800 texts is looked up
    // separately.
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 200; ++i)
            ASSERT_EQ(testlog::count("thread " + std::to_string(t) + " line " + std::to_string(i) + "\n"),
                      1u);
}

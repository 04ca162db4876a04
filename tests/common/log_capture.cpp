/*
 * Registers a debug sink during static initialisation that stores each text in one mutex-guarded
 * list and then passes it to the platform output. Queries copy the list under the lock and search
 * the copy, while wait_for sleeps on the condition variable that the sink signals. The list is
 * shared by the whole program, so a test calls clear() before it asserts on new lines.
 */
#include "tests/common/log_capture.h"

#include "kolu/platform/debug.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

struct Capture {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
};

Capture& capture()
{
    // Never destroyed: threads that outlive main may still print.
    static Capture* c = new Capture;
    return *c;
}

void sink(const char* text, void*)
{
    Capture& c = capture();
    {
        std::lock_guard<std::mutex> lock(c.mu);
        c.lines.emplace_back(text);
    }
    c.cv.notify_all();
    debug_platform_write(text);
}

const bool installed = [] {
    debug_set_sink(sink, nullptr);
    return true;
}();

} // namespace

namespace testlog {

void clear()
{
    std::lock_guard<std::mutex> lock(capture().mu);
    capture().lines.clear();
}

std::vector<std::string> lines()
{
    std::lock_guard<std::mutex> lock(capture().mu);
    return capture().lines;
}

std::size_t count(const std::string& text)
{
    auto all = lines();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), text));
}

bool contains(const std::string& text)
{
    return count(text) > 0;
}

std::size_t count_prefix(const std::string& prefix)
{
    auto all = lines();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// The predicate is checked before sleeping, so a line captured earlier satisfies the wait at once.
// Returns false on time-out.
bool wait_for(const std::string& text, uint32_t timeout_ms)
{
    (void)installed;
    Capture& c = capture();
    std::unique_lock<std::mutex> lock(c.mu);
    return c.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                         [&] { return std::find(c.lines.begin(), c.lines.end(), text) != c.lines.end(); });
}

} // namespace testlog

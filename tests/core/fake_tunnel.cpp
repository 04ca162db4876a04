#include "tests/core/fake_tunnel.h"

#include "kolu/core/registry.h"
#include "kolu/core/tunnel_hook.h"

namespace fake_tunnel {

std::atomic<int> starts{0};
std::atomic<int> fail_start{0};
std::atomic<int> last_port{0};

namespace {
// The second event a thread waits on: set to end it by itself. Keyed by
// the entry through its tunnel pointer, which the fake owns.
struct state {
    os_handle self_end = nullptr;
};
} // namespace

void end_by_itself(import_entry* imp)
{
    os_event_set(reinterpret_cast<state*>(imp->tunnel)->self_end);
}

} // namespace fake_tunnel

int device_thread_start(import_entry* imp)
{
    using namespace fake_tunnel;
    if (fail_start.load())
        return -1;
    auto* st = new state;
    os_event_init(&st->self_end, 1, 0);
    imp->tunnel = reinterpret_cast<device_tunnel*>(st);
    // Recorded before the start is counted: a test that sees the count may
    // read the port at once, before the new thread has run.
    last_port.store(imp->port);
    try {
        imp->thread = std::thread([imp, st] {
            os_event_wait2(imp->exit_event, st->self_end, OS_WAIT_INFINITE);
            imp->tunnel = nullptr;
            os_handle_close(st->self_end);
            delete st;
            device_thread_end(imp);
        });
    } catch (...) {
        imp->tunnel = nullptr;
        os_handle_close(st->self_end);
        delete st;
        return -1;
    }
    starts.fetch_add(1);
    return 0;
}

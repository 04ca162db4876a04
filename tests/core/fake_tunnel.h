// A stand-in for the device tunnel (RUDP connection, hub driver, server
// device) behind device_thread_start: its thread waits for exit_event, or
// ends by itself when told to, and reports its end as the real one does.
#pragma once

#include <atomic>

struct import_entry;

namespace fake_tunnel {

extern std::atomic<int> starts;     // threads started
extern std::atomic<int> fail_start; // 1: device_thread_start fails
extern std::atomic<int> last_port;  // imp->port seen by the last thread
// Ends the thread of imp by itself, as a tunnel that failed.
void end_by_itself(import_entry* imp);

} // namespace fake_tunnel

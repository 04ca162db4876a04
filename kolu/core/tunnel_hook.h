// The seam between an accepted import and the device tunnel (kolu/tunnel).
//
// The control thread accepts an importResponse (handle_import_dev_rsp), sets
// the import_entry's port, exit_event (manual reset, not set) and running = 1,
// importing = 0, and then calls device_thread_start. From then on the device
// thread owns the tunnel; the control thread ends it with stop_tunnel (sets
// exit_event, joins imp->thread).
#pragma once

struct import_entry;

// Implemented by kolu/tunnel. Starts imp's device thread and stores it in
// imp->thread. 0 when it runs; -1 when it could not be started (nothing of
// the tunnel is left behind; the caller undoes its own fields). The thread
// may keep its working state in imp->tunnel and must release it before it
// ends.
int device_thread_start(import_entry* imp);

// Implemented by kolu/core, for the device thread: its last act. Posts
// WM_TUNNEL_ENDED (server address, imp->generation) to the control window and
// clears imp->running; the control thread then forgets the import (and
// joins the thread), so imp must not be touched after this call.
void device_thread_end(import_entry* imp);

// The forced-unplug switch set by KOLUOption (any thread).
int kolu_force_unplug();

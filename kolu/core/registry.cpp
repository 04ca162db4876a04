#include "kolu/core/registry.h"

#include "kolu/control/control.h"
#include "kolu/core/library.h"
#include "kolu/discovery/discovery.h"
#include "kolu/platform/debug.h"
#include "kolu/platform/msgwin.h"

#include <cstring>
#include <new>

namespace {

server_entry* entry_of(dlist* node)
{
    return node ? dlist_entry(node, server_entry, node) : nullptr;
}

import_entry* import_of(dlist* node)
{
    return node ? dlist_entry(node, import_entry, node) : nullptr;
}

dlist* next_of(const dlist* head, dlist* node)
{
    return node->next == head ? nullptr : node->next;
}

const char* const STATUS_TEXT[] = {"unpluged", "pluged", "importing", "imported"};

void free_imports(server_entry* se)
{
    while (!dlist_empty(&se->imports)) {
        import_entry* imp = import_of(se->imports.next);
        dlist_remove(&imp->node);
        stop_tunnel(imp);
        delete imp;
    }
}

} // namespace

server_entry* find_server(uint32_t ip)
{
    for (dlist* n = dlist_first(&g_lib.servers); n; n = next_of(&g_lib.servers, n))
        if (entry_of(n)->info.id.ip == ip)
            return entry_of(n);
    return nullptr;
}

bool server_listed(const server_entry* se)
{
    for (dlist* n = dlist_first(&g_lib.servers); n; n = next_of(&g_lib.servers, n))
        if (entry_of(n) == se)
            return true;
    return false;
}

import_entry* find_import(server_entry* se, uint32_t device_id)
{
    for (dlist* n = dlist_first(&se->imports); n; n = next_of(&se->imports, n))
        if (import_of(n)->device_id == device_id)
            return import_of(n);
    return nullptr;
}

import_entry* find_import_by_port(server_entry* se, int port)
{
    for (dlist* n = dlist_first(&se->imports); n; n = next_of(&se->imports, n))
        if (static_cast<uint16_t>(import_of(n)->port) == static_cast<uint16_t>(port))
            return import_of(n);
    return nullptr;
}

import_entry* find_import_by_generation(server_entry* se, uint32_t generation)
{
    for (dlist* n = dlist_first(&se->imports); n; n = next_of(&se->imports, n))
        if (import_of(n)->generation == generation)
            return import_of(n);
    return nullptr;
}

_KOLU_DEVICE* find_kolu_device(server_entry* se, uint32_t device_id)
{
    for (int i = 0; i < se->info.deviceCount && i < KOLU_MAX_DEVICES; ++i)
        if (se->info.devices[i].deviceID == device_id)
            return &se->info.devices[i];
    return nullptr;
}

int has_imported_device(server_entry* se)
{
    for (dlist* n = dlist_first(&se->imports); n; n = next_of(&se->imports, n))
        if (import_of(n)->device && import_of(n)->device->status == KOLU_DEV_IMPORTED)
            return 1;
    return 0;
}

const char* status_name(int status)
{
    return status >= 0 && status <= 3 ? STATUS_TEXT[status] : STATUS_TEXT[KOLU_DEV_PLUGED];
}

int device_status_atoi(const char* text)
{
    for (int i = 0; i < 4; ++i)
        if (text && std::strcmp(text, STATUS_TEXT[i]) == 0)
            return i;
    debug_print("device_status_atoi: unknown status!");
    return KOLU_DEV_PLUGED;
}

server_entry* server_entry_alloc(const MIRO_SERVER_ID* id)
{
    auto* se = new (std::nothrow) server_entry();
    if (!se)
        return nullptr;
    dlist_init(&se->node);
    dlist_init(&se->imports);
    se->info.id = *id;
    return se;
}

void server_entry_free(server_entry* se)
{
    if (se->thread.joinable())
        se->thread.join();
    if (se->fd != SOCK_INVALID)
        sock_close(se->fd);
    free_imports(se);
    delete se;
}

void new_server(const MIRO_SERVER_ID* id)
{
    if (server_entry* known = find_server(id->ip)) {
        // A rescan refreshes a server whose channel is up.
        if (known->connected.load())
            send_get_server_info_cmd(known);
        return;
    }
    server_entry* se = server_entry_alloc(id);
    if (!se) {
        debug_print("new_server: malloc failed!\n");
        return;
    }
    try {
        se->thread = std::thread(server_thread, se);
    } catch (...) {
        debug_print("new_server: CreateThread failed!\n");
        delete se;
        return;
    }
    // The thread reaches us only through synchronous messages, which wait
    // until this handler has returned: it is listed before its first one.
    dlist_add_tail(&g_lib.servers, &se->node);
}

// Removed entries are not freed here: their server thread may still be
// running (it ends once it notices the closed socket) and uses the entry
// until its last message. They wait in g_lib.retired until it has ended.
// Listing is checked by identity, not by address: a later scan may already
// have listed a new entry for the same server.
void remove_server(server_entry* se)
{
    if (!server_listed(se))
        return;
    channel_close(se);
    free_imports(se);
    dlist_remove(&se->node);
    dlist_add_tail(&g_lib.retired, &se->node);
}

void remove_all_servers()
{
    while (!dlist_empty(&g_lib.servers))
        remove_server(entry_of(g_lib.servers.next));
}

void reap_retired_servers(bool wait)
{
    for (;;) {
        dlist_for_each_safe(n, tmp, &g_lib.retired)
        {
            server_entry* se = entry_of(n);
            if (!se->thread.joinable() || se->thread_done.load()) {
                dlist_remove(&se->node);
                server_entry_free(se);
            }
        }
        if (!wait || dlist_empty(&g_lib.retired))
            return;
        // A thread may still be handing a last message to this thread:
        // answer it while waiting (sends to the gone window get 0).
        msgwin_pump(10);
    }
}

// The device thread may still be finishing after it cleared running (it
// posts its last message first), so the thread is always joined before the
// record can go.
void stop_tunnel(import_entry* imp)
{
    if (imp->running.load() && imp->exit_event)
        os_event_set(imp->exit_event);
    if (imp->thread.joinable())
        imp->thread.join();
    if (imp->exit_event) {
        os_handle_close(imp->exit_event);
        imp->exit_event = nullptr;
    }
}

void server_gone_sweep()
{
    bool removed = false;
    for (;;) {
        server_entry* gone = nullptr;
        for (dlist* n = dlist_first(&g_lib.servers); n && !gone; n = next_of(&g_lib.servers, n))
            if (!has_imported_device(entry_of(n)) && !MIRO_IsFound(&entry_of(n)->info.id))
                gone = entry_of(n);
        if (!gone)
            break;
        debug_print("server gone!\n");
        remove_server(gone);
        removed = true;
    }
    if (removed)
        notify_caller();
}

// Deadlines are compared modulo 2^32 (os_tick_reached), so the sweeps keep
// working when the tick count wraps after 49 days.
void keep_alive_sweep(uint32_t now)
{
    for (dlist* n = dlist_first(&g_lib.servers); n; n = next_of(&g_lib.servers, n)) {
        server_entry* se = entry_of(n);
        if (os_tick_reached(now, se->next_ping.load())) {
            if (se->missed_pings.load() >= 3) {
                debug_print("server keep alive timeout !\n");
                // The entry stays listed; its thread fails to receive, ends
                // and reports WM_SERVER_DOWN, which removes it.
                channel_close(se);
            }
            se->missed_pings.fetch_add(1);
            se->next_ping.store(now + 3000);
            ping(se);
        }
        import_timeout_sweep(se, now);
    }
}

void import_timeout_sweep(server_entry* se, uint32_t now)
{
    for (;;) {
        import_entry* late = nullptr;
        for (dlist* n = dlist_first(&se->imports); n && !late; n = next_of(&se->imports, n))
            if (import_of(n)->importing && os_tick_reached(now, import_of(n)->deadline))
                late = import_of(n);
        if (!late)
            return;
        debug_print("import device timeout!\n");
        if (unimport_dev(se->info.id.ip, late->device_id) != 0)
            return;
    }
}

int copy_server_list(_KOLU_SERVER* buffer, int maxCount)
{
    int count = 0, listed = 0;
    for (dlist* n = dlist_first(&g_lib.servers); n; n = next_of(&g_lib.servers, n)) {
        ++listed;
        if (count >= maxCount)
            continue;
        _KOLU_SERVER* copy = &buffer[count++];
        std::memcpy(copy, &entry_of(n)->info, sizeof *copy);
        for (int i = 0; i < copy->deviceCount && i < KOLU_MAX_DEVICES; ++i)
            copy->devices[i].server = copy;
    }
    // A caller's buffer that holds fewer servers than are listed sees the
    // earliest found; said once for each new shortfall, not on every call
    // (a caller re-reads the list after every notification).
    const int left_out = listed - count;
    if (left_out != g_lib.list_left_out) {
        g_lib.list_left_out = left_out;
        if (left_out > 0)
            debug_print("copy_server_list: %d servers listed, %d fit the caller's buffer!\n", listed, count);
    }
    return count;
}

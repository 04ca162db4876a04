// Import, release, release requests and the throughput test.
#include "kolu/control/control.h"

#include "kolu/control/frame.h"
#include "kolu/control/frames.h"
#include "kolu/control/xml_fields.h"
#include "kolu/core/library.h"
#include "kolu/core/tunnel_hook.h"
#include "kolu/platform/debug.h"
#include "kolu/xml/mxml.h"

#include <cstring>
#include <memory>
#include <new>

namespace {

// An import still unanswered after this many milliseconds is dropped by import_timeout_sweep. That
// sweep runs from the keep-alive timer, set to 1000 ms, so the record usually goes two to three
// seconds after the request.
constexpr uint32_t IMPORT_TIMEOUT_MS = 2000;

// How long a release request still waits for the caller's answer once
// KOLUClose has begun. A caller whose window thread is the closing one
// answers from inside the close within milliseconds; one whose window
// thread waits for the closing thread never answers, and the close must
// not wait for it.
constexpr uint32_t CLOSE_ANSWER_GRACE_MS = 500;

// When a waiting release request first saw the close.
struct close_watch {
    bool seen = false;
    uint32_t since = 0;
};

// The release request's give_up (ctx: its close_watch): true once the close
// has been under way for the grace.
bool give_up_after_close(void* ctx)
{
    auto* w = static_cast<close_watch*>(ctx);
    if (!g_lib.closing.load())
        return false;
    const uint32_t now = os_tick_ms();
    if (!w->seen) {
        w->seen = true;
        w->since = now;
    }
    return now - w->since >= CLOSE_ANSWER_GRACE_MS;
}

// The length passed on is 16 bits wide, so a body has to stay below 65536 bytes; one of exactly
// 65536 would be announced as 0.
int send_body(server_entry* se, uint8_t cmd, const std::string& body)
{
    return send_frame(se, cmd, body.data(), static_cast<uint16_t>(body.size()));
}

// The comparison includes the terminator, so a name that is merely a prefix of the other does not
// match; case matters.
bool is_my_host(const char* name)
{
    return std::strncmp(name, computerName, sizeof computerName) == 0;
}

} // namespace

// Returns 0 once the request is sent, not when the device is usable: the record waits with
// importing set until handle_import_dev_rsp starts the tunnel or the time-out sweep removes it.
int import_dev(uint32_t ip, uint32_t device_id)
{
    server_entry* se = find_server(ip);
    if (!se) {
        debug_print("import_dev: no such server!\n");
        return -1;
    }
    if (find_import(se, device_id)) {
        debug_print("import_dev: device is importing or imported!\n");
        return -1;
    }
    _KOLU_DEVICE* slot = find_kolu_device(se, device_id);
    if (!slot) {
        debug_print("import_dev: find_kolu_device failed!\n");
        return -1;
    }
    // This is the status from the last server information received; the server is not asked again
    // here.
    if (slot->status != KOLU_DEV_PLUGED) {
        debug_print("import_dev: device is not in plugged state. %d\n", slot->status);
        return -1;
    }
    std::string body = import_request_body(computerName, device_id, slot->idVendor, slot->idProduct);
    auto* imp = new (std::nothrow) import_entry();
    if (!imp) {
        debug_print("import_dev: malloc failed!\n");
        return -1;
    }
    imp->device_id = device_id;
    // Zero is skipped on wrap-around: after 0xFFFFFFFF the increment gives 0 and the second one 1,
    // so no record made here carries generation 0.
    if (++g_lib.import_generation == 0)
        ++g_lib.import_generation;
    imp->generation = g_lib.import_generation;
    imp->server = se;
    imp->device = slot;
    imp->importing = 1;
    // The sum may wrap, which the modulo comparison in the sweep allows for: tick 0xFFFFFF00 plus
    // 2000 gives 0x6D0.
    imp->deadline = os_tick_ms() + IMPORT_TIMEOUT_MS;
    slot->status = KOLU_DEV_IMPORTING;
    dlist_add_tail(&se->imports, &imp->node);
    if (send_body(se, CMD_IMPORT, body) != 0) {
        debug_print("import_dev: send failed!\n");
        // Undoes the steps above. No event or thread exists yet, so the record can be deleted
        // without stop_tunnel.
        slot->status = KOLU_DEV_PLUGED;
        dlist_remove(&imp->node);
        delete imp;
        return -1;
    }
    return 0;
}

// Turns a waiting record into a running tunnel. A return on a bad body or a failed event leaves
// the record waiting, so its deadline still applies.
void handle_import_dev_rsp(server_entry* se, char* body, int len)
{
    MXML_NODE* root = mxmlLoad(nullptr, body, len);
    if (!root) {
        debug_print("handle_import_dev_rsp: mxmlLoad failed!\n");
        return;
    }
    MXML_NODE* rsp = mxmlFind(root, "importResponse");
    if (!rsp) {
        debug_print("handle_import_dev_rsp: mxmlFind importResponse failed!\n");
        mxmlFree(root);
        return;
    }
    uint8_t id_bytes[4];
    if (!xml_hex(rsp, "deviceID", id_bytes)) {
        debug_print("handle_import_dev_rsp: mxmlFind deviceID failed!\n");
        mxmlFree(root);
        return;
    }
    uint32_t id;
    // The bytes are copied in memory order, matching how requests write the id. On a little-endian
    // machine 01 00 02 00 becomes 0x00020001.
    std::memcpy(&id, id_bytes, sizeof id);
    int port = mxmlReadInt(rsp, "port", 0);
    mxmlFree(root);

    import_entry* imp = find_import(se, id);
    if (!imp) {
        debug_print("handle_import_dev_rsp: no such device!\n");
        return;
    }
    // A repeated response stops here; going on would overwrite the event of the running tunnel and
    // start a second thread on the same record.
    if (!imp->importing) {
        debug_print("handle_import_dev_rsp: device is not at importing state!\n");
        return;
    }
    if (os_event_init(&imp->exit_event, 1, 0) != 0) {
        debug_print("handle_import_dev_rsp: CreateEvent failed!\n");
        // stop_tunnel closes any non-null event, so a failed one must not leave a value behind.
        imp->exit_event = nullptr;
        return;
    }
    // Everything the device thread reads is set before it starts.
    imp->port = port & 0xFFFF;
    imp->running.store(1);
    // From here the time-out sweep passes over the record, and handle_server_info_rsp may release
    // it on a port match.
    imp->importing = 0;
    if (device_thread_start(imp) != 0) {
        debug_print("handle_import_dev_rsp: CreateThread failed!\n");
        // Back to "requested": the time-out sweep removes it.
        imp->running.store(0);
        imp->importing = 1;
        imp->port = 0;
        os_handle_close(imp->exit_event);
        imp->exit_event = nullptr;
    }
}

// Shared by caller requests, time-outs, ended tunnels and status changes. It blocks until the
// device thread has ended and frees the record, so callers must not use their import_entry pointer
// after success.
int unimport_dev(uint32_t ip, uint32_t device_id)
{
    server_entry* se = find_server(ip);
    if (!se) {
        debug_print("unimport_dev: no such server!\n");
        return -1;
    }
    import_entry* imp = find_import(se, device_id);
    if (!imp) {
        debug_print("unimport_dev: no such device!\n");
        return -1;
    }
    // Only a slot naming this host is reset at once; otherwise the status stays until fresh server
    // information arrives.
    if (imp->device && is_my_host(imp->device->hostName)) {
        imp->device->status = KOLU_DEV_PLUGED;
        imp->device->hostName[0] = '\0';
    }
    // Joins the device thread, which uses the record, so this has to come before the delete.
    stop_tunnel(imp);
    dlist_remove(&imp->node);
    delete imp;
    send_get_server_info_cmd(se);
    return 0;
}

// Sends a release request for a device that another host has imported. Nothing changes locally,
// and 0 means only that the request was sent.
int import_req(uint32_t ip, uint32_t device_id)
{
    server_entry* se = find_server(ip);
    if (!se) {
        debug_print("import_req: no such server!\n");
        return -1;
    }
    _KOLU_DEVICE* slot = find_kolu_device(se, device_id);
    if (!slot) {
        debug_print("import_req: find_kolu_device failed!\n");
        return -1;
    }
    if (slot->status != KOLU_DEV_IMPORTED) {
        debug_print("import_req: device is under %s state! \n", status_name(slot->status));
        return -1;
    }
    if (is_my_host(slot->hostName)) {
        debug_print("import_req: device is my device! \n");
        return -1;
    }
    if (send_body(se, CMD_UNIMPORT, unimport_request_body(computerName, device_id)) != 0) {
        debug_print("import_req: send failed!\n");
        return -1;
    }
    return 0;
}

void handle_unimport_req(server_entry* se, char* body, int len)
{
    MXML_NODE* root = mxmlLoad(nullptr, body, len);
    if (!root) {
        debug_print("handle_unimport_req: mxmlLoad failed!\n");
        return;
    }
    MXML_NODE* req = mxmlFind(root, "unimport");
    if (!req) {
        debug_print("handle_unimport_req: mxmlFind unimport failed!\n");
        mxmlFree(root);
        return;
    }
    char requester[256]; // a str value holds at most 255 characters
    xml_text(req, "hostName", requester);
    uint8_t id_bytes[4];
    if (!xml_hex(req, "deviceID", id_bytes)) {
        debug_print("handle_unimport_req: mxmlFind deviceID failed!\n");
        mxmlFree(root);
        return;
    }
    mxmlFree(root);
    uint32_t id;
    std::memcpy(&id, id_bytes, sizeof id);
    _KOLU_DEVICE* slot = find_kolu_device(se, id);
    if (!slot) {
        debug_print("handle_unimport_req: no such device! deviceID=0x%08x\n", id);
        return;
    }
    // Closing releases every import anyway; and the caller's thread may
    // already wait for this thread in KOLUClose.
    if (g_lib.closing.load()) {
        debug_print("handle_unimport_req: closing, request dropped!\n");
        return;
    }
    auto text = std::make_shared<const std::string>(
        unimport_request_text(requester, se->info.deviceName, se->info.id.ip, slot->product, id));
    // The caller decides whether to release. A close may begin while this
    // waits: the wait then ends after a grace, and the text stays valid for
    // as long as the caller may still be reading it.
    const intptr_t lparam = reinterpret_cast<intptr_t>(text->c_str());
    close_watch watch;
    if (!msgwin_send_or_give_up(g_lib.notifyWindow, g_lib.notifyMessage, NOTIFY_UNIMPORT_REQUEST, lparam,
                                std::move(text), give_up_after_close, &watch, nullptr))
        debug_print("handle_unimport_req: closing, caller did not answer!\n");
}

// One test at a time per server. The outcome is not returned here but polled through
// get_perf_test_result.
int perf_test(uint32_t ip, uint32_t size)
{
    server_entry* se = find_server(ip);
    if (!se) {
        debug_print("perf_test: no such server!\n");
        return -1;
    }
    if (se->perf_running.load()) {
        debug_print("perf_test: started already!\n");
        return -1;
    }
    // Marked running before the request goes out: a quick server's data
    // may be complete before the send call has even returned here.
    int previous = se->perf_result.exchange(-1);
    se->perf_running.store(1);
    if (send_body(se, CMD_PERF_TEST, perf_test_body(size)) != 0) {
        debug_print("perf_test: send failed!\n");
        se->perf_running.store(0);
        // A test that never started must not cost the caller the earlier result.
        se->perf_result.store(previous);
        return -1;
    }
    return 0;
}

// Returns -1 for an unknown server as well as for a test whose result is not in yet; reading does
// not clear the result.
int get_perf_test_result(uint32_t ip)
{
    server_entry* se = find_server(ip);
    if (!se) {
        debug_print("get_perf_test_result: no such server!\n");
        return -1;
    }
    return se->perf_result.load();
}

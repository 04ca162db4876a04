#include "kolu/discovery/discovery.h"

#include "kolu/core/library.h"
#include "kolu/core/sock_wait.h"
#include "kolu/discovery/discovery_wire.h"
#include "kolu/platform/debug.h"
#include "kolu/xml/mxml.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

struct scan_ctx {
    int pidFilter = 0;
    int vidFilter = 0;
    msgwin_t window = nullptr;
    uint32_t message = 0;
    std::atomic<int> stop{0};
    std::atomic<int> done{0}; // the scan thread's last act
    std::thread thread;
    std::vector<MIRO_SERVER_ID> found; // guarded by g_mu
    bool full_logged = false;          // guarded by g_mu
    // Guarded by g_mu: run the passes again once they are done
    // (MIRO_ScanAgain); the passes under way are already such a rerun,
    // which is not repeated, so a server that loses its channel as soon as
    // it is found costs one more scan, not an endless series.
    bool again = false;
    bool rerun = false;
    // Any datagram fits, so none is cut or fails the receive; replies
    // longer than DISCOVER_REPLY_MAX are dropped. One byte more for the
    // reader's terminator.
    std::vector<uint8_t> rx = std::vector<uint8_t>(65536 + 1);
};

namespace {

// More servers than anyone runs on one network, and yet a bound on what a
// flood of made-up replies can take.
constexpr std::size_t MAX_FOUND = 1024;
constexpr int LISTEN_QUIET_S = 1;
// A stopped scan (a new scan, KOLUClose) stops listening within this,
// instead of after a quiet second that every further reply renews.
constexpr int LISTEN_SLICE_MS = 50;
constexpr int PASSES = 2;

// Guards the scan records below and each record's results.
std::mutex g_mu;
bool g_ready = false;
int g_pidFilter = 0;
int g_vidFilter = 0;
msgwin_t g_window = nullptr;
uint32_t g_message = 0;
scan_ctx* g_current = nullptr;     // the running or the last scan
std::vector<scan_ctx*> g_previous; // stopped scans whose thread may still run
std::optional<std::vector<uint32_t>> g_addresses;

// Starts at 1 when the library is loaded and runs on across scans.
std::atomic<uint16_t> g_scan_seq{1};

bool found_in(const std::vector<MIRO_SERVER_ID>& found, const MIRO_SERVER_ID* id)
{
    return std::any_of(found.begin(), found.end(), [&](const MIRO_SERVER_ID& f) {
        return std::memcmp(f.hwID, id->hwID, sizeof f.hwID) == 0;
    });
}

// Joins and frees the scans whose thread has ended (g_mu held).
void reap_previous()
{
    auto ended = std::stable_partition(g_previous.begin(), g_previous.end(),
                                       [](scan_ctx* c) { return !c->done.load(); });
    for (auto it = ended; it != g_previous.end(); ++it)
        scan_ctx_free(*it);
    g_previous.erase(ended, g_previous.end());
}

void scan_thread(scan_ctx* ctx)
{
    for (;;) {
        for (int pass = 0; pass < PASSES && !ctx->stop.load(); ++pass)
            send_discover(ctx, g_scan_seq.fetch_add(1));
        if (!ctx->stop.load())
            msgwin_send(ctx->window, ctx->message, SCAN_FINISHED, 0);
        // Decided under the lock, so that a request to scan again is
        // either taken here or refused because the scan is done.
        std::lock_guard<std::mutex> lock(g_mu);
        if (!ctx->again || ctx->stop.load()) {
            ctx->done.store(1);
            return;
        }
        ctx->again = false;
        ctx->rerun = true;
        ctx->found.clear();
        ctx->full_logged = false;
        debug_print("scan_thread: a server found by this scan lost its channel, scanning again\n");
    }
}

// The host's IPv4 addresses, in the order the system gives them.
int local_addresses(std::vector<uint32_t>* out)
{
    {
        std::lock_guard<std::mutex> lock(g_mu);
        if (g_addresses) {
            *out = *g_addresses;
            return 0;
        }
    }
    int r = sock_host_addresses(out);
    if (r == SOCK_ADDR_NO_NAME) {
        debug_print("send_broadcast: gethostname failed!\n");
        return -1;
    }
    if (r == SOCK_ADDR_NO_LOOKUP) {
        debug_print("send_broadcast: gethostbyname failed!\n");
        return -1;
    }
    return 0;
}

} // namespace

scan_ctx* scan_ctx_new(int pidFilter, int vidFilter, msgwin_t window, uint32_t message)
{
    auto* ctx = new scan_ctx;
    ctx->pidFilter = pidFilter;
    ctx->vidFilter = vidFilter;
    ctx->window = window;
    ctx->message = message;
    return ctx;
}

void scan_ctx_free(scan_ctx* ctx)
{
    if (ctx->thread.joinable())
        ctx->thread.join();
    delete ctx;
}

std::vector<MIRO_SERVER_ID> scan_ctx_found(scan_ctx* ctx)
{
    std::lock_guard<std::mutex> lock(g_mu);
    return ctx->found;
}

void discovery_set_current(scan_ctx* ctx)
{
    std::lock_guard<std::mutex> lock(g_mu);
    ctx->done.store(1);
    if (g_current)
        g_previous.push_back(g_current);
    g_current = ctx;
}

uint16_t discovery_next_seq()
{
    return g_scan_seq.load();
}

void discovery_set_local_addresses(const std::vector<uint32_t>* addrs)
{
    std::lock_guard<std::mutex> lock(g_mu);
    if (addrs)
        g_addresses = *addrs;
    else
        g_addresses.reset();
}

int MIRO_Init(int pidFilter, int vidFilter, msgwin_t window, uint32_t message)
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_pidFilter = pidFilter;
    g_vidFilter = vidFilter;
    g_window = window;
    g_message = message;
    g_ready = true;
    return 0;
}

int MIRO_ManualScan()
{
    std::lock_guard<std::mutex> lock(g_mu);
    // Before MIRO_Init the results would have nowhere to go, and a scan
    // started then would block the first real one.
    if (!g_ready) {
        debug_print("MIRO_ManualScan: not initialised!\n");
        return -1;
    }
    reap_previous();
    if (g_current && !g_current->stop.load() && !g_current->done.load())
        return 0;
    scan_ctx* ctx = scan_ctx_new(g_pidFilter, g_vidFilter, g_window, g_message);
    try {
        ctx->thread = std::thread(scan_thread, ctx);
    } catch (...) {
        debug_print("MIRO_ManualScan: CreateThread failed!\n");
        delete ctx;
        return -1;
    }
    if (g_current)
        g_previous.push_back(g_current);
    g_current = ctx;
    return 0;
}

int MIRO_StopScan()
{
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_current)
        g_current->stop.store(1);
    return 0;
}

int MIRO_IsFound(const MIRO_SERVER_ID* id)
{
    std::lock_guard<std::mutex> lock(g_mu);
    return g_current && found_in(g_current->found, id) ? 1 : 0;
}

void MIRO_ScanAgain(const MIRO_SERVER_ID* id)
{
    std::lock_guard<std::mutex> lock(g_mu);
    scan_ctx* c = g_current;
    if (c && !c->stop.load() && !c->done.load() && !c->rerun && found_in(c->found, id))
        c->again = true;
}

void MIRO_Cleanup()
{
    std::vector<scan_ctx*> all;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        g_ready = false;
        all.swap(g_previous);
        if (g_current)
            all.push_back(g_current);
        g_current = nullptr;
        for (scan_ctx* c : all)
            c->stop.store(1);
    }
    // Outside the lock: a scan thread takes it to record its results. A
    // thread may still be handing a result to this thread: answer it while
    // waiting (sends to the gone window get 0).
    while (std::any_of(all.begin(), all.end(), [](scan_ctx* c) { return !c->done.load(); }))
        msgwin_pump(10);
    for (scan_ctx* c : all)
        scan_ctx_free(c);
}

int send_discover(scan_ctx* ctx, uint16_t seq)
{
    uint8_t buf[DISCOVER_REQ_BUFFER];
    int len = discover_request_pack(buf, sizeof buf, seq, ctx->pidFilter, ctx->vidFilter);
    if (len < 0)
        return -1;
    return send_broadcast(ctx, buf, DISCOVERY_PORT, len);
}

int send_broadcast(scan_ctx* ctx, const uint8_t* data, uint16_t port, int len)
{
    std::vector<uint32_t> addrs;
    if (local_addresses(&addrs) != 0)
        return -1;
    for (uint32_t ip : addrs) {
        if (ip == htonl(INADDR_LOOPBACK))
            continue;
        // A stopped scan sends no further requests.
        if (ctx->stop.load())
            break;
        debug_print("send_broadcast: local address 0x%08x\n", ip);
        broadcast_sendto_1(ctx, data, ip, port, len);
    }
    return 0;
}

int broadcast_sendto_1(scan_ctx* ctx, const uint8_t* data, uint32_t local_ip, uint16_t port, int len)
{
    sock_t s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == SOCK_INVALID) {
        debug_print("broadcast_sendto_1: socket error!\n");
        return -1;
    }
    int on = 1;
    if (setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
        debug_print("broadcast_sendto_1: setsockopt(SO_BROADCAST) error!\n");
        sock_close(s);
        return -1;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = local_ip;
    if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        debug_print("broadcast_sendto_1: bind error!\n");
        sock_close(s);
        return -1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = get_broadcast_addr(local_ip);
    if (sendto(s, reinterpret_cast<const char*>(data), len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) <=
        0) {
        debug_print("broadcast_sendto_1: sendto failed!\n");
        sock_close(s);
        return -1;
    }
    for (;;) {
        sockaddr_in from{};
        int n = recvfrom_ex(s, LISTEN_QUIET_S, ctx->rx.data(), static_cast<int>(ctx->rx.size() - 1), &from,
                            &ctx->stop);
        if (n <= 0)
            break;
        handle_discover_response(ctx, ctx->rx.data(), n, from.sin_addr.s_addr);
    }
    sock_close(s);
    return 0;
}

uint32_t get_broadcast_addr(uint32_t ip)
{
    uint32_t h = ntohl(ip);
    uint32_t first = h >> 24;
    if (first < 128)
        h |= 0x00FFFFFFu;
    else if (first < 192)
        h |= 0x0000FFFFu;
    else if (first < 224)
        h |= 0x000000FFu;
    else
        h = 0xFFFFFFFFu;
    return htonl(h);
}

int recvfrom_ex(sock_t s, int seconds, uint8_t* buf, int size, sockaddr_in* from,
                const std::atomic<int>* stop)
{
    int r = 0;
    if (!stop)
        r = sock_wait(s, sock_wait_for::read, seconds);
    else
        for (int waited = 0; waited < seconds * 1000 && r == 0; waited += LISTEN_SLICE_MS) {
            if (stop->load())
                return 0;
            r = sock_wait_ms(s, sock_wait_for::read, LISTEN_SLICE_MS);
        }
    if (r < 0) {
        debug_print("recvfrom_ex: select error!\n");
        return -1;
    }
    if (r == 0)
        return 0;
    socklen_type flen = sizeof *from;
    int n = static_cast<int>(
        recvfrom(s, reinterpret_cast<char*>(buf), size, 0, reinterpret_cast<sockaddr*>(from), &flen));
    if (n <= 0) {
        debug_print("recvfrom_ex: recvfrom error!\n");
        return -1;
    }
    return n;
}

void handle_discover_response(scan_ctx* ctx, uint8_t* data, int len, uint32_t from_ip)
{
    if (len < 0 || !discover_reply_header_ok(data, static_cast<std::size_t>(len)) ||
        static_cast<std::size_t>(len) > DISCOVER_REPLY_MAX)
        return;
    MIRO_SERVER_ID rec{};
    rec.ip = from_ip;
    if (parse_discover_response(reinterpret_cast<char*>(data + DISCOVER_REPLY_HEADER_SIZE),
                                len - static_cast<int>(DISCOVER_REPLY_HEADER_SIZE), &rec) != 0)
        return;
    int pid = rec.pid, pf = ctx->pidFilter;
    bool pid_ok = pf == 0 || pid == pf || (pf % 1000 == 0 && pid > pf && pid < pf + 1000);
    bool vid_ok = ctx->vidFilter == 0 || rec.vid == ctx->vidFilter;
    if (pid_ok && vid_ok)
        add_found_server(ctx, &rec);
}

int parse_discover_response(char* text, int len, MIRO_SERVER_ID* rec)
{
    MXML_NODE* root = mxmlLoad(nullptr, text, len);
    if (!root)
        return -1;
    int result = -1;
    MXML_NODE* rsp = mxmlFind(root, "discoverResponse");
    MXML_NODE* name = rsp ? mxmlFind(rsp, "name") : nullptr;
    MXML_NODE* hw = rsp ? mxmlFind(rsp, "hwID") : nullptr;
    const uint8_t* hw_bytes = !hw                         ? nullptr
                              : hw->type == MXML_TYPE_HEX ? hw->value.hex
                              : hw->type == MXML_TYPE_STR ? reinterpret_cast<const uint8_t*>(hw->value.str)
                                                          : nullptr;
    if (name && name->type == MXML_TYPE_STR && name->value.str && hw_bytes && hw->len >= 6) {
        // A longer name is cut to the field; the server stays usable.
        std::size_t n = std::min(std::strlen(name->value.str), sizeof rec->name - 1);
        std::memcpy(rec->name, name->value.str, n);
        rec->name[n] = '\0';
        std::memcpy(rec->hwID, hw_bytes, sizeof rec->hwID);
        rec->pid = static_cast<uint16_t>(mxmlReadInt(rsp, "pid", 0));
        rec->vid = static_cast<uint16_t>(mxmlReadInt(rsp, "vid", 0));
        result = 0;
    }
    mxmlFree(root);
    return result;
}

void add_found_server(scan_ctx* ctx, const MIRO_SERVER_ID* rec)
{
    {
        std::lock_guard<std::mutex> lock(g_mu);
        // The first reply of a server in a scan wins.
        if (found_in(ctx->found, rec))
            return;
        if (ctx->found.size() >= MAX_FOUND) {
            // Said once per scan: the servers beyond the table are neither
            // listed nor counted as found by the sweep after the scan.
            if (!ctx->full_logged) {
                ctx->full_logged = true;
                debug_print("add_found_server: more than %u servers answered, the rest is dropped!\n",
                            unsigned(MAX_FOUND));
            }
            return;
        }
        ctx->found.push_back(*rec);
    }
    // A stopped scan reports nothing more; the record lives on this stack
    // while the control thread handles it.
    MIRO_SERVER_ID copy = *rec;
    if (!ctx->stop.load())
        msgwin_send(ctx->window, ctx->message, SCAN_NEW_SERVER, reinterpret_cast<intptr_t>(&copy));
}

// Soak cycles of the library through its exports, natively: each cycle
// starts from the same steady state (the library open, the simulated
// server's storage device listed free, the test hub empty), does one thing
// users do to it and comes back to that state, where the process's figures
// are taken. After a warm-up every figure must stay within its growth
// bound, and after every cycle the hub holds exactly the devices imported
// and the server lists each device as held by at most one host.
//
// The server lives in a network namespace of its own, joined to the
// test's by a veth pair, so that the link between the PC and the server is
// a real interface that can go down and come up again.
//
// Short form (ctest): a few cycles of each kind (short_cycles(), or
// KOLU_SOAK_SHORT_CYCLES). Long form (run by tools/soak): Soak.DISABLED_Long
// rotates through the kinds for KOLU_SOAK_SECONDS or KOLU_SOAK_CYCLES and
// writes a table per hundred cycles to KOLU_SOAK_REPORT.
#include "kolu.h"
#include "kolu/control/frame.h"
#include "kolu/control/frames.h"
#include "kolu/core/library.h"
#include "kolu/discovery/discovery.h"
#include "softhub/host/softhub_host.h"
#include "tests/chain/chain_disk.h"
#include "tests/chain/chain_pc.h"
#include "tests/chain/chain_sim.h"
#include "tests/common/log_capture.h"
#include "tests/common/resource_probe.h"
#include "tests/common/wait.h"
#include "tests/core/kolu_test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace softhub;
using chain::CHUNK;
using chain::Disk;
using chain::Reader;
using chain::XFER_MS;
using clk = std::chrono::steady_clock;

namespace {

constexpr uint32_t WAIT_MS = 20000;
// A tunnel whose link is gone ends at its next send or after its 5 s idle
// time; generous, and longer than the silent-server close (at most 13 s).
constexpr uint32_t LOST_WAIT_MS = 30000;
const uint8_t DEVICE_ID_BYTES[4] = {0x01, 0x02, 0x03, 0x04};
const char PC_ADDR[] = "192.168.213.1";
const char SERVER_ADDR[] = "192.168.213.2";
const char PC_IF[] = "soakpc";
const char SERVER_IF[] = "soaksrv";
// Bytes written and read back by each transfer of a cycle, always at the
// start of the disk (with data of the cycle's own), and the stretch that
// the readers go through: the server's RAM disk gains resident pages only
// in the first cycles.
constexpr uint32_t TRANSFER_BYTES = 1u << 20;
constexpr uint32_t DISK_SPAN = 2u << 20;

#if !defined(__SANITIZE_ADDRESS__)
// The resident set should follow what is in use, not glibc's choices: it
// gives threads arenas of their own (up to eight per core), each keeping
// the pages freed into it, so the figure would rise with the number of
// arenas the cycles' short-lived threads happened to touch; and after the
// first large block (a tunnel's buffers) is freed it serves blocks of that
// size from the main heap instead of mapping them, where one of them
// freed below a small live block stays resident. One arena and a fixed
// mapping threshold, set before any thread starts.
const bool g_allocator_set = mallopt(M_ARENA_MAX, 1) == 1 && mallopt(M_MMAP_THRESHOLD, 128 << 10) == 1;
#endif

int cycles_from_env(const char* name, int fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

bool run(const std::string& cmd)
{
    return std::system(cmd.c_str()) == 0;
}

// True when every TCP connection of this thread's namespace to or from the
// control port has nothing queued either way (ss: Recv-Q and Send-Q 0).
bool control_queues_empty()
{
    FILE* p = popen("ss -Htn 2>/dev/null", "r");
    if (!p)
        return false;
    bool empty = true;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        if (!std::strstr(line, ":21827"))
            continue;
        char state[32];
        long rq = -1, sq = -1;
        if (std::sscanf(line, "%31s %ld %ld", state, &rq, &sq) != 3 || rq != 0 || sq != 0)
            empty = false;
    }
    return pclose(p) == 0 && empty;
}

// A thread that lives in a network namespace of its own, so that what it
// creates (the server's sockets and threads) stays there. The namespace is
// joined to the test's by a veth pair and ends with the thread.
class ServerNet {
public:
    ServerNet()
    {
        thread_ = std::thread([this] { loop(); });
        ok_ = call([this] {
            if (unshare(CLONE_NEWNET) != 0)
                return false;
            // A child of this thread starts in its namespace; the veth's
            // other end goes to the test's namespace (the main thread's).
            const std::string pid = std::to_string(getpid());
            return run(std::string("ip link set lo up && ip link add ") + SERVER_IF +
                       " type veth peer name " + PC_IF + " netns " + pid + " && ip addr add " + SERVER_ADDR +
                       "/24 dev " + SERVER_IF + " && ip link set " + SERVER_IF + " up");
        });
        ok_ = ok_ && run(std::string("ip addr add ") + PC_ADDR + "/24 dev " + PC_IF + " && ip link set " +
                         PC_IF + " up");
    }
    ~ServerNet()
    {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
        // The namespace goes once its last socket has; its end of the pair
        // would linger until then, so the pair is removed here.
        run(std::string("ip link del ") + PC_IF + " 2>/dev/null");
    }
    bool ok() const { return ok_; }
    // Runs fn on the namespace's thread and returns its result.
    bool call(std::function<bool()> fn)
    {
        std::unique_lock lock(mu_);
        bool result = false, done = false;
        jobs_.push_back([&] {
            result = fn();
            std::lock_guard l(mu_);
            done = true;
            cv_.notify_all();
        });
        cv_.notify_all();
        cv_.wait(lock, [&] { return done; });
        return result;
    }
    static bool link(bool up) { return run(std::string("ip link set ") + PC_IF + (up ? " up" : " down")); }

private:
    void loop()
    {
        std::unique_lock lock(mu_);
        for (;;) {
            cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
            if (jobs_.empty())
                return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool stop_ = false;
    bool ok_ = false;
    std::thread thread_;
};

template <class Pred> bool wait_until(Pred pred, uint32_t ms = WAIT_MS)
{
    return common::wait_until(pred, ms);
}

// Another PC on the same network: its own control channel to the server,
// with which it asks for the device that this PC holds.
struct OtherHost {
    int fd = -1;
    ~OtherHost()
    {
        if (fd >= 0)
            close(fd);
    }
    bool connect_to(const char* ip)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(21827);
        inet_pton(AF_INET, ip, &a.sin_addr);
        return fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    bool send_frame(uint8_t cmd, const std::string& body)
    {
        const std::string f = frame_bytes(cmd, body);
        return ::send(fd, f.data(), f.size(), MSG_NOSIGNAL) == ssize_t(f.size());
    }
};

enum class Kind {
    ImportTransferRelease,
    ServerRestart,
    TunnelReset,
    LinkDownUp,
    OpenClose,
    ForwardedRelease
};

struct KindInfo {
    Kind kind;
    const char* name;
};
void PrintTo(const KindInfo& k, std::ostream* os)
{
    *os << k.name;
}
const KindInfo KINDS[] = {
    {Kind::ImportTransferRelease, "ImportTransferRelease"},
    {Kind::ServerRestart, "ServerRestart"},
    {Kind::TunnelReset, "TunnelReset"},
    {Kind::LinkDownUp, "LinkDownUp"},
    {Kind::OpenClose, "OpenClose"},
    {Kind::ForwardedRelease, "ForwardedRelease"},
};

// One probe reading at the steady state.
struct Sample {
    ResourceFigures f;
    int64_t hub_devices = -1;
};

// How much a figure may grow per hundred cycles after the warm-up, and
// at least over any run. Measured: see the comment at the table.
struct Bound {
    const char* name;
    int64_t Sample::*hub;
    int64_t ResourceFigures::*field;
    int64_t per_hundred;
    int64_t floor;
};

int64_t figure(const Sample& s, const Bound& b)
{
    return b.field ? s.f.*(b.field) : s.*(b.hub);
}

// Growth bounds, from what the steady state measured here (docs/soak.md):
// the floors of threads, descriptors, sockets and hub devices came back
// exactly in every run (single readings rise by one thread and one socket
// while a scan still listens); the heap floor rose 4-13 KiB per 100 cycles
// (allocator book-keeping, string capacities), so 64 KiB per 100 cycles
// catches a leak of 700 bytes a cycle; the resident floor of the release
// build stayed within 100 KiB once the allocator was set as below, and
// 256 KiB per 100 cycles, at least 2 MiB, catches a leak of a page every
// cycle or two.
const Bound BOUNDS[] = {
    {"threads", nullptr, &ResourceFigures::threads, 1, 0},
    {"handles", nullptr, &ResourceFigures::handles, 1, 0},
    {"sockets", nullptr, &ResourceFigures::sockets, 1, 0},
    {"heap_bytes", nullptr, &ResourceFigures::heap_bytes, 64 << 10, 64 << 10},
#if !defined(__SANITIZE_ADDRESS__)
    // Under AddressSanitizer freed memory waits in its quarantine (256 MiB)
    // and the resident set grows until that is full: there the heap figure
    // (bytes allocated) is the one that tells.
    {"resident_bytes", nullptr, &ResourceFigures::resident_bytes, 256 << 10, 2 << 20},
#endif
    {"hub_devices", &Sample::hub_devices, nullptr, 0, 0},
};

class Soak : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(kt::private_netns());
        net = std::make_unique<ServerNet>();
        ASSERT_TRUE(net->ok()) << "veth pair to the server's namespace";
        port = chain::free_udp_port();
        ASSERT_NE(port, 0);
        host = host_open();
        ASSERT_NE(host, nullptr);
        ASSERT_EQ(host_reset(host), HUB_OK);
        uint32_t pc;
        inet_pton(AF_INET, PC_ADDR, &pc);
        std::vector<uint32_t> local{pc};
        discovery_set_local_addresses(&local);
        g_lib.host_name_override = "PC1";
        notify = std::make_unique<kt::recorder>();
        ASSERT_NO_FATAL_FAILURE(start_server());
        ASSERT_NO_FATAL_FAILURE(open());
        ASSERT_TRUE(settled_free()) << "the server was not found";
    }
    void TearDown() override
    {
        if (opened)
            KOLUClose();
        notify.reset();
        discovery_set_local_addresses(nullptr);
        g_lib.host_name_override.clear();
        stop_server();
        if (host) {
            host_reset(host);
            host_close(host);
        }
        ServerNet::link(true);
        net.reset();
    }

    void start_server()
    {
        std::string err;
        ASSERT_TRUE(net->call([&] {
            server = std::make_unique<chain::Server>(chain::storage_server_config("soak-box", port, "8M"));
            if (server->ok())
                return true;
            err = server->error();
            server.reset();
            return false;
        })) << err;
    }
    void stop_server()
    {
        if (server)
            net->call([&] {
                server.reset();
                return true;
            });
    }
    void open()
    {
        ASSERT_EQ(KOLUOpen(notify->w, 32868, 3000, 0), 0);
        opened = true;
    }
    void close_library()
    {
        opened = false;
        EXPECT_EQ(KOLUClose(), 0);
    }

    // The device's snapshot, false when not listed.
    bool find_device(_KOLU_DEVICE* out = nullptr)
    {
        _KOLU_SERVER list[8];
        int n = KOLUGetServerList(list, 8);
        for (int i = 0; i < n; ++i)
            for (int d = 0; d < list[i].deviceCount; ++d)
                if (std::memcmp(&list[i].devices[d].deviceID, DEVICE_ID_BYTES, 4) == 0) {
                    server_ip = list[i].id.ip;
                    if (out)
                        *out = list[i].devices[d];
                    return true;
                }
        return false;
    }
    int device_status()
    {
        _KOLU_DEVICE d;
        return find_device(&d) ? d.status : -1;
    }
    // Free on both sides and quiet: a release is followed by the server's
    // refresh, which would undo an import made before it arrived, and a
    // server that lost a tunnel frees the device only when it notices.
    // Scans as the agent does while the server is not listed.
    bool settled_free(uint32_t ms = WAIT_MS)
    {
        auto start = clk::now(), quiet_since = start, scanned = start;
        size_t seen = notify->count(32868, NOTIFY_CHANGED);
        while (clk::now() - start < std::chrono::milliseconds(ms)) {
            notify->pump(10);
            size_t now = notify->count(32868, NOTIFY_CHANGED);
            const int status = device_status();
            if (status < 0 && clk::now() - scanned > std::chrono::seconds(2)) {
                KOLUManualScan();
                scanned = clk::now();
            }
            if (now != seen || status != KOLU_DEV_PLUGED || !server_free()) {
                seen = now;
                quiet_since = clk::now();
            } else if (clk::now() - quiet_since > std::chrono::milliseconds(300)) {
                return true;
            }
        }
        return false;
    }
    int hub_devices()
    {
        HubDeviceInfo d[HUB_MAX_DEVICES];
        return host_devices(host, d, HUB_MAX_DEVICES);
    }
    // Imported, plugged into the hub and enumerated.
    void import()
    {
        std::memcpy(&device_id, DEVICE_ID_BYTES, 4);
        event("import requested");
        ASSERT_EQ(KOLUImportDevice(server_ip, device_id), 0);
        UsbEnumeration e;
        ASSERT_TRUE(chain::plug_disk(host, WAIT_MS, &disk, &e)) << "the device did not come up in the hub";
        event("plugged into the hub and enumerated");
        ASSERT_EQ(e.interfaces.size(), 1u);
        ASSERT_TRUE(wait_until([&] {
            notify->pump(0);
            return device_status() == KOLU_DEV_IMPORTED;
        })) << "not listed as imported";
        event("listed as imported");
        ASSERT_NO_FATAL_FAILURE(check_no_ghost(1));
    }
    // Writes and reads back a stretch of the disk.
    void transfer(uint64_t at)
    {
        std::vector<uint8_t> buf(CHUNK), back(CHUNK);
        for (uint64_t off = 0; off < TRANSFER_BYTES; off += CHUNK) {
            chain::fill(at + off, buf);
            ASSERT_TRUE(disk.rw(false, off, buf.data(), CHUNK)) << "write";
            ASSERT_TRUE(disk.rw(true, off, back.data(), CHUNK)) << "read";
            ASSERT_EQ(back, buf);
        }
        event("transferred");
    }
    std::unique_ptr<Reader> reading()
    {
        auto r = std::make_unique<Reader>(disk, DISK_SPAN);
        EXPECT_TRUE(wait_until([&] { return r->done.load() >= 2 * CHUNK || r->failed; }));
        EXPECT_FALSE(r->failed.load());
        return r;
    }
    void release()
    {
        event("release");
        EXPECT_EQ(KOLUUnimportDevice(server_ip, device_id), 0);
        // The unimport waits for the device thread, which unplugs first.
        EXPECT_EQ(hub_devices(), 0) << "unplugged by the release";
    }

    // The server's own line for the device: its words after "device ID
    // port N", that is the status and the holder if any.
    std::vector<std::string> server_view(std::string* all = nullptr)
    {
        const std::string status = server->command("status");
        if (all)
            *all = status;
        std::istringstream lines(status);
        std::string line;
        std::vector<std::string> w;
        while (std::getline(lines, line)) {
            if (line.rfind("device 01020304 ", 0) != 0)
                continue;
            std::istringstream words(line);
            for (std::string x; words >> x;)
                w.push_back(x);
            w.erase(w.begin(), w.begin() + std::min<size_t>(4, w.size()));
        }
        return w;
    }
    bool server_free() { return server_view() == std::vector<std::string>{"pluged"}; }

    // The hub holds exactly the devices imported here, and the server lists
    // each device as held by at most one host (this one when imported).
    void check_no_ghost(int imported)
    {
        const int in_hub = hub_devices();
        _KOLU_DEVICE d{};
        const bool listed = find_device(&d);
        const bool ours = listed && d.status == KOLU_DEV_IMPORTED && std::strcmp(d.hostName, "PC1") == 0;
        std::string status;
        const std::vector<std::string> view = server_view(&status);
        const std::vector<std::string> want =
            imported ? std::vector<std::string>{"imported", "PC1"} : std::vector<std::string>{"pluged"};
        ASSERT_EQ(in_hub, imported) << "hub devices; " << events_text() << status;
        ASSERT_EQ(ours ? 1 : 0, imported) << "listed as imported here; " << events_text() << status;
        ASSERT_EQ(view, want) << "the server's view; " << events_text() << status;
    }

    void event(const std::string& what)
    {
        const double t = std::chrono::duration<double>(clk::now() - cycle_start).count();
        char b[32];
        std::snprintf(b, sizeof b, "%7.3f ", t);
        events.push_back(b + what);
    }
    // The cycle's events, then the library's log lines of the cycle.
    std::string events_text()
    {
        std::string s = "events of the cycle:\n";
        for (const std::string& e : events)
            s += "  " + e + "\n";
        s += "library log of the cycle:\n";
        for (const std::string& l : testlog::lines())
            s += "  " + l;
        return s;
    }

    void cycle(Kind k, int n);
    Sample sample();
    void run_cycles(const std::vector<Kind>& kinds, int count, double seconds, int warm_up, FILE* report);

    std::unique_ptr<ServerNet> net;
    std::unique_ptr<chain::Server> server;
    std::unique_ptr<kt::recorder> notify;
    Host* host = nullptr;
    bool opened = false;
    uint16_t port = 0;
    uint32_t server_ip = 0;
    uint32_t device_id = 0;
    Disk disk{};
    clk::time_point cycle_start;
    std::vector<std::string> events;
};

void Soak::cycle(Kind k, int n)
{
    const uint64_t at = uint64_t(n) * CHUNK * 3;
    switch (k) {
    case Kind::ImportTransferRelease:
        ASSERT_NO_FATAL_FAILURE(import());
        ASSERT_NO_FATAL_FAILURE(transfer(at));
        release();
        break;
    case Kind::ServerRestart: {
        // Mid-transfer the server goes away and comes back: the import
        // disappears with its channel and the device is found free again.
        ASSERT_NO_FATAL_FAILURE(import());
        auto reader = reading();
        event("server stopped");
        stop_server();
        EXPECT_TRUE(wait_until([&] { return hub_devices() == 0; })) << "unplugged";
        // The reader may be between two reads when the device goes: a stop
        // asked for then would end it without a failed read.
        EXPECT_TRUE(wait_until([&] { return reader->failed.load(); })) << "the reads ended with the device";
        reader->join();
        ASSERT_TRUE(wait_until([&] {
            notify->pump(0);
            return device_status() < 0;
        })) << "the server is not dropped";
        event("server dropped");
        ASSERT_NO_FATAL_FAILURE(start_server());
        event("server started");
        EXPECT_EQ(KOLUManualScan(), 0);
        break;
    }
    case Kind::TunnelReset: {
        ASSERT_NO_FATAL_FAILURE(import());
        auto reader = reading();
        event("tunnel reset by the server");
        server->reset_tunnels();
        EXPECT_TRUE(wait_until([&] { return hub_devices() == 0; })) << "unplugged";
        EXPECT_TRUE(wait_until([&] { return reader->failed.load(); })) << "the reads ended with the device";
        reader->join();
        event("unplugged");
        break;
    }
    case Kind::LinkDownUp: {
        // The PC's link goes down mid-transfer: the tunnel's next send finds
        // no route and the tunnel ends (the control channel, which only
        // queues its keep-alives meanwhile, stays up). Once the link is back
        // the server has freed the device and it imports again.
        ASSERT_NO_FATAL_FAILURE(import());
        auto reader = reading();
        event("link down");
        ASSERT_TRUE(ServerNet::link(false));
        EXPECT_TRUE(wait_until([&] { return hub_devices() == 0; }, LOST_WAIT_MS)) << "unplugged";
        event("unplugged");
        EXPECT_TRUE(wait_until([&] { return reader->failed.load(); })) << "the reads ended with the device";
        reader->join();
        ASSERT_TRUE(ServerNet::link(true));
        event("link up");
        // What either side sent on the control channel meanwhile comes
        // through once TCP retransmits it, seconds later after a long drop;
        // the steady state begins once both sides' queues are empty.
        EXPECT_TRUE(wait_until([&] {
            return control_queues_empty() && net->call([] { return control_queues_empty(); });
        })) << "the control channel did not catch up";
        event("control channel caught up");
        break;
    }
    case Kind::OpenClose:
        // Every other cycle closes the library with the device imported.
        if (n % 2) {
            ASSERT_NO_FATAL_FAILURE(import());
        }
        event("KOLUClose");
        close_library();
        EXPECT_EQ(hub_devices(), 0) << "unplugged by the close";
        event("KOLUOpen");
        ASSERT_NO_FATAL_FAILURE(open());
        break;
    case Kind::ForwardedRelease: {
        ASSERT_NO_FATAL_FAILURE(import());
        OtherHost pc2;
        ASSERT_TRUE(pc2.connect_to(SERVER_ADDR));
        const size_t asked = notify->count(32868, NOTIFY_UNIMPORT_REQUEST);
        event("PC2 asks for the device");
        ASSERT_TRUE(pc2.send_frame(CMD_UNIMPORT, unimport_request_body("PC2", device_id)));
        ASSERT_TRUE(wait_until([&] {
            notify->pump(0);
            return notify->count(32868, NOTIFY_UNIMPORT_REQUEST) > asked;
        })) << "the release request was not forwarded";
        const std::string& text = notify->got.back().text;
        EXPECT_EQ(text.substr(0, 4), "PC2\n") << text;
        event("forwarded to the caller");
        release();
        // PC2 takes it once the server has seen the tunnel end (until then
        // it still holds the device for this PC and refuses PC2): listed as
        // held by PC2 alone, nothing in this hub; PC2 leaves and the device
        // is free again.
        ASSERT_TRUE(wait_until([&] { return server_free(); })) << "the server did not free it";
        _KOLU_DEVICE d{};
        ASSERT_TRUE(find_device(&d));
        event("PC2 imports");
        ASSERT_TRUE(
            pc2.send_frame(CMD_IMPORT, import_request_body("PC2", device_id, d.idVendor, d.idProduct)));
        ASSERT_TRUE(wait_until([&] {
            notify->pump(0);
            return find_device(&d) && d.status == KOLU_DEV_IMPORTING && std::strcmp(d.hostName, "PC2") == 0;
        })) << "not listed as taken by PC2";
        event("listed as taken by PC2");
        std::string status;
        EXPECT_EQ(server_view(&status), (std::vector<std::string>{"importing", "PC2"})) << status;
        EXPECT_EQ(hub_devices(), 0);
        break;
    }
    }
}

Sample Soak::sample()
{
    Sample s;
    EXPECT_TRUE(probe_process(0, &s.f));
    s.hub_devices = hub_devices();
    return s;
}

std::string describe(const Sample& s)
{
    char b[200];
    std::snprintf(b, sizeof b,
                  "threads %lld, descriptors %lld (sockets %lld), resident %lld KiB, heap %lld KiB, hub %lld",
                  (long long)s.f.threads, (long long)s.f.handles, (long long)s.f.sockets,
                  (long long)(s.f.resident_bytes >> 10), (long long)(s.f.heap_bytes >> 10),
                  (long long)s.hub_devices);
    return b;
}

// The lowest reading of each figure over samples [from, to): transient
// threads and sockets (a scan that is still listening, a serving thread on
// its way out) lift single readings, a leak lifts the floor.
Sample floor_of(const std::vector<Sample>& samples, size_t from, size_t to)
{
    Sample m = samples[from];
    for (size_t j = from; j < to; ++j)
        for (const Bound& b : BOUNDS) {
            int64_t& f = b.field ? m.f.*(b.field) : m.*(b.hub);
            f = std::min(f, figure(samples[j], b));
        }
    return m;
}

// Runs count cycles (or for seconds when count is 0), rotating through
// kinds, each ending at the steady state where the probe is read; then
// compares the floor of every figure at the end with its floor after the
// warm-up, against the figure's bound.
void Soak::run_cycles(const std::vector<Kind>& kinds, int count, double seconds, int warm_up, FILE* report)
{
    constexpr int BLOCK = 100; // cycles per line of the report
    // Room for every reading up front (ten cycles a second at most), so
    // that the run's own book-keeping moves neither the heap nor the
    // resident figure.
    std::vector<Sample> samples;
    std::vector<double> durations;
    const size_t room = count > 0 ? size_t(count) : size_t(seconds * 10) + 1;
    // Filled once and emptied, so that their pages are resident before
    // the first reading rather than one by one as the run goes on.
    samples.assign(room, Sample{});
    samples.clear();
    durations.assign(room, 0.0);
    durations.clear();
    const auto run_start = clk::now();
    auto more = [&](int i) {
        if (count > 0)
            return i < count;
        return size_t(i) < room && std::chrono::duration<double>(clk::now() - run_start).count() < seconds;
    };
    if (report) {
        std::fprintf(report, "lowest reading of each figure over each block of %d cycles\n", BLOCK);
        std::fprintf(report, "%8s %8s %8s %8s %8s %12s %10s %4s %8s\n", "cycles", "minutes", "threads", "fds",
                     "sockets", "resident_KiB", "heap_KiB", "hub", "s/cycle");
    }
    int i = 0;
    for (; more(i); ++i) {
        const Kind k = kinds[size_t(i) % kinds.size()];
        SCOPED_TRACE(std::string("cycle ") + std::to_string(i) + " (" + KINDS[int(k)].name + ")");
        events.clear();
        testlog::clear();
        notify->got.clear(); // the recorder's own growth is not the library's
        cycle_start = clk::now();
        event(KINDS[int(k)].name);
        cycle(k, i);
        if (HasFailure()) {
            ADD_FAILURE() << events_text();
            return;
        }
        ASSERT_TRUE(settled_free()) << "not back to the free device; " << events_text();
        event("settled");
        ASSERT_NO_FATAL_FAILURE(check_no_ghost(0));
        samples.push_back(sample());
        if (std::getenv("KOLU_SOAK_EVENTS"))
            std::printf("%s  reading: %s\n", events_text().c_str(), describe(samples.back()).c_str());
        durations.push_back(std::chrono::duration<double>(clk::now() - cycle_start).count());
        if (report && (i + 1) % BLOCK == 0) {
            const Sample s = floor_of(samples, samples.size() - BLOCK, samples.size());
            double mean = 0;
            for (size_t j = durations.size() - BLOCK; j < durations.size(); ++j)
                mean += durations[j] / BLOCK;
            std::fprintf(report, "%8d %8.1f %8lld %8lld %8lld %12lld %10lld %4lld %8.2f\n", i + 1,
                         std::chrono::duration<double>(clk::now() - run_start).count() / 60,
                         (long long)s.f.threads, (long long)s.f.handles, (long long)s.f.sockets,
                         (long long)(s.f.resident_bytes >> 10), (long long)(s.f.heap_bytes >> 10),
                         (long long)s.hub_devices, mean);
            std::fflush(report);
        }
    }
    // Floors over a window at each end of the compared stretch.
    // A window of at least one cycle of each kind: a kind whose steady
    // state comes while a scan still listens (after KOLUOpen, after a
    // rescan) reads one thread and one socket more than the others.
    const size_t window =
        std::clamp<size_t>((samples.size() - size_t(warm_up)) / 10, std::max<size_t>(2, kinds.size()), 50);
    ASSERT_GE(samples.size(), size_t(warm_up) + 2 * window) << "too few cycles to compare";
    const Sample base = floor_of(samples, size_t(warm_up), size_t(warm_up) + window);
    const Sample end = floor_of(samples, samples.size() - window, samples.size());
    const int compared = int(samples.size()) - warm_up;
    std::printf(
        "[ soak ] %d cycles in %.1f s; lowest readings over %zu cycles\n[ soak ] after the warm-up of %d: "
        "%s\n[ soak ] at the end: %s\n",
        i, std::chrono::duration<double>(clk::now() - run_start).count(), window, warm_up,
        describe(base).c_str(), describe(end).c_str());
    for (const Bound& b : BOUNDS) {
        const int64_t from = figure(base, b), to = figure(end, b);
        const int64_t allowed = std::max(b.floor, b.per_hundred * compared / 100);
        EXPECT_LE(to - from, allowed)
            << b.name << " grew from " << from << " to " << to << " over " << compared << " cycles (bound "
            << b.per_hundred << " per hundred, at least " << b.floor << ")";
    }
    // Each kind's count and its cycles' mean and longest time (a cycle ends
    // at the steady state, so this is also how long recovery took).
    std::string kinds_line;
    for (const KindInfo& k : KINDS) {
        int n = 0;
        double sum = 0, longest = 0;
        for (size_t j = 0; j < durations.size(); ++j)
            if (kinds[j % kinds.size()] == k.kind) {
                ++n;
                sum += durations[j];
                longest = std::max(longest, durations[j]);
            }
        if (n) {
            char b[160];
            std::snprintf(b, sizeof b, "%s%s %d cycles, mean %.2f s, longest %.2f s",
                          kinds_line.empty() ? "" : "; ", k.name, n, sum / n, longest);
            kinds_line += b;
        }
    }
    std::printf("[ soak ] %s\n", kinds_line.c_str());
    if (report) {
        std::fprintf(report, "%s\n", kinds_line.c_str());
        std::fprintf(
            report,
            "%d cycles in %.1f minutes; lowest readings over %zu cycles after the warm-up of %d: %s; "
            "at the end: %s\n",
            i, std::chrono::duration<double>(clk::now() - run_start).count() / 60, window, warm_up,
            describe(base).c_str(), describe(end).c_str());
        std::fflush(report);
    }
}

// The short form's cycles of a kind. The server restart (a rescan) and the
// link drop (the server notices the lost tunnel after its 5 s idle time)
// take seconds each, the others a fraction of one.
int short_cycles(Kind k)
{
    const int fallback = k == Kind::ServerRestart ? 8 : k == Kind::LinkDownUp ? 6 : 30;
    return cycles_from_env("KOLU_SOAK_SHORT_CYCLES", fallback);
}

class SoakKind : public Soak, public ::testing::WithParamInterface<KindInfo> {};

TEST_P(SoakKind, FlatAfterWarmUp)
{
    run_cycles({GetParam().kind}, short_cycles(GetParam().kind), 0, 2, nullptr);
}

std::string kind_name(const ::testing::TestParamInfo<KindInfo>& i)
{
    return i.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cycles, SoakKind, ::testing::ValuesIn(KINDS), kind_name);

// The long form (tools/soak): every kind in turn.
TEST_F(Soak, DISABLED_Long)
{
    const int count = cycles_from_env("KOLU_SOAK_CYCLES", 0);
    const char* secs = std::getenv("KOLU_SOAK_SECONDS");
    const double seconds = secs && *secs ? std::atof(secs) : 0;
    ASSERT_TRUE(count > 0 || seconds > 0) << "set KOLU_SOAK_CYCLES or KOLU_SOAK_SECONDS";
    const char* path = std::getenv("KOLU_SOAK_REPORT");
    FILE* report = path && *path ? std::fopen(path, "w") : stdout;
    ASSERT_NE(report, nullptr);
    std::vector<Kind> kinds;
    for (const KindInfo& k : KINDS)
        kinds.push_back(k.kind);
    // The resident set settles once the allocator's arenas of every thread
    // have grown to their working size: a longer warm-up.
    run_cycles(kinds, count, seconds, count > 0 ? std::clamp(count / 5, 2, 60) : 60, report);
    if (report != stdout)
        std::fclose(report);
}

} // namespace

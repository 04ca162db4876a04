// The library session: KOLUOpen with a notification window of our own, the
// snapshot of the server list, and waiting with the window kept answering.
#include "koluctl/koluctl.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

using clock_type = std::chrono::steady_clock;

// The notification number the tray agent uses too; any number works, the
// library posts it only to our window.
constexpr uint32_t NOTIFY_MESSAGE = MSGWIN_APP + 100;
// Enough for any lab or home network; the list is in order of discovery.
constexpr int MAX_SERVERS = 64;
// The list is also re-read without a notification: a server found but not
// yet described, or removed by a scan, changes it silently.
constexpr auto POLL_PERIOD = std::chrono::milliseconds(500);
// Short enough that Ctrl-C and deadlines are noticed at once.
constexpr uint32_t PUMP_SLICE_MS = 50;
// The release request text is the library's; never read beyond this.
constexpr size_t MAX_REQUEST_TEXT = 4096;

intptr_t notify_proc(msgwin_t w, uint32_t msg, uintptr_t wparam, intptr_t lparam)
{
    auto* s = static_cast<session*>(msgwin_context(w));
    if (msg != NOTIFY_MESSAGE || !s)
        return msgwin_default(w, msg, wparam, lparam);
    if (wparam == NOTIFY_CHANGED) {
        s->pending.push_back({lib_event::CHANGED, {}});
    } else if (wparam == NOTIFY_UNIMPORT_REQUEST && lparam) {
        // The text lives only during this call: copy it.
        const char* text = reinterpret_cast<const char*>(lparam);
        s->pending.push_back(
            {lib_event::UNIMPORT_REQUEST, std::string(text, strnlen(text, MAX_REQUEST_TEXT))});
    }
    return 0;
}

} // namespace

int session_open(session& s, const options& o)
{
    s.win = msgwin_create(nullptr, notify_proc, &s);
    if (!s.win) {
        fail("cannot create the notification window");
        return RC_OPEN_FAILED;
    }
    if (KOLUOpen(s.win, NOTIFY_MESSAGE, o.pid, o.vid) != 0) {
        fail("cannot open the library (KOLUOpen failed: is the virtual hub driver installed and running?)");
        msgwin_destroy(s.win);
        s.win = nullptr;
        return RC_OPEN_FAILED;
    }
    s.open = true;
    s.last_change = clock_type::now();
    return RC_OK;
}

void session_close(session& s)
{
    // The window goes first. The library's control thread hands a release
    // request over by a synchronous send to it, and KOLUClose waits for that
    // thread while this thread pumps nothing: a request arriving then would
    // wait for ever. A send to a destroyed window returns at once, and
    // nothing that arrives while closing is wanted any more.
    if (s.win)
        msgwin_destroy(s.win);
    s.win = nullptr;
    if (s.open)
        KOLUClose();
    s.open = false;
}

void session_refresh(session& s)
{
    std::vector<_KOLU_SERVER> buf(MAX_SERVERS);
    int n = KOLUGetServerList(buf.data(), MAX_SERVERS);
    buf.resize(size_t(std::clamp(n, 0, MAX_SERVERS)));
    s.servers = std::move(buf);
}

wait_result session_wait(session& s, clock_type::time_point deadline, const std::function<bool()>& pred)
{
    auto next_poll = clock_type::now();
    for (;;) {
        auto now = clock_type::now();
        if (now >= next_poll) {
            session_refresh(s);
            next_poll = now + POLL_PERIOD;
        }
        if (pred && pred())
            return wait_result::MET;
        if (interrupted() || output_closed())
            return wait_result::INTERRUPTED;
        now = clock_type::now();
        if (now >= deadline)
            return wait_result::TIMEOUT;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        msgwin_pump(uint32_t(std::min<long long>(left, PUMP_SLICE_MS)));
        // Handle what arrived one at a time, each with a fresh list: a
        // notification means "re-read the list".
        while (!s.pending.empty()) {
            lib_event ev = std::move(s.pending.front());
            s.pending.pop_front();
            if (ev.kind == lib_event::CHANGED) {
                s.last_change = clock_type::now();
                session_refresh(s);
                next_poll = clock_type::now() + POLL_PERIOD;
            }
            if (s.on_event)
                s.on_event(ev);
        }
    }
}

const _KOLU_SERVER* find_server(const session& s, uint32_t ip)
{
    for (const auto& sv : s.servers)
        if (sv.id.ip == ip)
            return &sv;
    return nullptr;
}

const _KOLU_DEVICE* find_device(const session& s, uint32_t ip, uint32_t id)
{
    const _KOLU_SERVER* sv = find_server(s, ip);
    if (!sv)
        return nullptr;
    for (int i = 0; i < sv->deviceCount && i < KOLU_MAX_DEVICES; ++i)
        if (sv->devices[i].deviceID == id)
            return &sv->devices[i];
    return nullptr;
}

bool held_here(const _KOLU_DEVICE* d)
{
    return d && d->status == KOLU_DEV_IMPORTED &&
           std::strncmp(d->hostName, computerName, sizeof d->hostName) == 0 && computerName[0] != '\0';
}

namespace {
bool g_output_closed = false;
}

void out(const std::string& text)
{
    if (g_output_closed)
        return;
    // A closed pipe fails the write (EPIPE natively, ERROR_NO_DATA on
    // Windows); whatever part of the text the reader missed is dropped.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        g_output_closed = true;
}

bool output_closed()
{
    // Also while nothing is written: a holder past its last line notices
    // the reader's going at its next look, every few milliseconds.
    if (!g_output_closed && output_reader_gone())
        g_output_closed = true;
    return g_output_closed;
}

std::string stop_reason()
{
    return interrupted() ? "interrupted" : "standard output closed";
}

void fail(const std::string& text)
{
    std::fprintf(stderr, "koluctl: %s\n", text.c_str());
    std::fflush(stderr);
}

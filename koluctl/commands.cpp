// One function per sub-command. Each opens its own library session: the
// library's state (imports included) lives only as long as the process.
#include "koluctl/koluctl.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

using clock_type = std::chrono::steady_clock;
using time_point = clock_type::time_point;

// Default waits in seconds: discovery with two passes takes about two
// seconds; an import needs the server's answer and the tunnel on top.
constexpr double LIST_WAIT_S = 4;
constexpr double TARGET_WAIT_S = 10;
// A list is complete when the discovery scan is over (two passes, each
// listening until a second passes without an answer: about 2 s with answers
// in the first moments), every server has described itself and no
// notification came for a second.
constexpr auto LIST_SCAN_TIME = std::chrono::milliseconds(2500);
constexpr auto LIST_SETTLE = std::chrono::milliseconds(1000);
// After KOLUUnimportDevice the library shows the device free at once; the
// bound only guards against a library that does not.
constexpr double RELEASE_WAIT_S = 5;
// The library gives up on stalled test data after 3 s; this bounds a test
// whose result never comes (for example one shorter than the tick).
constexpr double PERF_RESULT_WAIT_S = 60;

time_point after(double seconds)
{
    if (seconds >= 1e9)
        return time_point::max();
    return clock_type::now() +
           std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(seconds));
}

double wait_or(const options& o, double dflt)
{
    return o.wait_s < 0 ? dflt : o.wait_s;
}

template <size_t N> std::string text_of(const char (&field)[N])
{
    return std::string(field, strnlen(field, N));
}

// The status of a device as one phrase for messages.
std::string state_phrase(const _KOLU_DEVICE* d)
{
    std::string r = status_text(d->status);
    if (d->hostName[0])
        r += " by " + text_of(d->hostName);
    return r;
}

// Waits until the server is listed with its information and, when wanted,
// names the device. Prints what is missing when it is not there in time.
int wait_for_target(session& s, uint32_t ip, const uint32_t* id, time_point deadline)
{
    // Once the information is in, the device list is complete.
    auto ready = [&] {
        const _KOLU_SERVER* sv = find_server(s, ip);
        return sv && sv->infoValid;
    };
    wait_result r = session_wait(s, deadline, ready);
    if (r == wait_result::INTERRUPTED) {
        fail(stop_reason());
        return RC_INTERRUPTED;
    }
    const _KOLU_SERVER* sv = find_server(s, ip);
    if (!sv) {
        fail("server " + address_text(ip) + " not found");
        return RC_NOT_FOUND;
    }
    if (!sv->infoValid) {
        fail("server " + address_text(ip) + " found but it sent no information in time");
        return RC_TIMEOUT;
    }
    if (id && !find_device(s, ip, *id)) {
        fail("server " + address_text(ip) + " has no device " + device_id_text(*id));
        return RC_NOT_FOUND;
    }
    return RC_OK;
}

struct target {
    uint32_t ip = 0;
    uint32_t id = 0;
    std::string addr, dev;
};

// The operands were checked by the command line parser.
target target_of(const options& o)
{
    target t;
    parse_address(o.args.at(0), &t.ip);
    t.addr = address_text(t.ip);
    if (o.args.size() > 1) {
        parse_device_id(o.args[1], &t.id);
        t.dev = device_id_text(t.id);
    }
    return t;
}

// The release request text: requester, server name, server address,
// product, device id in decimal; one a line.
void print_unimport_request(const options& o, const std::string& text)
{
    std::string body = text;
    if (!body.empty() && body.back() != '\n')
        body += '\n';
    if (!o.json) {
        out("notify NOTIFY_UNIMPORT_REQUEST\n" + body);
        return;
    }
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < body.size()) {
        size_t nl = body.find('\n', pos);
        lines.push_back(body.substr(pos, nl - pos));
        pos = nl + 1;
    }
    lines.resize(5);
    char* end = nullptr;
    unsigned long value = std::strtoul(lines[4].c_str(), &end, 10);
    auto js = [](const std::string& v) { return json_string(v.c_str(), v.size()); };
    std::string r = "{\"event\":\"unimport_request\",\"requester\":" + js(lines[0]) +
                    ",\"server_name\":" + js(lines[1]) + ",\"address\":" + js(lines[2]) +
                    ",\"product\":" + js(lines[3]);
    if (end && *end == '\0' && !lines[4].empty() && value <= 0xffffffffUL)
        r += ",\"device\":\"" + device_id_text(uint32_t(value)) + "\"";
    out(r + ",\"text\":" + js(text) + "}\n");
}

// One line of --json output about the device: {"event":EVENT,"address":...,
// "device":...} with the members in `more` (each starting with a comma).
std::string event_json(const char* event, const target& t, const std::string& more = "")
{
    return std::string("{\"event\":\"") + event + "\",\"address\":\"" + t.addr + "\",\"device\":\"" + t.dev +
           "\"" + more + "}\n";
}

// The name of the request that asks this user's koluctl import of the
// device to let go (release_box_*.cpp hold the folder).
std::string release_request_name(const target& t)
{
    std::string host;
    for (const char* p = computerName; p < computerName + sizeof computerName && *p; ++p)
        host += (std::isalnum(static_cast<unsigned char>(*p)) || *p == '-' || *p == '.') ? *p : '_';
    return "release-" + host + "-" + t.addr + "-" + t.dev;
}

} // namespace

int cmd_list(const options& o)
{
    session s;
    if (int rc = session_open(s, o))
        return rc;
    auto opened = clock_type::now();
    auto settled = [&] {
        if (s.servers.empty() || clock_type::now() - opened < LIST_SCAN_TIME)
            return false;
        for (const auto& sv : s.servers)
            if (!sv.infoValid)
                return false;
        return clock_type::now() - s.last_change >= LIST_SETTLE;
    };
    wait_result r = session_wait(s, after(wait_or(o, LIST_WAIT_S)), settled);
    if (r == wait_result::INTERRUPTED) {
        session_close(s);
        fail(stop_reason());
        return RC_INTERRUPTED;
    }
    session_refresh(s);
    // Printed before the library closes, so that a reader sees the list at
    // once and can tell how long the close takes.
    out(o.json ? "{\"servers\":" + list_json(s.servers) + "}\n" : list_text(s.servers));
    if (s.servers.empty())
        fail("no servers found");
    session_close(s);
    return RC_OK;
}

int cmd_import(const options& o)
{
    target t = target_of(o);
    session s;
    if (int rc = session_open(s, o))
        return rc;
    bool release_asked = false;
    s.on_event = [&](const lib_event& ev) {
        if (ev.kind != lib_event::UNIMPORT_REQUEST)
            return;
        print_unimport_request(o, ev.text);
        release_asked = o.release_on_request;
    };
    time_point deadline = after(wait_or(o, TARGET_WAIT_S));
    int rc = wait_for_target(s, t.ip, &t.id, deadline);
    const _KOLU_DEVICE* d = rc ? nullptr : find_device(s, t.ip, t.id);
    if (d && d->status != KOLU_DEV_PLUGED) {
        fail("device " + t.dev + " on " + t.addr + " is " + state_phrase(d) +
             (held_here(d) ? " (another program of this host holds it)" : ", not free"));
        rc = RC_FAILED;
    }
    if (rc) {
        session_close(s);
        return rc;
    }

    // The request is made on the control thread before the call returns: the
    // device shows "importing" now, or the library refused it.
    KOLUImportDevice(t.ip, t.id);
    session_refresh(s);
    d = find_device(s, t.ip, t.id);
    if (!d || d->status != KOLU_DEV_IMPORTING) {
        fail("the library did not send the import request for " + t.dev);
        session_close(s);
        return RC_FAILED;
    }
    out(o.json ? event_json("importing", t) : "importing " + t.addr + " " + t.dev + "\n");
    // Until the device is ours, or it falls back (refused, or the library's
    // import time-out undid the request), or it went elsewhere.
    wait_result r = session_wait(s, deadline, [&] {
        d = find_device(s, t.ip, t.id);
        return !d || held_here(d) || d->status != KOLU_DEV_IMPORTING;
    });
    if (r != wait_result::MET || !held_here(d)) {
        if (r == wait_result::MET)
            fail(d ? "import of " + t.dev + " failed: the device is " + state_phrase(d)
                   : "import of " + t.dev + " failed: server " + t.addr + " or its device went away");
        else
            fail(r == wait_result::TIMEOUT ? "import of " + t.dev + " timed out" : stop_reason());
        KOLUUnimportDevice(t.ip, t.id); // forget a request still pending
        session_close(s);
        return r == wait_result::MET ? RC_FAILED : r == wait_result::TIMEOUT ? RC_TIMEOUT : RC_INTERRUPTED;
    }
    // The release box is ready before the line that tells a reader the
    // device is held: a "koluctl release" started on that line finds it,
    // and its request is not taken for a stale one.
    std::string request = release_request_name(t), why;
    release_box box;
    bool reachable = release_box_open(box, &why);
    if (reachable)
        release_box_remove(box, request); // a stale request from an earlier holder
    else
        fail("koluctl release cannot reach this import: " + why);
    out(o.json ? event_json("imported", t, ",\"holder\":" + json_string(computerName, sizeof computerName))
               : "imported " + t.addr + " " + t.dev + " holder " + text_of(computerName) + "\n");

    // Attached until Ctrl-C, the hold time, a release from this host or,
    // with --release-on-request, another host's request.
    bool lost = false;
    session_wait(s, after(o.hold_s < 0 ? std::numeric_limits<double>::max() : o.hold_s), [&] {
        d = find_device(s, t.ip, t.id);
        lost = !held_here(d);
        return lost || release_asked || (reachable && release_box_has(box, request));
    });
    if (reachable)
        release_box_remove(box, request);
    release_box_close(box);
    if (lost) {
        if (o.json)
            out(event_json("lost", t,
                           std::string(",\"status\":") +
                               (d ? "\"" + std::string(status_text(d->status)) + "\"" : "null")));
        else
            out("lost " + t.addr + " " + t.dev +
                (d ? " status " + std::string(status_text(d->status)) : " gone") + "\n");
        fail("device " + t.dev + " was lost: " + (d ? "it is " + state_phrase(d) : "the server went away"));
        session_close(s);
        return RC_FAILED;
    }
    KOLUUnimportDevice(t.ip, t.id);
    r = session_wait(s, after(RELEASE_WAIT_S), [&] { return !held_here(find_device(s, t.ip, t.id)); });
    session_close(s);
    if (r != wait_result::MET) {
        fail("device " + t.dev + " still shows as imported here");
        return RC_FAILED;
    }
    out(o.json ? event_json("released", t) : "released " + t.addr + " " + t.dev + "\n");
    return RC_OK;
}

int cmd_release(const options& o)
{
    target t = target_of(o);
    session s;
    if (int rc = session_open(s, o))
        return rc;
    time_point deadline = after(wait_or(o, TARGET_WAIT_S));
    int rc = wait_for_target(s, t.ip, &t.id, deadline);
    const _KOLU_DEVICE* d = rc ? nullptr : find_device(s, t.ip, t.id);
    if (d && !held_here(d)) {
        fail("device " + t.dev + " on " + t.addr + " is not imported by this host (it is " + state_phrase(d) +
             ")");
        rc = RC_FAILED;
    }
    if (rc) {
        session_close(s);
        return rc;
    }
    std::string request = release_request_name(t), why;
    release_box box;
    if (!release_box_open(box, &why) || release_box_post(box, request, &why) == post_result::REFUSED) {
        fail("cannot ask the holder to release: " + why);
        release_box_close(box);
        session_close(s);
        return RC_FAILED;
    }
    wait_result r = session_wait(s, deadline, [&] { return !held_here(find_device(s, t.ip, t.id)); });
    release_box_remove(box, request);
    release_box_close(box);
    session_close(s);
    if (r != wait_result::MET) {
        fail(r == wait_result::INTERRUPTED ? stop_reason()
                                           : "device " + t.dev +
                                                 " was not released in time (only a koluctl import of this "
                                                 "host can be asked to release)");
        return r == wait_result::INTERRUPTED ? RC_INTERRUPTED : RC_TIMEOUT;
    }
    out(o.json ? event_json("released", t) : "released " + t.addr + " " + t.dev + "\n");
    return RC_OK;
}

int cmd_request_release(const options& o)
{
    target t = target_of(o);
    session s;
    if (int rc = session_open(s, o))
        return rc;
    int rc = wait_for_target(s, t.ip, &t.id, after(wait_or(o, TARGET_WAIT_S)));
    const _KOLU_DEVICE* d = rc ? nullptr : find_device(s, t.ip, t.id);
    if (d && (d->status != KOLU_DEV_IMPORTED || held_here(d))) {
        fail("device " + t.dev + " on " + t.addr + " is " + state_phrase(d) +
             (held_here(d) ? " (this host holds it)"
                           : "; only a device imported by another host can be asked for"));
        rc = RC_FAILED;
    }
    std::string holder = d ? text_of(d->hostName) : "";
    if (rc == RC_OK)
        KOLURequestUnimportDevice(t.ip, t.id);
    session_close(s);
    if (rc == RC_OK)
        out(o.json ? event_json("request-release", t,
                                ",\"holder\":" + json_string(holder.c_str(), holder.size()))
                   : "request-release " + t.addr + " " + t.dev + " holder " + word_text(holder) + "\n");
    return rc;
}

int cmd_perf(const options& o)
{
    target t = target_of(o);
    session s;
    if (int rc = session_open(s, o))
        return rc;
    int rc = wait_for_target(s, t.ip, nullptr, after(wait_or(o, TARGET_WAIT_S)));
    if (rc) {
        session_close(s);
        return rc;
    }
    KOLUDoPerformanceTest(t.ip, o.size);
    // A test that went out reads -1 until its data has arrived.
    if (KOLUGetPerformanceResult(t.ip) != -1) {
        fail("the library did not start the performance test on " + t.addr);
        session_close(s);
        return RC_FAILED;
    }
    int bps = -1;
    bool gone = false;
    wait_result r = session_wait(s, after(PERF_RESULT_WAIT_S), [&] {
        bps = KOLUGetPerformanceResult(t.ip);
        gone = !find_server(s, t.ip);
        return bps != -1 || gone;
    });
    session_close(s);
    if (gone || r != wait_result::MET) {
        // A failed test ends the server's channel and the library drops it.
        fail(gone ? "performance test on " + t.addr +
                        " failed: the test data stopped and the library dropped the server"
             : r == wait_result::INTERRUPTED ? stop_reason()
                                             : "performance test on " + t.addr + " gave no result in time");
        return gone ? RC_FAILED : r == wait_result::INTERRUPTED ? RC_INTERRUPTED : RC_TIMEOUT;
    }
    if (o.json)
        out("{\"server\":\"" + t.addr + "\",\"size\":" + std::to_string(o.size) +
            ",\"bits_per_second\":" + std::to_string(bps) + "}\n");
    else
        out("perf " + t.addr + " size " + std::to_string(o.size) + " bits_per_second " + std::to_string(bps) +
            "\n");
    return RC_OK;
}

int cmd_watch(const options& o)
{
    session s;
    if (int rc = session_open(s, o))
        return rc;
    s.on_event = [&](const lib_event& ev) {
        if (ev.kind == lib_event::UNIMPORT_REQUEST)
            print_unimport_request(o, ev.text);
        else
            out(o.json ? "{\"event\":\"notify\",\"reason\":\"NOTIFY_CHANGED\"}\n"
                       : "notify NOTIFY_CHANGED\n");
    };
    std::string last;
    bool first = true;
    time_point next_scan = o.rescan_s > 0 ? after(o.rescan_s) : time_point::max();
    auto watch = [&] {
        std::string now = o.json ? list_json(s.servers) : list_text(s.servers);
        if (first || now != last)
            out(o.json ? "{\"event\":\"list\",\"servers\":" + now + "}\n" : "list\n" + now + "end\n");
        first = false;
        last = std::move(now);
        if (clock_type::now() >= next_scan) {
            KOLUManualScan();
            next_scan = after(o.rescan_s);
        }
        return false;
    };
    session_wait(s, after(o.seconds_s < 0 ? std::numeric_limits<double>::max() : o.seconds_s), watch);
    session_close(s);
    return RC_OK;
}

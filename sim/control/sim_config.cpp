/*
 * Turns the simulator's text settings into a SimConfig, and fault settings into a SimFaults,
 * refusing whatever is malformed or out of range with a message. sim_config_load reads a file and
 * hands its text to sim_config_parse, which feeds trimmed lines one by one to a Parser. The Parser
 * has one piece of state that steers it, the device list being filled: while it is empty, keys are
 * server settings; after the first "device" line they belong to the last device. Data ports are
 * settled only after the last line. Fault settings go through sim_fault_apply, which can also be
 * called without a file.
 */
#include "sim/control/sim_config.h"

#include "sim/control/sim_xml.h"

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <fstream>
#include <sstream>

// The limits and defaults here are plain text, not built from the constants and ranges in the code
// below. A change to a range, a key or a limit such as SIM_MAX_DEVICES has to be repeated here by
// hand.
const char* const SIM_CONFIG_HELP = R"(Configuration file: one setting per line, "key value". Blank lines and
lines whose first non-blank character is '#' are ignored. Text values run
to the end of the line (trimmed, at most 255 characters). Values that
travel as hex on the wire are written in hex (an optional 0x is allowed),
the others in decimal.

Server settings (before the first "device" line):
  name TEXT              discovery name (default sim-server)
  hwID HEX               6 to 32 bytes, e.g. 020000000001
  pid N, vid N           product and vendor id in discovery (default 3000, 0)
  protocol TEXT, manufacturer TEXT, modelName TEXT, deviceName TEXT,
  version TEXT, date TEXT
                         the server information fields
  bind ADDR              IPv4 address of both listeners (default 127.0.0.1;
                         0.0.0.0 also receives broadcast discovery)
  discovery_port N       UDP (default 16708; 0 = any free port)
  control_port N         TCP (default 21827; 0 = any free port)
  control_socket PATH    unix stream socket for run-time commands
  discovery_delay_ms N   answer each discover datagram N ms late (default 0;
                         at most 10000), e.g. so that another server
                         answers first
  client_idle_timeout S  close a control channel silent for S seconds
                         (default 30; 0 = never)
  tunnel_timeout_ms N    free a granted device whose data tunnel does not
                         come up within N ms (default 5000; only with a
                         data side behind the port)

Devices (at most 8), each a block that starts with its id:
  device ID              deviceID, 8 hex digits as written on the wire
  idVendor HEX, idProduct HEX, bcdUSB HEX (0200), bcdDevice HEX (0100)
  class HEX HEX HEX      bClass bSubClass bProtocol (or bClass HEX, ...)
  manufacturer TEXT, product TEXT
  port N                 data port (default 21828 + the device's index)
  use_isoc N             0 or 1
  model KIND             device model behind the data port (default none)
  param KEY VALUE        a setting for the device model
  plugged yes|no         an unplugged device is listed as "unpluged"
  interface NUM CLASS SUBCLASS PROTOCOL ENDPOINTS
                         NUM and ENDPOINTS decimal, the rest hex (at most 8)

Faults (anywhere in the file; also --fault "SETTING" and, at run time,
"fault SETTING" on the control socket):
  fault silent_discovery [on|off]   answer no discover datagram
  fault silent_control [on|off]     read control frames, send nothing
  fault refuse_imports CODE|off     refuse every import with this code
  fault close_after SECONDS|off     close each control channel that long
                                    after it was accepted
  fault stall_perf BYTES|off        performance data stops after BYTES
)";

namespace {

// Returns a view into the caller's text, not a copy. '\r' counts as blank, so files with CRLF line
// ends parse the same as those with LF.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Splits off the first blank-separated word.
std::string_view next_word(std::string_view& s)
{
    // s is left trimmed at both ends, so callers can test it for empty to see whether words
    // remain. With "class  ff 01 " the result is "class" and s becomes "ff 01". When nothing is
    // left the word is empty, which callers take as a missing value.
    s = trim(s);
    std::size_t n = 0;
    while (n < s.size() && s[n] != ' ' && s[n] != '\t')
        ++n;
    std::string_view w = s.substr(0, n);
    s = trim(s.substr(n));
    return w;
}

// Reads the whole of s as one number within lo to hi; *out is written only on success. A 0x prefix
// is accepted in both bases, and in a decimal field it switches to hex: "port 0x5000" gives 20480,
// while "port 5000" gives 5000.
bool parse_number(std::string_view s, long long lo, long long hi, int base, long long* out)
{
    // The size test keeps a bare "0x" from being stripped to nothing: from_chars then reads the
    // "0", stops at the "x", and the text is refused as not fully used.
    if (base == 16 && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        s.remove_prefix(2);
    else if (base == 10 && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        base = 16;
    }
    long long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    // Comparing p with the end refuses trailing characters such as "12ms". from_chars takes a
    // minus sign, so negative values are stopped by lo, and values too large for long long by ec.
    if (s.empty() || ec != std::errc{} || p != s.data() + s.size() || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// The cast to T does not check anything, so lo and hi must lie within what T can hold. The target
// keeps its old value on failure.
template <typename T> bool number(std::string_view s, long long lo, long long hi, int base, T* out)
{
    long long v;
    if (!parse_number(s, lo, hi, base, &v))
        return false;
    *out = static_cast<T>(v);
    return true;
}

// An empty value means on, so "fault silent_control" alone switches the fault on, and a bare
// "plugged" means yes. Other words are refused and leave *out as it was.
bool on_off(std::string_view s, bool* out)
{
    if (s.empty() || s == "on" || s == "yes" || s == "1") {
        *out = true;
        return true;
    }
    if (s == "off" || s == "no" || s == "0") {
        *out = false;
        return true;
    }
    return false;
}

// Refuses an overlong text instead of cutting it; the limit is the one the XML side sets for a
// string. An empty value is accepted and clears the field.
bool text_value(std::string_view v, std::string* out)
{
    if (v.size() > XML_MAX_STR)
        return false;
    *out = std::string(v);
    return true;
}

// Handles one line at a time, writing straight into *cfg, which it does not own. After a method
// returns false, err holds the reason without a line number; sim_config_parse adds that.
struct Parser {
    SimConfig* cfg;
    std::string err;

    // Returns false so that it can end an expression: in "number(...) || fail(...)" a good value
    // gives true and skips the message, a bad one records it and gives false.
    bool fail(const std::string& what)
    {
        err = what;
        return false;
    }

    // Reached only while no device has been started. v is the trimmed rest of the line, so text
    // values may contain blanks.
    bool server_key(std::string_view key, std::string_view v)
    {
        SimConfig& c = *cfg;
        if (key == "name")
            return text_value(v, &c.name) || fail("text too long");
        if (key == "protocol")
            return text_value(v, &c.protocol) || fail("text too long");
        if (key == "manufacturer")
            return text_value(v, &c.manufacturer) || fail("text too long");
        if (key == "modelName")
            return text_value(v, &c.modelName) || fail("text too long");
        if (key == "deviceName")
            return text_value(v, &c.deviceName) || fail("text too long");
        if (key == "version")
            return text_value(v, &c.version) || fail("text too long");
        if (key == "date")
            return text_value(v, &c.date) || fail("text too long");
        if (key == "hwID") {
            if (v.starts_with("0x") || v.starts_with("0X"))
                v.remove_prefix(2);
            auto bytes = hex_decode(v);
            // The limits count decoded bytes, so the setting takes 12 to 64 hex digits.
            if (!bytes || bytes->size() < 6 || bytes->size() > 32)
                return fail("hwID wants 6 to 32 bytes of hex");
            c.hwID = *bytes;
            return true;
        }
        if (key == "pid")
            return number(v, 0, 0xFFFF, 10, &c.pid) || fail("pid wants 0 to 65535");
        if (key == "vid")
            return number(v, 0, 0xFFFF, 10, &c.vid) || fail("vid wants 0 to 65535");
        if (key == "bind") {
            // The binary address serves only as a check; the text is what gets stored. The copy
            // into a std::string is needed because inet_pton wants a terminated string and a view
            // has no terminator.
            in_addr a;
            if (inet_pton(AF_INET, std::string(v).c_str(), &a) != 1)
                return fail("bind wants an IPv4 address");
            c.bind = std::string(v);
            return true;
        }
        if (key == "discovery_port")
            return number(v, 0, 0xFFFF, 10, &c.discovery_port) || fail("port wants 0 to 65535");
        if (key == "control_port")
            return number(v, 0, 0xFFFF, 10, &c.control_port) || fail("port wants 0 to 65535");
        if (key == "control_socket") {
            // 100 characters and the terminator fit the path field of a Unix socket address, which
            // holds 108 bytes on Linux.
            if (v.empty() || v.size() > 100)
                return fail("control_socket wants a path of at most 100 characters");
            c.control_socket = std::string(v);
            return true;
        }
        if (key == "client_idle_timeout")
            return number(v, 0, 86400, 10, &c.client_idle_timeout_s) || fail("wants seconds, 0 to 86400");
        if (key == "discovery_delay_ms")
            return number(v, 0, 10000, 10, &c.discovery_delay_ms) || fail("wants 0 to 10000 ms");
        if (key == "tunnel_timeout_ms")
            return number(v, 1, 3600000, 10, &c.tunnel_timeout_ms) || fail("wants 1 to 3600000 ms");
        return fail("unknown setting \"" + std::string(key) + "\"");
    }

    // Needs at least one device, since back() on an empty vector is undefined; line() sees to
    // that. Settings apply to the device started last.
    bool device_key(std::string_view key, std::string_view v)
    {
        SimDeviceConfig& d = cfg->devices.back();
        if (key == "idVendor")
            return number(v, 0, 0xFFFF, 16, &d.idVendor) || fail("wants 4 hex digits");
        if (key == "idProduct")
            return number(v, 0, 0xFFFF, 16, &d.idProduct) || fail("wants 4 hex digits");
        if (key == "bcdUSB")
            return number(v, 0, 0xFFFF, 16, &d.bcdUSB) || fail("wants 4 hex digits");
        if (key == "bcdDevice")
            return number(v, 0, 0xFFFF, 16, &d.bcdDevice) || fail("wants 4 hex digits");
        if (key == "bClass")
            return number(v, 0, 0xFF, 16, &d.bClass) || fail("wants 2 hex digits");
        if (key == "bSubClass")
            return number(v, 0, 0xFF, 16, &d.bSubClass) || fail("wants 2 hex digits");
        if (key == "bProtocol")
            return number(v, 0, 0xFF, 16, &d.bProtocol) || fail("wants 2 hex digits");
        if (key == "class") {
            // The declarators are evaluated from left to right, so the words come out in order. A
            // missing word is empty and fails in number(); a fourth word stays in v and is refused
            // by the v.empty() test.
            std::string_view a = next_word(v), b = next_word(v), c = next_word(v);
            if (!v.empty() || !number(a, 0, 0xFF, 16, &d.bClass) || !number(b, 0, 0xFF, 16, &d.bSubClass) ||
                !number(c, 0, 0xFF, 16, &d.bProtocol))
                return fail("class wants three hex bytes: CLASS SUBCLASS PROTOCOL");
            return true;
        }
        if (key == "manufacturer")
            return text_value(v, &d.manufacturer) || fail("text too long");
        if (key == "product")
            return text_value(v, &d.product) || fail("text too long");
        if (key == "port")
            return number(v, 1, 0xFFFF, 10, &d.port) || fail("port wants 1 to 65535");
        if (key == "use_isoc")
            return number(v, 0, 1, 10, &d.use_isoc) || fail("use_isoc wants 0 or 1");
        if (key == "model") {
            if (v.empty() || v.find(' ') != std::string_view::npos)
                return fail("model wants one word");
            d.model = std::string(v);
            return true;
        }
        if (key == "plugged")
            return on_off(v, &d.plugged) || fail("plugged wants yes or no");
        if (key == "param") {
            std::string_view k = next_word(v);
            if (k.empty())
                return fail("param wants KEY VALUE");
            // Only the key is split off: the value keeps its inner blanks and may be empty. A
            // repeated key is appended again, in file order, and does not replace the earlier
            // entry.
            d.params.emplace_back(std::string(k), std::string(v));
            return true;
        }
        if (key == "interface") {
            if (d.interfaces.size() == SIM_MAX_INTERFACES)
                return fail("more than 8 interfaces");
            SimInterface i;
            std::string_view n = next_word(v), c = next_word(v), s = next_word(v), p = next_word(v),
                             e = next_word(v);
            // The entry is added only when all five words are good and nothing follows them.
            // "interface 0 ff 01 02 2" gives number 0, class 255, subclass 1, protocol 2 and 2
            // endpoints.
            if (!v.empty() || !number(n, 0, 255, 10, &i.bInterfaceNumber) ||
                !number(c, 0, 0xFF, 16, &i.bClass) || !number(s, 0, 0xFF, 16, &i.bSubClass) ||
                !number(p, 0, 0xFF, 16, &i.bProtocol) || !number(e, 0, 255, 10, &i.bNumEndpoints))
                return fail("interface wants NUM CLASS SUBCLASS PROTOCOL ENDPOINTS");
            d.interfaces.push_back(i);
            return true;
        }
        // These keys are known but misplaced, so they get a more helpful message than an unknown
        // one. "manufacturer" is absent because it is valid in both places and was taken above as
        // the device's.
        if (key == "name" || key == "hwID" || key == "pid" || key == "vid" || key == "bind" ||
            key.ends_with("_port") || key == "control_socket" || key == "protocol" || key == "modelName" ||
            key == "deviceName" || key == "version" || key == "date" || key == "client_idle_timeout" ||
            key == "tunnel_timeout_ms")
            return fail("\"" + std::string(key) + "\" belongs before the first device");
        return fail("unknown device setting \"" + std::string(key) + "\"");
    }

    bool line(std::string_view s)
    {
        std::string_view key = next_word(s);
        // Tested before the device and server keys, so a fault line is accepted anywhere and does
        // not end the current device block. sim_fault_apply writes its message into err itself.
        if (key == "fault")
            return sim_fault_apply(cfg->faults, s, &err);
        if (key == "device") {
            if (cfg->devices.size() == SIM_MAX_DEVICES)
                return fail("more than 8 devices");
            // Built aside and added only once its id is readable and new, so a refused line adds
            // no device. From the push on, line() sends other keys to device_key.
            SimDeviceConfig d;
            if (!sim_parse_device_id(s, d.id))
                return fail("device wants its deviceID, 8 hex digits");
            for (const auto& o : cfg->devices)
                if (std::equal(o.id, o.id + 4, d.id))
                    return fail("deviceID " + std::string(s) + " given twice");
            cfg->devices.push_back(d);
            return true;
        }
        return cfg->devices.empty() ? server_key(key, s) : device_key(key, s);
    }
};

} // namespace

// Leaves id untouched unless the text decodes to exactly four bytes, that is, eight hex digits.
bool sim_parse_device_id(std::string_view text, uint8_t id[4])
{
    auto bytes = hex_decode(trim(text));
    if (!bytes || bytes->size() != 4)
        return false;
    std::copy(bytes->begin(), bytes->end(), id);
    return true;
}

// Works on *out as passed in: settings not mentioned keep their values, and devices are appended.
// If it already holds devices, server settings are refused from the first line. On failure *out
// keeps what was read before the bad line.
bool sim_config_parse(std::string_view text, SimConfig* out, std::string* err)
{
    Parser p{out, {}};
    int lineno = 0;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        // Without a newline, nl is npos and substr takes all that is left, so a last line without
        // a line end still counts.
        std::string_view raw = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        ++lineno;
        std::string_view s = trim(raw);
        // '#' starts a comment only at the front of a line; in "name lab # 2" it is part of the
        // name. Skipped lines have already been counted, so the reported numbers match an
        // editor's.
        if (s.empty() || s.front() == '#')
            continue;
        if (!p.line(s)) {
            *err = "line " + std::to_string(lineno) + ": " + p.err;
            return false;
        }
    }
    // Data ports: default by index, and unique, since clients find a tunnel
    // by its port.
    for (std::size_t i = 0; i < out->devices.size(); ++i) {
        SimDeviceConfig& d = out->devices[i];
        // 0 stands for "not set"; the file cannot ask for it, since "port" starts at 1. Defaults
        // take part in the check below: if the first device is given the port that is the second
        // one's default, the second clashes even though its block names no port.
        if (d.port == 0)
            d.port = static_cast<uint16_t>(SIM_FIRST_DATA_PORT + i);
        // Comparing with earlier devices is enough, because their ports were filled in by previous
        // rounds of this same loop.
        for (std::size_t j = 0; j < i; ++j)
            if (out->devices[j].port == d.port) {
                *err = "devices " + hex_encode(out->devices[j].id, 4) + " and " + hex_encode(d.id, 4) +
                       " share data port " + std::to_string(d.port);
                return false;
            }
    }
    return true;
}

bool sim_config_load(const std::string& path, SimConfig* out, std::string* err)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        *err = path + ": cannot open";
        return false;
    }
    std::stringstream ss;
    // For an empty file this sets the stream's fail bit, but str() still returns an empty text,
    // which parses as a configuration without settings.
    ss << f.rdbuf();
    // The text from str() lives only until this condition has been evaluated. That suffices
    // because the parser copies the values it keeps into strings of its own.
    if (!sim_config_parse(ss.str(), out, err)) {
        *err = path + ": " + *err;
        return false;
    }
    return true;
}

// setting is the text after the word "fault", for example "close_after 10". A refused setting
// changes nothing in faults, so a running simulator keeps its earlier state.
bool sim_fault_apply(SimFaults& faults, std::string_view setting, std::string* err)
{
    std::string_view what = next_word(setting);
    std::string_view v = trim(setting);
    auto bad = [&](const char* usage) {
        *err = std::string("fault ") + usage;
        return false;
    };
    if (what == "silent_discovery")
        return on_off(v, &faults.silent_discovery) || bad("silent_discovery [on|off]");
    if (what == "silent_control")
        return on_off(v, &faults.silent_control) || bad("silent_control [on|off]");
    if (what == "refuse_imports") {
        // "off" is stored as 0, so the accepted codes start at 1 and "refuse_imports 0" gets the
        // usage message. close_after below works the same way.
        if (v == "off") {
            faults.refuse_imports = 0;
            return true;
        }
        return number(v, 1, 255, 10, &faults.refuse_imports) || bad("refuse_imports CODE (1 to 255)|off");
    }
    if (what == "close_after") {
        if (v == "off") {
            faults.close_after_s = 0;
            return true;
        }
        return number(v, 1, 86400, 10, &faults.close_after_s) || bad("close_after SECONDS|off");
    }
    if (what == "stall_perf") {
        if (v == "off") {
            // Here off is -1, because 0 is a real setting: performance data stops after no bytes
            // at all. The upper limit is 2 to the power of 40 bytes.
            faults.stall_perf = -1;
            return true;
        }
        return number(v, 0, 1LL << 40, 10, &faults.stall_perf) || bad("stall_perf BYTES|off");
    }
    *err = "unknown fault \"" + std::string(what) + "\"";
    return false;
}

// Uses the words that sim_fault_apply reads, so each part between commas is itself a valid
// setting. With only refuse_imports set to 2 it gives "silent_discovery off, silent_control off,
// refuse_imports 2, close_after off, stall_perf off".
std::string sim_faults_describe(const SimFaults& f)
{
    std::string s = "silent_discovery ";
    s += f.silent_discovery ? "on" : "off";
    s += ", silent_control ";
    s += f.silent_control ? "on" : "off";
    s += ", refuse_imports " + (f.refuse_imports ? std::to_string(f.refuse_imports) : std::string("off"));
    s += ", close_after " + (f.close_after_s ? std::to_string(f.close_after_s) : std::string("off"));
    // Tested with >= 0, unlike the two above, so that a limit of 0 bytes is shown as "0" and not
    // as "off".
    s += ", stall_perf " + (f.stall_perf >= 0 ? std::to_string(f.stall_perf) : std::string("off"));
    return s;
}

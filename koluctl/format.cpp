// Addresses, device ids and the two output forms of the server list.
#include "koluctl/koluctl.h"

#include <cstdio>
#include <cstring>

// Converts between the binary values in the library's records and the text that koluctl reads and
// prints. The two parsers are strict and write their result only after the whole text has passed.
// Their counterparts print the same bytes in the same order, so a parsed value prints back as
// equivalent text. Device and server names pass through one escaping routine, which the quoted,
// single-word and JSON forms share. The two list functions walk the same records and return one
// finished string, leaving the output to the caller.
bool parse_address(const std::string& text, uint32_t* ip)
{
    uint8_t b[4];
    size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.')
                return false;
            ++pos;
        }
        size_t start = pos;
        unsigned v = 0;
        // At most three digits are taken, so v cannot exceed 999. A fourth digit is left over and
        // fails the dot check or the final length check. Leading zeros stay decimal: "010" gives
        // 10.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3)
            v = v * 10 + unsigned(text[pos++] - '0');
        if (pos == start || v > 255)
            return false;
        b[part] = uint8_t(v);
    }
    if (pos != text.size())
        return false;
    std::memcpy(ip, b, 4); // network byte order is the order of the parts
    return true;
}

// Takes exactly eight hex digits in either case, without a prefix. The pairs become bytes in
// memory order: "0a1B2c3D" is stored as 0a 1b 2c 3d, so the number in *id depends on the host's
// byte order.
bool parse_device_id(const std::string& text, uint32_t* id)
{
    if (text.size() != 8)
        return false;
    uint8_t b[4];
    for (int i = 0; i < 8; ++i) {
        char c = text[size_t(i)];
        int v = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (v < 0)
            return false;
        // The first digit of a pair assigns the byte and the second is merged into it: "a7" gives
        // 0xa0, then 0xa7.
        if (i % 2 == 0)
            b[i / 2] = uint8_t(v << 4);
        else
            b[i / 2] = uint8_t(b[i / 2] | v);
    }
    std::memcpy(id, b, 4);
    return true;
}

std::string address_text(uint32_t ip)
{
    uint8_t b[4];
    std::memcpy(b, &ip, 4);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return buf;
}

std::string device_id_text(uint32_t id)
{
    uint8_t b[4];
    std::memcpy(b, &id, 4);
    char buf[9];
    std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
    return buf;
}

// These words appear in both list forms and in the commands' messages, so changing one changes the
// output. A code without a case gives "unknown"; device_json prints the number beside it.
const char* status_text(int32_t status)
{
    switch (status) {
    case KOLU_DEV_UNPLUGED:
        return "unpluged";
    case KOLU_DEV_PLUGED:
        return "pluged";
    case KOLU_DEV_IMPORTING:
        return "importing";
    case KOLU_DEV_IMPORTED:
        return "imported";
    default:
        return "unknown";
    }
}

namespace {

// A double-quoted text with '"' and '\\' escaped and every byte outside
// printable ASCII written with escape_fmt (one byte's value).
std::string escaped(const char* s, size_t max, const char* escape_fmt)
{
    std::string r = "\"";
    // Stops at a zero byte or after max bytes, so a field filled to its end without a terminator
    // is not overrun.
    for (size_t i = 0; i < max && s[i]; ++i) {
        // Without the unsigned cast, a byte such as 0xe9 could be negative where char is signed
        // and would print as ffffffe9.
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            r += '\\';
            r += char(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, escape_fmt, c);
            r += buf;
        } else {
            r += char(c);
        }
    }
    return r + "\"";
}

} // namespace

std::string quoted(const char* s, size_t max)
{
    return escaped(s, max, "\\x%02x");
}

// Makes a text one word of a space-separated line: "My PC" becomes My\x20PC. Backslashes are
// already doubled by then, so a literal \x20 in the input stays distinguishable from a space.
std::string word_text(const std::string& s)
{
    std::string q = quoted(s.c_str(), s.size()), r;
    // The result of quoted has at least its two quotes, so the subtraction cannot wrap; an empty
    // text gives an empty word.
    for (char c : q.substr(1, q.size() - 2))
        r += c == ' ' ? std::string("\\x20") : std::string(1, c);
    return r;
}

std::string json_string(const char* s, size_t max)
{
    // Texts are 8-bit without a stated code page; Latin-1 keeps every byte
    // and the document valid.
    return escaped(s, max, "\\u%04x");
}

namespace {

// The bound comes from the array type, so a plain pointer does not compile here.
template <size_t N> std::string q(const char (&field)[N])
{
    return quoted(field, N);
}

template <size_t N> std::string j(const char (&field)[N])
{
    return json_string(field, N);
}

std::string hwid_text(const MIRO_SERVER_ID& id)
{
    char buf[13];
    std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x%02x%02x", id.hwID[0], id.hwID[1], id.hwID[2], id.hwID[3],
                  id.hwID[4], id.hwID[5]);
    return buf;
}

// %04x sets only a minimum width; the mask keeps the result at four digits, so 0x12345 gives
// "2345".
std::string hex4(unsigned v)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04x", v & 0xffff);
    return buf;
}

// Limits the reported count to 0..KOLU_MAX_DEVICES before it is used as a loop bound over devices;
// -1 counts as 0.
int device_count(const _KOLU_SERVER& sv)
{
    return sv.deviceCount < 0 ? 0 : sv.deviceCount > KOLU_MAX_DEVICES ? KOLU_MAX_DEVICES : sv.deviceCount;
}

std::string device_json(const _KOLU_DEVICE& d)
{
    std::string r = "{\"id\":\"" + device_id_text(d.deviceID) + "\"";
    r += ",\"vendor_id\":\"" + hex4(d.idVendor) + "\",\"product_id\":\"" + hex4(d.idProduct) + "\"";
    r += ",\"bcd_usb\":\"" + hex4(d.bcdUSB) + "\",\"bcd_device\":\"" + hex4(d.bcdDevice) + "\"";
    r += ",\"class\":" + std::to_string(d.bClass) + ",\"subclass\":" + std::to_string(d.bSubClass) +
         ",\"protocol\":" + std::to_string(d.bProtocol);
    r += ",\"manufacturer\":" + j(d.manufacturer) + ",\"product\":" + j(d.product);
    r += ",\"port\":" + std::to_string(d.port) + ",\"use_isoc\":" + std::to_string(d.use_isoc);
    r += ",\"status\":\"" + std::string(status_text(d.status)) +
         "\",\"status_code\":" + std::to_string(d.status);
    r += ",\"holder\":" + j(d.hostName) + ",\"interfaces\":[";
    // The interface count gets the same limiting as the device count before it bounds the loop.
    int n = d.interfaceCount < 0                     ? 0
            : d.interfaceCount > KOLU_MAX_INTERFACES ? KOLU_MAX_INTERFACES
                                                     : d.interfaceCount;
    for (int i = 0; i < n; ++i) {
        const _KOLU_INTERFACE& f = d.interfaces[i];
        // The std::string is needed because two character pointers cannot be joined with +.
        r += std::string(i ? "," : "") + "{\"number\":" + std::to_string(f.bInterfaceNumber) +
             ",\"class\":" + std::to_string(f.bClass) + ",\"subclass\":" + std::to_string(f.bSubClass) +
             ",\"protocol\":" + std::to_string(f.bProtocol) +
             ",\"endpoints\":" + std::to_string(f.bNumEndpoints) + "}";
    }
    return r + "]}";
}

} // namespace

// Each device line repeats its server's address, so it can be understood alone. cmd_watch compares
// this text with the previous one, so a change in a field not printed here goes unreported in text
// mode.
std::string list_text(const std::vector<_KOLU_SERVER>& servers)
{
    std::string r;
    for (const auto& sv : servers) {
        std::string addr = address_text(sv.id.ip);
        int n = device_count(sv);
        r += "server " + addr + " name " + q(sv.id.name) + " hwid " + hwid_text(sv.id) + " pid " +
             std::to_string(sv.id.pid) + " vid " + std::to_string(sv.id.vid) + " version " + q(sv.version) +
             " info " + (sv.infoValid ? "yes" : "no") + " devices " + std::to_string(n) + "\n";
        for (int i = 0; i < n; ++i) {
            const _KOLU_DEVICE& d = sv.devices[i];
            r += "device " + addr + " " + device_id_text(d.deviceID) + " " + hex4(d.idVendor) + ":" +
                 hex4(d.idProduct) + " status " + status_text(d.status) + " holder " + q(d.hostName) +
                 " product " + q(d.product) + "\n";
        }
    }
    return r;
}

// Returns a bare array without a newline, "[]" when there are no servers; callers wrap it in an
// object.
std::string list_json(const std::vector<_KOLU_SERVER>& servers)
{
    std::string r = "[";
    for (size_t k = 0; k < servers.size(); ++k) {
        const _KOLU_SERVER& sv = servers[k];
        r += k ? "," : "";
        r += "{\"address\":\"" + address_text(sv.id.ip) + "\",\"name\":" + j(sv.id.name) + ",\"hwid\":\"" +
             hwid_text(sv.id) + "\",\"pid\":" + std::to_string(sv.id.pid) +
             ",\"vid\":" + std::to_string(sv.id.vid);
        r += std::string(",\"info_valid\":") + (sv.infoValid ? "true" : "false");
        r += ",\"protocol\":" + j(sv.protocol) + ",\"manufacturer\":" + j(sv.manufacturer) +
             ",\"model_name\":" + j(sv.modelName) + ",\"device_name\":" + j(sv.deviceName) +
             ",\"version\":" + j(sv.version) + ",\"date\":" + j(sv.date) + ",\"devices\":[";
        int n = device_count(sv);
        for (int i = 0; i < n; ++i)
            r += (i ? "," : "") + device_json(sv.devices[i]);
        r += "]}";
    }
    return r + "]";
}

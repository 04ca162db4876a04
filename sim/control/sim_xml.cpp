/*
 * Writes and reads flat typed XML by scanning text, with no parse tree. The writers append to the
 * caller's string and end in one routine that lays out the tag; string text is escaped on the way,
 * while hex and decimal text needs no escaping. The leaf readers each search the document from its
 * start for the named element, then decode its raw text. No state is kept between calls.
 */
#include "sim/control/sim_xml.h"

#include <cctype>
#include <cstdio>

namespace {

bool is_space(char c)
{
    // Just the four XML white space characters, whatever the locale; unlike std::isspace this also
    // takes a negative char.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && is_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_space(s.back()))
        s.remove_suffix(1);
    return s;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Appends the text exactly as given, so a caller with free text must pass it through xml_escape
// first.
void leaf(std::string& out, const char* name, const char* type, std::string_view text)
{
    out += '<';
    out += name;
    out += " type=\"";
    out += type;
    out += "\">";
    out += text;
    out += "</";
    out += name;
    out += '>';
}

} // namespace

std::string xml_escape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        bool markup = c == '<' || c == '>' || c == '&' || c == '"';
        // A blank needs a reference only at index 0: " a b" becomes "&#32;a b". Bytes from 0x80 up
        // are copied unchanged, which the unsigned c ensures, as a negative char would count as
        // below 0x20.
        if (markup || c < 0x20 || (i == 0 && c == ' ')) {
            char ref[8];
            std::snprintf(ref, sizeof ref, "&#%u;", c);
            out += ref;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void xml_str(std::string& out, const char* name, std::string_view text)
{
    leaf(out, name, "str", xml_escape(text));
}

void xml_hex(std::string& out, const char* name, const uint8_t* bytes, std::size_t n)
{
    leaf(out, name, "hex", hex_encode(bytes, n));
}

void xml_hex16(std::string& out, const char* name, uint16_t value)
{
    uint8_t b[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    xml_hex(out, name, b, 2);
}

void xml_hex8(std::string& out, const char* name, uint8_t value)
{
    xml_hex(out, name, &value, 1);
}

void xml_int(std::string& out, const char* name, long long value)
{
    leaf(out, name, "int", std::to_string(value));
}

std::string xml_root_name(std::string_view doc)
{
    std::size_t i = 0;
    for (;;) {
        while (i < doc.size() && is_space(doc[i]))
            ++i;
        if (i + 1 >= doc.size() || doc[i] != '<')
            return {};
        if (doc[i + 1] != '?')
            break;
        // A declaration is skipped up to its first '>', then the loop looks again, so several may
        // precede the element.
        std::size_t end = doc.find('>', i);
        if (end == std::string_view::npos)
            return {};
        i = end + 1;
    }
    std::size_t start = i + 1, end = start;
    while (end < doc.size() && doc[end] != '>' && doc[end] != '/' && !is_space(doc[end]))
        ++end;
    if (end >= doc.size())
        return {};
    return std::string(doc.substr(start, end - start));
}

std::optional<std::string_view> xml_leaf_text(std::string_view doc, std::string_view name)
{
    std::size_t pos = 0;
    while ((pos = doc.find('<', pos)) != std::string_view::npos) {
        std::size_t after = pos + 1 + name.size();
        // The character after the name must end it, so a search for port passes over a portal
        // element. substr shortens at the end of the text, which makes a cut-off name a plain
        // mismatch.
        if (doc.substr(pos + 1, name.size()) != name || after >= doc.size() ||
            !(doc[after] == '>' || doc[after] == '/' || is_space(doc[after]))) {
            ++pos;
            continue;
        }
        std::size_t gt = doc.find('>', after);
        if (gt == std::string_view::npos || doc[gt - 1] == '/')
            return std::nullopt;
        std::size_t close = doc.find("</", gt + 1);
        if (close == std::string_view::npos)
            return std::nullopt;
        // The view points into doc and is valid only as long as the caller's text is.
        return doc.substr(gt + 1, close - gt - 1);
    }
    return std::nullopt;
}

std::optional<std::string> xml_leaf_str(std::string_view doc, std::string_view name)
{
    auto raw = xml_leaf_text(doc, name);
    if (!raw)
        return std::nullopt;
    std::string_view t = *raw;
    while (!t.empty() && is_space(t.front()))
        t.remove_prefix(1);
    static constexpr struct {
        const char* ref;
        char c;
    } named[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    std::size_t i = 0;
    while (i < t.size()) {
        // Checked before each further character, so exactly 255 decoded characters pass and a
        // 256th gives none; a reference counts as one.
        if (out.size() == XML_MAX_STR)
            return std::nullopt;
        if (t[i] == '&' && i + 1 < t.size() && t[i + 1] == '#') {
            std::size_t j = i + 2;
            bool hex = j < t.size() && (t[j] == 'x' || t[j] == 'X');
            j += hex;
            unsigned long v = 0;
            while (j < t.size() &&
                   (hex ? hex_digit(t[j]) >= 0 : std::isdigit(static_cast<unsigned char>(t[j])))) {
                // The mask keeps v from overflowing on long digit runs and leaves the low byte
                // exact, which is all that is used: 65 and 321 both give 'A'.
                v = (v * (hex ? 16 : 10) + static_cast<unsigned long>(hex ? hex_digit(t[j]) : t[j] - '0')) &
                    0xFFFF;
                ++j;
            }
            if (j < t.size() && t[j] == ';')
                ++j;
            out += static_cast<char>(v & 0xFF);
            i = j;
            continue;
        }
        bool done = false;
        for (const auto& n : named) {
            std::string_view r = n.ref;
            // Decoded output is not scanned again, so &amp;lt; yields the four characters &lt; and
            // not a bracket.
            if (t.substr(i, r.size()) == r) {
                out += n.c;
                i += r.size();
                done = true;
                break;
            }
        }
        if (!done)
            out += t[i++];
    }
    return out;
}

std::optional<std::vector<uint8_t>> xml_leaf_hex(std::string_view doc, std::string_view name)
{
    auto raw = xml_leaf_text(doc, name);
    if (!raw)
        return std::nullopt;
    // Only outer white space is trimmed; a blank between digit pairs makes hex_decode refuse the
    // whole leaf.
    return hex_decode(trim(*raw));
}

std::optional<long long> xml_leaf_int(std::string_view doc, std::string_view name)
{
    auto raw = xml_leaf_text(doc, name);
    if (!raw)
        return std::nullopt;
    std::string_view t = trim(*raw);
    bool neg = false;
    if (!t.empty() && (t.front() == '-' || t.front() == '+')) {
        neg = t.front() == '-';
        t.remove_prefix(1);
    }
    // At most 18 digits, leading zeros included, keep v below 10^18, so the arithmetic cannot
    // overflow a long long.
    if (t.empty() || t.size() > 18)
        return std::nullopt;
    long long v = 0;
    for (char c : t) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return neg ? -v : v;
}

std::optional<std::vector<uint8_t>> hex_decode(std::string_view text)
{
    // Empty text passes and gives an empty vector, which differs from none.
    if (text.size() % 2)
        return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
}

std::string hex_encode(const uint8_t* bytes, std::size_t n)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

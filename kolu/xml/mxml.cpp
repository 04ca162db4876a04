#include "kolu/xml/mxml.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

// Every scan below works on a run [p, end) of the caller's buffer and checks
// the position against end before each read, so the parse never depends on
// the terminator and a NUL byte inside len is an ordinary character: it ends
// no scan early and lets none run past end (in a name or text it simply
// shortens what readers of that field see).

namespace {

constexpr const char* type_words[MXML_TYPE_COUNT] = {"node", "hex", "ip",  "ul",  "int",
                                                     "usht", "sht", "str", "uch", "ch"};

bool is_text_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_number_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

int digit_value(char c, int base)
{
    int d = -1;
    if (c >= '0' && c <= '9') {
        d = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
    }
    return d < base ? d : -1;
}

const char* find_byte(const char* p, const char* end, char c)
{
    return p < end ? static_cast<const char*>(std::memchr(p, c, static_cast<std::size_t>(end - p))) : nullptr;
}

const char* find_pair(const char* p, const char* end, char a, char b)
{
    for (; p + 1 < end; ++p) {
        if (p[0] == a && p[1] == b) {
            return p;
        }
    }
    return nullptr;
}

// A number as written: white space, one sign, digits. The magnitude
// saturates at 4294967295. stop is just after the digits, or p itself when
// there are none.
struct number {
    bool negative;
    uint32_t magnitude;
    const char* stop;
};

number read_number(const char* p, const char* end, int base)
{
    number n{false, 0, p};
    const char* q = p;
    while (q < end && is_number_space(*q)) {
        ++q;
    }
    if (q < end && (*q == '+' || *q == '-')) {
        n.negative = *q == '-';
        ++q;
    }
    uint64_t m = 0;
    const char* digits = q;
    for (int d; q < end && (d = digit_value(*q, base)) >= 0; ++q) {
        m = m * static_cast<unsigned>(base) + static_cast<unsigned>(d);
        if (m > 0xFFFFFFFFu) {
            m = 0xFFFFFFFFu;
        }
    }
    n.magnitude = static_cast<uint32_t>(m);
    if (q != digits) {
        n.stop = q;
    }
    return n;
}

uint32_t as_unsigned(const number& n)
{
    return n.negative ? 0u - n.magnitude : n.magnitude;
}

int32_t as_signed(const number& n)
{
    if (n.negative) {
        return n.magnitude >= 0x80000000u ? INT32_MIN : -static_cast<int32_t>(n.magnitude);
    }
    return n.magnitude > 0x7FFFFFFFu ? INT32_MAX : static_cast<int32_t>(n.magnitude);
}

MXML_NODE* new_node(MXML_NODE* parent, const char* name, std::size_t name_len, int32_t type)
{
    auto* e = static_cast<MXML_NODE*>(std::calloc(1, sizeof(MXML_NODE)));
    if (e == nullptr) {
        return nullptr;
    }
    e->type = type;
    // A longer name keeps its first MXML_NAME_MAX characters: an unknown
    // element should not cost the whole message, and a lookup name longer
    // than that matches nothing, so the cut name cannot pose as a longer one.
    std::memcpy(e->name, name, name_len < MXML_NAME_MAX ? name_len : MXML_NAME_MAX);
    if (parent != nullptr) {
        mxmlInsert(parent, MXML_AFTER, nullptr, e);
    }
    return e;
}

// The type code selected by the type attribute in [p, end) (the tag after
// its name), or -1 when the type is undecided.
int32_t read_type_attribute(const char* p, const char* end)
{
    const char* t = nullptr;
    for (const char* q = p; q + 4 <= end; ++q) {
        if (std::memcmp(q, "type", 4) == 0) {
            t = q;
            break;
        }
    }
    if (t == nullptr) {
        return -1;
    }
    // Without both double quotes inside the tag there is no value: the type
    // stays undecided, as if the attribute were absent.
    const char* open = find_byte(t + 4, end, '"');
    const char* close = open ? find_byte(open + 1, end, '"') : nullptr;
    if (close == nullptr) {
        return -1;
    }
    auto n = static_cast<std::size_t>(close - open - 1);
    for (int32_t code = 0; code < MXML_TYPE_COUNT; ++code) {
        if (n <= std::strlen(type_words[code]) && std::memcmp(open + 1, type_words[code], n) == 0) {
            return code;
        }
    }
    return -1;
}

bool store_hex(MXML_NODE* e, const char* p, const char* end)
{
    // An odd count leaves a lone last digit; len rounds down, so that digit
    // is dropped rather than stored past the buffer.
    auto n = static_cast<std::size_t>(end - p) / 2;
    e->len = static_cast<int32_t>(n);
    if (n == 0) {
        return true; // nothing to hold: no buffer, value stays null
    }
    auto* bytes = static_cast<uint8_t*>(std::malloc(n));
    if (bytes == nullptr) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        int hi = digit_value(p[2 * i], 16);
        int lo = digit_value(p[2 * i + 1], 16);
        // A pair that starts with no hex digit is 0; one whose second
        // character is no digit is the first digit's value.
        bytes[i] = static_cast<uint8_t>(hi < 0 ? 0 : lo < 0 ? hi : hi * 16 + lo);
    }
    e->value.hex = bytes;
    return true;
}

void store_ip(MXML_NODE* e, const char* p, const char* end)
{
    e->len = 4;
    for (uint8_t& byte : e->value.bytes) {
        // The reading is bounded by the text: a text with fewer than four
        // numbers leaves the missing bytes 0.
        byte = static_cast<uint8_t>(as_signed(read_number(p, end, 10)));
        if (p < end) {
            ++p;
        }
        while (p < end && digit_value(*p, 10) >= 0) {
            ++p;
        }
        if (p < end) {
            ++p;
        }
    }
}

bool store_str(MXML_NODE* e, const char* p, const char* end)
{
    char out[MXML_STR_MAX];
    int n = 0;
    while (p < end) {
        if (n == MXML_STR_MAX) {
            return false;
        }
        if (p[0] == '&' && p + 1 < end && p[1] == '#') {
            const char* q = p + 2;
            int base = 10;
            if (q < end && (*q == 'x' || *q == 'X')) {
                base = 16;
                ++q;
            }
            number ref = read_number(q, end, base);
            out[n++] = static_cast<char>(as_signed(ref) & 0xFF);
            p = ref.stop;
            if (p < end && *p == ';') {
                ++p;
            }
        } else {
            out[n++] = *p++;
        }
    }
    auto* s = static_cast<char*>(std::malloc(static_cast<std::size_t>(n) + 1));
    if (s == nullptr) {
        return false;
    }
    std::memcpy(s, out, static_cast<std::size_t>(n));
    s[n] = '\0';
    e->len = n + 1;
    e->value.str = s;
    return true;
}

// Stores the leaf text [p, end) by the element's type.
bool store_value(MXML_NODE* e, const char* p, const char* end)
{
    MXML_VALUE& v = e->value;
    switch (e->type) {
    case MXML_TYPE_HEX:
        return store_hex(e, p, end);
    case MXML_TYPE_IP:
        store_ip(e, p, end);
        return true;
    case MXML_TYPE_STR:
        return store_str(e, p, end);
    default:
        break;
    }
    number n = read_number(p, end, 10);
    switch (e->type) {
    case MXML_TYPE_UL:
        v.ul = as_unsigned(n);
        e->len = 4;
        break;
    case MXML_TYPE_INT:
        v.i = as_signed(n);
        e->len = 4;
        break;
    case MXML_TYPE_USHT:
        v.usht = static_cast<uint16_t>(as_unsigned(n));
        e->len = 2;
        break;
    case MXML_TYPE_SHT:
        v.sht = static_cast<int16_t>(as_signed(n));
        e->len = 2;
        break;
    case MXML_TYPE_UCH:
        v.uch = static_cast<uint8_t>(as_unsigned(n));
        e->len = 1;
        break;
    case MXML_TYPE_CH:
        v.ch = static_cast<int8_t>(as_signed(n));
        e->len = 1;
        break;
    default:
        break;
    }
    return true;
}

// Appends the elements of [p, end) under root. False when an element or a
// value buffer cannot be made, a leaf's text has no "</" after it, or a str
// text is too long.
bool parse(MXML_NODE* root, const char* p, const char* end)
{
    auto at = [end](const char* q) { return q < end ? *q : '\0'; };
    // The first ">" at or after a position, remembered: after a tag that is
    // ignored the scan goes on inside it, and input made of such tags must
    // not search the same stretch for ">" again and again.
    const char* gt_seen = nullptr;
    auto find_gt = [&](const char* from) {
        if (gt_seen == nullptr || gt_seen < from) {
            gt_seen = find_byte(from, end, '>');
        }
        return gt_seen;
    };
    MXML_NODE* current = root;
    while (p < end) {
        const char* lt = find_byte(p, end, '<');
        if (lt == nullptr) {
            return true;
        }
        // A tag cut off before its ">" ends the document: what came before
        // is complete and kept, as when closing tags are missing at the end.
        const char* gt = find_gt(lt + 1);
        if (gt == nullptr) {
            return true;
        }
        if (lt[1] == '?') {
            p = gt + 1;
            continue;
        }
        if (lt[1] == '/') {
            // Never above the root: a surplus closing tag is ignored.
            if (current != root) {
                current = current->parent;
            }
            p = gt + 1;
            continue;
        }
        const char* name = lt + 1;
        const char* name_end = name;
        while (name_end < gt && *name_end != ' ' && *name_end != '/') {
            ++name_end;
        }
        auto name_len = static_cast<std::size_t>(name_end - name);
        if (name_len == 0) {
            p = lt + 2;
            continue;
        }
        int32_t type = read_type_attribute(name_end, gt);
        bool slash_after_name = *name_end == '/';
        if (slash_after_name || gt[-1] == '/') {
            int32_t t = slash_after_name || type < 0 ? int32_t{MXML_TYPE_STR} : type;
            if (new_node(current, name, name_len, t) == nullptr) {
                return false;
            }
            p = gt + 1;
            continue;
        }
        const char* body = gt + 1;
        while (body < end && is_text_space(*body)) {
            ++body;
        }
        if ((at(body) == '<' && at(body + 1) != '/') || type == MXML_TYPE_NODE) {
            MXML_NODE* e = new_node(current, name, name_len, MXML_TYPE_NODE);
            if (e == nullptr) {
                return false;
            }
            current = e;
            p = body;
            continue;
        }
        const char* close = find_pair(body, end, '<', '/');
        if (close == nullptr) {
            return false;
        }
        MXML_NODE* e = new_node(current, name, name_len, type < 0 ? int32_t{MXML_TYPE_STR} : type);
        if (e == nullptr || !store_value(e, body, close)) {
            return false;
        }
        // The closing tag right after the text belongs to the leaf and leaves
        // the current element as it is.
        const char* close_gt = find_gt(close + 2);
        if (close_gt == nullptr) {
            return true;
        }
        p = close_gt + 1;
    }
    return true;
}

std::size_t bounded_length(const char* s, std::size_t max)
{
    std::size_t n = 0;
    while (n < max && s[n] != '\0') {
        ++n;
    }
    return n;
}

bool name_is(const MXML_NODE* e, const char* name, std::size_t n)
{
    return n <= MXML_NAME_MAX && std::memcmp(e->name, name, n) == 0 && e->name[n] == '\0';
}

} // namespace

MXML_NODE* mxmlLoad(MXML_NODE* root, char* text, int32_t len)
{
    if (text == nullptr || len < 0) {
        return nullptr;
    }
    const bool own_root = root == nullptr;
    if (own_root) {
        root = new_node(nullptr, "?xml", 4, MXML_TYPE_NODE);
        if (root == nullptr) {
            return nullptr;
        }
    }
    // The only byte written; the scan itself leaves the buffer as it is.
    text[len] = '\0';
    MXML_NODE* const last_before = root->last_child;
    if (parse(root, text, text + len)) {
        return root;
    }
    if (own_root) {
        mxmlFree(root);
        return nullptr;
    }
    // A root passed in by the caller stays the caller's: only what this
    // parse appended is taken back, its earlier children stay.
    MXML_NODE* e = last_before != nullptr ? last_before->next : root->first_child;
    while (e != nullptr) {
        MXML_NODE* next = e->next;
        mxmlFree(e);
        e = next;
    }
    return nullptr;
}

MXML_NODE* mxmlFind(MXML_NODE* node, const char* path)
{
    if (node == nullptr || node->first_child == nullptr || path == nullptr) {
        return nullptr;
    }
    // Paths are written by the callers and short; a longer one is refused
    // rather than silently matched on a part of it.
    if (bounded_length(path, MXML_PATH_MAX + 1) > MXML_PATH_MAX) {
        return nullptr;
    }
    MXML_NODE* level = node->first_child;
    for (const char* name = path;;) {
        const char* slash = std::strchr(name, '/');
        std::size_t n = slash != nullptr ? static_cast<std::size_t>(slash - name) : std::strlen(name);
        MXML_NODE* hit = level;
        while (hit != nullptr && !name_is(hit, name, n)) {
            hit = hit->next;
        }
        if (hit == nullptr || slash == nullptr) {
            return hit;
        }
        level = hit->first_child;
        name = slash + 1;
    }
}

MXML_NODE* mxmlFindSibling(MXML_NODE* element)
{
    if (element == nullptr) {
        return nullptr;
    }
    for (MXML_NODE* s = element->next; s != nullptr; s = s->next) {
        if (std::strncmp(s->name, element->name, sizeof s->name) == 0) {
            return s;
        }
    }
    return nullptr;
}

int32_t mxmlReadInt(MXML_NODE* node, const char* path, int32_t def)
{
    MXML_NODE* e = mxmlFind(node, path);
    // An element that stores nothing (self-closing) reads as missing.
    if (e == nullptr || e->len == 0) {
        return def;
    }
    const MXML_VALUE& v = e->value;
    // Every inline number reads as itself (a ul above 2147483647 keeps its
    // bits); ip addresses, byte buffers and nodes are no numbers.
    switch (e->type) {
    case MXML_TYPE_INT:
        return v.i;
    case MXML_TYPE_UL:
        return static_cast<int32_t>(v.ul);
    case MXML_TYPE_USHT:
        return v.usht;
    case MXML_TYPE_SHT:
        return v.sht;
    case MXML_TYPE_UCH:
        return v.uch;
    case MXML_TYPE_CH:
        return v.ch;
    case MXML_TYPE_STR:
        return v.str != nullptr ? as_signed(read_number(v.str, v.str + e->len - 1, 10)) : def;
    default:
        return def;
    }
}

const char* mxmlReadText(MXML_NODE* node, const char* path, const char* def)
{
    MXML_NODE* e = mxmlFind(node, path);
    // Only a str with a buffer has text; other types, and a self-closing
    // str that stores nothing, give the default.
    if (e == nullptr || e->type != MXML_TYPE_STR || e->value.str == nullptr) {
        return def;
    }
    return e->value.str;
}

MXML_NODE* mxmlNewNode(MXML_NODE* parent, const char* name, int32_t type)
{
    if (name == nullptr || type < 0 || type >= MXML_TYPE_COUNT) {
        return nullptr;
    }
    return new_node(parent, name, bounded_length(name, MXML_NAME_MAX), type);
}

void mxmlInsert(MXML_NODE* parent, int32_t where, MXML_NODE* ref, MXML_NODE* element)
{
    if (parent == nullptr || element == nullptr) {
        return;
    }
    // An element cannot become its own descendant: that would make a cycle.
    // Only an element with children can be an ancestor of parent, so a new
    // element (every one the parser appends) skips the walk up.
    if (element == parent) {
        return;
    }
    for (MXML_NODE* a = parent->parent; element->first_child != nullptr && a != nullptr; a = a->parent) {
        if (a == element) {
            return;
        }
    }
    mxmlDetach(element);
    if (ref != nullptr && ref->parent != parent) {
        ref = nullptr;
    }
    MXML_NODE* prev;
    MXML_NODE* next;
    if (where == MXML_BEFORE) {
        next = ref != nullptr ? ref : parent->first_child;
        prev = next != nullptr ? next->prev : parent->last_child;
    } else {
        prev = ref != nullptr ? ref : parent->last_child;
        next = prev != nullptr ? prev->next : parent->first_child;
    }
    element->parent = parent;
    element->prev = prev;
    element->next = next;
    (prev != nullptr ? prev->next : parent->first_child) = element;
    (next != nullptr ? next->prev : parent->last_child) = element;
}

MXML_NODE* mxmlDetach(MXML_NODE* element)
{
    if (element == nullptr || element->parent == nullptr) {
        return element;
    }
    MXML_NODE* parent = element->parent;
    (element->prev != nullptr ? element->prev->next : parent->first_child) = element->next;
    (element->next != nullptr ? element->next->prev : parent->last_child) = element->prev;
    element->parent = nullptr;
    element->prev = nullptr;
    element->next = nullptr;
    return element;
}

void mxmlFree(MXML_NODE* element)
{
    if (element == nullptr) {
        return;
    }
    mxmlDetach(element);
    // Depth-first without recursion, so a deeply nested message cannot
    // exhaust the stack: always free the leftmost leaf of what remains.
    MXML_NODE* e = element;
    for (;;) {
        while (e->first_child != nullptr) {
            e = e->first_child;
        }
        const bool last = e == element;
        MXML_NODE* parent = e->parent;
        mxmlDetach(e);
        if (e->type == MXML_TYPE_HEX) {
            std::free(e->value.hex);
        } else if (e->type == MXML_TYPE_STR) {
            std::free(e->value.str);
        }
        std::free(e);
        if (last) {
            return;
        }
        e = parent;
    }
}

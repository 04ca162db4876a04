// Helpers for the typed-XML tests: a parsed document that owns an exactly
// sized buffer (so ASan sees any read past text[len]), a compact dump of a
// tree for table-driven comparisons, and a check of every link.
#pragma once

#include "kolu/xml/mxml.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace mxmltest {

// Checks parent, sibling and first/last links below e, recursively.
inline void expect_links(const MXML_NODE* e)
{
    ASSERT_EQ(e->first_child == nullptr, e->last_child == nullptr) << e->name;
    const MXML_NODE* prev = nullptr;
    for (const MXML_NODE* c = e->first_child; c != nullptr; c = c->next) {
        ASSERT_EQ(c->parent, e) << c->name;
        ASSERT_EQ(c->prev, prev) << c->name;
        expect_links(c);
        prev = c;
    }
    ASSERT_EQ(e->last_child, prev) << e->name;
}

inline std::string escaped(const char* p, std::size_t n)
{
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        auto c = static_cast<unsigned char>(p[i]);
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            s += b;
        } else {
            s += static_cast<char>(c);
        }
    }
    return s;
}

// One element and its subtree:
//   node     name{child child ...}
//   hex      name:hex[0a0b]
//   ip       name:ip=192.168.0.1
//   numbers  name:int=-5 (also ul, usht, sht, uch, ch)
//   str      name:str"text" (characters escaped as \xNN)
//   nothing stored (self-closing): name:int-
// A slot byte beyond the number's width that is not zero shows as "!slot".
inline std::string dump(const MXML_NODE* e)
{
    static const char* const words[] = {"node", "hex", "ip", "ul", "int", "usht", "sht", "str", "uch", "ch"};
    std::string s = escaped(e->name, std::strlen(e->name));
    if (e->type == MXML_TYPE_NODE) {
        s += "{";
        for (const MXML_NODE* c = e->first_child; c != nullptr; c = c->next) {
            s += dump(c);
            if (c->next != nullptr) {
                s += " ";
            }
        }
        return s + "}";
    }
    if (e->type < 0 || e->type >= MXML_TYPE_COUNT) {
        return s + ":bad-type";
    }
    s += ":";
    s += words[e->type];
    if (e->len == 0) {
        return s + "-";
    }
    const MXML_VALUE& v = e->value;
    auto width = [&](int n) {
        for (int i = n; i < 4; ++i) {
            if (v.bytes[i] != 0) {
                return std::string("!slot");
            }
        }
        return e->len == n ? std::string() : std::string("!len");
    };
    switch (e->type) {
    case MXML_TYPE_HEX: {
        s += "[";
        for (int i = 0; i < e->len; ++i) {
            char b[4];
            std::snprintf(b, sizeof b, "%02x", v.hex[i]);
            s += b;
        }
        return s + "]";
    }
    case MXML_TYPE_IP:
        return s + "=" + std::to_string(v.bytes[0]) + "." + std::to_string(v.bytes[1]) + "." +
               std::to_string(v.bytes[2]) + "." + std::to_string(v.bytes[3]) + width(4);
    case MXML_TYPE_UL:
        return s + "=" + std::to_string(v.ul) + width(4);
    case MXML_TYPE_INT:
        return s + "=" + std::to_string(v.i) + width(4);
    case MXML_TYPE_USHT:
        return s + "=" + std::to_string(v.usht) + width(2);
    case MXML_TYPE_SHT:
        return s + "=" + std::to_string(v.sht) + width(2);
    case MXML_TYPE_UCH:
        return s + "=" + std::to_string(v.uch) + width(1);
    case MXML_TYPE_CH:
        return s + "=" + std::to_string(v.ch) + width(1);
    case MXML_TYPE_STR:
        if (v.str[e->len - 1] != '\0') {
            return s + "!unterminated";
        }
        return s + "\"" + escaped(v.str, static_cast<std::size_t>(e->len - 1)) + "\"";
    default:
        return s;
    }
}

// A document parsed from a buffer of exactly len + 1 bytes; the tree is
// freed with the document.
struct Doc {
    std::string text;
    std::unique_ptr<char[]> buf;
    MXML_NODE* root = nullptr;

    explicit Doc(std::string_view t, MXML_NODE* into = nullptr) : text(t), buf(new char[t.size() + 1])
    {
        std::memcpy(buf.get(), t.data(), t.size());
        buf[t.size()] = '#';
        root = mxmlLoad(into, buf.get(), static_cast<int32_t>(t.size()));
        owned = into == nullptr;
    }
    ~Doc()
    {
        if (owned) {
            mxmlFree(root);
        }
    }
    Doc(const Doc&) = delete;
    Doc& operator=(const Doc&) = delete;

    // The buffer as the parse left it must be the input and a terminator.
    bool buffer_intact() const
    {
        return std::memcmp(buf.get(), text.data(), text.size()) == 0 && buf[text.size()] == '\0';
    }
    std::string dump() const { return root ? mxmltest::dump(root) : std::string("(failed)"); }

private:
    bool owned = true;
};

} // namespace mxmltest

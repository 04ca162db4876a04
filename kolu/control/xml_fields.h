// Reading the typed fields of server messages into fixed records.
#pragma once

#include "kolu/xml/mxml.h"

#include <cstddef>
#include <cstring>

// The first N bytes of the hex element at path into out; false when it is
// absent, not hex, or shorter.
template <std::size_t N> bool xml_hex(MXML_NODE* node, const char* path, uint8_t (&out)[N])
{
    MXML_NODE* e = mxmlFind(node, path);
    if (!e || e->type != MXML_TYPE_HEX || e->len < static_cast<int32_t>(N) || !e->value.hex)
        return false;
    std::memcpy(out, e->value.hex, N);
    return true;
}

// The text at path (default "") into a field of N bytes, cut to N - 1
// characters and always terminated.
template <std::size_t N> void xml_text(MXML_NODE* node, const char* path, char (&out)[N])
{
    const char* text = mxmlReadText(node, path, "");
    if (!text)
        text = "";
    std::size_t n = std::strlen(text);
    if (n > N - 1)
        n = N - 1;
    std::memcpy(out, text, n);
    out[n] = '\0';
}

// The few pieces of the typed-XML dialect the simulator needs: writing
// leaves of the types the clients read, and reading the flat request
// shapes clients send (<import>, <unimport>, <perf_test>, <discover>).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Longest str value the clients' reader accepts (decoded characters).
inline constexpr std::size_t XML_MAX_STR = 255;

// Text for a str leaf. Markup characters and a leading blank go out as
// numeric references, the only kind the clients decode; the clients drop
// leading white space of a leaf but keep trailing white space.
std::string xml_escape(std::string_view text);

// <name type="str">text</name>
void xml_str(std::string& out, const char* name, std::string_view text);
// <name type="hex">..</name>: bytes as lower-case hex pairs, in order.
void xml_hex(std::string& out, const char* name, const uint8_t* bytes, std::size_t n);
// A 16-bit number as two hex bytes, big-endian (bcdUSB, idVendor, ...).
void xml_hex16(std::string& out, const char* name, uint16_t value);
void xml_hex8(std::string& out, const char* name, uint8_t value);
// <name type="int">decimal</name>
void xml_int(std::string& out, const char* name, long long value);

// Name of the document's outermost element, declarations and white space
// skipped; empty when the text does not start with an element.
std::string xml_root_name(std::string_view doc);

// Raw text of the first leaf element called name (exact, case-sensitive):
// from after its start tag up to the next "</". None when there is no such
// element, it is self-closing or its text is not closed.
std::optional<std::string_view> xml_leaf_text(std::string_view doc, std::string_view name);

// A str leaf's text, numeric and the five named references decoded and
// leading white space dropped. None when absent or longer than XML_MAX_STR.
std::optional<std::string> xml_leaf_str(std::string_view doc, std::string_view name);

// A hex leaf's bytes (pairs of hex digits; white space around ignored).
// None when absent or not hex.
std::optional<std::vector<uint8_t>> xml_leaf_hex(std::string_view doc, std::string_view name);

// A decimal leaf (optional sign, white space around). None when absent,
// not a number or outside the 64-bit range.
std::optional<long long> xml_leaf_int(std::string_view doc, std::string_view name);

// Hex digits to bytes; none for an odd count or a non-hex character.
std::optional<std::vector<uint8_t>> hex_decode(std::string_view text);
std::string hex_encode(const uint8_t* bytes, std::size_t n);

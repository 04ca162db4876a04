// The typed-XML reader: parses a server message in place into a tree of
// typed elements, finds elements by a "/"-separated path of names, reads
// integers and texts with a default, and frees the tree.
//
// A leaf may carry type="..." naming how its text is stored (raw bytes, an
// IPv4 address, a number of 8, 16 or 32 bits, or text). Closing-tag names are
// not checked, attributes other than type are ignored and text outside
// leaves is skipped. Nothing here logs or throws; failure is a null result.
// The functions share no changeable state: each thread may use its own trees.
#pragma once

#include <cstdint>

// Value type of an element: the index of its word in the type-name table
// "node", "hex", "ip", "ul", "int", "usht", "sht", "str", "uch", "ch".
enum MXML_TYPE : int32_t {
    MXML_TYPE_NODE = 0, // holds child elements, stores nothing
    MXML_TYPE_HEX = 1,  // owned byte buffer, len = number of bytes
    MXML_TYPE_IP = 2,   // 4 inline bytes, first number in the first byte
    MXML_TYPE_UL = 3,   // inline unsigned 32-bit
    MXML_TYPE_INT = 4,  // inline signed 32-bit
    MXML_TYPE_USHT = 5, // inline unsigned 16-bit
    MXML_TYPE_SHT = 6,  // inline signed 16-bit
    MXML_TYPE_STR = 7,  // owned text, len = characters + terminator
    MXML_TYPE_UCH = 8,  // inline unsigned 8-bit
    MXML_TYPE_CH = 9,   // inline signed 8-bit
};
inline constexpr int32_t MXML_TYPE_COUNT = 10;

inline constexpr int MXML_NAME_MAX = 31;  // characters of an element name
inline constexpr int MXML_PATH_MAX = 255; // characters of a lookup path
inline constexpr int MXML_STR_MAX = 255;  // decoded characters of a str value

// The value slot: inline numbers in host byte order (16-bit in the first
// two bytes, 8-bit in the first byte), or the element's own buffer.
union MXML_VALUE {
    uint8_t bytes[4]; // ip: the four numbers in the order written
    uint32_t ul;
    int32_t i;
    uint16_t usht;
    int16_t sht;
    uint8_t uch;
    int8_t ch;
    uint8_t* hex; // len bytes, in the order written; null when len is 0
    char* str;    // len - 1 characters and a terminator; null when len is 0
};

struct MXML_NODE {
    int32_t type;  // MXML_TYPE
    char name[32]; // at most MXML_NAME_MAX characters and a terminator
    int32_t len;   // bytes stored in value; 0 when nothing is stored
    MXML_VALUE value;
    MXML_NODE* next;
    MXML_NODE* prev;
    MXML_NODE* parent;
    MXML_NODE* first_child;
    MXML_NODE* last_child;
};

// Where mxmlInsert puts an element relative to its reference.
enum MXML_WHERE : int32_t {
    MXML_BEFORE = 0,
    MXML_AFTER = 1,
};

// Parses len bytes of text and appends the elements under root, or under a
// new root "?xml" (type node) when root is null. Returns the root, or null
// on failure. text must be writable and hold len + 1 bytes: text[len]
// becomes a terminator and stays; no other byte is changed.
MXML_NODE* mxmlLoad(MXML_NODE* root, char* text, int32_t len);

// The element reached from node's children by path ("a/b/c"), or null. Only
// the first element of each name is tried at each level.
MXML_NODE* mxmlFind(MXML_NODE* node, const char* path);

// The next later sibling with the same name as element, or null.
MXML_NODE* mxmlFindSibling(MXML_NODE* element);

// The number stored at path, or def.
int32_t mxmlReadInt(MXML_NODE* node, const char* path, int32_t def);

// The text of the str element at path (the tree's own buffer, valid until
// the tree is freed), or def.
const char* mxmlReadText(MXML_NODE* node, const char* path, const char* def);

// A zero-filled element with the given name (cut to MXML_NAME_MAX
// characters) and type, appended as parent's last child when parent is
// given. Null when name is null, type is no MXML_TYPE or memory is short.
MXML_NODE* mxmlNewNode(MXML_NODE* parent, const char* name, int32_t type);

// Links element into parent's children, before or after ref (MXML_BEFORE,
// MXML_AFTER); first or last when ref is null or not a child of parent.
void mxmlInsert(MXML_NODE* parent, int32_t where, MXML_NODE* ref, MXML_NODE* element);

// Unlinks element from its parent and siblings (its children stay with it)
// and returns it.
MXML_NODE* mxmlDetach(MXML_NODE* element);

// Detaches element and frees it with all its descendants and their buffers.
void mxmlFree(MXML_NODE* element);

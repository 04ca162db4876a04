// Feeds arbitrary bytes to mxmlLoad as a received message body, reads the
// tree the way the library's message handlers do (every byte a handler may
// touch, such as all len bytes of a hex value), checks the tree's own
// invariants, parses a second time into the same root, and frees it all.
// A broken invariant traps, so the fuzzer reports it like a crash.
#include "kolu/xml/mxml.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

volatile uint32_t sink;

void check(bool ok)
{
    if (!ok) {
        __builtin_trap();
    }
}

void add(int32_t v)
{
    sink = sink + static_cast<uint32_t>(v);
}

void touch(const void* p, std::size_t n)
{
    uint32_t h = 0;
    for (std::size_t i = 0; i < n; ++i) {
        h = h * 31 + static_cast<const uint8_t*>(p)[i];
    }
    sink = sink + h;
}

// Reads an element as a caller would: the text of a str, all bytes of a
// hex, the inline slot otherwise.
void read_value(const MXML_NODE* e)
{
    if (e == nullptr) {
        return;
    }
    if (e->type == MXML_TYPE_HEX && e->len > 0) {
        touch(e->value.hex, static_cast<std::size_t>(e->len));
    } else if (e->type == MXML_TYPE_STR && e->len > 0) {
        touch(e->value.str, std::strlen(e->value.str));
    } else {
        touch(e->value.bytes, sizeof e->value.bytes);
    }
}

void read_text(MXML_NODE* node, const char* path)
{
    const char* t = mxmlReadText(node, path, "");
    check(t != nullptr);
    touch(t, std::strlen(t));
}

// Invariants of every element: links, name, type and the stored value.
void check_tree(const MXML_NODE* root)
{
    const MXML_NODE* e = root;
    for (;;) {
        check(std::memchr(e->name, '\0', sizeof e->name) != nullptr);
        check(e->type >= 0 && e->type < MXML_TYPE_COUNT);
        check((e->first_child == nullptr) == (e->last_child == nullptr));
        if (e->first_child != nullptr) {
            check(e->first_child->prev == nullptr && e->last_child->next == nullptr);
        }
        static const int32_t inline_len[MXML_TYPE_COUNT] = {0, -1, 4, 4, 4, 2, 2, -1, 1, 1};
        switch (e->type) {
        case MXML_TYPE_NODE:
            check(e->len == 0);
            break;
        case MXML_TYPE_HEX:
            check(e->len >= 0 && (e->len == 0) == (e->value.hex == nullptr));
            break;
        case MXML_TYPE_STR:
            check(e->len >= 0 && e->len <= MXML_STR_MAX + 1 && (e->len == 0) == (e->value.str == nullptr));
            check(e->len == 0 || e->value.str[e->len - 1] == '\0');
            break;
        default:
            check(e->len == 0 || e->len == inline_len[e->type]);
            check(e->first_child == nullptr);
            break;
        }
        read_value(e);
        if (e->first_child != nullptr) {
            check(e->first_child->parent == e);
            e = e->first_child;
            continue;
        }
        while (e != root && e->next == nullptr) {
            check(e->parent->last_child == e);
            e = e->parent;
        }
        if (e == root) {
            return;
        }
        check(e->next->prev == e && e->next->parent == e->parent);
        e = e->next;
    }
}

void read_device(MXML_NODE* dev)
{
    read_value(mxmlFind(dev, "deviceID"));
    add(mxmlReadInt(dev, "port", 0));
    add(mxmlReadInt(dev, "use_isoc", 0));
    for (const char* t : {"status", "hostName", "manufacturer", "product"}) {
        read_text(dev, t);
    }
    for (const char* h :
         {"bcdUSB", "bClass", "bSubClass", "bProtocol", "idVendor", "idProduct", "bcdDevice"}) {
        read_value(mxmlFind(dev, h));
    }
    int n = 0;
    for (MXML_NODE* i = mxmlFind(dev, "interface"); i != nullptr && n < 64; i = mxmlFindSibling(i), ++n) {
        add(mxmlReadInt(i, "bInterfaceNumber", 0));
        add(mxmlReadInt(i, "bNumEndpoints", 0));
        for (const char* h : {"bClass", "bSubClass", "bProtocol"}) {
            read_value(mxmlFind(i, h));
        }
    }
}

// The lookups of the message handlers, each on its own message kind.
void read_messages(MXML_NODE* root)
{
    if (MXML_NODE* r = mxmlFind(root, "discoverResponse")) {
        read_text(r, "name");
        if (MXML_NODE* hw = mxmlFind(r, "hwID"); hw != nullptr && hw->len >= 6) {
            touch(hw->type == MXML_TYPE_HEX ? static_cast<const void*>(hw->value.hex) : hw->value.str, 6);
        }
        add(mxmlReadInt(r, "pid", 0));
        add(mxmlReadInt(r, "vid", 0));
    }
    if (MXML_NODE* r = mxmlFind(root, "getServerInfoResponse")) {
        for (const char* t : {"protocol", "manufacturer", "modelName", "deviceName", "version", "date"}) {
            read_text(r, t);
        }
        int n = 0;
        for (MXML_NODE* d = mxmlFind(r, "usbDeviceList/device"); d != nullptr && n < 64;
             d = mxmlFindSibling(d), ++n) {
            read_device(d);
        }
    }
    if (MXML_NODE* r = mxmlFind(root, "importResponse")) {
        read_value(mxmlFind(r, "deviceID"));
        add(mxmlReadInt(r, "port", 0));
    }
    if (MXML_NODE* d = mxmlFind(root, "devStatusChanged/device")) {
        read_text(d, "status");
        read_value(mxmlFind(d, "id"));
    }
    if (MXML_NODE* r = mxmlFind(root, "unimport")) {
        read_text(r, "hostName");
        read_value(mxmlFind(r, "deviceID"));
    }
    // Every element is found again by its own name from its parent's side
    // (as the first of that name), and its namesakes follow in order.
    for (MXML_NODE* e = root->first_child; e != nullptr; e = e->next) {
        MXML_NODE* first = mxmlFind(root, e->name);
        check(first != nullptr && std::strcmp(first->name, e->name) == 0);
        MXML_NODE* s = mxmlFindSibling(e);
        check(s == nullptr || (std::strcmp(s->name, e->name) == 0 && s->parent == root));
        add(mxmlReadInt(root, e->name, 0));
        touch(mxmlReadText(root, e->name, ""), 0);
    }
}

int count_children(const MXML_NODE* e)
{
    int n = 0;
    for (const MXML_NODE* c = e->first_child; c != nullptr; c = c->next) {
        ++n;
    }
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size > (1u << 20)) {
        return 0;
    }
    // Exactly len + 1 bytes, as the library's receive buffers give.
    std::unique_ptr<char[]> buf(new char[size + 1]);
    std::memcpy(buf.get(), data, size);
    buf[size] = 'X';
    MXML_NODE* root = mxmlLoad(nullptr, buf.get(), static_cast<int32_t>(size));
    check(buf[size] == '\0' && std::memcmp(buf.get(), data, size) == 0);
    if (root == nullptr) {
        return 0;
    }
    check(std::strcmp(root->name, "?xml") == 0 && root->parent == nullptr);
    check_tree(root);
    read_messages(root);

    // The same text once more into the same root: on success the children
    // double, on failure the root keeps exactly what it had.
    const int before = count_children(root);
    std::memcpy(buf.get(), data, size);
    MXML_NODE* again = mxmlLoad(root, buf.get(), static_cast<int32_t>(size));
    check(again == root && count_children(root) == 2 * before);
    check_tree(root);

    // Move the first top element behind the last one and back.
    if (MXML_NODE* first = root->first_child) {
        mxmlInsert(root, MXML_AFTER, root->last_child, first);
        check(root->last_child == first);
        mxmlInsert(root, MXML_BEFORE, nullptr, first);
        check(root->first_child == first);
        check_tree(root);
    }
    mxmlFree(root);
    return 0;
}

// The set-up exports: the server hardware's ids and the permitted USB
// devices from the settings file, and the names of USB class triples.
#include "kolu/core/setup.h"

#include "kolu.h"
#include "kolu/core/settings.h"

#include <cstdio>
#include <mutex>

namespace {

// Answers which USB ids the settings file permits, what the server's own ids are, and what a USB
// class triple is called. The id queries go through settings(), which on first use stores the
// file's path and the device table in g_settings. After that the table is only read, so lookups
// need no lock. Class names come from the constant table alone and touch no settings.
struct usb_class_name {
    uint8_t bClass;
    uint8_t bSubClass; // 0: any
    uint8_t bProtocol; // 0: any
    char name[64];
};

// The defined USB class codes; the last entry matches every triple.
constexpr usb_class_name CLASS_NAMES[] = {
    {0x01, 0x00, 0x00, "Audio"},
    {0x02, 0x00, 0x00, "Communication"},
    {0x03, 0x00, 0x00, "HID"},
    {0x05, 0x00, 0x00, "Physical"},
    {0x06, 0x01, 0x01, "Still Imaging"},
    {0x07, 0x00, 0x00, "Printer"},
    {0x08, 0x00, 0x00, "Mass Storage"},
    {0x09, 0x00, 0x00, "Full speed Hub"},
    {0x09, 0x00, 0x01, "Hi-speed Hub"},
    {0x09, 0x00, 0x02, "Hi-speed Hub"},
    {0x0A, 0x00, 0x00, "CDC-data"},
    {0x0B, 0x00, 0x00, "Smart Card"},
    {0x0D, 0x00, 0x00, "Content Security"},
    {0x0E, 0x00, 0x00, "Video"},
    {0x0F, 0x00, 0x00, "Personal Healthcare"},
    {0xDC, 0x01, 0x01, "USB2 Compliance"},
    {0xE0, 0x01, 0x01, "Bluetooth"},
    {0xE0, 0x01, 0x02, "UWB Radio"},
    {0xE0, 0x01, 0x03, "Remote NDIS"},
    {0xE0, 0x02, 0x01, "Host Wire Adapter"},
    {0xE0, 0x02, 0x02, "Device Wire Adapter"},
    {0xE0, 0x02, 0x03, "Device Wire Adapter"},
    {0xEF, 0x01, 0x01, "Active Sync"},
    {0xEF, 0x01, 0x02, "Palm Sync"},
    {0xEF, 0x02, 0x01, "Interface Association Descriptor"},
    {0xEF, 0x02, 0x02, "Wire Adapter Multifunction Peripheral"},
    {0xEF, 0x03, 0x01, "Cable Based Association Framework"},
    {0xFE, 0x01, 0x01, "Device Firmware Upgrade"},
    {0xFE, 0x02, 0x00, "IRDA Bridge"},
    {0xFE, 0x03, 0x00, "USB Test and Measurement"},
    {0xFE, 0x03, 0x01, "USB Test and Measurement"},
    {0xFF, 0x00, 0x00, "Vendor Specific"},
    {0x00, 0x00, 0x00, "Unknown"},
};
// Ties the table's size to the index 32 used in usb_class_codes_string; adding an entry means
// changing both.
static_assert(sizeof CLASS_NAMES / sizeof CLASS_NAMES[0] == 33);

// The instance has static storage and so starts zeroed: if no path can be built, count stays 0 and
// no device is permitted.
struct settings_state {
    char path[260];
    setup_device devices[SETUP_MAX_DEVICES];
    int count;
};

settings_state g_settings;
std::once_flag g_loaded;

// Once per process; first calls on two threads do not both load.
const settings_state& settings()
{
    // call_once also makes the finished load visible to every thread that returns from it, which
    // is why callers read the result unlocked.
    std::call_once(g_loaded, [] {
        if (settings_ini_path(g_settings.path, sizeof g_settings.path))
            g_settings.count = setup_load_devices(g_settings.path, g_settings.devices);
        else
            g_settings.path[0] = '\0';
    });
    return g_settings;
}

// An empty path marks a failed path lookup; the key then reads as 0, just like a missing one.
int read_server_key(const char* key)
{
    const settings_state& s = settings();
    return s.path[0] ? settings_read_int(s.path, "SERVER", key, 0) : 0;
}

} // namespace

int setup_load_devices(const char* path, setup_device out[SETUP_MAX_DEVICES])
{
    int count = 0;
    for (int n = 0; n < SETUP_MAX_DEVICES; ++n) {
        char section[32];
        std::snprintf(section, sizeof section, "USB_DEVICE_%d", n);
        int vid = settings_read_int(path, section, "VID", 0);
        int pid = settings_read_int(path, section, "PID", 0);
        // Packs the pairs: with only sections 0 and 2 filled, they land in out[0] and out[1] and
        // the result is 2. count never exceeds n, so out cannot overflow.
        if (vid != 0 || pid != 0)
            out[count++] = setup_device{vid, pid};
    }
    return count;
}

extern "C" {

// The "SERVER" keys are read at every call; the device table only once.
KOLU_API int setup_get_server_vid(void)
{
    return read_server_key("VID");
}

KOLU_API int setup_get_server_pid(void)
{
    return read_server_key("PID");
}

// Both ids must match exactly; a stored 0 is no wildcard, so a section with only VID set matches
// product id 0 alone.
KOLU_API int setup_is_valid_usb_device(int vendor_id, int product_id)
{
    const settings_state& s = settings();
    for (int i = 0; i < s.count; ++i)
        if (s.devices[i].vid == vendor_id && s.devices[i].pid == product_id)
            return 1;
    return 0;
}

KOLU_API const char* usb_class_codes_string(uint8_t bClass, uint8_t bSubClass, uint8_t bProtocol)
{
    // The exact pass has to come first: 09/00/01 would otherwise stop at the earlier "Full speed
    // Hub" entry, whose zero protocol matches anything, and never reach "Hi-speed Hub".
    for (const usb_class_name& e : CLASS_NAMES)
        if (e.bClass == bClass && e.bSubClass == bSubClass && e.bProtocol == bProtocol)
            return e.name;
    // Here zeros in the table act as wildcards and the first match wins, so 08/06/50 gives "Mass
    // Storage". 06/01/02 fits no specific entry and falls through to "Unknown", which must
    // therefore stay last.
    for (const usb_class_name& e : CLASS_NAMES)
        if ((e.bClass == bClass || e.bClass == 0) && (e.bSubClass == bSubClass || e.bSubClass == 0) &&
            (e.bProtocol == bProtocol || e.bProtocol == 0))
            return e.name;
    return CLASS_NAMES[32].name; // not reached: the last entry matches all
}

} // extern "C"

// The set-up exports: the settings file beside the program and the names of
// USB class triples.
#include "kolu.h"
#include "kolu/core/settings.h"
#include "kolu/core/setup.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Checks the lookup of USB class names, the reading of single settings, the loading of the
// permitted device table, and the exports built on them. The settings tests write small ini files,
// read them back and delete them; temp_ini puts each beside the program under a name of its own,
// so they do not disturb the file the exports read. The export test must be the first in the
// process to ask for a permitted device, because the table loaded at that moment stays for the
// rest of the run.
std::string temp_ini(const std::string& name, const std::string& text)
{
    char exe_ini[512];
    EXPECT_TRUE(settings_ini_path(exe_ini, sizeof exe_ini));
    std::string path = std::string(exe_ini) + "." + name + ".ini";
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    return path;
}

} // namespace

TEST(UsbClassNames, TableCases)
{
    // The cases come as hits and near misses: class 0xFE is named for subclasses 2 and 3 but not
    // for 4, and 0xE0 for subclass 2 but not for 1. A known class alone is therefore not enough
    // for a name.
    struct Case {
        uint8_t c, s, p;
        const char* name;
    } cases[] = {
        {0x08, 0x06, 0x50, "Mass Storage"},
        {0x03, 0x01, 0x02, "HID"},
        {0x09, 0x00, 0x00, "Full speed Hub"},
        {0x09, 0x00, 0x01, "Hi-speed Hub"},
        {0x09, 0x00, 0x02, "Hi-speed Hub"},
        {0x09, 0x00, 0x03, "Full speed Hub"}, // the wildcard entry comes first
        {0x06, 0x01, 0x01, "Still Imaging"},
        {0x06, 0x01, 0x02, "Unknown"}, // Still Imaging needs subclass 1 and protocol 1
        {0xE0, 0x01, 0x05, "Unknown"},
        {0xE0, 0x02, 0x03, "Device Wire Adapter"},
        {0xEF, 0x03, 0x01, "Cable Based Association Framework"},
        {0xFE, 0x03, 0x07, "USB Test and Measurement"},
        {0xFE, 0x04, 0x00, "Unknown"},
        {0xFE, 0x02, 0x09, "IRDA Bridge"},
        {0xFF, 0x42, 0x42, "Vendor Specific"},
        {0x00, 0x00, 0x00, "Unknown"},
        {0x04, 0x00, 0x00, "Unknown"},
    };
    // The triple is printed as int because a uint8_t would go to the stream as a character.
    for (const Case& c : cases)
        EXPECT_STREQ(usb_class_codes_string(c.c, c.s, c.p), c.name)
            << int(c.c) << "," << int(c.s) << "," << int(c.p);
}

TEST(Settings, ReadingKeys)
{
    // One file holds the awkward forms together: blanks around the equals sign, text after a
    // number, an empty value, a negative one, and a second section whose name begins like the
    // first and repeats its key.
    std::string path = temp_ini("keys", "; comment\n"
                                        "[SERVER]\n"
                                        "VID = 6121\n"
                                        "PID=3001 trailing\n"
                                        "empty=\n"
                                        "neg=-5\n"
                                        "[server2]\n"
                                        "VID=1\n");
    EXPECT_EQ(settings_read_int(path.c_str(), "SERVER", "VID", 0), 6121);
    EXPECT_EQ(settings_read_int(path.c_str(), "server", "vid", 0), 6121); // letter case does not matter
    // The number ends at the first character that does not belong to it, so "3001 trailing" reads
    // as 3001.
    EXPECT_EQ(settings_read_int(path.c_str(), "SERVER", "PID", 0), 3001);
    // A key without a value counts as missing and gives the default 7, not 0.
    EXPECT_EQ(settings_read_int(path.c_str(), "SERVER", "empty", 7), 7);
    EXPECT_EQ(settings_read_int(path.c_str(), "SERVER", "neg", 0), -5);
    EXPECT_EQ(settings_read_int(path.c_str(), "SERVER", "missing", 9), 9);
    EXPECT_EQ(settings_read_int(path.c_str(), "NONE", "VID", 9), 9);
    // A file that does not exist is no error either: the default comes back.
    EXPECT_EQ(settings_read_int((path + ".absent").c_str(), "SERVER", "VID", 0), 0);
    std::remove(path.c_str());
}

TEST(Settings, PermittedDeviceTable)
{
    setup_device out[SETUP_MAX_DEVICES];
    // The section numbers may have gaps: section 5 alone is found and lands in out[0], and its
    // missing PID reads as 0.
    std::string only5 = temp_ini("only5", "[USB_DEVICE_5]\nVID=6121\n");
    ASSERT_EQ(setup_load_devices(only5.c_str(), out), 1);
    EXPECT_EQ(out[0].vid, 6121);
    EXPECT_EQ(out[0].pid, 0);

    // Five sections give three devices. Section 1 is dropped because both ids are 0, section 3
    // stays with vid 0 because its PID is set, 63 is the last number read and 64 is ignored. The
    // results are packed, so section 3 lands in out[1] and 63 in out[2].
    std::string many = temp_ini("many", "[USB_DEVICE_0]\nVID=1\nPID=2\n"
                                        "[USB_DEVICE_1]\nVID=0\nPID=0\n"
                                        "[USB_DEVICE_3]\nPID=4\n"
                                        "[USB_DEVICE_63]\nVID=63\nPID=63\n"
                                        "[USB_DEVICE_64]\nVID=64\nPID=64\n");
    ASSERT_EQ(setup_load_devices(many.c_str(), out), 3);
    EXPECT_EQ(out[0].vid, 1);
    EXPECT_EQ(out[0].pid, 2);
    EXPECT_EQ(out[1].vid, 0);
    EXPECT_EQ(out[1].pid, 4);
    EXPECT_EQ(out[2].vid, 63);

    EXPECT_EQ(setup_load_devices((many + ".absent").c_str(), out), 0);
    std::remove(only5.c_str());
    std::remove(many.c_str());
}

// The exports read the file named after this program, the device table once.
TEST(Settings, ExportsReadTheFileBesideTheProgram)
{
    char path[512];
    ASSERT_TRUE(settings_ini_path(path, sizeof path));
    std::string p(path);
    // The ending is replaced, not appended: program.exe would give program.ini.
    EXPECT_EQ(p.substr(p.size() - 4), ".ini");
    EXPECT_EQ(p.find(".exe"), std::string::npos);
    FILE* f = std::fopen(path, "w");
    ASSERT_NE(f, nullptr);
    std::fputs("[SERVER]\nVID=6121\nPID=3001\n[USB_DEVICE_2]\nVID=1234\nPID=5678\n", f);
    std::fclose(f);

    EXPECT_EQ(setup_get_server_vid(), 6121);
    EXPECT_EQ(setup_get_server_pid(), 3001);
    EXPECT_EQ(setup_is_valid_usb_device(1234, 5678), 1);
    // Both ids must match in their own places. The swapped pair is refused, and so is a pid of 0,
    // which is no wildcard in the question.
    EXPECT_EQ(setup_is_valid_usb_device(5678, 1234), 0);
    EXPECT_EQ(setup_is_valid_usb_device(1234, 0), 0);

    // The server keys are read at every call, the device table only once.
    f = std::fopen(path, "w");
    std::fputs("[SERVER]\nVID=1\n[USB_DEVICE_0]\nVID=9\nPID=9\n", f);
    std::fclose(f);
    EXPECT_EQ(setup_get_server_vid(), 1);
    // The new file has no PID, so the 3001 read before must not survive.
    EXPECT_EQ(setup_get_server_pid(), 0);
    EXPECT_EQ(setup_is_valid_usb_device(1234, 5678), 1);
    // The pair is in the file by now, but the table in memory was loaded from the first version.
    EXPECT_EQ(setup_is_valid_usb_device(9, 9), 0);
    std::remove(path);
}

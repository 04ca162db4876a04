// The agent's resources as the built executable carries them, read with the
// Win32 resource functions under Wine: the title string, the three icons
// (a native 16 x 16 image for the tray beside the 32 x 32 one), the two
// dialog templates field by field, the version block and the manifest.
// The executable is loaded as an image resource file: none of its code runs.
#include "zanthe/res/resource.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// KOLU_AGENT_EXE: the executable under test, a path Wine resolves.
HMODULE agent()
{
    // Loaded on the first call and kept for the whole process, so views into its resources stay
    // valid between tests. A failed load is remembered as null as well, and SetUp() then fails for
    // each test.
    static HMODULE mod =
        LoadLibraryExA(KOLU_AGENT_EXE, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    return mod;
}

// Returns a view straight into the loaded module, with nothing to free. A missing resource gives
// an empty view, which parse_icon() and parse_dialog() turn into a failed check.
std::string_view resource(LPCSTR type, int id)
{
    HRSRC r = FindResourceA(agent(), MAKEINTRESOURCEA(id), type);
    if (!r)
        return {};
    HGLOBAL g = LoadResource(agent(), r);
    return {static_cast<const char*>(LockResource(g)), SizeofResource(agent(), r)};
}

class AgentResources : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests may use agent() without
    // checking it.
    void SetUp() override { ASSERT_NE(agent(), nullptr) << "cannot load " << KOLU_AGENT_EXE; }
};

TEST_F(AgentResources, TitleString)
{
    char buf[100] = {};
    // The returned length leaves out the terminating zero: eight letters, a space and two letters
    // make 11.
    EXPECT_EQ(LoadStringA(agent(), IDS_APP_TITLE, buf, sizeof buf), 11);
    EXPECT_STREQ(buf, "Ridovade VI");
}

// --- Icons -----------------------------------------------------------------

// One image of an icon: a BITMAPINFOHEADER whose height counts the colour
// and the mask plane, a 256-entry palette, 8-bit colour rows and 1-bit mask
// rows, both bottom-up and padded to 4 bytes.
struct IconImage {
    int width = 0, height = 0, bits = 0;
    std::vector<RGBQUAD> opaque; // colours of the pixels the mask shows
    std::vector<bool> mask;      // true: transparent, row by row from the bottom
};

// On data it cannot read it returns early with an empty mask, though the sizes may already be
// filled in. Callers must therefore check the mask, not just the width.
IconImage parse_icon(std::string_view data)
{
    IconImage img;
    BITMAPINFOHEADER h;
    if (data.size() < sizeof h)
        return img;
    std::memcpy(&h, data.data(), sizeof h);
    img.width = h.biWidth;
    // A 32-pixel icon states a height of 64, of which half belongs to the mask.
    img.height = h.biHeight / 2;
    img.bits = h.biBitCount;
    if (h.biBitCount != 8 || h.biWidth <= 0 || h.biWidth > 256 || img.height != h.biWidth)
        return img;
    // A count of zero in the header stands for the full palette of 8-bit colour.
    size_t colours = h.biClrUsed ? h.biClrUsed : 256;
    // Rows are rounded up to 4 bytes: at width 16 a colour row takes 16 bytes, while the mask row
    // needs only 2 but occupies 4.
    size_t xor_stride = (img.width + 3) / 4 * 4, and_stride = (img.width + 31) / 32 * 4;
    // The parts follow each other. For 32 x 32 with a 40-byte header and 256 colours the palette
    // starts at 40, the pixels at 1064 and the mask at 2088, and the image ends at 2216.
    size_t pal_at = h.biSize, xor_at = pal_at + colours * 4, and_at = xor_at + xor_stride * img.height;
    // Checks the end of the last part before any pixel is touched, so the loops below need no
    // bounds checks of their own.
    if (colours > 256 || and_at + and_stride * img.height > data.size())
        return img;
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    for (int y = 0; y < img.height; y++) {
        for (int x = 0; x < img.width; x++) {
            // The highest bit is the leftmost pixel: x = 10 is tested in byte 1 of the row with
            // 0x80 >> 2, which is 0x20.
            bool clear = bytes[and_at + y * and_stride + x / 8] & (0x80 >> (x % 8));
            img.mask.push_back(clear);
            uint8_t index = bytes[xor_at + y * xor_stride + x];
            if (!clear && index < colours) {
                RGBQUAD q;
                std::memcpy(&q, bytes + pal_at + index * 4, 4);
                img.opaque.push_back(q);
            }
        }
    }
    return img;
}

// The image of icon `id` that the system picks for a size: the group
// directory chooses it, as LoadImage does.
std::string_view icon_image(int id, int size)
{
    // A missing group or an image that cannot be chosen yields an empty view, which parse_icon()
    // reports as width 0.
    std::string_view dir = resource(RT_GROUP_ICON, id);
    if (dir.empty())
        return {};
    int image = LookupIconIdFromDirectoryEx(reinterpret_cast<PBYTE>(const_cast<char*>(dir.data())), TRUE,
                                            size, size, LR_DEFAULTCOLOR);
    return image ? resource(RT_ICON, image) : std::string_view{};
}

enum class Tint { blue, grey };
struct IconCase {
    int id;
    Tint tint;
};
const IconCase icon_cases[] = {{IDI_APP, Tint::blue}, {IDI_TRAY_ON, Tint::blue}, {IDI_TRAY_OFF, Tint::grey}};

TEST_F(AgentResources, IconsHaveNative16And32PixelImagesOf256Colours)
{
    for (const IconCase& c : icon_cases) {
        for (int size : {16, 32}) {
            SCOPED_TRACE("icon " + std::to_string(c.id) + " at " + std::to_string(size));
            IconImage img = parse_icon(icon_image(c.id, size));
            ASSERT_EQ(img.width, size) << "no image of this size: the system would scale another";
            ASSERT_EQ(img.bits, 8);
            // The mask is filled only when the image was parsed to the end, so this also catches
            // images that parse_icon() gave up on.
            ASSERT_EQ(img.mask.size(), size_t(size * size));
            // A picture on a transparent ground: neither empty nor a filled square.
            EXPECT_GT(img.opaque.size(), img.mask.size() / 6);
            // At 16 x 16 this asks for more than 42 and fewer than 192 visible pixels out of 256.
            EXPECT_LT(img.opaque.size(), img.mask.size() * 3 / 4);
            long r = 0, g = 0, b = 0;
            for (const RGBQUAD& q : img.opaque) {
                r += q.rgbRed, g += q.rgbGreen, b += q.rgbBlue;
                // Grey must hold for each visible pixel, while blue is judged below by the
                // average, so single pixels of a blue icon may have another hue.
                if (c.tint == Tint::grey) {
                    ASSERT_TRUE(q.rgbRed == q.rgbGreen && q.rgbGreen == q.rgbBlue)
                        << "a colour in the grey icon";
                }
            }
            if (c.tint == Tint::blue) {
                long n = long(img.opaque.size());
                // With averages of red 40, green 80 and blue 140 both checks pass, since 140
                // exceeds 100 and 110.
                EXPECT_GT(b / n, r / n + 60) << "not blue";
                EXPECT_GT(b / n, g / n + 30) << "not blue";
            }

            // The platform's loader takes the image at that size.
            HICON icon = static_cast<HICON>(
                LoadImageA(agent(), MAKEINTRESOURCEA(c.id), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
            ASSERT_NE(icon, nullptr);
            ICONINFO info = {};
            ASSERT_TRUE(GetIconInfo(icon, &info));
            BITMAP bm = {};
            GetObjectA(info.hbmColor, sizeof bm, &bm);
            EXPECT_EQ(bm.bmWidth, size);
            EXPECT_EQ(bm.bmHeight, size);
            // GetIconInfo hands out copies of both bitmaps, which belong to the caller and have to
            // be deleted apart from the icon itself.
            DeleteObject(info.hbmColor);
            DeleteObject(info.hbmMask);
            DestroyIcon(icon);
        }
    }
}

TEST_F(AgentResources, TrayPicturesAreOneShapeInBlueAndGrey)
{
    for (int size : {16, 32}) {
        SCOPED_TRACE(size);
        // Compares the raw bytes of the two images, so palette and header must agree too, not just
        // the picture.
        EXPECT_EQ(icon_image(IDI_APP, size), icon_image(IDI_TRAY_ON, size));
        IconImage on = parse_icon(icon_image(IDI_TRAY_ON, size));
        IconImage off = parse_icon(icon_image(IDI_TRAY_OFF, size));
        // Two images that failed to parse would have equal, empty masks, so that case is ruled out
        // before the comparison.
        ASSERT_FALSE(on.mask.empty());
        EXPECT_EQ(on.mask, off.mask);
    }
}

// --- Dialogs ---------------------------------------------------------------

// A DLGTEMPLATEEX read field by field; every read is bounds-checked.
struct Reader {
    std::string_view data;
    size_t at = 0;
    // Once false it stays false, so a parser can read many fields in a row and check it at the
    // end.
    bool ok = true;

    template <class T> T get()
    {
        T v{};
        // A read past the end returns zero and leaves the position where it was.
        if (at + sizeof v > data.size()) {
            ok = false;
            return v;
        }
        std::memcpy(&v, data.data() + at, sizeof v);
        at += sizeof v;
        return v;
    }
    // A zero-terminated UTF-16 text; the templates here are ASCII.
    std::string text()
    {
        std::string s;
        // A read past the end also returns zero, so a text without its terminator ends the loop
        // instead of running on.
        while (ok) {
            uint16_t c = get<uint16_t>();
            if (c == 0)
                break;
            s += c < 0x80 ? char(c) : '?';
        }
        return s;
    }
    // A name or 0xFFFF and an ordinal; ordinals read as "#n".
    std::string name_or_ordinal()
    {
        // The bytes FF FF 80 00 become "#128". An absent name is a single zero word, which text()
        // consumes and returns as an empty string.
        if (at + 2 <= data.size() && uint8_t(data[at]) == 0xFF && uint8_t(data[at + 1]) == 0xFF) {
            at += 2;
            return "#" + std::to_string(get<uint16_t>());
        }
        return text();
    }
    // Rounds up from the start of the template: 5 becomes 8, and 8 stays 8.
    void align4() { at = (at + 3) & ~size_t(3); }
};

struct Control {
    int id;
    std::string cls, text;
    int x, y, cx, cy;
    DWORD style;
};
struct Dialog {
    DWORD style;
    int x, y, cx, cy;
    std::string title, font;
    int points;
    std::vector<Control> controls;
};

// Fields must be read in template order, because each read moves the position for the next. When
// the result is false, d may be partly filled and should not be used.
bool parse_dialog(std::string_view data, Dialog& d)
{
    Reader r{data};
    // The || operator runs its operands from left to right, so the version word is read before the
    // signature word.
    if (r.get<uint16_t>() != 1 || r.get<uint16_t>() != 0xFFFF)
        return false; // not the extended form
    r.get<DWORD>();   // help id
    r.get<DWORD>();   // extended style
    d.style = r.get<DWORD>();
    int items = r.get<uint16_t>();
    // The comma operators fix the order of these four reads; as arguments of one function call
    // they would have no fixed order.
    d.x = r.get<int16_t>(), d.y = r.get<int16_t>(), d.cx = r.get<int16_t>(), d.cy = r.get<int16_t>();
    if (r.name_or_ordinal() != "" || r.name_or_ordinal() != "")
        return false; // a menu or a private class
    d.title = r.text();
    // The font fields are present in the template only with this style bit, so reading them
    // without it would shift everything after them.
    if (d.style & DS_SETFONT) {
        d.points = r.get<uint16_t>();
        r.get<uint16_t>(); // weight
        r.get<uint16_t>(); // italic, character set
        d.font = r.text();
    }
    // Testing ok here stops the loop early when the item count promises more controls than the
    // data holds.
    for (int i = 0; i < items && r.ok; i++) {
        // Each control starts on a 4-byte boundary, whatever length the text before it had.
        r.align4();
        Control c;
        r.get<DWORD>(); // help id
        r.get<DWORD>(); // extended style
        c.style = r.get<DWORD>();
        c.x = r.get<int16_t>(), c.y = r.get<int16_t>(), c.cx = r.get<int16_t>(), c.cy = r.get<int16_t>();
        c.id = int(r.get<DWORD>());
        c.cls = r.name_or_ordinal();
        c.text = r.name_or_ordinal();
        // In C++17 the right side of += is evaluated first, so the position has already moved past
        // the length word when the length is added. A length of 0 leaves it just behind that word.
        r.at += r.get<uint16_t>(); // creation data
        d.controls.push_back(c);
    }
    return r.ok;
}

// Ordinals of the predefined classes in a template.
const std::string button = "#128", statictext = "#130";

struct DialogCase {
    int id;
    Dialog want;
};
// Both dialog tests draw on this table. Controls must be listed in template order, since they are
// compared by index, and their style holds only the low bits that select the kind.
const DialogCase dialog_cases[] = {
    {IDD_ALREADY_RUNNING,
     {DS_SETFONT | DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU,
      0,
      0,
      142,
      65,
      "Orvane",
      "MS Shell Dlg",
      8,
      {{IDOK, button, "OK", 81, 43, 50, 14, BS_DEFPUSHBUTTON},
       {IDC_ERROR_TEXT, statictext, "ERROR : Orvane already running!", 10, 20, 121, 17, SS_LEFT}}}},
    {IDD_ABOUT,
     {DS_SETFONT | DS_MODALFRAME | WS_POPUP | WS_CAPTION,
      0,
      0,
      135,
      84,
      "Orvane",
      "Arial",
      10,
      {{IDOK, button, "OK", 42, 61, 50, 10, BS_DEFPUSHBUTTON},
       {IDC_APP_LABEL, statictext, "Application", 23, 23, 38, 10, SS_LEFT},
       {IDC_APP_VERSION, statictext, "v1.0.2.8", 68, 23, 28, 8, SS_LEFT},
       {IDC_DRIVER_LABEL, statictext, "Driver", 23, 35, 42, 9, SS_LEFT},
       {IDC_DRIVER_VERSION, statictext, "v1.0.0.12", 68, 35, 37, 9, SS_LEFT},
       {IDC_FIRMWARE_LABEL, statictext, "Firmware", 23, 47, 36, 12, SS_LEFT},
       {IDC_FIRMWARE_VERSION, statictext, " Fail", 68, 47, 61, 9, SS_LEFT}}}},
};

TEST_F(AgentResources, DialogTemplates)
{
    for (const DialogCase& c : dialog_cases) {
        SCOPED_TRACE("dialog " + std::to_string(c.id));
        Dialog d;
        ASSERT_TRUE(parse_dialog(resource(RT_DIALOG, c.id), d));
        EXPECT_EQ(d.style, c.want.style);
        EXPECT_FALSE(d.style & WS_VISIBLE) << "both dialogs are created hidden";
        EXPECT_EQ(d.cx, c.want.cx);
        EXPECT_EQ(d.cy, c.want.cy);
        EXPECT_EQ(d.title, c.want.title);
        EXPECT_EQ(d.font, c.want.font);
        EXPECT_EQ(d.points, c.want.points);
        // Fatal on purpose: the loop below indexes both lists with the same i.
        ASSERT_EQ(d.controls.size(), c.want.controls.size());
        for (size_t i = 0; i < d.controls.size(); i++) {
            // The table leaves out general window styles, so the style is compared only in its low
            // four bits, where a default push button is 1 and left-aligned text is 0.
            const Control &got = d.controls[i], &want = c.want.controls[i];
            SCOPED_TRACE("control " + std::to_string(want.id));
            EXPECT_EQ(got.id, want.id);
            EXPECT_EQ(got.cls, want.cls);
            EXPECT_EQ(got.text, want.text);
            EXPECT_EQ(got.x, want.x);
            EXPECT_EQ(got.y, want.y);
            EXPECT_EQ(got.cx, want.cx);
            EXPECT_EQ(got.cy, want.cy);
            // The kind: default push button, or left-aligned static text.
            EXPECT_EQ(got.style & 0xF, want.style);
            EXPECT_TRUE(got.style & WS_CHILD && got.style & WS_VISIBLE);
        }
    }
}

// Returning FALSE for each message leaves the handling to the dialog manager, so the dialogs show
// just what their templates contain.
INT_PTR CALLBACK quiet_proc(HWND, UINT, WPARAM, LPARAM)
{
    return FALSE;
}

TEST_F(AgentResources, DialogsCreateWithTheirControls)
{
    for (const DialogCase& c : dialog_cases) {
        SCOPED_TRACE("dialog " + std::to_string(c.id));
        // Creates a modeless dialog, which returns at once and needs no message loop. The module
        // is used only as the source of the template; the procedure comes from this test.
        HWND dlg = CreateDialogParamA(agent(), MAKEINTRESOURCEA(c.id), nullptr, quiet_proc, 0);
        ASSERT_NE(dlg, nullptr);
        EXPECT_FALSE(IsWindowVisible(dlg));
        char text[100] = {};
        GetWindowTextA(dlg, text, sizeof text);
        EXPECT_STREQ(text, "Orvane");
        for (const Control& want : c.want.controls) {
            ASSERT_NE(GetDlgItem(dlg, want.id), nullptr) << want.id;
            GetDlgItemTextA(dlg, want.id, text, sizeof text);
            EXPECT_EQ(text, want.text);
        }
        // Only the already-running dialog has a close box.
        EXPECT_EQ(GetSystemMenu(dlg, FALSE) != nullptr, c.id == IDD_ALREADY_RUNNING);
        DestroyWindow(dlg);
    }
}

// --- Version and manifest --------------------------------------------------

TEST_F(AgentResources, VersionBlockCarriesTheAgentsVersion)
{
    DWORD size = GetFileVersionInfoSizeA(KOLU_AGENT_EXE, nullptr);
    ASSERT_GT(size, 0u);
    std::vector<char> block(size);
    ASSERT_TRUE(GetFileVersionInfoA(KOLU_AGENT_EXE, 0, size, block.data()));
    // VerQueryValueA returns pointers into block, so the buffer must live as long as they are
    // used.
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &len));
    ASSERT_GE(len, sizeof *fixed);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    // The macro must expand to four numbers separated by commas, with the major version first.
    const WORD v[] = {ZANTHE_VERSION_BIN};
    EXPECT_EQ(fixed->dwProductVersionMS, DWORD(MAKELONG(v[1], v[0])));
    EXPECT_EQ(fixed->dwProductVersionLS, DWORD(MAKELONG(v[3], v[2])));
    EXPECT_EQ(fixed->dwFileVersionMS, fixed->dwProductVersionMS);
    EXPECT_EQ(fixed->dwFileVersionLS, fixed->dwProductVersionLS);
    EXPECT_EQ(fixed->dwFileType, DWORD(VFT_APP));
    // The About dialog's rendering of it matches the text form of the version.
    char shown[50];
    std::snprintf(shown, sizeof shown, "v%d.%d.%d.%d", HIWORD(fixed->dwProductVersionMS),
                  LOWORD(fixed->dwProductVersionMS), HIWORD(fixed->dwProductVersionLS),
                  LOWORD(fixed->dwProductVersionLS));
    // The two literals are joined at compile time, which requires ZANTHE_VERSION_TEXT to be a
    // string literal.
    EXPECT_STREQ(shown, "v" ZANTHE_VERSION_TEXT);
    // The same text stands in dialog_cases for the About dialog, so a new version has to be
    // entered in both places.
    EXPECT_STREQ(shown, "v1.0.2.8");
    for (const char* key : {"FileVersion", "ProductVersion"}) {
        char* value = nullptr;
        // The hexadecimal digits select the string table by language and code page; a block stored
        // under another pair would not be found.
        std::string path = std::string("\\StringFileInfo\\040904b0\\") + key;
        ASSERT_TRUE(VerQueryValueA(block.data(), path.c_str(), reinterpret_cast<void**>(&value), &len))
            << key;
        EXPECT_STREQ(value, ZANTHE_VERSION_TEXT) << key;
    }
}

// The last parameter carries the address of the caller's counter. Returning TRUE keeps the
// enumeration going, so all manifests are counted and not just the first.
BOOL CALLBACK count_name(HMODULE, LPCSTR, LPSTR, LONG_PTR n)
{
    ++*reinterpret_cast<int*>(n);
    return TRUE;
}

TEST_F(AgentResources, ManifestAsksForNoElevationAndCommonControls6)
{
    // Starts at zero because the callback does not run at all when there is no manifest.
    int manifests = 0;
    EnumResourceNamesA(agent(), RT_MANIFEST, count_name, reinterpret_cast<LONG_PTR>(&manifests));
    EXPECT_EQ(manifests, 1) << "one manifest, the process one";
    // Windows looks for the manifest of an executable's process under resource id 1.
    std::string_view m = resource(RT_MANIFEST, 1);
    ASSERT_FALSE(m.empty());
    // These are plain text searches, so the order of the attributes, the quotes and the single
    // space must match exactly.
    for (const char* part : {"level=\"asInvoker\"", "uiAccess=\"false\"",
                             "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""})
        EXPECT_NE(m.find(part), std::string_view::npos) << part;
}

} // namespace

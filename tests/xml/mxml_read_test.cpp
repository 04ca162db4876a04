// Lookups and getters: mxmlFind, mxmlFindSibling, mxmlReadInt, mxmlReadText,
// on a realistic server message and on a document with one element of each
// kind.
#include "tests/xml/mxml_test_util.h"

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

using mxmltest::Doc;
using mxmltest::dump;

namespace {

// Reads values back out of parsed trees by path. The server reply is walked as a client would do
// it: mxmlFind reaches the first device, mxmlFindSibling steps to the next one, and the getters
// fetch fields relative to the device at hand. The other document feeds three tables, for finding,
// for integers and for text, where each case parses its own copy. Elements and texts handed out
// belong to the tree, so they are used while the Doc that owns it is still in scope.
const char* const server_info =
    "<?xml version=\"1.0\"?>"
    "<getServerInfoResponse>"
    "<protocol>1.2</protocol><manufacturer>Acme</manufacturer><modelName>RX-1</modelName>"
    "<deviceName>Living room</deviceName><version>2.0.7</version><date>2014-05-06</date>"
    "<usbDeviceList>"
    "<device><deviceID type=\"hex\">0a0b0c0d</deviceID><port type=\"int\">30001</port>"
    "<use_isoc type=\"int\">1</use_isoc><status>imported</status><hostName>PC1</hostName>"
    "<bcdUSB type=\"hex\">0200</bcdUSB><idVendor type=\"hex\">17e9</idVendor>"
    "<idProduct type=\"hex\">0206</idProduct><product>Dongle &#65;&amp;B</product>"
    "<interface><bInterfaceNumber type=\"int\">0</bInterfaceNumber><bClass type=\"hex\">01</bClass>"
    "<bNumEndpoints type=\"int\">2</bNumEndpoints></interface>"
    "<interface><bInterfaceNumber type=\"int\">1</bInterfaceNumber><bClass type=\"hex\">03</bClass>"
    "</interface>"
    "</device>"
    "<device><deviceID type=\"hex\">01020304</deviceID><port>30002</port><status>pluged</status>"
    "<hostName/></device>"
    "</usbDeviceList>"
    "</getServerInfoResponse>";

// Joins the first two bytes with the high one first: 17 e9 becomes 0x1700 | 0xE9 = 0x17E9. A
// missing element, another type or fewer than two bytes gives 0. The null and type tests stand
// first, so value.hex is read only for a hex element.
uint16_t big_endian16(const MXML_NODE* e)
{
    return e != nullptr && e->type == MXML_TYPE_HEX && e->len >= 2
               ? static_cast<uint16_t>(e->value.hex[0] << 8 | e->value.hex[1])
               : 0;
}

TEST(ReadMessage, ServerInfoDevicesAndInterfaces)
{
    Doc d(server_info);
    ASSERT_NE(d.root, nullptr);
    // d.root is the "?xml" element, and a path begins with the name of one of its children.
    MXML_NODE* rsp = mxmlFind(d.root, "getServerInfoResponse");
    ASSERT_NE(rsp, nullptr);
    EXPECT_STREQ(mxmlReadText(rsp, "deviceName", ""), "Living room");
    EXPECT_STREQ(mxmlReadText(rsp, "date", ""), "2014-05-06");

    struct Seen {
        std::string id;
        int32_t port, isoc;
        std::string status, host, product;
        uint16_t vid, pid;
        std::vector<std::string> interfaces;
    };
    std::vector<Seen> seen;
    // The first device is found by path and the rest by name among its following siblings, so the
    // loop keeps document order and ends at null.
    for (MXML_NODE* dev = mxmlFind(rsp, "usbDeviceList/device"); dev != nullptr; dev = mxmlFindSibling(dev)) {
        // The braces zero the integer members, which have no initial values of their own.
        Seen s{};
        MXML_NODE* id = mxmlFind(dev, "deviceID");
        // dump dereferences its argument, so a missing id has to stop the test here.
        ASSERT_NE(id, nullptr);
        // Comparing the dump checks the name, the type and the bytes of the id in one string.
        s.id = dump(id);
        s.port = mxmlReadInt(dev, "port", 0);
        s.isoc = mxmlReadInt(dev, "use_isoc", 0);
        s.status = mxmlReadText(dev, "status", "");
        // The default must not be null because the result is assigned to a std::string. The second
        // device has a self-closing hostName and gets this default.
        s.host = mxmlReadText(dev, "hostName", "");
        s.product = mxmlReadText(dev, "product", "");
        s.vid = big_endian16(mxmlFind(dev, "idVendor"));
        s.pid = big_endian16(mxmlFind(dev, "idProduct"));
        // The search starts at dev, so interfaces of the other device are never picked up.
        for (MXML_NODE* i = mxmlFind(dev, "interface"); i != nullptr; i = mxmlFindSibling(i)) {
            // Packs an interface into one string, such as "0/bClass:hex[01]/2". The default -1
            // tells a missing number from interface 0. The second interface has no bNumEndpoints
            // and ends in 0.
            s.interfaces.push_back(std::to_string(mxmlReadInt(i, "bInterfaceNumber", -1)) + "/" +
                                   dump(mxmlFind(i, "bClass")) + "/" +
                                   std::to_string(mxmlReadInt(i, "bNumEndpoints", 0)));
        }
        seen.push_back(s);
    }
    // Stops the test before seen[0] and seen[1] are indexed in a vector that may be too short.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].id, "deviceID:hex[0a0b0c0d]");
    EXPECT_EQ(seen[0].port, 30001);
    EXPECT_EQ(seen[0].isoc, 1);
    EXPECT_EQ(seen[0].status, "imported");
    EXPECT_EQ(seen[0].host, "PC1");
    // The numeric reference &#65; is decoded to A, while the named reference &amp; stays as
    // written.
    EXPECT_EQ(seen[0].product, "Dongle A&amp;B");
    EXPECT_EQ(seen[0].vid, 0x17E9);
    EXPECT_EQ(seen[0].pid, 0x0206);
    EXPECT_EQ(seen[0].interfaces, (std::vector<std::string>{"0/bClass:hex[01]/2", "1/bClass:hex[03]/0"}));
    EXPECT_EQ(seen[1].id, "deviceID:hex[01020304]");
    EXPECT_EQ(seen[1].port, 30002); // untyped decimal text reads the same
    EXPECT_EQ(seen[1].status, "pluged");
    EXPECT_EQ(seen[1].host, ""); // self-closing: the default
    EXPECT_EQ(seen[1].vid, 0);
    EXPECT_TRUE(seen[1].interfaces.empty());
}

// Several entries are there for one edge. The second a holds y but no x, to show which namesake a
// path follows. neg has a leading space and trailing letters. empty stores an empty string while
// self stores nothing. The reference in zero puts a NUL between 4 and 2.
const char* const kinds =
    "<r>"
    "<a><x>1</x></a><a><y>2</y></a>"
    "<int type=\"int\">-5</int><ul type=\"ul\">4294967295</ul><usht type=\"usht\">65535</usht>"
    "<sht type=\"sht\">-2</sht><uch type=\"uch\">200</uch><ch type=\"ch\">-3</ch>"
    "<ip type=\"ip\">1.2.3.4</ip><hex type=\"hex\">0102</hex>"
    "<s>42</s><neg> -17xyz</neg><word>abc</word><empty></empty><self/><selfint type=\"int\"/>"
    "<zero>4&#0;2</zero><node><c>1</c></node>"
    "</r>";

struct FindCase {
    // Relative to the root of the document, with names separated by "/".
    const char* path;
    const char* found; // dump of the element, or nullptr for none
};

void PrintTo(const FindCase& c, std::ostream* os)
{
    *os << '"' << c.path << '"';
}

// Stateless; the parsed document lives in the test body, so no case can affect another.
class Find : public ::testing::TestWithParam<FindCase> {};

TEST_P(Find, ReachesElement)
{
    Doc d(kinds);
    ASSERT_NE(d.root, nullptr);
    MXML_NODE* e = mxmlFind(d.root, GetParam().path);
    if (GetParam().found == nullptr) {
        // GoogleTest evaluates the streamed part only when the check fails, so dump is not called
        // with the null pointer that is expected here.
        EXPECT_EQ(e, nullptr) << dump(e);
    } else {
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(dump(e), GetParam().found);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Find,
    ::testing::Values(FindCase{"r/a/x", "x:str\"1\""}, FindCase{"r/node", "node{c:str\"1\"}"},
                      FindCase{"r/node/c", "c:str\"1\""}, FindCase{"r/int", "int:int=-5"},
                      // Only the first namesake is tried.
                      FindCase{"r/a/y", nullptr},
                      // The path starts below node, names are exact.
                      FindCase{"a", nullptr}, FindCase{"R", nullptr}, FindCase{"r/A/x", nullptr},
                      FindCase{"r/in", nullptr}, FindCase{"r/int/x", nullptr}, FindCase{"", nullptr},
                      FindCase{"r/", nullptr}, FindCase{"r//x", nullptr}, FindCase{"/r", nullptr}));

// Plain tests like this one are listed under Find, while the table runs under Paths/Find; a filter
// of Find.* leaves the table out.
TEST(Find, NoneForNoneOrChildless)
{
    Doc d(kinds);
    MXML_NODE* leaf = mxmlFind(d.root, "r/s");
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(mxmlFind(nullptr, "r"), nullptr);
    EXPECT_EQ(mxmlFind(d.root, nullptr), nullptr);
    // The empty path is tried on a leaf as well; the table tries it on the root, which has
    // children.
    EXPECT_EQ(mxmlFind(leaf, ""), nullptr);
}

TEST(Find, PathOf255CharactersAtMost)
{
    // 127 nested a's holding b and bb: "a/" x 127 + "b" is 255 characters,
    // with "bb" it is 256 and is refused though the element exists.
    std::string text;
    std::string path;
    // Text and path grow in step, so the path names exactly the chain of open elements.
    for (int i = 0; i < 127; ++i) {
        text += "<a>";
        path += "a/";
    }
    text += "<b>1</b><bb>2</bb>";
    Doc d(text);
    // Checks the arithmetic of the test itself: 127 times 2 characters plus 1 is 255.
    ASSERT_EQ((path + "b").size(), 255u);
    EXPECT_EQ(dump(mxmlFind(d.root, (path + "b").c_str())), "b:str\"1\"");
    EXPECT_EQ(mxmlFind(d.root, (path + "bb").c_str()), nullptr);
    // The same element by a shorter path from one level down.
    MXML_NODE* bb = mxmlFind(mxmlFind(d.root, "a"), (path.substr(2) + "bb").c_str());
    ASSERT_NE(bb, nullptr);
    EXPECT_EQ(dump(bb), "bb:str\"2\"");
}

TEST(Find, LongNamesAreFoundByTheirFirst31Characters)
{
    const std::string longer(40, 'n');
    Doc d("<" + longer + ">1</x>");
    // The parser cut the name to 31 characters, but a path is not cut the same way. A name of 32
    // or 40 characters in a path therefore matches nothing.
    EXPECT_NE(mxmlFind(d.root, longer.substr(0, 31).c_str()), nullptr);
    EXPECT_EQ(mxmlFind(d.root, longer.c_str()), nullptr);
    EXPECT_EQ(mxmlFind(d.root, longer.substr(0, 32).c_str()), nullptr);
}

TEST(FindSibling, WalksNamesakesInOrder)
{
    // x and dd stand between the wanted elements; dd begins like d and catches a comparison of
    // prefixes.
    Doc d("<r><d>1</d><x>a</x><d>2</d><dd>no</dd><d>3</d><y/></r>");
    MXML_NODE* e = mxmlFind(d.root, "r/d");
    std::vector<std::string> seen;
    for (; e != nullptr; e = mxmlFindSibling(e)) {
        // Reading value.str directly relies on each d being an untyped leaf with text.
        seen.push_back(e->value.str);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(mxmlFindSibling(mxmlFind(d.root, "r/x")), nullptr);
    EXPECT_EQ(mxmlFindSibling(mxmlFind(d.root, "r")), nullptr);
    EXPECT_EQ(mxmlFindSibling(nullptr), nullptr);
}

struct IntCase {
    const char* path;
    // 77 occurs nowhere in the document, so a result of 77 can only be the default.
    int32_t expect; // with default 77
};

void PrintTo(const IntCase& c, std::ostream* os)
{
    *os << '"' << c.path << '"';
}

class ReadInt : public ::testing::TestWithParam<IntCase> {};

TEST_P(ReadInt, GivesNumberOrDefault)
{
    Doc d(kinds);
    ASSERT_NE(d.root, nullptr);
    EXPECT_EQ(mxmlReadInt(d.root, GetParam().path, 77), GetParam().expect);
}

// The ul 4294967295 comes back as -1 because its 32 bits are handed over as int32_t, while the
// usht 65535 fits and stays positive. Text is read as a decimal prefix: " -17xyz" gives -17, and
// the NUL in zero ends the number at 4. Text without digits, or an empty one, gives 0 and not the
// default.
INSTANTIATE_TEST_SUITE_P(Kinds, ReadInt,
                         ::testing::Values(IntCase{"r/int", -5}, IntCase{"r/ul", -1},
                                           IntCase{"r/usht", 65535}, IntCase{"r/sht", -2},
                                           IntCase{"r/uch", 200}, IntCase{"r/ch", -3}, IntCase{"r/s", 42},
                                           IntCase{"r/neg", -17}, IntCase{"r/word", 0}, IntCase{"r/empty", 0},
                                           IntCase{"r/zero", 4},
                                           // No number there: the default.
                                           IntCase{"r/ip", 77}, IntCase{"r/hex", 77}, IntCase{"r/node", 77},
                                           IntCase{"r/self", 77}, IntCase{"r/selfint", 77},
                                           IntCase{"r/missing", 77}, IntCase{"r", 77}));

struct TextCase {
    const char* path;
    const char* expect; // with default "dflt"
};

void PrintTo(const TextCase& c, std::ostream* os)
{
    *os << '"' << c.path << '"';
}

class ReadText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ReadText, GivesTreeTextOrDefault)
{
    Doc d(kinds);
    ASSERT_NE(d.root, nullptr);
    const char* got = mxmlReadText(d.root, GetParam().path, "dflt");
    // The default is not null, so null would be wrong for any path in the table.
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, GetParam().expect);
}

// An empty element has text, namely "", whereas a self-closing one has none and gives the default.
// For zero the comparison ends at the NUL, so "4" matches although the tree also holds the 2.
INSTANTIATE_TEST_SUITE_P(Kinds, ReadText,
                         ::testing::Values(TextCase{"r/s", "42"}, TextCase{"r/empty", ""},
                                           TextCase{"r/zero", "4"}, TextCase{"r/a/x", "1"},
                                           // No text there: the default.
                                           TextCase{"r/self", "dflt"}, TextCase{"r/int", "dflt"},
                                           TextCase{"r/hex", "dflt"}, TextCase{"r/ip", "dflt"},
                                           TextCase{"r/node", "dflt"}, TextCase{"r/missing", "dflt"}));

TEST(ReadText, IsTheTreesOwnBuffer)
{
    Doc d(kinds);
    MXML_NODE* s = mxmlFind(d.root, "r/s");
    ASSERT_NE(s, nullptr);
    // On char pointers EXPECT_EQ compares addresses, not characters: the result is the tree's
    // storage, and it ends with the tree.
    EXPECT_EQ(mxmlReadText(d.root, "r/s", nullptr), s->value.str);
    // A null default is passed through unchanged, so a caller can use it to tell a missing text
    // from an empty one.
    EXPECT_EQ(mxmlReadText(nullptr, "r/s", nullptr), nullptr);
    EXPECT_EQ(mxmlReadInt(nullptr, "r/int", 5), 5);
}

} // namespace

// mxmlLoad: each case is an input and the dump of the tree it must give
// ("(failed)" when the parse must return none). Every case also checks the
// links of the tree and that the buffer is unchanged but for text[len].
#include "tests/xml/mxml_test_util.h"

#include <ostream>
#include <string>
#include <vector>

using mxmltest::Doc;

namespace {

// Runs mxmlLoad over a table of documents and compares a text dump of each resulting tree with the
// expected one. A case goes into a Doc, which copies the input to a buffer of its own, parses it
// and frees the tree again; GivesTree then looks at the dump, the buffer and the links. The tests
// after the table cover what a table cannot express: bad arguments, a length shorter than the
// buffer, parsing below a root that the caller owns, and very deep nesting. Where the caller
// supplies the root, Doc leaves it alone, so those tests free it themselves.
struct LoadCase {
    const char* label;
    // A std::string carries its own length, so a case may hold NUL bytes and Doc still hands the
    // full size to the parser.
    std::string input;
    // Compared character by character with Doc::dump(), so the single space between siblings and
    // the order of children both count.
    std::string tree;
};

// Gives an empty string when n is zero or negative, because the loop body then never runs.
std::string repeat(const std::string& s, int n)
{
    std::string r;
    for (int i = 0; i < n; ++i) {
        r += s;
    }
    return r;
}

// The longest text a str element may hold. Cases put one more character before or after it to
// cross the limit; even a trailing space counts, since trailing spaces are kept.
const std::string chars255(255, 'x');

// A literal with its NUL bytes.
#define BYTES(s) std::string(s, sizeof(s) - 1)

// Expected numbers follow from clamping first and cutting to width afterwards. For ul, 99999999999
// clamps to 4294967295, and negating that modulo 2^32 gives 1. For sht, 40000 keeps its low 16
// bits and reads as 40000 - 65536 = -25536. For ip, 300 keeps 300 - 256 = 44, and the reference
// &#321; keeps 321 - 256 = 65, the letter A.
std::vector<LoadCase> load_cases()
{
    // Hex text is taken in pairs, and a pair counts up to its first non-digit: "g11gzz-1" splits
    // into g1, 1g, zz and -1 and gives 00 01 00 00. The 255 limit applies to decoded characters,
    // so 255 references of six bytes each still fit. In NulInsideHex the literal is split in two
    // because "\001" written together would be one octal escape. A name with a NUL dumps only up
    // to it, since dump measures names with strlen.
    return {
        // Documents as servers send them.
        {"ImportResponse",
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<importResponse>\n  <deviceID "
         "type=\"hex\">0a0B0c0D</deviceID>\n  <port type=\"int\">5000</port>\n</importResponse>\n",
         "?xml{importResponse{deviceID:hex[0a0b0c0d] port:int=5000}}"},
        {"DevStatusChanged",
         "<devStatusChanged><device><status>imported</status><id type=\"hex\">01020304</id></device>"
         "</devStatusChanged>",
         "?xml{devStatusChanged{device{status:str\"imported\" id:hex[01020304]}}}"},
        {"Empty", "", "?xml{}"},
        {"OnlyText", "no markup at all", "?xml{}"},
        {"OnlyDeclaration", "<?xml version=\"1.0\"?>", "?xml{}"},

        // What makes a node, a leaf, a str.
        {"UntypedTextIsStr", "<a>hi</a>", "?xml{a:str\"hi\"}"},
        {"ChildStartTagMakesNode", "<a type=\"int\"> \r\n\t<b>1</b></a>", "?xml{a{b:str\"1\"}}"},
        {"EmptyLeafIsEmptyStr", "<a></a>", "?xml{a:str\"\"}"},
        {"EmptyLeafAfterSpaces", "<a>   </a>", "?xml{a:str\"\"}"},
        {"LeadingSpaceDroppedTrailingKept", "<a>  12 </a>", "?xml{a:str\"12 \"}"},
        {"LeafTextBeginningWithSlash", "<a>/x/y</a>", "?xml{a:str\"/x/y\"}"},
        {"MarkupInsideLeafText", "<a>x<b>y</b></a>", "?xml{a:str\"x<b>y\"}"},
        {"Siblings", "<r><a>1</a><a>2</a><b>3</b></r>", "?xml{r{a:str\"1\" a:str\"2\" b:str\"3\"}}"},
        {"TextBetweenElementsSkipped", "<r><a>1</a>junk<b>2</b>tail</r>", "?xml{r{a:str\"1\" b:str\"2\"}}"},
        {"TextBeforeFirstChildMakesLeaf", "<r>junk<a>1</a>more<b>2</b>tail</r>",
         "?xml{r:str\"junk<a>1\" b:str\"2\"}"},
        {"NodeAttributeSkipsText", "<a type=\"node\">junk<b>1</b></a>", "?xml{a{b:str\"1\"}}"},
        {"EmptyTypeValueIsNode", "<a type=\"\">junk</a><c>2</c>", "?xml{a{} c:str\"2\"}"},
        {"OtherAttributesIgnored", "<a x=\"1\" type=\"int\" y=\"str\">5</a>", "?xml{a:int=5}"},
        {"SpaceBeforeTagEnd", "<a >1</a>", "?xml{a:str\"1\"}"},
        {"TabBelongsToName", "<a\tb>1</a>", "?xml{a\\x09b:str\"1\"}"},

        // Self-closing elements.
        {"SelfClosingIsEmptyStr", "<r><a/></r>", "?xml{r{a:str-}}"},
        {"SelfClosingWithType", "<r><a type=\"int\" /></r>", "?xml{r{a:int-}}"},
        {"SelfClosingNode", "<r><a type=\"node\"/></r>", "?xml{r{a{}}}"},
        {"SlashAfterNameIsStr", "<r><a/ type=\"int\"></r>", "?xml{r{a:str-}}"},
        {"SelfClosingLastChildClosesParent", "<r><a><b x=\"1\"/></a><c>1</c></r>",
         "?xml{r{a{b:str-} c:str\"1\"}}"},

        // Closing tags.
        {"ClosingNamesUnchecked", "<r><a>1</x></y><b>2</b>", "?xml{r{a:str\"1\"} b:str\"2\"}"},
        {"SurplusClosingTagsAtRootIgnored", "</x><a>1</a></a></b><c>2</c>", "?xml{a:str\"1\" c:str\"2\"}"},
        {"MissingClosingTagsAtEnd", "<r><a><b>1</b>", "?xml{r{a{b:str\"1\"}}}"},
        {"MissingLeafCloseFails", "<r><a>text", "(failed)"},
        {"MissingLeafCloseAfterGoodElementsFails", "<r><a>1</a><b>2</b><c>3", "(failed)"},
        {"LeafCloseWithoutGreaterThan", "<r><a type=\"int\">5</a", "?xml{r{a:int=5}}"},

        // Tags that are not elements.
        {"SpaceAfterLessThanIgnored", "<r>< x><a>1</a></r>", "?xml{r{a:str\"1\"}}"},
        {"EmptyTagIgnored", "<r><><a>1</a></r>", "?xml{r{a:str\"1\"}}"},
        {"DeclarationInsideSkipped", "<r><?pi x?><a>1</a></r>", "?xml{r{a:str\"1\"}}"},
        // A tag with no ">" ends the document; what came before stays.
        {"UnterminatedStartTag", "<r><a>1</a><b type=\"int\"", "?xml{r{a:str\"1\"}}"},
        {"UnterminatedDeclaration", "<?xml version", "?xml{}"},
        {"LoneLessThanAtEnd", "<r><a>1</a><", "?xml{r{a:str\"1\"}}"},
        {"NodeThenLoneLessThan", "<r><", "?xml{r{}}"},

        // The type attribute.
        {"TypePrefixIn", "<a type=\"in\">7</a>", "?xml{a:int=7}"},
        {"TypePrefixU", "<a type=\"u\">7</a>", "?xml{a:ul=7}"},
        {"TypePrefixI", "<a type=\"i\">1.2.3.4</a>", "?xml{a:ip=1.2.3.4}"},
        {"TypePrefixS", "<a type=\"s\">7</a>", "?xml{a:sht=7}"},
        {"TypePrefixSt", "<a type=\"st\">7</a>", "?xml{a:str\"7\"}"},
        {"TypeLongerThanWordUndecided", "<a type=\"intx\">7</a>", "?xml{a:str\"7\"}"},
        {"TypeOtherWordUndecided", "<a type=\"float\">7</a>", "?xml{a:str\"7\"}"},
        {"TypeCaseCounts", "<a type=\"INT\">7</a>", "?xml{a:str\"7\"}"},
        {"TypeInsideLongerWord", "<a subtype=\"int\">7</a>", "?xml{a:int=7}"},
        {"TypeWithoutQuotesUndecided", "<a type=int>7</a>", "?xml{a:str\"7\"}"},
        {"TypeWithOneQuoteUndecided", "<a type=\"int>7</a>", "?xml{a:str\"7\"}"},
        {"TypeQuotesNotAfterWordUndecided", "<a x=\"int\" type>7</a>", "?xml{a:str\"7\"}"},

        // Numbers.
        {"Ul", "<a type=\"ul\">4294967295</a>", "?xml{a:ul=4294967295}"},
        {"UlMinusOne", "<a type=\"ul\">-1</a>", "?xml{a:ul=4294967295}"},
        {"UlClamps", "<a type=\"ul\">99999999999</a>", "?xml{a:ul=4294967295}"},
        {"UlClampsBeforeNegation", "<a type=\"ul\">-99999999999</a>", "?xml{a:ul=1}"},
        {"IntMax", "<a type=\"int\">2147483647</a>", "?xml{a:int=2147483647}"},
        {"IntClampsHigh", "<a type=\"int\">2147483648</a>", "?xml{a:int=2147483647}"},
        {"IntClampsLow", "<a type=\"int\">-2147483649</a>", "?xml{a:int=-2147483648}"},
        {"IntMin", "<a type=\"int\">-2147483648</a>", "?xml{a:int=-2147483648}"},
        {"IntStopsAtNonDigit", "<a type=\"int\">+12abc</a>", "?xml{a:int=12}"},
        {"IntWithoutDigitsIsZero", "<a type=\"int\">abc</a>", "?xml{a:int=0}"},
        {"IntEmptyIsZero", "<a type=\"int\"></a>", "?xml{a:int=0}"},
        {"UshtLow16Bits", "<a type=\"usht\">65537</a>", "?xml{a:usht=1}"},
        {"ShtLow16Bits", "<a type=\"sht\">40000</a>", "?xml{a:sht=-25536}"},
        {"ShtNegative", "<a type=\"sht\">-2</a>", "?xml{a:sht=-2}"},
        {"UchLow8Bits", "<a type=\"uch\">257</a>", "?xml{a:uch=1}"},
        {"UchMinusOne", "<a type=\"uch\">-1</a>", "?xml{a:uch=255}"},
        {"ChMinusOne", "<a type=\"ch\">-1</a>", "?xml{a:ch=-1}"},
        {"ChLow8Bits", "<a type=\"ch\">200</a>", "?xml{a:ch=-56}"},

        // ip.
        {"Ip", "<a type=\"ip\">192.168.0.1</a>", "?xml{a:ip=192.168.0.1}"},
        {"IpLow8Bits", "<a type=\"ip\">300.-1.2.3</a>", "?xml{a:ip=44.255.2.3}"},
        {"IpFewerNumbersAreZero", "<a type=\"ip\">10.1</a>", "?xml{a:ip=10.1.0.0}"},
        {"IpNothingAfterTextIsRead", "<a type=\"ip\">10</a>5.6.7", "?xml{a:ip=10.0.0.0}"},
        {"IpEmpty", "<a type=\"ip\"></a>", "?xml{a:ip=0.0.0.0}"},
        {"IpMoreNumbersIgnored", "<a type=\"ip\">1.2.3.4.5</a>", "?xml{a:ip=1.2.3.4}"},

        // hex.
        {"HexEmpty", "<a type=\"hex\"></a>", "?xml{a:hex-}"},
        {"HexTrailingSpacesAddZeroByte", "<a type=\"hex\">0102  </a>", "?xml{a:hex[010200]}"},
        {"HexOddLastDigitDropped", "<a type=\"hex\">0102f</a>", "?xml{a:hex[0102]}"},
        {"HexSingleDigitStoresNothing", "<a type=\"hex\">f</a>", "?xml{a:hex-}"},
        {"HexUpperAndLowerCase", "<a type=\"hex\">ABcdEf</a>", "?xml{a:hex[abcdef]}"},
        {"HexNonDigits", "<a type=\"hex\">g11gzz-1</a>", "?xml{a:hex[00010000]}"},

        // str decoding and its limit.
        {"CharacterReferences", "<a>&#65;&#x42;&#X43</a>", "?xml{a:str\"ABC\"}"},
        {"NamedReferencesKept", "<a>&amp;&lt;&gt;&quot;</a>", "?xml{a:str\"&amp;&lt;&gt;&quot;\"}"},
        {"ReferenceLow8Bits", "<a>&#321;</a>", "?xml{a:str\"A\"}"},
        {"ReferenceWithoutDigits", "<a>&#;x&#xg</a>", "?xml{a:str\"\\x00x\\x00g\"}"},
        {"ReferenceAtTextEnd", "<a>x&#</a>", "?xml{a:str\"x\\x00\"}"},
        {"ReferenceToZero", "<a>x&#0;y</a>", "?xml{a:str\"x\\x00y\"}"},
        {"AmpersandAlone", "<a>&</a>", "?xml{a:str\"&\"}"},
        {"Str255", "<a>" + chars255 + "</a>", "?xml{a:str\"" + chars255 + "\"}"},
        {"Str256Fails", "<a>x" + chars255 + "</a>", "(failed)"},
        {"Str255ThenTrailingSpaceFails", "<a>" + chars255 + " </a>", "(failed)"},
        {"Str255References", "<a>" + repeat("&#120;", 255) + "</a>", "?xml{a:str\"" + chars255 + "\"}"},
        {"Str256thIsReferenceFails", "<a>" + chars255 + "&#65;</a>", "(failed)"},
        {"LongStrFailsWholeDocument", "<r><a>1</a><b>" + chars255 + "yz</b></r>", "(failed)"},

        // Names.
        {"Name31Kept", "<" + std::string(31, 'n') + ">1</x>", "?xml{" + std::string(31, 'n') + ":str\"1\"}"},
        {"LongNameCutTo31", "<" + std::string(40, 'n') + " type=\"int\">1</x>",
         "?xml{" + std::string(31, 'n') + ":int=1}"},

        // NUL bytes inside len are ordinary bytes.
        {"NulInsideLeafText", BYTES("<a>x\0y</a><b>1</b>"), "?xml{a:str\"x\\x00y\" b:str\"1\"}"},
        {"NulBeforeDocument", BYTES("\0<a>1</a>"), "?xml{a:str\"1\"}"},
        {"NulInsideName", BYTES("<a\0b>1</a>"), "?xml{a:str\"1\"}"},
        {"NulInsideHex",
         BYTES("<a type=\"hex\">0\0"
               "01</a>"),
         "?xml{a:hex[0001]}"},
        {"NulInsideTag", BYTES("<a type=\"i\0t\">5</a>"), "?xml{a:str\"5\"}"},
    };
}

// GoogleTest finds this overload through the namespace of LoadCase and prints the label in failure
// messages in place of the raw bytes of the struct.
void PrintTo(const LoadCase& c, std::ostream* os)
{
    *os << c.label;
}

// Holds no state; it exists to give TEST_P its parameter type.
class Load : public ::testing::TestWithParam<LoadCase> {};

// Uses EXPECT throughout, so one run reports a wrong tree, a changed buffer and broken links
// together.
TEST_P(Load, GivesTree)
{
    const LoadCase& c = GetParam();
    // Doc puts '#' at text[len] before parsing, so a terminator found there afterwards can only
    // come from the parser.
    Doc d(c.input);
    EXPECT_EQ(d.dump(), c.tree);
    // This holds for inputs that fail to parse as well: the terminator must be written and the
    // other bytes must be as they were.
    EXPECT_TRUE(d.buffer_intact());
    // Cases that expect "(failed)" have no root to inspect.
    if (d.root != nullptr) {
        EXPECT_EQ(d.root->parent, nullptr);
        mxmltest::expect_links(d.root);
    }
}

// No name generator is given, so the cases are numbered by position, and a case added in the
// middle shifts the numbers of those behind it. The label printed by PrintTo is the stable way to
// find one.
INSTANTIATE_TEST_SUITE_P(Cases, Load, ::testing::ValuesIn(load_cases()));

TEST(LoadArgs, RejectsNoTextOrNegativeLength)
{
    char buf[4] = "abc";
    // Missing text is refused even with length 0, whereas an empty text that is present gives a
    // bare root, as the case Empty shows.
    EXPECT_EQ(mxmlLoad(nullptr, nullptr, 0), nullptr);
    // With length -1 the terminator would land at buf[-1], before the array, so the call must
    // return before it writes.
    EXPECT_EQ(mxmlLoad(nullptr, buf, -1), nullptr);
    EXPECT_STREQ(buf, "abc");
}

TEST(LoadArgs, StoresTerminatorAndStopsAtLen)
{
    // Only the first len bytes are the document; what follows is not read.
    char buf[] = "<a>1</a><b>2</b>";
    // 8 is the length of "<a>1</a>", which makes buf[8] the "<" that opens the second element.
    MXML_NODE* root = mxmlLoad(nullptr, buf, 8);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(mxmltest::dump(root), "?xml{a:str\"1\"}");
    // The "<" of "<b>" has been overwritten: the caller's buffer needs a writable byte at
    // text[len].
    EXPECT_EQ(buf[8], '\0');
    // No Doc is involved here, so the test owns the tree.
    mxmlFree(root);
}

TEST(LoadIntoRoot, AppendsUnderCallersRoot)
{
    MXML_NODE* top = mxmlNewNode(nullptr, "top", MXML_TYPE_NODE);
    ASSERT_NE(top, nullptr);
    // An existing child shows that parsed elements are appended behind what the root already
    // holds.
    ASSERT_NE(mxmlNewNode(top, "keep", MXML_TYPE_NODE), nullptr);
    {
        // Doc does not own a root passed in; when this block ends only the text buffer goes away.
        // The dump after the block therefore reads a tree that must not point into the parsed
        // text.
        Doc d("<a>1</a><b type=\"int\">2</b>", top);
        // The caller's own root comes back, with no "?xml" element put in between.
        EXPECT_EQ(d.root, top);
    }
    EXPECT_EQ(mxmltest::dump(top), "top{keep{} a:str\"1\" b:int=2}");
    mxmltest::expect_links(top);
    mxmlFree(top);
}

TEST(LoadIntoRoot, FailedParseLeavesCallersRootAsItWas)
{
    MXML_NODE* top = mxmlNewNode(nullptr, "top", MXML_TYPE_NODE);
    ASSERT_NE(top, nullptr);
    ASSERT_NE(mxmlNewNode(top, "keep", MXML_TYPE_STR), nullptr);
    // Both inputs end inside the text of a leaf. In the first, a is still open and already holds b
    // and c when the parse fails; in the second, a is a finished child of the root. Either way
    // everything added so far has to be removed again.
    for (const char* bad : {"<a><b>1</b><c>2</c><d>unclosed", "<a>1</a><b>2"}) {
        Doc d(bad, top);
        EXPECT_EQ(d.root, nullptr) << bad;
        // Only keep may remain, and being a str with nothing stored it dumps as "str-".
        EXPECT_EQ(mxmltest::dump(top), "top{keep:str-}") << bad;
        mxmltest::expect_links(top);
    }
    // An empty root loses nothing either and stays usable.
    MXML_NODE* empty = mxmlNewNode(nullptr, "empty", MXML_TYPE_NODE);
    {
        // Here the failed element was the first child, so both child links of the root have to
        // return to null.
        Doc d("<a>unclosed", empty);
        EXPECT_EQ(d.root, nullptr);
        EXPECT_EQ(mxmltest::dump(empty), "empty{}");
    }
    mxmlFree(empty);
    mxmlFree(top);
}

TEST(LoadDeep, NestingDoesNotExhaustTheStack)
{
    // Parse and free are loops, not recursions: a message of nothing but
    // start tags is just a long chain.
    const int depth = 200000;
    // Each "<a>" is followed by another start tag, which makes it a node. None of them is closed,
    // and that is accepted at the end of the text; only the leaf b needs its closing tag.
    Doc d(repeat("<a>", depth) + "<b type=\"int\">9</b>");
    ASSERT_NE(d.root, nullptr);
    int levels = 0;
    MXML_NODE* e = d.root;
    // Walks down by hand because dump and expect_links call themselves once per level and would
    // use up the stack at this depth.
    while (e->first_child != nullptr) {
        e = e->first_child;
        ++levels;
    }
    // One step leads from the root to the first a, 199999 more to the last a and one to b, 200001
    // in all.
    EXPECT_EQ(levels, depth + 1);
    // Dumping the innermost leaf alone involves no recursion. The whole chain is freed when d goes
    // out of scope.
    EXPECT_EQ(mxmltest::dump(e), "b:int=9");
}

} // namespace

// Building and unlinking: mxmlNewNode, mxmlInsert, mxmlDetach, mxmlFree.
// Every case checks all links of the trees involved; ASan's leak check at
// exit proves that mxmlFree released everything.
#include "tests/xml/mxml_test_util.h"

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

using mxmltest::dump;
using mxmltest::expect_links;

namespace {

// A tree "p{a b c}" and a second parent "q{z}", freed at the end.
struct Trees {
    // Members are initialised in the order they are declared, so p must stand before a, b and c,
    // and q before z. Each child is appended as it is created, which gives the order a, b, c.
    MXML_NODE* p = mxmlNewNode(nullptr, "p", MXML_TYPE_NODE);
    MXML_NODE* a = mxmlNewNode(p, "a", MXML_TYPE_NODE);
    MXML_NODE* b = mxmlNewNode(p, "b", MXML_TYPE_NODE);
    MXML_NODE* c = mxmlNewNode(p, "c", MXML_TYPE_NODE);
    MXML_NODE* q = mxmlNewNode(nullptr, "q", MXML_TYPE_NODE);
    MXML_NODE* z = mxmlNewNode(q, "z", MXML_TYPE_NODE);
    // Starts without a parent, as the spare element for inserting.
    MXML_NODE* x = mxmlNewNode(nullptr, "x", MXML_TYPE_NODE);
    // An x that was inserted somewhere is freed with the tree that holds it, and freeing it here
    // too would release it twice. Its parent is looked at first because x may be gone once p has
    // been freed. An element that a test has detached from p or q is no longer reached here and
    // must be freed by that test.
    ~Trees()
    {
        if (x->parent == nullptr) {
            mxmlFree(x);
        }
        mxmlFree(p);
        mxmlFree(q);
    }
    // Lets the tables name elements by letter, since the nodes do not exist until a Trees is
    // built. The value 0 falls to the default and gives null, which stands for no reference.
    MXML_NODE* by_name(char n) const
    {
        switch (n) {
        case 'a':
            return a;
        case 'b':
            return b;
        case 'c':
            return c;
        case 'z':
            return z;
        case 'x':
            return x;
        case 'p':
            return p;
        default:
            return nullptr;
        }
    }
    // Once x has a parent it is checked as part of that tree, provided the tree hangs below p or
    // q.
    void check() const
    {
        expect_links(p);
        expect_links(q);
        if (x->parent == nullptr) {
            expect_links(x);
        }
    }
};

TEST(NewNode, ZeroFilledNamedAndAppended)
{
    MXML_NODE* p = mxmlNewNode(nullptr, "p", MXML_TYPE_NODE);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->type, MXML_TYPE_NODE);
    EXPECT_STREQ(p->name, "p");
    EXPECT_EQ(p->len, 0);
    EXPECT_EQ(p->value.hex, nullptr);
    EXPECT_EQ(p->parent, nullptr);
    EXPECT_EQ(p->next, nullptr);
    EXPECT_EQ(p->prev, nullptr);
    EXPECT_EQ(p->first_child, nullptr);
    EXPECT_EQ(p->last_child, nullptr);

    MXML_NODE* s = mxmlNewNode(p, "s", MXML_TYPE_STR);
    // The 40 characters are cut to 31: three runs of 0 to 9 and one more 0.
    MXML_NODE* longer = mxmlNewNode(p, "0123456789012345678901234567890123456789", MXML_TYPE_CH);
    ASSERT_NE(longer, nullptr);
    EXPECT_EQ(s->parent, p);
    EXPECT_EQ(dump(p), "p{s:str- 0123456789012345678901234567890:ch-}");
    expect_links(p);

    EXPECT_EQ(mxmlNewNode(p, nullptr, MXML_TYPE_NODE), nullptr);
    // -1 and MXML_TYPE_COUNT are the values just outside the valid range on either side.
    EXPECT_EQ(mxmlNewNode(p, "bad", -1), nullptr);
    EXPECT_EQ(mxmlNewNode(p, "bad", MXML_TYPE_COUNT), nullptr);
    // The same dump as before shows that the refused calls linked nothing to p.
    EXPECT_EQ(dump(p), "p{s:str- 0123456789012345678901234567890:ch-}");
    // Frees s and longer along with their parent.
    mxmlFree(p);
}

struct InsertCase {
    const char* label;
    char element; // a, b, c (children of p), z (child of q) or x (no parent)
    int32_t where;
    char ref; // 0 for none
    // Both trees are compared because a move must also close the gap at the place the element came
    // from.
    const char* p_after;
    const char* q_after;
};

void PrintTo(const InsertCase& c, std::ostream* os)
{
    *os << c.label;
}

class Insert : public ::testing::TestWithParam<InsertCase> {};

TEST_P(Insert, KeepsLinksConsistent)
{
    const InsertCase& c = GetParam();
    Trees t;
    // A ref of 0 arrives as a null pointer. The parent is p in every case, so the element 'p' asks
    // for p to be put into itself.
    mxmlInsert(t.p, c.where, t.by_name(c.ref), t.by_name(c.element));
    EXPECT_EQ(dump(t.p), c.p_after);
    EXPECT_EQ(dump(t.q), c.q_after);
    t.check();
}

// When b is its own reference it lands where it would with no reference: last for MXML_AFTER,
// first for MXML_BEFORE. The lambda turns the label into the test name, so labels must be unique
// and consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Insert,
    ::testing::Values(
        InsertCase{"AfterNoneIsLast", 'x', MXML_AFTER, 0, "p{a{} b{} c{} x{}}", "q{z{}}"},
        InsertCase{"BeforeNoneIsFirst", 'x', MXML_BEFORE, 0, "p{x{} a{} b{} c{}}", "q{z{}}"},
        InsertCase{"AfterMiddle", 'x', MXML_AFTER, 'b', "p{a{} b{} x{} c{}}", "q{z{}}"},
        InsertCase{"BeforeMiddle", 'x', MXML_BEFORE, 'b', "p{a{} x{} b{} c{}}", "q{z{}}"},
        InsertCase{"AfterLast", 'x', MXML_AFTER, 'c', "p{a{} b{} c{} x{}}", "q{z{}}"},
        InsertCase{"BeforeFirst", 'x', MXML_BEFORE, 'a', "p{x{} a{} b{} c{}}", "q{z{}}"},
        // A reference that is not a child of parent counts as none.
        InsertCase{"AfterForeignRefIsLast", 'x', MXML_AFTER, 'z', "p{a{} b{} c{} x{}}", "q{z{}}"},
        InsertCase{"BeforeForeignRefIsFirst", 'x', MXML_BEFORE, 'z', "p{x{} a{} b{} c{}}", "q{z{}}"},
        // An element with a parent moves.
        InsertCase{"MovesFromOtherParent", 'z', MXML_BEFORE, 'c', "p{a{} b{} z{} c{}}", "q{}"},
        InsertCase{"MovesFirstToLast", 'a', MXML_AFTER, 'c', "p{b{} c{} a{}}", "q{z{}}"},
        InsertCase{"MovesLastToFirst", 'c', MXML_BEFORE, 'a', "p{c{} a{} b{}}", "q{z{}}"},
        InsertCase{"MovesMiddleToLast", 'b', MXML_AFTER, 0, "p{a{} c{} b{}}", "q{z{}}"},
        InsertCase{"RefIsElementAfter", 'b', MXML_AFTER, 'b', "p{a{} c{} b{}}", "q{z{}}"},
        InsertCase{"RefIsElementBefore", 'b', MXML_BEFORE, 'b', "p{b{} a{} c{}}", "q{z{}}"},
        // An element cannot go below itself.
        InsertCase{"ParentIntoItselfRefused", 'p', MXML_AFTER, 0, "p{a{} b{} c{}}", "q{z{}}"}),
    [](const ::testing::TestParamInfo<InsertCase>& i) { return std::string(i.param.label); });

TEST(Insert, IntoEmptyParentAndIntoOwnDescendantRefused)
{
    Trees t;
    // x is empty, so its first and last child both become p, and p keeps its own children on the
    // way.
    mxmlInsert(t.x, MXML_BEFORE, nullptr, t.p);
    EXPECT_EQ(dump(t.x), "x{p{a{} b{} c{}}}");
    // p now has x as ancestor: putting x below a (a descendant) is refused.
    mxmlInsert(t.a, MXML_AFTER, nullptr, t.x);
    EXPECT_EQ(dump(t.x), "x{p{a{} b{} c{}}}");
    // x must still be a root; with a parent inside its own subtree the links would form a ring.
    EXPECT_EQ(t.x->parent, nullptr);
    expect_links(t.x);
    // Without a parent or without an element nothing happens, and z stays below q.
    mxmlInsert(nullptr, MXML_AFTER, nullptr, t.z);
    mxmlInsert(t.q, MXML_AFTER, nullptr, nullptr);
    EXPECT_EQ(dump(t.q), "q{z{}}");
    // x owns p now: give p back so each tree is freed once.
    mxmlDetach(t.p);
}

struct DetachCase {
    char element;
    const char* p_after;
};

void PrintTo(const DetachCase& c, std::ostream* os)
{
    *os << c.element;
}

class Detach : public ::testing::TestWithParam<DetachCase> {};

TEST_P(Detach, UnlinksAndKeepsChildren)
{
    Trees t;
    MXML_NODE* e = t.by_name(GetParam().element);
    // a, b and c start out empty, so a child is added to show that the subtree travels with the
    // detached element.
    MXML_NODE* child = mxmlNewNode(e, "k", MXML_TYPE_INT);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(mxmlDetach(e), e);
    EXPECT_EQ(e->parent, nullptr);
    EXPECT_EQ(e->next, nullptr);
    EXPECT_EQ(e->prev, nullptr);
    EXPECT_EQ(dump(e), std::string(1, GetParam().element) + "{k:int-}");
    EXPECT_EQ(dump(t.p), GetParam().p_after);
    // This covers what is left of p, but e is no longer reachable from there and needs its own
    // check.
    t.check();
    expect_links(e);
    // After the detach the destructor of Trees does not reach e, so it is freed here with its
    // child.
    mxmlFree(e);
}

INSTANTIATE_TEST_SUITE_P(Positions, Detach,
                         ::testing::Values(DetachCase{'a', "p{b{} c{}}"}, DetachCase{'b', "p{a{} c{}}"},
                                           DetachCase{'c', "p{a{} b{}}"}));

TEST(Detach, OnlyChildAndParentless)
{
    Trees t;
    EXPECT_EQ(mxmlDetach(t.z), t.z);
    // Removing the only child has to clear both ends of the list.
    EXPECT_EQ(t.q->first_child, nullptr);
    EXPECT_EQ(t.q->last_child, nullptr);
    EXPECT_EQ(mxmlDetach(t.z), t.z); // no parent: unchanged
    EXPECT_EQ(mxmlDetach(nullptr), nullptr);
    // z no longer hangs below q, so this does not collide with the destructor. The check that
    // follows does not touch z.
    mxmlFree(t.z);
    t.check();
}

TEST(Free, SubtreeLeavesParentConsistent)
{
    mxmltest::Doc d("<r><a><b type=\"hex\">0102</b><c>text</c><d><e>1</e></d></a><f>2</f></r>");
    ASSERT_NE(d.root, nullptr);
    // The element is freed while still linked, so mxmlFree has to take it out of r before the
    // memory goes; f then becomes the first child.
    mxmlFree(mxmlFind(d.root, "r/a"));
    EXPECT_EQ(dump(d.root), "?xml{r{f:str\"2\"}}");
    expect_links(d.root);
    // Now the last remaining child goes, and r must be left as an empty node.
    mxmlFree(mxmlFind(d.root, "r/f"));
    EXPECT_EQ(dump(d.root), "?xml{r{}}");
    expect_links(d.root);
    // Freeing null does nothing.
    mxmlFree(nullptr);
}

TEST(Free, BuiltTreeWithEveryKindOfElement)
{
    // Buffers that a caller attaches to hex and str elements are freed with
    // them, like the parser's.
    MXML_NODE* root = mxmlNewNode(nullptr, "?xml", MXML_TYPE_NODE);
    for (int32_t t = 0; t < MXML_TYPE_COUNT; ++t) {
        MXML_NODE* n = mxmlNewNode(root, "n", t);
        ASSERT_NE(n, nullptr);
        if (t == MXML_TYPE_STR) {
            // The element takes the buffer over, and the test does not free it itself.
            n->value.str = static_cast<char*>(std::malloc(3));
            std::memcpy(n->value.str, "hi", 3);
            // For a str, len counts the terminator: "hi" has length 3.
            n->len = 3;
        } else if (t == MXML_TYPE_HEX) {
            n->value.hex = static_cast<uint8_t*>(std::malloc(1));
            n->value.hex[0] = 0xAB;
            // For hex, len is the plain number of bytes, with no terminator.
            n->len = 1;
        }
        // Elements of every type get a child here, not just nodes, so freeing has to descend
        // whatever the type says.
        mxmlNewNode(n, "child", MXML_TYPE_STR);
    }
    expect_links(root);
    mxmlFree(root);
}

} // namespace

#include "platform/hfs/HfsUnicode.h"

#include <gtest/gtest.h>

namespace qsx::hfs {
namespace {

struct Ordering {
    std::u16string a; // as stored
    std::u16string b;
    int folded; // sign of compare(a, b) under case folding
    int binary; // and as binary units
};

int sign(int v) { return (v > 0) - (v < 0); }

TEST(Unicode, NamesOrderUnderFoldingAndBinaryCompare)
{
    const Ordering cases[] = {
        { u"", u"a", -1, -1 },                    // the empty name first
        { u"", u"", 0, 0 },
        { u".hidden", u"alpha", -1, -1 },         // '.' before letters
        { u".", u"A", -1, -1 },
        { u"ABC", u"abc", 0, -1 },                // upper = lower when folding
        { u"Zeta", u"alpha", 1, -1 },             // folding puts z after a; binary 'Z' < 'a'
        { u"abc", u"abd", -1, -1 },
        { u"ab", u"abc", -1, -1 },                // a prefix first
        { u"a\u200Cb", u"ab", 0, 1 },            // a zero-width non-joiner is ignorable when folding
        { u"\uFEFFx", u"X", 0, 1 },              // so is the byte order mark
        { u"\u00C6ther", u"\u00E6THER", 0, -1 },  // Æ folds to æ
        { u"\u0391\u0392", u"\u03B1\u03B2", 0, -1 }, // Greek capitals fold
        { u"\u0416", u"\u0436", 0, -1 },          // Cyrillic
        { u"\u0531", u"\u0561", 0, -1 },          // Armenian
        { u"\uFF21", u"\uFF41", 0, -1 },          // full-width Latin
        { u"\u2160", u"\u2170", 0, -1 },          // Roman numerals
        { std::u16string(u"a\0", 2), u"az", 1, -1 }, // NUL ranks after every character when folding
        { u"\u00DF", u"ss", 1, 1 },               // no expansion: ß is its own unit
        { u"e\u0301", u"E\u0301", 0, 1 },         // decomposed names fold on their base letter
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sign(compareCatalogNames(true, c.a, c.b)), c.folded) << hfsToUtf8(c.a) << " vs " << hfsToUtf8(c.b);
        EXPECT_EQ(sign(compareCatalogNames(true, c.b, c.a)), -c.folded) << hfsToUtf8(c.b) << " vs " << hfsToUtf8(c.a);
        EXPECT_EQ(sign(compareCatalogNames(false, c.a, c.b)), c.binary) << hfsToUtf8(c.a) << " vs " << hfsToUtf8(c.b);
    }
}

TEST(Unicode, DecompositionFollowsTheFormatsRules)
{
    const struct {
        const char* utf8;
        std::u16string stored;
    } cases[] = {
        { "plain", u"plain" },
        { "\u00E9", u"e\u0301" },                         // é
        { "\u1EC7", u"e\u0323\u0302" },                   // ệ: marks in canonical order
        { "e\u0302\u0323", u"e\u0323\u0302" },            // already decomposed, reordered
        { "\uD55C", u"\u1112\u1161\u11AB" },              // Hangul syllable
        { "\u2126", u"\u2126" },                          // Ohm sign: in the excluded range, kept
        { "\uF900", u"\uF900" },                          // CJK compatibility ideograph, kept
        { "\U0002F800", u"\U0002F800" },                  // supplementary compatibility ideograph, kept
        { "\u00C5ngstr\u00F6m", u"A\u030Angstro\u0308m" },
        { "\U0001F600", u"\U0001F600" },                  // outside the BMP: a surrogate pair
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hfsDecompose(c.utf8), c.stored) << c.utf8;
        EXPECT_EQ(hfsDecompose(hfsToUtf8(c.stored)), c.stored) << "decomposition is stable: " << c.utf8;
    }
    EXPECT_FALSE(hfsDecomposeChecked("\xC3").has_value()); // a truncated sequence
    EXPECT_FALSE(hfsDecomposeChecked("\xED\xA0\x80").has_value()); // an encoded surrogate
}

} // namespace
} // namespace qsx::hfs

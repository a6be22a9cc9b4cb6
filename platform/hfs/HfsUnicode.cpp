/*
 * Converts names between UTF-8 and the decomposed UTF-16 the volume stores, and ranks two stored
 * names for the catalog tree. A name going to disk is decoded to code points, decomposed,
 * reordered by combining class and then split into UTF-16 units; the way back only joins surrogate
 * pairs and does not recompose. The comparison works on stored units and folds them one at a time
 * through two constant tables, so both names should already be decomposed. Nothing keeps state
 * between calls.
 */
#include "platform/hfs/HfsUnicode.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <vector>

namespace qsx::hfs {

namespace {

// The format's lower-case table covers only characters that have no canonical decomposition (the
// others never occur in a stored name): the ASCII and Latin letters without one, Greek, Cyrillic,
// Armenian and Georgian capitals, the Roman numerals and the full-width Latin capitals.
struct Single {
    char16_t from, to;
};
// No capital here also falls in a kRanges entry, so the order in which the two tables are searched
// cannot change a result. Digraphs have two rows each: U+01C4 and its title-case form U+01C5 both
// go to U+01C6.
constexpr Single kSingles[] = {
    { 0x00C6, 0x00E6 }, { 0x00D0, 0x00F0 }, { 0x00D8, 0x00F8 }, { 0x00DE, 0x00FE },
    { 0x0110, 0x0111 }, { 0x0126, 0x0127 }, { 0x0132, 0x0133 }, { 0x013F, 0x0140 },
    { 0x0141, 0x0142 }, { 0x014A, 0x014B }, { 0x0152, 0x0153 }, { 0x0166, 0x0167 },
    { 0x0181, 0x0253 }, { 0x0182, 0x0183 }, { 0x0184, 0x0185 }, { 0x0186, 0x0254 },
    { 0x0187, 0x0188 }, { 0x0189, 0x0256 }, { 0x018A, 0x0257 }, { 0x018B, 0x018C },
    { 0x018E, 0x01DD }, { 0x018F, 0x0259 }, { 0x0190, 0x025B }, { 0x0191, 0x0192 },
    { 0x0193, 0x0260 }, { 0x0194, 0x0263 }, { 0x0196, 0x0269 }, { 0x0197, 0x0268 },
    { 0x0198, 0x0199 }, { 0x019C, 0x026F }, { 0x019D, 0x0272 }, { 0x019F, 0x0275 },
    { 0x01A2, 0x01A3 }, { 0x01A4, 0x01A5 }, { 0x01A7, 0x01A8 }, { 0x01A9, 0x0283 },
    { 0x01AC, 0x01AD }, { 0x01AE, 0x0288 }, { 0x01B1, 0x028A }, { 0x01B2, 0x028B },
    { 0x01B3, 0x01B4 }, { 0x01B5, 0x01B6 }, { 0x01B7, 0x0292 }, { 0x01B8, 0x01B9 },
    { 0x01BC, 0x01BD }, { 0x01C4, 0x01C6 }, { 0x01C5, 0x01C6 }, { 0x01C7, 0x01C9 },
    { 0x01C8, 0x01C9 }, { 0x01CA, 0x01CC }, { 0x01CB, 0x01CC }, { 0x01E4, 0x01E5 },
    { 0x01F1, 0x01F3 }, { 0x01F2, 0x01F3 },
    { 0x0402, 0x0452 }, { 0x0404, 0x0454 }, { 0x0405, 0x0455 }, { 0x0406, 0x0456 },
    { 0x0408, 0x0458 }, { 0x0409, 0x0459 }, { 0x040A, 0x045A }, { 0x040B, 0x045B },
    { 0x040F, 0x045F }, { 0x04C3, 0x04C4 }, { 0x04C7, 0x04C8 }, { 0x04CB, 0x04CC },
};

// Ranges mapped by a constant offset; `step` 2 for alternating capital/small pairs.
struct Range {
    char16_t first, last;
    int delta;
    int step;
};
// With step 2 only units at an even distance from first are capitals: U+03E4 is 2 away and becomes
// U+03E5, while U+03E5 is 3 away, matches nothing and stays as it is. Gaps between rows matter as
// well, since U+0476 decomposes and so lies in neither neighbouring row.
constexpr Range kRanges[] = {
    { 0x0041, 0x005A, 0x20, 1 },
    { 0x0391, 0x03A1, 0x20, 1 },
    { 0x03A3, 0x03A9, 0x20, 1 },
    { 0x03E2, 0x03EE, 1, 2 },
    { 0x0410, 0x0418, 0x20, 1 }, // U+0419 decomposes (U+0418 U+0306)
    { 0x041A, 0x042F, 0x20, 1 },
    { 0x0460, 0x0474, 1, 2 },
    { 0x0478, 0x0480, 1, 2 },
    { 0x0490, 0x04BE, 1, 2 },
    { 0x0531, 0x0556, 0x30, 1 },
    { 0x10A0, 0x10C5, 0x30, 1 },
    { 0x2160, 0x216F, 0x10, 1 },
    { 0xFF21, 0xFF3A, 0x20, 1 },
};

bool ignorable(char16_t c)
{
    return (c >= 0x200C && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x206A && c <= 0x206F) || c == 0xFEFF;
}

bool excludedFromDecomposition(UChar32 c)
{
    return (c >= 0x2000 && c <= 0x2FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FAFF);
}

} // namespace

// Zero is kept free to mean "skip this unit", which is why a real NUL has to leave as 0xFFFF. The
// ranges are tried before the single pairs, and a unit found in neither table stands for itself.
char16_t foldForCompare(char16_t c)
{
    if (c == 0)
        return 0xFFFF;
    // Most names are ASCII, and every lookup compares many: only its capitals change.
    if (c < 0x80)
        return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 0x20) : c;
    if (ignorable(c))
        return 0;
    for (const auto& r : kRanges)
        if (c >= r.first && c <= r.last && (c - r.first) % r.step == 0)
            return static_cast<char16_t>(c + r.delta);
    for (const auto& s : kSingles)
        if (s.from == c)
            return s.to;
    return c;
}

int compareCatalogNames(bool caseFolding, std::u16string_view a, std::u16string_view b)
{
    // The binary order has no skipping and no special NUL: the first differing unit decides, and
    // after a common prefix the shorter name ranks first.
    if (!caseFolding) {
        const std::size_t n = std::min(a.size(), b.size());
        for (std::size_t i = 0; i < n; ++i)
            if (a[i] != b[i])
                return a[i] < b[i] ? -1 : 1;
        return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
    }
    // The two indexes move separately because either name may hold ignorable units the other
    // lacks: "a", U+200C, "b" compares equal to "AB".
    std::size_t i = 0, j = 0;
    for (;;) {
        char16_t c1 = 0, c2 = 0;
        // Zero after this loop can only mean that the name has run out, because ignorable units
        // are passed over and NUL folds to 0xFFFF. For "ab" against "abc" the third round gives 0
        // against U+0063, so the shorter name ranks first.
        while (c1 == 0 && i < a.size())
            c1 = foldForCompare(a[i++]);
        while (c2 == 0 && j < b.size())
            c2 = foldForCompare(b[j++]);
        if (c1 != c2)
            return c1 < c2 ? -1 : 1;
        if (c1 == 0)
            return 0;
    }
}

std::optional<std::u16string> hfsDecomposeChecked(std::string_view utf8)
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status))
        return std::nullopt;
    std::vector<UChar32> points;
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(utf8.size());
    while (i < length) {
        UChar32 c;
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(utf8.data()), i, length, c);
        // U8_NEXT gives a negative value for an ill-formed sequence; the whole name is refused
        // rather than stored with a replacement character.
        if (c < 0)
            return std::nullopt;
        icu::UnicodeString mapping;
        // The mapping ICU returns is already the full decomposition, so it needs no second pass:
        // U+00E9 gives U+0065 U+0301. An excluded character is kept even where Unicode has a
        // mapping for it, as with U+212B.
        if (excludedFromDecomposition(c) || !nfd->getDecomposition(c, mapping)) {
            points.push_back(c);
            continue;
        }
        for (std::int32_t k = 0; k < mapping.length();) {
            const UChar32 d = mapping.char32At(k);
            points.push_back(d);
            k += U16_LENGTH(d);
        }
    }
    // Canonical ordering: within each run of combining marks, a stable sort by combining class.
    for (std::size_t start = 0; start < points.size();) {
        if (u_getCombiningClass(points[start]) == 0) {
            ++start;
            continue;
        }
        std::size_t end = start;
        while (end < points.size() && u_getCombiningClass(points[end]) != 0)
            ++end;
        // Stability matters, because marks of equal class must keep their order. After a "q",
        // U+0307 (class 230) and U+0323 (class 220) change places, but U+0301 and U+0300, both
        // 230, do not.
        std::stable_sort(points.begin() + static_cast<std::ptrdiff_t>(start), points.begin() + static_cast<std::ptrdiff_t>(end),
            [](UChar32 x, UChar32 y) { return u_getCombiningClass(x) < u_getCombiningClass(y); });
        start = end;
    }
    std::u16string out;
    for (UChar32 c : points) {
        if (c > 0xFFFF) {
            out.push_back(static_cast<char16_t>(U16_LEAD(c)));
            out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

// Both an empty name and invalid UTF-8 come out empty here.
std::u16string hfsDecompose(std::string_view utf8)
{
    return hfsDecomposeChecked(utf8).value_or(std::u16string {});
}

std::string hfsToUtf8(std::u16string_view name)
{
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        // A lead unit is joined only with a trail right behind it. D83D DE00 becomes U+1F600,
        // while D83D before "a" becomes U+FFFD and the "a" is read in the next round.
        UChar32 c = name[i++];
        if (U16_IS_LEAD(c) && i < name.size() && U16_IS_TRAIL(name[i]))
            c = U16_GET_SUPPLEMENTARY(c, name[i++]);
        else if (U16_IS_SURROGATE(c))
            c = 0xFFFD;
        std::uint8_t buffer[4];
        std::int32_t n = 0;
        UBool error = false;
        U8_APPEND(buffer, n, 4, c, error);
        (void)error; // four bytes always hold one code point
        out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
    }
    return out;
}

} // namespace qsx::hfs

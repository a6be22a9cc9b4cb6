#include "platform/core/Text.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace qsx {
namespace {

TEST(Text, ToNFCComposes)
{
    struct Case {
        std::string in, out;
    } cases[] = {
        { "Caf\x65\xCC\x81", "Caf\xC3\xA9" },       // e + combining acute → é
        { "Caf\xC3\xA9", "Caf\xC3\xA9" },           // already composed
        { "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", "\xED\x95\x9C" }, // Hangul jamo → syllable
        { "plain ascii", "plain ascii" },
        { "", "" },
        { "a\xFF" "b", "a\xEF\xBF\xBD" "b" },      // invalid byte → U+FFFD
    };
    for (const auto& c : cases)
        EXPECT_EQ(toNFC(c.in), c.out) << c.in;
}

TEST(Text, WellFormedUtf8)
{
    struct Case {
        std::string in;
        bool wellFormed;
    } cases[] = {
        { "", true },
        { "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true },
        { std::string("a\0b", 3), true },          // NUL is a character
        { "a\xFF", false },
        { "\xC0\xAF", false },                      // overlong "/"
        { "\xED\xA0\x80", false },                 // encoded surrogate
        { "\xF4\x90\x80\x80", false },             // above U+10FFFF
        { "a\xE2\x82", false },                     // cut at the end
        { "\x80", false },                           // stray continuation byte
    };
    for (const auto& c : cases)
        EXPECT_EQ(isWellFormedUtf8(c.in), c.wellFormed) << c.in;
}

TEST(Text, TruncateNeverCutsACharacter)
{
    const std::string two = "\xC3\xA9";             // é
    const std::string three = "\xE2\x82\xAC";       // €
    const std::string four = "\xF0\x9F\x98\x80";    // 😀
    struct Case {
        std::string in;
        std::size_t max;
        std::string out;
    } cases[] = {
        { "ab" + two, 3, "ab" },                    // inside a 2-byte character
        { "ab" + two, 4, "ab" + two },              // exact fit
        { "a" + three, 2, "a" },
        { "a" + three, 3, "a" },
        { "a" + three, 4, "a" + three },
        { "a" + four, 4, "a" },                     // inside a 4-byte character
        { "a" + four + "b", 5, "a" + four },
        { four, 0, "" },
        { "abc", 10, "abc" },
        { "a\xFF\xFE" "b", 3, "a\xFF\xFE" },        // invalid bytes are one-byte characters
        { "a\xE2\x82", 2, "a\xE2" },                // a cut sequence is invalid bytes, too
        { "a\xC3" "b", 2, "a\xC3" },
        { "\xED\xA0\x80", 2, "\xED\xA0" },          // an encoded surrogate is not a character
    };
    for (const auto& c : cases) {
        std::string out = truncateUtf8(c.in, c.max);
        EXPECT_EQ(out, c.out) << "max " << c.max;
        EXPECT_LE(out.size(), c.max);
    }
}

TEST(Text, FixedFields)
{
    char field[32];
    std::memset(field, 'x', sizeof field);

    const std::string name32(32, 'n');
    copyToField(name32, field, sizeof field);
    EXPECT_EQ(std::string(field, 31), std::string(31, 'n'));
    EXPECT_EQ(field[31], '\0');
    EXPECT_EQ(readField(field, sizeof field), std::string(31, 'n'));

    // 30 ASCII bytes and a 2-byte character need 32 bytes: the character goes, the rest is zeroed.
    copyToField(std::string(30, 'a') + "\xC3\xA9", field, sizeof field);
    EXPECT_EQ(readField(field, sizeof field), std::string(30, 'a'));
    EXPECT_EQ(field[30], '\0');
    EXPECT_EQ(field[31], '\0');

    copyToField("short", field, sizeof field);
    EXPECT_EQ(readField(field, sizeof field), "short");
    for (std::size_t i = 5; i < sizeof field; ++i)
        EXPECT_EQ(field[i], '\0') << i;

    // A field that the text fills completely has no terminator; reading stops at the field's end.
    char full[8];
    std::memcpy(full, "ABCDEFGH", 8);
    EXPECT_EQ(readField(full, sizeof full), "ABCDEFGH");
}

} // namespace
} // namespace qsx

/*
 * Checks that values survive a write and a read as binary and as XML, and that unsuitable values,
 * malformed bytes and unreadable files come back as errors. Well-formed values mostly go through
 * roundTrip, while literal XML and the byte arrays built by HandMadeBinary exercise the reader
 * without depending on the writer. The refusal tests for writer and reader walk a table of cases,
 * comparing the Cocoa error code and looking at the debug description. The final test works on
 * real files in a temporary directory that its fixture creates and removes.
 */
#include "platform/core/PropertyList.h"

#include "platform/core/Errors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <unistd.h>

using namespace qsx;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kUInt64Max = std::numeric_limits<std::uint64_t>::max();
// One more than kInt64Max, so the smallest value that only the unsigned type can hold.
constexpr std::uint64_t kTwoTo63 = std::uint64_t(1) << 63;

// Seconds since 2001 of 1970-01-01, 2001-01-01 and 2100-01-01, all at 00:00:00 UTC.
constexpr double k1970 = -978307200.0;
constexpr double k2001 = 0.0;
// 99 years of 365 days plus 24 leap days make 36159 days, times 86400 seconds.
constexpr double k2100 = 3124137600.0;

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Gives an empty string when the key is absent or its value is not a string, so callers can test
// for emptiness instead of handling a null pointer.
std::string debugDescription(const ErrorObject& e)
{
    auto* d = find(e.userInfo, kDebugDescriptionErrorKey);
    return d && d->string() ? *d->string() : std::string();
}

// Writes the value, reads the bytes back and checks that the reader recognised the format by
// itself. A failed step is recorded with EXPECT, since ASSERT needs a function returning void, and
// a default Value is returned so that the caller can go on to its comparison.
Value roundTrip(const Value& v, PropertyListFormat format)
{
    auto written = writePropertyList(v, format);
    EXPECT_TRUE(written.ok()) << debugDescription(written.error());
    if (!written)
        return Value();
    PropertyListFormat detected;
    auto read = readPropertyList(*written, &detected);
    EXPECT_TRUE(read.ok()) << debugDescription(read.error()) << "\n" << text(*written);
    EXPECT_EQ(detected, format);
    return read ? *read : Value();
}

// A binary property list assembled by hand: the objects in order, one-byte references, and the trailer
// fields that tests corrupt.
struct HandMadeBinary {
    std::vector<Bytes> objects;
    // Index into objects of the root of the tree, counted from zero.
    std::uint64_t top = 0;
    int offsetSize = 1;
    // Goes into the trailer only. The references inside objects are raw bytes, so a test that
    // changes this size must also write them that wide, unless the mismatch is what it tests.
    int refSize = 1;
    std::optional<std::uint64_t> objectCount; // default: objects.size()
    std::optional<std::uint64_t> tableOffset; // default: where the table is

    // Lays out the 8-byte header, the objects, the offset table and a 32-byte trailer. With the
    // objects { 0xA1, 1 } and { 0x09 }, the offsets are 8 and 10, the table starts at 11 and takes
    // two bytes, and the result is 45 bytes long.
    Bytes build() const
    {
        Bytes out = bytes("bplist00");
        std::vector<std::uint64_t> offsets;
        for (auto& o : objects) {
            offsets.push_back(out.size());
            out.insert(out.end(), o.begin(), o.end());
        }
        std::uint64_t table = out.size();
        // Offsets are big-endian and cut to offsetSize bytes, so with the default of 1 the objects
        // must start below 256. An offsetSize of 0 writes no table at all.
        for (auto off : offsets)
            for (int k = offsetSize - 1; k >= 0; --k)
                out.push_back(static_cast<std::uint8_t>(off >> (8 * k)));
        out.insert(out.end(), 6, 0);
        out.push_back(static_cast<std::uint8_t>(offsetSize));
        out.push_back(static_cast<std::uint8_t>(refSize));
        auto be64 = [&](std::uint64_t v) {
            for (int k = 7; k >= 0; --k)
                out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
        };
        // The count and the table position can be overridden here without changing the bytes
        // already laid out, so a trailer can contradict the body it describes.
        be64(objectCount.value_or(objects.size()));
        be64(top);
        be64(tableOffset.value_or(table));
        return out;
    }
};

TEST(PropertyList, KindsRoundTripInBothFormats)
{
    Array big;
    for (int i = 0; i < 300; ++i) // more than 255 objects: two-byte references
        big.push_back(Value(i));
    Dictionary manyKeys;
    for (int i = 0; i < 20; ++i) // more than 14 entries: the count follows the marker
        manyKeys["key" + std::to_string(i)] = Value(i % 2 == 0);
    Data allBytes;
    for (int i = 0; i < 256; ++i)
        allBytes.push_back(static_cast<std::uint8_t>(i));

    struct Case {
        const char* name;
        Value value;
    };
    // The width edges are the last value of one integer size and the first of the next: 255 and
    // 256 for one byte, 65535 and 65536 for two, 4294967295 and 4294967296 for four. 2^63 and
    // UINT64_MAX do not fit a signed 64-bit integer and must stay unsigned. 5e-324 is the smallest
    // positive double, and HUGE_VAL is infinity; both must also survive being written as XML text.
    const Case cases[] = {
        { "true", Value(true) },
        { "false", Value(false) },
        { "-1", Value(-1) },
        { "INT64_MIN", Value(kInt64Min) },
        { "INT64_MAX", Value(kInt64Max) },
        { "UINT64_MAX", Value(kUInt64Max) },
        { "2^63", Value(kTwoTo63) },
        { "integer width edges", Value(Array { Value(0), Value(255), Value(256), Value(65535), Value(65536),
                                        Value(std::int64_t(4294967295)), Value(std::int64_t(4294967296)) }) },
        { "reals", Value(Array { Value(2.5), Value(-0.1), Value(1e300), Value(5e-324), Value(HUGE_VAL), Value(-HUGE_VAL) }) },
        { "NaN", Value(std::nan("")) },
        { "whole-second dates", Value(Array { Value(Date { k1970 }), Value(Date { k2001 }), Value(Date { k2100 }) }) },
        { "data", Value(Array { Value(Data {}), Value(allBytes) }) },
        { "strings", Value(Array { Value(""), Value("plain ASCII longer than fifteen"), Value("caf\u00e9"),
                                 Value("\U0001F600 outside the BMP"), Value("a<b>&\"c'") }) },
        { "nested", Value(Dictionary {
                        { "Rights", Value(Array { Value(Dictionary { { "allow", Value(true) }, { "n", Value(-7) } }) }) },
                        { "empty array", Value(Array {}) },
                        { "empty dictionary", Value(Dictionary {}) },
                        { "deep", Value(Array { Value(Array { Value(Array { Value(kUInt64Max) }) }) }) },
                    }) },
        { "300 elements", Value(big) },
        { "20 keys", Value(manyKeys) },
    };
    for (auto format : { PropertyListFormat::Binary, PropertyListFormat::Xml }) {
        for (auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (format == PropertyListFormat::Xml ? " (XML)" : " (binary)"));
            Value back = roundTrip(c.value, format);
            // The NaN case passes only if identical takes two NaNs as the same, which a plain
            // floating-point comparison would not do.
            EXPECT_TRUE(back.identical(c.value)) << back.description() << " != " << c.value.description();
        }
    }
}

// Binary keeps the double exactly; XML holds whole seconds and drops the fraction, rounding down (also
// before 1970 and before 2001).
TEST(PropertyList, DatesKeepMicrosecondsInBinaryAndWholeSecondsInXml)
{
    struct Case {
        double seconds;
        double xmlSeconds;
        const char* xmlText;
    };
    // Rounding down differs from cutting off the fraction when the count is negative. Half a
    // second before 1970 is -978307200.5, which must become -978307201, or 23:59:59 of the day
    // before; cutting off would give -978307200, or midnight.
    const Case cases[] = {
        { k1970 + 0.000001, k1970, "<date>1970-01-01T00:00:00Z</date>" },
        { k1970 - 0.5, k1970 - 1, "<date>1969-12-31T23:59:59Z</date>" },
        { k2001 + 0.123456, k2001, "<date>2001-01-01T00:00:00Z</date>" },
        { k2001 - 0.000001, k2001 - 1, "<date>2000-12-31T23:59:59Z</date>" },
        { k2100 + 59.999999, k2100 + 59, "<date>2100-01-01T00:00:59Z</date>" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.xmlText);
        Value date(Date { c.seconds });
        EXPECT_TRUE(roundTrip(date, PropertyListFormat::Binary).identical(date));
        EXPECT_TRUE(roundTrip(date, PropertyListFormat::Xml).identical(Value(Date { c.xmlSeconds })));
        auto xml = writePropertyList(date, PropertyListFormat::Xml);
        ASSERT_TRUE(xml.ok());
        EXPECT_NE(text(*xml).find(c.xmlText), std::string::npos) << text(*xml);
    }
}

// An unsigned value that fits a signed integer is an ordinary integer in a property list, as on a Mac.
TEST(PropertyList, SmallUnsignedValuesReadBackAsSignedIntegers)
{
    for (auto format : { PropertyListFormat::Binary, PropertyListFormat::Xml }) {
        EXPECT_TRUE(roundTrip(Value(5u), format).identical(Value(5)));
        // This is the largest unsigned value that comes back signed; the next one, kTwoTo63, keeps
        // its unsigned type in the round trip test above.
        EXPECT_TRUE(roundTrip(Value(std::uint64_t(kInt64Max)), format).identical(Value(kInt64Max)));
    }
}

TEST(PropertyList, XmlIsWrittenAsAMacWritesIt)
{
    // Minus is given before Huge, but the expected text has them in key order, so the output does
    // not depend on the order of insertion.
    Value v(Dictionary {
        { "Frozen", Value(true) },
        { "Minus", Value(-1) },
        { "Huge", Value(kUInt64Max) },
        { "Name", Value("a<b") },
    });
    auto xml = writePropertyList(v, PropertyListFormat::Xml);
    ASSERT_TRUE(xml.ok());
    // The whole text is compared, so the tabs, the line breaks and the final newline are part of
    // the contract. The outer dictionary itself is not indented; its entries have one tab.
    EXPECT_EQ(text(*xml),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n"
        "\t<key>Frozen</key>\n"
        "\t<true/>\n"
        "\t<key>Huge</key>\n"
        "\t<integer>18446744073709551615</integer>\n"
        "\t<key>Minus</key>\n"
        "\t<integer>-1</integer>\n"
        "\t<key>Name</key>\n"
        "\t<string>a&lt;b</string>\n"
        "</dict>\n"
        "</plist>\n");
}

TEST(PropertyList, ReadsXmlAsAMacWritesIt)
{
    // The base64 text sits between line breaks and tabs that must not count as data. The integer
    // under Big is 2^63, one too large for a signed integer, so it is expected as an unsigned
    // value.
    const char* xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>Big</key>
	<integer>9223372036854775808</integer>
	<key>Blob</key>
	<data>
	AAEC/w==
	</data>
	<key>Created</key>
	<date>2100-01-01T00:00:00Z</date>
	<key>Enabled</key>
	<false/>
	<key>Ratio</key>
	<real>0.25</real>
	<key>Volumes</key>
	<array>
		<string>Macintosh HD</string>
		<integer>-42</integer>
	</array>
</dict>
</plist>
)";
    PropertyListFormat format;
    auto v = readPropertyList(std::string_view(xml), &format);
    ASSERT_TRUE(v.ok()) << debugDescription(v.error());
    EXPECT_EQ(format, PropertyListFormat::Xml);
    Value expected(Dictionary {
        { "Big", Value(kTwoTo63) },
        { "Blob", Value(Data { 0, 1, 2, 0xFF }) },
        { "Created", Value(Date { k2100 }) },
        { "Enabled", Value(false) },
        { "Ratio", Value(0.25) },
        { "Volumes", Value(Array { Value("Macintosh HD"), Value(-42) }) },
    });
    EXPECT_TRUE(v->identical(expected)) << v->description();
}

// Bytes assembled by hand, not by our writer: the integer widths, a 16-byte integer, a UTF-16 key, a
// 4-byte real and a UID.
TEST(PropertyList, ReadsBinaryObjectsOfEveryEncoding)
{
    HandMadeBinary b;
    // The high half of a marker byte gives the kind and the low half a count or size. In 0xD6 the
    // six key references come first and the six value references after them, so key n belongs to
    // object n + 6: "a" is object 1 and its value is object 7. Integers of two bytes are unsigned,
    // hence 65534 and not -2. Only the 16-byte form tells UINT64_MAX, with a zero upper half, from
    // -2, with an upper half of ones.
    b.objects = {
        { 0xD6, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 }, // dictionary of six
        { 0x51, 'a' },
        { 0x51, 'b' },
        { 0x51, 'c' },
        { 0x62, 0x00, 0xE9, 0x00, 0x78 }, // UTF-16 "éx"
        { 0x51, 'e' },
        { 0x51, 'f' },
        { 0x11, 0xFF, 0xFE }, // 65534
        { 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF }, // UINT64_MAX
        { 0x14, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE }, // -2
        { 0x22, 0x3F, 0xC0, 0x00, 0x00 }, // 1.5f
        { 0x80, 0x07 }, // UID 7
        { 0x10, 0x00 },
    };
    auto v = readPropertyList(b.build());
    ASSERT_TRUE(v.ok()) << debugDescription(v.error());
    // A UID has no kind of its own here: it is read as a dictionary with the single key CF$UID.
    Value expected(Dictionary {
        { "a", Value(65534) },
        { "b", Value(kUInt64Max) },
        { "c", Value(-2) },
        { "\u00e9x", Value(1.5) },
        { "e", Value(Dictionary { { "CF$UID", Value(7) } }) },
        { "f", Value(0) },
    });
    EXPECT_TRUE(v->identical(expected)) << v->description();
}

TEST(PropertyList, ValuesAPropertyListCannotHoldAreRefusedWithTheirPlace)
{
    struct Case {
        const char* name;
        Value value;
        PropertyListFormat format;
        const char* where;
    };
    // The length is passed because construction from a plain literal would stop at the NUL and
    // leave just "a".
    std::string withNul("a\0b", 3);
    Value deep(Array {});
    // Wraps an empty array once for every permitted level, so the result holds one array more than
    // kMaxPropertyListDepth.
    for (int i = 0; i < kMaxPropertyListDepth; ++i)
        deep = Value(Array { deep });
    // The last column is the start of the message, naming the place of the bad value from the root
    // down. It is cut short where the rest is long or awkward, as for the deep nesting and the key
    // with a NUL. In the UTF-8 case 0xC3 announces a second byte that 0x28 cannot be. A date of
    // 1e12 seconds lies more than 31000 years after 2001, beyond a four-digit year.
    const Case cases[] = {
        { "nil", Value(Dictionary { { "a", Value(Array { Value(1), Value() }) } }), PropertyListFormat::Binary, "root[\"a\"][1]: " },
        { "URL", Value(Array { Value(Url { "file:///" }) }), PropertyListFormat::Xml, "root[0]: " },
        { "error", Value(ErrorObject { "NSPOSIXErrorDomain", 2, {} }), PropertyListFormat::Binary, "root: " },
        { "file descriptor", Value(Dictionary { { "fd", Value(FileDescriptor()) } }), PropertyListFormat::Xml, "root[\"fd\"]: " },
        { "invalid UTF-8", Value(Array { Value("\xC3\x28") }), PropertyListFormat::Binary, "root[0]: " },
        { "NUL in XML", Value(Array { Value(withNul) }), PropertyListFormat::Xml, "root[0]: " },
        { "NUL in an XML key", Value(Dictionary { { withNul, Value(1) } }), PropertyListFormat::Xml, "root[" },
        { "date past year 9999 in XML", Value(Date { 1e12 }), PropertyListFormat::Xml, "root: " },
        { "NaN date in XML", Value(Date { std::nan("") }), PropertyListFormat::Xml, "root: " },
        { "too deep", deep, PropertyListFormat::Binary, "root[0]" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto written = writePropertyList(c.value, c.format);
        ASSERT_FALSE(written.ok());
        EXPECT_TRUE(isError(written.error(), kCocoaErrorDomain, static_cast<std::int64_t>(CocoaError::PropertyListWriteInvalid)));
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(debugDescription(written.error()).rfind(c.where, 0), 0u) << debugDescription(written.error());
    }
    // What XML cannot hold, binary can.
    EXPECT_TRUE(roundTrip(Value(withNul), PropertyListFormat::Binary).identical(Value(withNul)));
    EXPECT_TRUE(roundTrip(Value(Date { 1e12 }), PropertyListFormat::Binary).identical(Value(Date { 1e12 })));
}

TEST(PropertyList, MalformedInputIsRefused)
{
    Bytes valid = *writePropertyList(Value(Array { Value("x"), Value(Data(40, 7)) }), PropertyListFormat::Binary);
    // Takes the list by value, so every case damages its own copy and oneArray stays intact for
    // the check at the end. The change may touch the objects as well as the trailer fields.
    auto withTrailer = [](HandMadeBinary b, auto change) {
        change(b);
        return b.build();
    };
    HandMadeBinary oneArray;
    // An array with one reference, to object 1, which is the value true. It is the smallest list
    // with a reference to damage.
    oneArray.objects = { { 0xA1, 1 }, { 0x09 } };
    std::string deepXml = "<plist version=\"1.0\">";
    // Nesting this deep would threaten the stack of a parser that recursed once per level without
    // a limit.
    for (int i = 0; i < 100000; ++i)
        deepXml += "<array>";
    Bytes deepBinary;
    {
        HandMadeBinary d;
        // Object i is an array holding only object i + 1, and the last one is empty. Indexes
        // beyond 255 need two-byte references: object 255 refers to 256, written as 0x01 0x00. At
        // three bytes apiece the last object starts at 8 + 3 * 299 = 905, so the offsets need two
        // bytes as well.
        for (int i = 0; i < 300; ++i)
            d.objects.push_back(i < 299 ? Bytes { 0xA1, static_cast<std::uint8_t>((i + 1) >> 8), static_cast<std::uint8_t>(i + 1) } : Bytes { 0xA0 });
        d.refSize = 2;
        d.offsetSize = 2;
        deepBinary = d.build();
    }
    Bytes expansionBomb;
    {
        // One megabyte of data referenced from an array 100 times expands past the limit.
        HandMadeBinary bomb;
        // A low half of 0xF says that the count follows as an integer object: 0x10 introduces one
        // byte, here 100. The 100 references to object 1 come after it.
        Bytes array = { 0xAF, 0x10, 100 };
        array.insert(array.end(), 100, 1);
        // The same scheme for data: 0x12 introduces a four-byte count, 0x00100000, which is the 1
        // << 20 bytes appended below. A file of about one megabyte would thus unfold to 100 times
        // that.
        Bytes data = { 0x4F, 0x12, 0x00, 0x10, 0x00, 0x00 };
        data.resize(data.size() + (1 << 20), 0xAB);
        bomb.objects = { array, data };
        bomb.offsetSize = 4;
        expansionBomb = bomb.build();
    }

    struct Case {
        const char* name;
        Bytes input;
        // Corruption is the usual answer, so only a case with another code spells it out.
        CocoaError code = CocoaError::PropertyListReadCorrupt;
    };
    // The list under change has two objects, so top 2 is the first invalid index. A table offset
    // of 3 falls in the 8-byte header. Emptying object 1 leaves its offset at 10, where the table
    // then begins. The long integer has an upper half of 1, which makes 2^64, one past UINT64_MAX.
    // 0xD83D is the first half of a surrogate pair without its second. The 40 bytes after
    // "bplist15" leave room for a trailer, so the version and not the length decides. An array
    // reached twice is refused even without a cycle.
    const Case cases[] = {
        { "empty", {} },
        { "magic only", bytes("bplist00") },
        { "other binary version", bytes("bplist15" + std::string(40, '\0')), CocoaError::PropertyListReadUnknownVersion },
        { "truncated by one byte", Bytes(valid.begin(), valid.end() - 1) },
        { "cut in half", Bytes(valid.begin(), valid.begin() + valid.size() / 2) },
        { "not a property list", bytes("hello, world") },
        { "unterminated XML", bytes("<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string>") },
        { "mismatched XML", bytes("<plist version=\"1.0\"><integer>1</plist>") },
        { "XML nested 100000 deep", bytes(deepXml) },
        { "binary nested 300 deep", deepBinary },
        { "offset size 0", withTrailer(oneArray, [](auto& b) { b.offsetSize = 0; }) },
        { "reference size 9", withTrailer(oneArray, [](auto& b) { b.refSize = 9; }) },
        { "huge object count", withTrailer(oneArray, [](auto& b) { b.objectCount = std::uint64_t(1) << 62; }) },
        { "zero objects", withTrailer(oneArray, [](auto& b) { b.objectCount = 0; }) },
        { "top object out of range", withTrailer(oneArray, [](auto& b) { b.top = 2; }) },
        { "offset table past the end", withTrailer(oneArray, [](auto& b) { b.tableOffset = 1000; }) },
        { "offset table inside the header", withTrailer(oneArray, [](auto& b) { b.tableOffset = 3; }) },
        { "object offset past the objects", withTrailer(oneArray, [](auto& b) { b.objects[1] = {}; }) },
        { "reference out of range", withTrailer(oneArray, [](auto& b) { b.objects[0] = { 0xA1, 9 }; }) },
        { "array count past the end", withTrailer(oneArray, [](auto& b) { b.objects[0] = { 0xAF, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1 }; }) },
        { "array containing itself", withTrailer(oneArray, [](auto& b) { b.objects[0] = { 0xA1, 0 }; }) },
        { "array referenced twice", withTrailer(oneArray, [](auto& b) { b.objects = { { 0xA2, 1, 1 }, { 0xA0 } }; }) },
        { "key that is not a string", withTrailer(oneArray, [](auto& b) { b.objects = { { 0xD1, 1, 1 }, { 0x10, 1 } }; }) },
        { "unpaired surrogate", withTrailer(oneArray, [](auto& b) { b.objects[1] = { 0x61, 0xD8, 0x3D }; }) },
        { "ASCII string not UTF-8", withTrailer(oneArray, [](auto& b) { b.objects[1] = { 0x51, 0xFF }; }) },
        { "integer beyond 64 bits", withTrailer(oneArray, [](auto& b) { b.objects[1] = { 0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0 }; }) },
        { "truncated real", withTrailer(oneArray, [](auto& b) { b.objects[1] = { 0x23, 0, 0 }; }) },
        { "null object", withTrailer(oneArray, [](auto& b) { b.objects[1] = { 0x00 }; }) },
        { "set", withTrailer(oneArray, [](auto& b) { b.objects[1] = { 0xC0 }; }) },
        { "expansion bomb", expansionBomb },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = readPropertyList(c.input);
        ASSERT_FALSE(v.ok()) << v->description();
        EXPECT_TRUE(isError(v.error(), kCocoaErrorDomain, static_cast<std::int64_t>(c.code)))
            << v.error().domain << " " << v.error().code;
        // The code alone does not say which check failed, so the reader must also supply some
        // explanation.
        EXPECT_FALSE(debugDescription(v.error()).empty());
    }
    // The unchanged hand-made list is fine: the failures above come from the corruption.
    EXPECT_TRUE(readPropertyList(oneArray.build()).ok());
}

// Gives each test a fresh directory of its own, so that files of parallel or earlier runs cannot
// interfere.
class PropertyListFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char templ[] = "/tmp/qsx-plist-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        m_dir = templ;
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::filesystem::path m_dir;
};

TEST_F(PropertyListFile, ReadsAFileAndReportsWhyItCannot)
{
    auto path = m_dir / "com.example.plist";
    Value v(Dictionary { { "Frozen", Value(true) } });
    {
        auto xml = writePropertyList(v, PropertyListFormat::Xml);
        ASSERT_TRUE(xml.ok());
        // The stream is a temporary, destroyed at the end of this statement; that flushes and
        // closes the file before it is read below.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(xml->data()), xml->size());
    }
    PropertyListFormat format;
    auto read = readPropertyListFile(path, &format);
    ASSERT_TRUE(read.ok()) << debugDescription(read.error());
    EXPECT_TRUE(read->identical(v));
    EXPECT_EQ(format, PropertyListFormat::Xml);

    auto huge = m_dir / "huge.plist";
    {
        int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        // One byte over the limit is expected to give FileReadTooLarge.
        ASSERT_EQ(::ftruncate(fd, kMaxPropertyListFileSize + 1), 0); // sparse: nothing is written
        ::close(fd);
    }
    auto corrupt = m_dir / "corrupt.plist";
    std::ofstream(corrupt) << "<plist><dict>";

    struct Case {
        std::filesystem::path path;
        CocoaError code;
        // The system error expected beneath the Cocoa error. It is empty for the corrupt file,
        // which can be read but not parsed; the underlying error is then not checked.
        std::optional<DarwinErrno> posix;
    };
    const Case cases[] = {
        { m_dir / "missing.plist", CocoaError::FileReadNoSuchFile, DarwinErrno::kENOENT },
        { m_dir, CocoaError::FileReadUnknown, DarwinErrno::kEISDIR },
        { huge, CocoaError::FileReadTooLarge, DarwinErrno::kEFBIG },
        { corrupt, CocoaError::PropertyListReadCorrupt, std::nullopt },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto r = readPropertyListFile(c.path);
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(isError(r.error(), kCocoaErrorDomain, static_cast<std::int64_t>(c.code))) << r.error().code;
        auto* underlying = r.error().underlying();
        if (c.posix) {
            // Stops here on a null pointer, which the next check would dereference.
            ASSERT_NE(underlying, nullptr);
            EXPECT_TRUE(isPosixError(*underlying, *c.posix)) << underlying->code;
        }
        // The path is required for every kind of failure, the parse error included, so that a
        // report can name the file.
        auto* filePath = find(r.error().userInfo, kFilePathErrorKey);
        ASSERT_NE(filePath, nullptr);
        EXPECT_EQ(*filePath->string(), c.path.string());
    }
}

} // namespace

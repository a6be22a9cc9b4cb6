/*
 * Turns binary or XML property list bytes into a Value tree and writes a Value back in either
 * format. The leading bytes of the input pick the route: binary goes straight to BinaryReader,
 * while XML passes a nesting check, is parsed by libplist, rendered as binary and then decoded by
 * that same BinaryReader, so one decoder applies the bounds, depth and expansion limits to both.
 * Writing XML mirrors this, with writeBinary's output converted by libplist. Failures come back as
 * error values with a Cocoa code, and the file reader adds the path to them.
 */
#include "platform/core/PropertyList.h"

#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/PropertyListInternal.h"

#include <plist/plist.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace qsx::detail::plist {

// The code is what a caller can branch on; the message goes into userInfo under the debug
// description key.
ErrorObject describedError(CocoaError code, std::string message)
{
    ErrorObject e = cocoaError(code);
    e.userInfo[kDebugDescriptionErrorKey] = Value(std::move(message));
    return e;
}

// ---- UTF-8 / UTF-16 ---------------------------------------------------------------------------------

// Decodes one well-formed UTF-8 sequence (no overlongs, no surrogates, at most U+10FFFF).
bool nextCodePoint(std::string_view s, std::size_t& i, char32_t& cp)
{
    // The cast matters where char is signed: a byte such as 0xC3 would otherwise turn negative and
    // pass as ASCII in the test below. The caller must ensure i < s.size(), since the first byte
    // is read without a check.
    auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    std::uint8_t b0 = byte(i);
    if (b0 < 0x80) {
        cp = b0;
        i += 1;
        return true;
    }
    int length;
    char32_t min;
    // The count of leading one bits gives the length, and min is the smallest code point that
    // needs that length. A stray continuation byte (10xxxxxx) or 0xF8 and above matches no branch
    // and is refused.
    if ((b0 & 0xE0) == 0xC0) {
        length = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return false;
    }
    if (s.size() - i < static_cast<std::size_t>(length))
        return false;
    // Each continuation byte adds six bits. For C3 A9, cp starts as 3 and becomes 3 << 6 | 0x29 =
    // 0xE9.
    for (int k = 1; k < length; ++k) {
        std::uint8_t b = byte(i + k);
        if ((b & 0xC0) != 0x80)
            return false;
        cp = (cp << 6) | (b & 0x3F);
    }
    // The pair C0 80 decodes to 0, which is below min 0x80, so this overlong form of NUL is
    // refused here. On failure i has not moved, but cp may hold a partial value.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return false;
    i += length;
    return true;
}

// The loop has no step of its own because nextCodePoint advances i past each sequence. An empty
// string is valid.
bool isValidUtf8(std::string_view s)
{
    char32_t cp;
    for (std::size_t i = 0; i < s.size();)
        if (!nextCodePoint(s, i, cp))
            return false;
    return true;
}

} // namespace qsx::detail::plist

namespace qsx {

using namespace detail::plist;

namespace {

constexpr std::size_t kTrailerSize = 32;

// What one property list may expand into: a leaf object may be referenced from many places, and each
// reference becomes its own copy in a Value.
std::size_t expansionBudget(std::size_t inputSize)
{
    // Small inputs get a floor of 64 MiB, and the factor of four takes over above 16 MiB: a 1 MiB
    // list may expand to 64 MiB, a 20 MiB list to 80 MiB.
    return std::max<std::size_t>(64u << 20, inputSize * 4);
}

ErrorObject malformed(std::string message)
{
    return describedError(CocoaError::PropertyListReadCorrupt, std::move(message));
}

// Keeps both digits, so 0x0A gives "0x0a".
std::string hexByte(std::uint8_t b)
{
    static const char* digits = "0123456789abcdef";
    return std::string("0x") + digits[b >> 4] + digits[b & 15];
}

// Does not check cp. The UTF-16 branch of readObject, its caller, refuses unpaired surrogates
// first, and a combined pair cannot exceed U+10FFFF.
void appendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// ---- Reading binary ---------------------------------------------------------------------------------

// Every object lies between the header and the offset table; every read is checked against that range
// before it happens. A container may be reached only once: writers never share arrays or dictionaries,
// and refusing it rules out cycles and exponential expansion together.
class BinaryReader {
public:
    // `label` names the input in messages: the XML path reads libplist's binary rendering of the XML.
    explicit BinaryReader(std::span<const std::uint8_t> bytes, std::string label = "binary property list")
        : m_bytes(bytes)
        , m_label(std::move(label))
        , m_budget(expansionBudget(bytes.size()))
    {
    }

    // Validates the trailer completely before an object is touched, because readObject relies on
    // the table lying inside the input and on the object area ending before it.
    Result<Value> read()
    {
        if (m_bytes.size() < kBinaryMagic.size() + 2 + kTrailerSize)
            return malformed("binary property list: too short");
        if (!std::equal(kBinaryMagic.begin(), kBinaryMagic.end(), m_bytes.begin()))
            return describedError(CocoaError::PropertyListReadUnknownVersion, "binary property list: unsupported version");
        // The last 32 bytes describe the file: byte 6 is the width of an offset, byte 7 the width
        // of an object reference, then come three big-endian 64-bit numbers for the object count,
        // the top object and the position of the offset table.
        auto trailer = m_bytes.subspan(m_bytes.size() - kTrailerSize);
        m_offsetSize = trailer[6];
        m_refSize = trailer[7];
        std::uint64_t count = bigEndian(trailer.data() + 8, 8);
        std::uint64_t top = bigEndian(trailer.data() + 16, 8);
        std::uint64_t tableOffset = bigEndian(trailer.data() + 24, 8);
        std::uint64_t tableSpace = m_bytes.size() - kTrailerSize;
        if (m_offsetSize < 1 || m_offsetSize > 8 || m_refSize < 1 || m_refSize > 8)
            return malformed("binary property list: bad offset or reference size in the trailer");
        // An offset equal to the magic's size is refused too, as it would leave no room for even
        // one object.
        if (tableOffset <= kBinaryMagic.size() || tableOffset > tableSpace)
            return malformed("binary property list: offset table out of bounds");
        // Dividing the space avoids the overflow that count * m_offsetSize could have with a huge
        // count. It also ties the count to the input size, which keeps the m_visited allocation
        // below in proportion.
        if (count == 0 || count > (tableSpace - tableOffset) / m_offsetSize)
            return malformed("binary property list: object count does not fit the offset table");
        if (top >= count)
            return malformed("binary property list: top object out of range");
        m_objectCount = count;
        m_table = m_bytes.data() + tableOffset;
        m_objectsEnd = tableOffset;
        m_visited.assign(count, false);
        Value v;
        // The top object is at depth 1. On failure m_error holds the reason set by the innermost
        // call that failed, and v is discarded.
        if (!readObject(top, 1, v))
            return malformed(m_label + ": " + m_error);
        return v;
    }

private:
    // Reads width bytes, most significant first, without a bounds check; callers check the range
    // beforehand. The bytes 01 02 give 0x0102 = 258. A width above 8 would push the leading bytes
    // out.
    static std::uint64_t bigEndian(const std::uint8_t* p, int width)
    {
        std::uint64_t v = 0;
        for (int k = 0; k < width; ++k)
            v = v << 8 | p[k];
        return v;
    }

    // Returns false so that a check can record its reason and leave in one statement.
    bool fail(std::string message)
    {
        m_error = std::move(message);
        return false;
    }

    // Whether `n` bytes remain before the end of the object area.
    bool available(std::uint64_t pos, std::uint64_t n) const { return pos <= m_objectsEnd && n <= m_objectsEnd - pos; }

    // Charges n against what is left for the whole list. The comparison comes before the
    // subtraction because the unsigned budget would otherwise wrap to a huge value.
    bool spend(std::uint64_t n)
    {
        if (n > m_budget)
            return fail("expands beyond " + std::to_string(expansionBudget(m_bytes.size())) + " bytes");
        m_budget -= n;
        return true;
    }

    // Expects pos just after the object's marker and leaves it at the first byte of content. A low
    // nibble below 15 is the count itself; 15 means that an integer object follows with it. For 5F
    // 10 14, the marker 0x10 gives a width of 1, the count is 0x14 = 20 and pos moves on by 2.
    bool readCount(std::uint64_t& pos, std::uint8_t info, std::uint64_t& count)
    {
        if (info != 0xF) {
            count = info;
            return true;
        }
        if (!available(pos, 1))
            return fail("truncated object count");
        std::uint8_t marker = m_bytes[pos];
        if ((marker & 0xF0) != 0x10 || (marker & 0x0F) > 3)
            return fail("bad object count marker " + hexByte(marker));
        int width = 1 << (marker & 0x0F);
        if (!available(pos + 1, width))
            return fail("truncated object count");
        count = bigEndian(&m_bytes[pos + 1], width);
        pos += 1 + width;
        return true;
    }

    // Decodes one object and, for containers, its children by recursion. The index must be below
    // m_objectCount, as the table lookup does not check it: read() tests the top object and the
    // ref lambda tests each child. When this returns false, out is not to be used.
    bool readObject(std::uint64_t index, int depth, Value& out)
    {
        std::uint64_t pos = bigEndian(m_table + index * m_offsetSize, m_offsetSize);
        // This secures just the marker byte. What follows it is checked in each case, once its
        // length is known.
        if (pos < kBinaryMagic.size() || pos >= m_objectsEnd)
            return fail("object " + std::to_string(index) + " has an offset out of range");
        std::uint8_t marker = m_bytes[pos++];
        std::uint8_t info = marker & 0x0F;
        std::uint64_t count = 0;
        switch (marker >> 4) {
        // 0x08 is false and 0x09 is true. The other markers of this group, null (0x00) among them,
        // leave the switch and fail as unsupported.
        case 0x0:
            if (info != 0x8 && info != 0x9)
                break;
            out = Value(info == 0x9);
            return spend(1);
        case 0x1: {
            if (info > 4)
                break;
            // The low nibble is a power of two, so 0 to 4 stand for 1, 2, 4, 8 and 16 bytes.
            int width = 1 << info;
            if (!available(pos, width))
                return fail("truncated integer");
            if (width <= 8) {
                // 1, 2 and 4 bytes are unsigned and 8 bytes signed; all of them fit a signed integer.
                out = Value(static_cast<std::int64_t>(bigEndian(&m_bytes[pos], width)));
            } else {
                // A 16-byte integer is accepted when its value fits 64 bits. High 0 with the top
                // bit of low set is a large unsigned number, such as 2^63; high all ones with that
                // bit set is a negative one, so all ones in both halves gives -1. Other high
                // halves are refused.
                std::uint64_t high = bigEndian(&m_bytes[pos], 8), low = bigEndian(&m_bytes[pos + 8], 8);
                bool lowNegative = low >> 63;
                if (high == 0 && lowNegative)
                    out = Value(low);
                else if ((high == 0 && !lowNegative) || (high == ~std::uint64_t(0) && lowNegative))
                    out = Value(static_cast<std::int64_t>(low));
                else
                    return fail("integer out of 64-bit range");
            }
            return spend(1);
        }
        case 0x2:
            if (info == 2 && available(pos, 4)) {
                // The bytes are assembled as an integer first and then reinterpreted, which makes
                // the result independent of the host's byte order.
                out = Value(static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(bigEndian(&m_bytes[pos], 4)))));
                return spend(1);
            }
            if (info == 3 && available(pos, 8)) {
                out = Value(std::bit_cast<double>(bigEndian(&m_bytes[pos], 8)));
                return spend(1);
            }
            return fail("bad or truncated real");
        case 0x3:
            if (info != 3 || !available(pos, 8))
                return fail("bad or truncated date");
            out = Value(Date { std::bit_cast<double>(bigEndian(&m_bytes[pos], 8)) });
            return spend(1);
        case 0x4:
            if (!readCount(pos, info, count))
                return false;
            if (!available(pos, count))
                return fail("truncated data");
            // The extra 1 gives empty data and empty strings a cost as well, so a list that refers
            // to them over and over still uses up its budget.
            if (!spend(count + 1))
                return false;
            out = Value(Data(m_bytes.begin() + pos, m_bytes.begin() + pos + count));
            return true;
        case 0x5: {
            if (!readCount(pos, info, count))
                return false;
            if (!available(pos, count))
                return fail("truncated string");
            std::string s(reinterpret_cast<const char*>(&m_bytes[pos]), count);
            // Plain ASCII passes this check unchanged, and strings holding UTF-8 under this marker
            // are accepted too.
            if (!isValidUtf8(s))
                return fail("string is not valid UTF-8");
            if (!spend(count + 1))
                return false;
            out = Value(std::move(s));
            return true;
        }
        case 0x6: {
            if (!readCount(pos, info, count))
                return false;
            // The count is in 16-bit units. Comparing it with half the object area first keeps
            // count * 2 from overflowing in the second test.
            if (count > m_objectsEnd / 2 || !available(pos, count * 2))
                return fail("truncated string");
            std::string s;
            for (std::uint64_t k = 0; k < count; ++k) {
                char32_t unit = static_cast<char32_t>(bigEndian(&m_bytes[pos + 2 * k], 2));
                if (unit >= 0xD800 && unit <= 0xDBFF && k + 1 < count) {
                    char32_t low = static_cast<char32_t>(bigEndian(&m_bytes[pos + 2 * k + 2], 2));
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        // A pair carries ten bits in each half above 0x10000: D83D DE00 gives
                        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra ++k steps over the
                        // low half, which is already used.
                        appendUtf8(s, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                        ++k;
                        continue;
                    }
                }
                // Reached by a low surrogate that comes first, a high one without a low one after
                // it, and a high one at the end of the string.
                if (unit >= 0xD800 && unit <= 0xDFFF)
                    return fail("string has an unpaired UTF-16 surrogate");
                appendUtf8(s, unit);
            }
            // Charged by the UTF-8 size, which can exceed the input: a unit of two bytes may
            // become three.
            if (!spend(s.size() + 1))
                return false;
            out = Value(std::move(s));
            return true;
        }
        case 0x8: {
            // Here the low nibble is the width minus one, so 0x80 is followed by one byte and 0x87
            // by eight.
            int width = info + 1;
            if (width > 8 || !available(pos, width))
                return fail("bad or truncated UID");
            std::uint64_t uid = bigEndian(&m_bytes[pos], width);
            Value number = uid > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                ? Value(uid)
                : Value(static_cast<std::int64_t>(uid));
            // A UID becomes a dictionary with the single key CF$UID, the form it has in XML
            // property lists. The number is signed unless it is too large for that.
            out = Value(Dictionary { { "CF$UID", std::move(number) } });
            return spend(8);
        }
        case 0xA:
        case 0xD: {
            bool isDictionary = marker >> 4 == 0xD;
            // Bounds the recursion and so the stack. The limit applies to containers alone: a leaf
            // inside a container at the deepest permitted level is still read.
            if (depth > kMaxPropertyListDepth)
                return fail("nesting deeper than " + std::to_string(kMaxPropertyListDepth) + " levels");
            if (m_visited[index])
                return fail("object " + std::to_string(index) + " is referenced more than once");
            // Marked before the children are read, so a container that refers to itself or to an
            // ancestor is caught on the second visit. Since each index passes once, the containers
            // read never outnumber the objects in the table.
            m_visited[index] = true;
            if (!readCount(pos, info, count))
                return false;
            std::uint64_t refs = isDictionary ? 2 : 1;
            // The divisions come first so that the product in the second test cannot overflow. A
            // dictionary needs two references per entry, an array one.
            if (count > m_objectsEnd / m_refSize / refs || !available(pos, count * refs * m_refSize))
                return fail("truncated " + std::string(isDictionary ? "dictionary" : "array"));
            if (!spend(1))
                return false;
            // Reads the k-th reference and confirms that it names an existing object, which
            // readObject requires. It captures pos by reference, so pos must stay at the first
            // reference while the children are read.
            auto ref = [&](std::uint64_t k, std::uint64_t& child) {
                child = bigEndian(&m_bytes[pos + k * m_refSize], m_refSize);
                return child < m_objectCount || fail("object reference out of range");
            };
            if (!isDictionary) {
                Array array;
                for (std::uint64_t k = 0; k < count; ++k) {
                    std::uint64_t child;
                    Value element;
                    if (!ref(k, child) || !readObject(child, depth + 1, element))
                        return false;
                    array.push_back(std::move(element));
                }
                out = Value(std::move(array));
                return true;
            }
            Dictionary dictionary;
            for (std::uint64_t k = 0; k < count; ++k) {
                // All key references come first, then all value references in the same order. With
                // three entries the keys are references 0 to 2 and the values 3 to 5, hence count
                // + k.
                std::uint64_t keyRef, valueRef;
                Value key, value;
                if (!ref(k, keyRef) || !readObject(keyRef, depth + 1, key))
                    return false;
                if (!key.isString())
                    return fail("dictionary key is not a string");
                if (!ref(count + k, valueRef) || !readObject(valueRef, depth + 1, value))
                    return false;
                // When a key occurs twice, the later entry replaces the earlier one.
                dictionary.insert_or_assign(*key.string(), std::move(value));
            }
            out = Value(std::move(dictionary));
            return true;
        }
        default:
            break;
        }
        return fail("unsupported object marker " + hexByte(marker));
    }

    std::span<const std::uint8_t> m_bytes;
    std::string m_label;
    // What may still be spent. It is set in the constructor and not refilled by read(), so a
    // reader serves for one list.
    std::uint64_t m_budget;
    int m_offsetSize = 0;
    int m_refSize = 0;
    std::uint64_t m_objectCount = 0;
    const std::uint8_t* m_table = nullptr;
    // The offset table's start, which is also the exclusive end of the area that objects may
    // occupy.
    std::uint64_t m_objectsEnd = 0;
    // One flag per object index, set for arrays and dictionaries only; leaves may be shared.
    std::vector<bool> m_visited;
    std::string m_error;
};

// ---- XML, through libplist --------------------------------------------------------------------------

struct PlistFree {
    // unique_ptr does not call its deleter for a null pointer, so a failed parse can be wrapped
    // without a test.
    void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// libplist builds and walks its trees recursively; hostile nesting would exhaust the stack inside it.
// Count <array> and <dict> nesting before handing it the text. Comments, CDATA sections and
// declarations are skipped as an XML parser skips them, so that no closing tag inside them can hide
// real nesting; anything else that looks like an opening tag only counts too high, never too low.
bool nestingWithinLimit(std::string_view xml)
{
    int depth = 0;
    // Without an end mark the position moves to the end of the text, which finishes the scan.
    auto skipPast = [&](std::size_t& i, std::string_view end) {
        std::size_t found = xml.find(end, i);
        i = found == std::string_view::npos ? xml.size() : found + end.size();
    };
    for (std::size_t i = 0; i < xml.size();) {
        std::size_t lt = xml.find('<', i);
        if (lt == std::string_view::npos)
            break;
        i = lt + 1;
        std::string_view rest = xml.substr(i);
        if (rest.starts_with("!--")) {
            skipPast(i, "-->");
        } else if (rest.starts_with("![CDATA[")) {
            skipPast(i, "]]>");
        } else if (rest.starts_with("/array") || rest.starts_with("/dict")) {
            // Clamped at zero so that surplus closing tags cannot build up credit for deeper
            // nesting later.
            depth = std::max(0, depth - 1);
        } else if (rest.starts_with("array") || rest.starts_with("dict")) {
            std::size_t gt = xml.find('>', i);
            // An empty element such as <array/> has no closing tag to bring the depth down again,
            // so it must not raise it. In <dict><array/><array> the depth goes 1, 1, 2.
            bool selfClosing = gt != std::string_view::npos && xml[gt - 1] == '/';
            if (!selfClosing && ++depth > kMaxPropertyListDepth)
                return false;
        }
    }
    return true;
}

Result<Value> readXml(std::string_view xml)
{
    // libplist takes a 32-bit length; a larger size would be cut off by the cast below and only
    // part of the text parsed.
    if (xml.size() > std::numeric_limits<std::uint32_t>::max())
        return malformed("XML property list: too large");
    // Has to run before plist_from_xml, as the depth check in BinaryReader comes too late to
    // protect the parser's own recursion.
    if (!nestingWithinLimit(xml))
        return malformed("XML property list: nesting deeper than " + std::to_string(kMaxPropertyListDepth) + " levels");
    std::string text(xml); // libplist expects NUL-terminated text
    plist_t parsed = nullptr;
    plist_from_xml(text.data(), static_cast<std::uint32_t>(text.size()), &parsed);
    PlistPtr root(parsed);
    if (!root)
        return malformed("XML property list: not a well-formed property list");
    char* bin = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(root.get(), &bin, &length);
    // The buffer belongs to libplist and needs its own free function. The owner is set up before
    // the null test so that each later return releases it.
    std::unique_ptr<char, void (*)(char*)> owned(bin, plist_to_bin_free);
    if (!bin)
        return malformed("XML property list: cannot be converted");
    // The reader only views the buffer, which stays alive until the function returns; strings and
    // data are copied into the Value. The expansion budget follows the size of this binary form,
    // not that of the XML text.
    return BinaryReader({ reinterpret_cast<const std::uint8_t*>(bin), length }, "XML property list").read();
}

Result<std::vector<std::uint8_t>> writeXml(const Value& value)
{
    QSX_TRY_ASSIGN(auto binary, writeBinary(value, true));
    // The same 32-bit length limit as in reading, applied here to the intermediate binary form.
    if (binary.size() > std::numeric_limits<std::uint32_t>::max())
        return describedError(CocoaError::PropertyListWriteInvalid, "property list too large for XML");
    plist_t parsed = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(binary.data()), static_cast<std::uint32_t>(binary.size()), &parsed);
    PlistPtr root(parsed);
    if (!root)
        return describedError(CocoaError::PropertyListWriteStream, "property list cannot be converted to XML");
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(root.get(), &xml, &length);
    std::unique_ptr<char, void (*)(char*)> owned(xml, plist_to_xml_free);
    if (!xml)
        return describedError(CocoaError::PropertyListWriteStream, "property list cannot be converted to XML");
    // Copied out because the buffer from libplist is freed on return. The length comes from
    // libplist, so no terminating NUL is searched for.
    return std::vector<std::uint8_t>(xml, xml + length);
}

} // namespace

Result<Value> readPropertyList(std::span<const std::uint8_t> bytes, PropertyListFormat* format)
{
    // Tests for the prefix without the version digits, so a binary list of another version reaches
    // BinaryReader and is reported as an unknown version instead of as broken XML. Input shorter
    // than six bytes is treated as XML.
    constexpr std::string_view kBinaryPrefix = "bplist";
    bool binary = bytes.size() >= kBinaryPrefix.size()
        && std::equal(kBinaryPrefix.begin(), kBinaryPrefix.end(), bytes.begin());
    // Set before parsing, so the caller learns the detected format even when the read then fails.
    if (format)
        *format = binary ? PropertyListFormat::Binary : PropertyListFormat::Xml;
    if (binary)
        return BinaryReader(bytes).read();
    return readXml({ reinterpret_cast<const char*>(bytes.data()), bytes.size() });
}

Result<Value> readPropertyList(std::string_view bytes, PropertyListFormat* format)
{
    // Views the same bytes without copying them; the cast leads to the overload that does the
    // work.
    return readPropertyList(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), format);
}

Result<Value> readPropertyListFile(const std::filesystem::path& path, PropertyListFormat* format)
{
    // As Foundation reports a file it cannot read: a Cocoa file error over the POSIX one.
    auto fileError = [&](ErrorObject posix) {
        // Read out before posix is moved into the new error below. Codes without a case of their
        // own, such as EISDIR for a folder, become FileReadUnknown.
        const auto darwin = static_cast<DarwinErrno>(posix.code);
        CocoaError code = darwin == DarwinErrno::kENOENT ? CocoaError::FileReadNoSuchFile
            : darwin == DarwinErrno::kEACCES             ? CocoaError::FileReadNoPermission
            : darwin == DarwinErrno::kEFBIG              ? CocoaError::FileReadTooLarge
                                                         : CocoaError::FileReadUnknown;
        ErrorObject e = cocoaError(code, std::move(posix));
        e.userInfo[kFilePathErrorKey] = Value(path.string());
        return e;
    };
    auto st = files::status(files::HostPath { path.string() });
    if (!st)
        return fileError(std::move(st).error());
    if (st->isFolder())
        return fileError(posixError(DarwinErrno::kEISDIR));
    // Turns away a file that is already too large before its contents are loaded into memory.
    if (st->size > kMaxPropertyListFileSize)
        return fileError(posixError(DarwinErrno::kEFBIG));
    // Read to the end rather than trusting the size: the file may change while it is read. The limit
    // still holds.
    auto bytes = readFile(path.string());
    if (!bytes)
        return fileError(std::move(bytes).error());
    // Repeats the limit on the bytes actually read, since the file may have grown after the status
    // call.
    if (bytes->size() > kMaxPropertyListFileSize)
        return fileError(posixError(DarwinErrno::kEFBIG));
    auto result = readPropertyList(*bytes, format);
    if (!result) {
        // A parse failure keeps its own code and description and just gains the path. It does not
        // go through fileError, which expects a POSIX error.
        ErrorObject e = std::move(result).error();
        e.userInfo[kFilePathErrorKey] = Value(path.string());
        return e;
    }
    return result;
}

// The flag passed to writeBinary differs between the routes: false here for binary output, true in
// writeXml, where the result is only an intermediate form for libplist.
Result<std::vector<std::uint8_t>> writePropertyList(const Value& value, PropertyListFormat format)
{
    if (format == PropertyListFormat::Binary)
        return writeBinary(value, false);
    return writeXml(value);
}

} // namespace qsx

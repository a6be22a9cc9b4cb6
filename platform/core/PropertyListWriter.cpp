// Writing the binary form, which XML is made from as well.
#include "platform/core/PropertyList.h"
#include "platform/core/PropertyListInternal.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

namespace qsx::detail::plist {

namespace {

// Most significant byte first: 300 at width 2 becomes 01 2C. Bytes of v above the width are
// dropped without notice, so callers pick a width that holds the value.
void appendBigEndian(std::vector<std::uint8_t>& out, std::uint64_t v, int width)
{
    for (int k = width - 1; k >= 0; --k)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

// Rounds up to 1, 2, 4 or 8, since an integer marker stores the width as a power of two: 70000
// would fit in three bytes but gets 4. Zero still takes 1.
int bytesNeeded(std::uint64_t v)
{
    if (v <= 0xFF)
        return 1;
    if (v <= 0xFFFF)
        return 2;
    if (v <= 0xFFFFFFFF)
        return 4;
    return 8;
}

std::string pathText(const std::vector<std::string>& path)
{
    std::string s = "root";
    for (auto& p : path)
        s += p;
    return s;
}

// Writes the binary form. For XML, the same bytes are handed to libplist, with the two things XML cannot
// hold settled first: dates become whole seconds within years 1 to 9999, and NUL characters are refused
// (XML text cannot carry them; they would be cut off).
class BinaryWriter {
public:
    explicit BinaryWriter(bool forXml) : m_forXml(forXml) { }

    // Works in two passes: flatten() checks the tree and numbers its objects, then emit() turns
    // the table into bytes. Nothing resets the table between calls, so an instance serves one
    // write.
    Result<std::vector<std::uint8_t>> write(const Value& root)
    {
        std::uint64_t top = 0;
        if (!flatten(root, 1, top))
            return describedError(CocoaError::PropertyListWriteInvalid, pathText(m_path) + ": " + m_error);
        return emit(top);
    }

private:
    // One entry of the object table: string set, value set, or neither for a container. The
    // pointers borrow from the caller's tree, which must stay alive and unchanged until emit() is
    // done.
    struct Object {
        const Value* value = nullptr; // a leaf
        const std::string* string = nullptr; // a string or a key
        bool isDictionary = false;
        bool isArray = false;
        std::vector<std::uint64_t> refs {}; // arrays: elements; dictionaries: keys, then values
    };

    bool fail(std::string message)
    {
        m_error = std::move(message);
        return false;
    }

    // Equal strings share one object, whether used as keys or values, so ["a", "a"] stores "a"
    // once and refers to it twice.
    bool addString(const std::string& s, std::uint64_t& index)
    {
        if (m_forXml && s.find('\0') != std::string::npos)
            return fail("a NUL character cannot be stored in an XML property list");
        // appendString() relies on this check: its decoding loop stops at the first bad sequence
        // and would cut the text short.
        if (!isValidUtf8(s))
            return fail("a string that is not valid UTF-8 cannot be stored in a property list");
        if (auto it = m_strings.find(s); it != m_strings.end()) {
            index = it->second;
            return true;
        }
        index = m_objects.size();
        m_objects.push_back(Object { .string = &s });
        m_strings.emplace(s, index);
        return true;
    }

    // Children are stored before their container, so a container's references are known when it is
    // added and the root ends up last. On success index holds the object's number; on failure it
    // may be unset.
    bool flatten(const Value& v, int depth, std::uint64_t& index)
    {
        using K = Value::Kind;
        switch (v.kind()) {
        case K::Nil:
        case K::Url:
        case K::Error:
        case K::FileDescriptor:
            return fail(std::string("a value of kind ") + Value::kindName(v.kind())
                + " cannot be stored in a property list");
        case K::String:
            return addString(*v.string(), index);
        case K::Date:
            if (m_forXml) {
                // Years 1 to 9999: what the ISO 8601 text of an XML date can spell.
                double s = v.date()->seconds;
                // Written as a negated range so that NaN, which fails both comparisons, is refused
                // too.
                if (!(s >= -63113904000.0 && s < 252423993600.0))
                    return fail("a date outside years 1 to 9999 cannot be stored in an XML property list");
            }
            [[fallthrough]];
        case K::Boolean:
        case K::Integer:
        case K::Unsigned:
        case K::Real:
        case K::Data:
            index = m_objects.size();
            m_objects.push_back(Object { .value = &v });
            return true;
        case K::Array:
        case K::Dictionary:
            break;
        }
        // Only containers reach this test, and the root counts as level 1: 256 nested arrays pass,
        // the 257th fails, and a leaf inside the 256th is still accepted.
        if (depth > kMaxPropertyListDepth)
            return fail("nesting deeper than " + std::to_string(kMaxPropertyListDepth) + " levels");
        Object container;
        if (auto* array = v.array()) {
            container.isArray = true;
            container.refs.reserve(array->size());
            for (std::size_t i = 0; i < array->size(); ++i) {
                m_path.push_back("[" + std::to_string(i) + "]");
                std::uint64_t child;
                // A failure returns without popping m_path, which leaves the path to the offending
                // value for write() to report.
                if (!flatten((*array)[i], depth + 1, child))
                    return false;
                m_path.pop_back();
                container.refs.push_back(child);
            }
        } else {
            auto& dictionary = *v.dictionary();
            container.isDictionary = true;
            container.refs.reserve(dictionary.size() * 2);
            // Values are held back because the format wants all keys first. For {"a": 1, "b": 2}
            // the objects are a=0, 1=1, b=2, 2=3, and refs becomes 0, 2, 1, 3.
            std::vector<std::uint64_t> values;
            values.reserve(dictionary.size());
            for (auto& [key, value] : dictionary) {
                m_path.push_back("[\"" + key + "\"]");
                std::uint64_t keyIndex, valueIndex;
                if (!addString(key, keyIndex) || !flatten(value, depth + 1, valueIndex))
                    return false;
                m_path.pop_back();
                container.refs.push_back(keyIndex);
                values.push_back(valueIndex);
            }
            container.refs.insert(container.refs.end(), values.begin(), values.end());
        }
        index = m_objects.size();
        m_objects.push_back(std::move(container));
        return true;
    }

    // The low four bits hold the count up to 14; 15 there means an integer object with the count
    // follows. A 14-character ASCII string starts with 5E, a 15-character one with 5F 10 0F.
    void appendMarker(std::uint8_t type, std::uint64_t count)
    {
        if (count < 15) {
            m_out.push_back(static_cast<std::uint8_t>(type << 4 | count));
            return;
        }
        m_out.push_back(static_cast<std::uint8_t>(type << 4 | 0xF));
        appendInteger(count);
    }

    // Non-negative values below 2^32 take 1, 2 or 4 bytes (read as unsigned); everything else 8 bytes,
    // read as signed.
    void appendInteger(std::uint64_t v)
    {
        int width = bytesNeeded(v);
        // The low bits are the base-2 logarithm of the width, so 1, 2, 4 and 8 bytes give markers
        // 10, 11, 12 and 13. 300 is written as 11 01 2C.
        m_out.push_back(static_cast<std::uint8_t>(0x10 | std::countr_zero(static_cast<unsigned>(width))));
        appendBigEndian(m_out, v, width);
    }

    void appendString(const std::string& s)
    {
        bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<std::uint8_t>(c) < 0x80; });
        if (ascii) {
            appendMarker(0x5, s.size());
            m_out.insert(m_out.end(), s.begin(), s.end());
            return;
        }
        std::vector<std::uint16_t> units;
        char32_t cp;
        for (std::size_t i = 0; i < s.size() && nextCodePoint(s, i, cp);) {
            if (cp >= 0x10000) {
                // Splits the code point into a surrogate pair: U+1F600 leaves F600, which gives
                // D83D and DE00.
                cp -= 0x10000;
                units.push_back(static_cast<std::uint16_t>(0xD800 | (cp >> 10)));
                units.push_back(static_cast<std::uint16_t>(0xDC00 | (cp & 0x3FF)));
            } else {
                units.push_back(static_cast<std::uint16_t>(cp));
            }
        }
        // The count is in 16-bit units, neither bytes nor characters, so a surrogate pair counts
        // as two.
        appendMarker(0x6, units.size());
        for (auto u : units)
            appendBigEndian(m_out, u, 2);
    }

    void appendLeaf(const Value& v)
    {
        using K = Value::Kind;
        switch (v.kind()) {
        case K::Boolean:
            m_out.push_back(v.boolValue() ? 0x09 : 0x08);
            break;
        case K::Integer:
            if (v.int64Value() >= 0) {
                appendInteger(v.uint64Value());
            } else {
                // A negative number needs the full 8 bytes, because shorter integers read as
                // unsigned: -1 in one byte would come back as 255.
                m_out.push_back(0x13);
                appendBigEndian(m_out, v.uint64Value(), 8);
            }
            break;
        case K::Unsigned:
            if (v.uint64Value() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                appendInteger(v.uint64Value());
            } else {
                // Above INT64_MAX: a 16-byte integer, whose upper half is zero.
                m_out.push_back(0x14);
                appendBigEndian(m_out, 0, 8);
                appendBigEndian(m_out, v.uint64Value(), 8);
            }
            break;
        case K::Real:
            m_out.push_back(0x23);
            appendBigEndian(m_out, std::bit_cast<std::uint64_t>(v.doubleValue()), 8);
            break;
        case K::Date: {
            double seconds = v.date()->seconds;
            if (m_forXml)
                seconds = std::floor(seconds);
            m_out.push_back(0x33);
            appendBigEndian(m_out, std::bit_cast<std::uint64_t>(seconds), 8);
            break;
        }
        case K::Data:
            appendMarker(0x4, v.data()->size());
            m_out.insert(m_out.end(), v.data()->begin(), v.data()->end());
            break;
        default:
            break; // flatten() admits no other leaf
        }
    }

    // Lays out the magic, the objects in table order, the offset table and a 32-byte trailer.
    // References are indexes into the offset table, so its order must match m_objects.
    std::vector<std::uint8_t> emit(std::uint64_t top)
    {
        // Sized for the highest index, not the count: 256 objects still fit one-byte references.
        // The table is never empty here, as flatten() adds at least the root.
        int refSize = bytesNeeded(m_objects.size() - 1);
        std::vector<std::uint64_t> offsets;
        offsets.reserve(m_objects.size());
        m_out.assign(kBinaryMagic.begin(), kBinaryMagic.end());
        for (auto& object : m_objects) {
            offsets.push_back(m_out.size());
            if (object.string) {
                appendString(*object.string);
            } else if (object.value) {
                appendLeaf(*object.value);
            } else {
                std::uint64_t count = object.isDictionary ? object.refs.size() / 2 : object.refs.size();
                appendMarker(object.isDictionary ? 0xD : 0xA, count);
                for (auto ref : object.refs)
                    appendBigEndian(m_out, ref, refSize);
            }
        }
        std::uint64_t tableOffset = m_out.size();
        // Offsets only grow, so the last one is the largest and decides the width for all.
        int offsetSize = bytesNeeded(offsets.back());
        for (auto offset : offsets)
            appendBigEndian(m_out, offset, offsetSize);
        // The trailer has a fixed layout, as readers find it by counting back from the end: six
        // zero bytes, two widths, then three 8-byte numbers.
        m_out.insert(m_out.end(), 6, 0);
        m_out.push_back(static_cast<std::uint8_t>(offsetSize));
        m_out.push_back(static_cast<std::uint8_t>(refSize));
        appendBigEndian(m_out, m_objects.size(), 8);
        appendBigEndian(m_out, top, 8);
        appendBigEndian(m_out, tableOffset, 8);
        return std::move(m_out);
    }

    bool m_forXml;
    std::vector<Object> m_objects;
    // The keys are views into the caller's strings, not copies, mapped to their index in
    // m_objects.
    std::unordered_map<std::string_view, std::uint64_t> m_strings;
    // Steps from the root to the value being flattened, such as ["Rights"] and then [2].
    std::vector<std::string> m_path;
    std::string m_error;
    std::vector<std::uint8_t> m_out;
};

} // namespace

Result<std::vector<std::uint8_t>> writeBinary(const Value& root, bool forXml) { return BinaryWriter(forXml).write(root); }

} // namespace qsx::detail::plist

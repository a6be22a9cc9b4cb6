/*
 * Turns a Value tree into one flat byte message plus a list of file descriptors, and turns such a
 * pair back into a Value. A message is a header (magic, version, descriptor count) followed by
 * exactly one tagged value, whose containers hold further tagged values. Encoder and Decoder walk
 * that layout recursively in the same order, so a change to one needs the matching change in the
 * other. Inside both, a failure stores its text in m_error and returns false up the recursion, and
 * the outermost call turns it into an error. The functions at the end make a new coder for each
 * call, so no state passes from one message to the next.
 */
#include "platform/core/Envelope.h"

#include "platform/core/Errors.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>

namespace qsx {

namespace {

constexpr std::uint8_t kMagic[] = { 'Q', 'S', 'X', 'E' };
constexpr std::uint8_t kVersion = 1;
// Written in place of a slot number for a FileDescriptor that is not valid, so that such a value
// still survives the round trip.
constexpr std::uint32_t kNoDescriptor = 0xFFFFFFFF;

// These numbers are the wire format: renumbering one makes the two ends of a message disagree.
// Booleans have a tag each and so need no payload.
enum Tag : std::uint8_t {
    TagNil = 0x00,
    TagFalse = 0x01,
    TagTrue = 0x02,
    TagInteger = 0x03,
    TagUnsigned = 0x04,
    TagReal = 0x05,
    TagDate = 0x06,
    TagData = 0x07,
    TagString = 0x08,
    TagArray = 0x09,
    TagDictionary = 0x0A,
    TagUrl = 0x0B,
    TagError = 0x0C,
    TagFileDescriptor = 0x0D,
};

// Big-endian numbers in and out with one load or store each: byte loops cost many times more, more so
// under the sanitizers the tree builds with.
template <typename T>
T toBigEndian(T v)
{
    // The swap is its own inverse, so storing and loading share this function. T must be 4 or 8
    // bytes wide: a 2-byte type would take the 64-bit branch and lose its value when the result is
    // narrowed.
    if constexpr (std::endian::native == std::endian::big)
        return v;
    else if constexpr (sizeof(T) == 4)
        return __builtin_bswap32(v);
    else
        return __builtin_bswap64(v);
}

template <typename T>
void storeBigEndian(std::uint8_t* p, T v)
{
    v = toBigEndian(v);
    // Copied with memcpy because p is often unaligned: a number usually follows a one-byte tag. On
    // either kind of host, the 32-bit value 0x0102 is written as 00 00 01 02.
    std::memcpy(p, &v, sizeof v);
}

template <typename T>
T loadBigEndian(const std::uint8_t* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return toBigEndian(v);
}

// The message goes into userInfo under the debug description key, so the caller gets a plain Cocoa
// code and the detail stays available for logs.
ErrorObject envelopeError(CocoaError code, std::string message)
{
    ErrorObject e = cocoaError(code);
    e.userInfo[kDebugDescriptionErrorKey] = Value("envelope: " + message);
    return e;
}

ErrorObject corrupt(std::string message)
{
    return envelopeError(CocoaError::CoderReadCorrupt, std::move(message));
}

// Builds one message and is meant for a single encode() call: begin() resets the bytes but not
// m_slots, so a second call would inherit the first one's descriptors.
class Encoder {
public:
    Result<EncodedEnvelope> encode(const Value& root)
    {
        begin();
        if (!value(root, 1))
            return envelopeError(CocoaError::PropertyListWriteInvalid, m_error);
        return end();
    }

    // The root dictionary's entries, as dictionaryBody() writes a Dictionary's.
    Result<EncodedEnvelope> encode(std::initializer_list<EnvelopeEntry> entries)
    {
        begin();
        appendByte(TagDictionary);
        // The count goes out before the entries, so a failure further on leaves a message that
        // does not match it; the error return below then drops the whole output.
        bool ok = length(entries.size());
        const EnvelopeEntry* previous = nullptr;
        for (const EnvelopeEntry& entry : entries) {
            if (!ok)
                break;
            // Strictly ascending, so a repeated key fails as well: "a", "b" passes, while "b", "a"
            // and "a", "a" do not. The decoder applies the same test and would refuse the message.
            // Values start at depth 2 because the dictionary itself is level 1.
            if (previous && !(previous->key < entry.key))
                ok = fail("dictionary keys not in ascending order");
            else
                ok = bytes(entry.key) && value(entry.value, 2);
            previous = &entry;
        }
        if (!ok)
            return envelopeError(CocoaError::PropertyListWriteInvalid, m_error);
        return end();
    }

private:
    void begin()
    {
        // Room for a small message at once; m_out's size is its room, m_size what is written.
        m_out.resize(256);
        m_size = 0;
        std::uint8_t* p = grow(sizeof kMagic + 1 + 4);
        std::memcpy(p, kMagic, sizeof kMagic);
        p[sizeof kMagic] = kVersion;
        putU32(p + sizeof kMagic + 1, 0); // the descriptor count, known at the end
    }

    EncodedEnvelope end()
    {
        // Slots are only assigned while the value is written, so the zero left by begin() is
        // overwritten here. The decoder compares this count with the number of descriptors it is
        // given.
        putU32(m_out.data() + sizeof kMagic + 1, static_cast<std::uint32_t>(m_slots.size()));
        m_out.resize(m_size);
        EncodedEnvelope result;
        result.bytes = std::move(m_out);
        // Slot order is kept, since the bytes refer to a descriptor by its index in this list.
        for (auto& slot : m_slots)
            result.fds.push_back(slot.fd());
        return result;
    }

    bool fail(std::string message)
    {
        m_error = std::move(message);
        return false;
    }

    // Room for `n` more bytes at the end of the output. Numbers and strings are written through it
    // rather than byte by byte: most of a small message's encoding time went into appending bytes.
    std::uint8_t* grow(std::size_t n)
    {
        const std::size_t at = m_size;
        // At least doubles the buffer, so that many small appends do not each reallocate. With 256
        // bytes of room and 250 written, asking for 10 gives max(260, 512) = 512. The returned
        // pointer holds only until the next grow(), which may move the buffer.
        if (m_out.size() - at < n)
            m_out.resize(std::max(at + n, 2 * m_out.size()));
        m_size = at + n;
        return m_out.data() + at;
    }

    void appendByte(std::uint8_t b) { *grow(1) = b; }

    static void putU32(std::uint8_t* p, std::uint32_t v) { storeBigEndian(p, v); }

    void appendU32(std::uint32_t v) { putU32(grow(4), v); }

    void appendU64(std::uint64_t v) { storeBigEndian(grow(8), v); }

    bool length(std::size_t n)
    {
        if (n > std::numeric_limits<std::uint32_t>::max())
            return fail("length " + std::to_string(n) + " does not fit");
        appendU32(static_cast<std::uint32_t>(n));
        return true;
    }

    bool bytes(std::string_view s)
    {
        // Tested before grow() so that an oversized string reserves nothing; length() is called
        // here only to produce the error.
        if (s.size() > std::numeric_limits<std::uint32_t>::max())
            return length(s.size());
        std::uint8_t* p = grow(4 + s.size());
        putU32(p, static_cast<std::uint32_t>(s.size()));
        // An empty view may have a null data(), which memcpy must not be given even for zero
        // bytes.
        if (!s.empty())
            std::memcpy(p + 4, s.data(), s.size());
        return true;
    }

    // Writes a count, then each key and its tagged value, without a tag of its own, so that a
    // dictionary and an error's userInfo share it. Entries go out in the Dictionary's own order,
    // which has to be ascending for the decoder to accept them.
    bool dictionaryBody(const Dictionary& d, int depth)
    {
        if (!length(d.size()))
            return false;
        for (auto& [key, v] : d)
            if (!bytes(key) || !value(v, depth + 1))
                return false;
        return true;
    }

    bool value(const Value& v, int depth)
    {
        using K = Value::Kind;
        switch (v.kind()) {
        case K::Array:
        case K::Dictionary:
        case K::Error:
            // Only containers are limited: a number or string may sit one level below the deepest
            // permitted container. The decoder has the same limit, so nothing is encoded that it
            // would refuse for depth.
            if (depth > kMaxEnvelopeDepth)
                return fail("nesting deeper than " + std::to_string(kMaxEnvelopeDepth) + " levels");
            break;
        default:
            break;
        }
        switch (v.kind()) {
        case K::Nil:
            appendByte(TagNil);
            return true;
        case K::Boolean:
            appendByte(v.boolValue() ? TagTrue : TagFalse);
            return true;
        case K::Integer:
            appendByte(TagInteger);
            // The cast keeps the bit pattern, so -1 becomes eight FF bytes and the decoder's cast
            // back restores it. The separate tag for unsigned values keeps the two kinds apart
            // even when the number is the same.
            appendU64(static_cast<std::uint64_t>(v.int64Value()));
            return true;
        case K::Unsigned:
            appendByte(TagUnsigned);
            appendU64(v.uint64Value());
            return true;
        case K::Real:
            appendByte(TagReal);
            // The double travels as its raw bits, so no precision is lost to text or rounding.
            appendU64(std::bit_cast<std::uint64_t>(v.doubleValue()));
            return true;
        case K::Date:
            appendByte(TagDate);
            appendU64(std::bit_cast<std::uint64_t>(v.date()->seconds));
            return true;
        case K::Data: {
            appendByte(TagData);
            auto& d = *v.data();
            return bytes({ reinterpret_cast<const char*>(d.data()), d.size() });
        }
        case K::String:
            appendByte(TagString);
            return bytes(*v.string());
        case K::Array:
            appendByte(TagArray);
            if (!length(v.array()->size()))
                return false;
            for (auto& element : *v.array())
                if (!value(element, depth + 1))
                    return false;
            return true;
        case K::Dictionary:
            appendByte(TagDictionary);
            return dictionaryBody(*v.dictionary(), depth);
        case K::Url:
            appendByte(TagUrl);
            return bytes(v.url()->text);
        case K::Error: {
            auto& e = *v.error();
            appendByte(TagError);
            if (!bytes(e.domain))
                return false;
            appendU64(static_cast<std::uint64_t>(e.code));
            // The userInfo gets the error's own depth, so an error and its userInfo count as one
            // level together.
            return dictionaryBody(e.userInfo, depth);
        }
        case K::FileDescriptor: {
            auto& f = *v.fileDescriptor();
            appendByte(TagFileDescriptor);
            if (!f.valid()) {
                appendU32(kNoDescriptor);
                return true;
            }
            // A descriptor that occurs again reuses its slot: for f, g, f the slots written are 0,
            // 1, 0 and the header counts 2. The limit below therefore applies to distinct
            // descriptors, not to occurrences.
            std::size_t slot = 0;
            while (slot < m_slots.size() && !(m_slots[slot] == f))
                ++slot;
            if (slot == m_slots.size()) {
                if (m_slots.size() == kMaxEnvelopeDescriptors)
                    return fail("more than " + std::to_string(kMaxEnvelopeDescriptors) + " file descriptors");
                m_slots.push_back(f);
            }
            appendU32(static_cast<std::uint32_t>(slot));
            return true;
        }
        }
        return fail("unknown value kind");
    }

    std::vector<std::uint8_t> m_out;
    std::size_t m_size = 0;
    std::vector<FileDescriptor> m_slots;
    std::string m_error;
};

// Reads one message from spans it does not own, so the bytes and descriptors must outlive the
// decode() call. Each read checks the remaining length before it moves m_pos.
class Decoder {
public:
    Decoder(std::span<const std::uint8_t> bytes, std::span<const FileDescriptor> fds) : m_bytes(bytes), m_fds(fds) { }

    Result<Value> decode()
    {
        // The size test covers the whole 9-byte header, which is why the version byte and the
        // count below are read without checking for truncation.
        if (m_bytes.size() < sizeof kMagic + 1 + 4 || !std::equal(std::begin(kMagic), std::end(kMagic), m_bytes.begin()))
            return corrupt("bad magic");
        m_pos = sizeof kMagic;
        if (m_bytes[m_pos++] != kVersion)
            return corrupt("unsupported version " + std::to_string(m_bytes[m_pos - 1]));
        std::uint32_t count = 0;
        readU32(count);
        if (count != m_fds.size())
            return corrupt("expects " + std::to_string(count) + " file descriptors, received "
                + std::to_string(m_fds.size()));
        Value v;
        // The position is where reading stopped, not where the faulty item began: an unknown tag
        // straight after the header, at offset 9, is reported at byte 10.
        if (!value(v, 1))
            return corrupt(m_error + " at byte " + std::to_string(m_pos));
        // A message is one value and nothing more, so leftover bytes are an error rather than
        // ignored.
        if (m_pos != m_bytes.size())
            return corrupt(std::to_string(m_bytes.size() - m_pos) + " bytes after the value");
        return v;
    }

private:
    bool fail(std::string message)
    {
        m_error = std::move(message);
        return false;
    }

    // Cannot wrap below zero, because m_pos never moves past the end of the input.
    std::size_t remaining() const { return m_bytes.size() - m_pos; }

    bool readU32(std::uint32_t& v)
    {
        if (remaining() < 4)
            return fail("truncated");
        v = loadBigEndian<std::uint32_t>(m_bytes.data() + m_pos);
        m_pos += 4;
        return true;
    }

    bool readU64(std::uint64_t& v)
    {
        if (remaining() < 8)
            return fail("truncated");
        v = loadBigEndian<std::uint64_t>(m_bytes.data() + m_pos);
        m_pos += 8;
        return true;
    }

    bool readBytes(std::string& s)
    {
        std::uint32_t n;
        if (!readU32(n))
            return false;
        // Checked before the string is filled, so a huge claimed length fails without allocating.
        // Comparing with what is left also avoids adding n to m_pos, which could overflow.
        if (n > remaining())
            return fail("truncated: length " + std::to_string(n) + " past the end");
        s.assign(reinterpret_cast<const char*>(&m_bytes[m_pos]), n);
        m_pos += n;
        return true;
    }

    bool dictionaryBody(Dictionary& d, int depth)
    {
        std::uint32_t count;
        if (!readU32(count))
            return false;
        // Each entry takes at least a key length and a tag.
        if (count > remaining() / 5)
            return fail("truncated: " + std::to_string(count) + " entries cannot fit");
        // The count is bounded first: 4 bytes of key length plus 1 of tag make 5, so 12 bytes left
        // allow at most 2 entries.
        for (std::uint32_t k = 0; k < count; ++k) {
            std::string key;
            if (!readBytes(key))
                return false;
            // The last key in the map is the one decoded just before, so one comparison rules out
            // both disorder and duplicates. It also makes the end of the map the right hint for
            // the insertion below.
            if (!d.empty() && !(d.rbegin()->first < key))
                return fail("dictionary keys not in ascending order");
            // Decoded in place: a dictionary that fails half-way is dropped whole anyway.
            auto it = d.emplace_hint(d.end(), std::move(key), Value());
            if (!value(it->second, depth + 1))
                return false;
        }
        return true;
    }

    bool value(Value& out, int depth)
    {
        if (remaining() < 1)
            return fail("truncated");
        std::uint8_t tag = m_bytes[m_pos++];
        // Refused before any recursion, so the input cannot drive the call stack deeper than the
        // limit.
        if ((tag == TagArray || tag == TagDictionary || tag == TagError) && depth > kMaxEnvelopeDepth)
            return fail("nesting deeper than " + std::to_string(kMaxEnvelopeDepth) + " levels");
        std::uint64_t u64;
        std::uint32_t u32;
        std::string s;
        switch (tag) {
        case TagNil:
            out = Value();
            return true;
        case TagFalse:
        case TagTrue:
            out = Value(tag == TagTrue);
            return true;
        case TagInteger:
            if (!readU64(u64))
                return false;
            out = Value(static_cast<std::int64_t>(u64));
            return true;
        case TagUnsigned:
            if (!readU64(u64))
                return false;
            out = Value(u64);
            return true;
        case TagReal:
            if (!readU64(u64))
                return false;
            out = Value(std::bit_cast<double>(u64));
            return true;
        case TagDate:
            if (!readU64(u64))
                return false;
            out = Value(Date { std::bit_cast<double>(u64) });
            return true;
        case TagData:
            if (!readBytes(s))
                return false;
            out = Value(Data(s.begin(), s.end()));
            return true;
        case TagString:
            if (!readBytes(s))
                return false;
            out = Value(std::move(s));
            return true;
        case TagUrl:
            if (!readBytes(s))
                return false;
            out = Value(Url { std::move(s) });
            return true;
        case TagArray: {
            if (!readU32(u32))
                return false;
            // An element takes at least its tag byte, so a count above the bytes left cannot be
            // honest.
            if (u32 > remaining())
                return fail("truncated: " + std::to_string(u32) + " elements cannot fit");
            out = Value(Array());
            Array& array = *out.array();
            // Room for a small array at once, never for a count the input merely claims.
            array.reserve(std::min<std::uint32_t>(u32, 16));
            for (std::uint32_t k = 0; k < u32; ++k)
                if (!value(array.emplace_back(), depth + 1))
                    return false;
            return true;
        }
        case TagDictionary:
            out = Value(Dictionary());
            return dictionaryBody(*out.dictionary(), depth);
        case TagError: {
            // Built aside and moved into the result once domain, code and userInfo have all been
            // read.
            ErrorObject e;
            if (!readBytes(e.domain) || !readU64(u64))
                return false;
            e.code = static_cast<std::int64_t>(u64);
            if (!dictionaryBody(e.userInfo, depth))
                return false;
            out = Value(std::move(e));
            return true;
        }
        case TagFileDescriptor:
            if (!readU32(u32))
                return false;
            // Tested before the range check, which would otherwise reject the marker as a slot out
            // of range.
            if (u32 == kNoDescriptor) {
                out = Value(FileDescriptor());
                return true;
            }
            if (u32 >= m_fds.size())
                return fail("file descriptor slot " + std::to_string(u32) + " out of range");
            // Several values may name the same slot, each being made from the same entry of the
            // caller's list.
            out = Value(m_fds[u32]);
            return true;
        default:
            return fail("unknown tag " + std::to_string(tag));
        }
    }

    std::span<const std::uint8_t> m_bytes;
    std::span<const FileDescriptor> m_fds;
    std::size_t m_pos = 0;
    std::string m_error;
};

} // namespace

Result<EncodedEnvelope> encodeEnvelope(const Value& value)
{
    return Encoder().encode(value);
}

Result<EncodedEnvelope> encodeEnvelopeDictionary(std::initializer_list<EnvelopeEntry> entries)
{
    return Encoder().encode(entries);
}

// The descriptors must be in the order the encoder listed them, since the bytes know them only by
// index; a different number of them fails the decode.
Result<Value> decodeEnvelope(std::span<const std::uint8_t> bytes, std::span<const FileDescriptor> fds)
{
    return Decoder(bytes, fds).decode();
}

} // namespace qsx

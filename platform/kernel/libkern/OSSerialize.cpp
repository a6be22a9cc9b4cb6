/*
 * Builds property-list text piece by piece and turns such text back into objects. Reading covers
 * two syntaxes, XML and a brace form, each with a recursive-descent parser that moves through the
 * text with a Cursor. Both share the integer parsing, the nesting limit and the error path: a
 * syntax error throws a ParseError, Holders release the half-built objects as the stack unwinds,
 * and `runParser` turns the exception into a null result with a message. `OSUnserialize` picks the
 * parser from the first non-blank character, while `OSUnserializeXML` goes straight to the XML
 * one.
 */
#include "platform/kernel/libkern/OSSerialize.h"

#include "platform/kernel/libkern/OSContainers.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

OSDefineMetaClassAndStructors(OSSerialize, OSObject);

// `capacity` only reserves room in advance; the text grows past it when needed.
OSSerialize* OSSerialize::withCapacity(unsigned int capacity)
{
    auto* s = OSTypeAlloc(OSSerialize);
    if (s)
        s->m_text.reserve(capacity);
    return s;
}

bool OSSerialize::addChar(char c)
{
    m_text += c;
    return true;
}

bool OSSerialize::addString(const char* cString)
{
    if (!cString)
        return false;
    m_text += cString;
    return true;
}

// Escapes the three characters that would break element text, so "a<b&c" becomes "a&lt;b&amp;c",
// which `readText` decodes again. Quotes pass through unchanged, so the result suits text between
// tags, not attribute values.
bool OSSerialize::addXMLEscapedString(const char* cString)
{
    if (!cString)
        return false;
    for (const char* p = cString; *p; ++p) {
        switch (*p) {
        case '<': m_text += "&lt;"; break;
        case '>': m_text += "&gt;"; break;
        case '&': m_text += "&amp;"; break;
        default: m_text += *p;
        }
    }
    return true;
}

// The object argument is ignored. `tagString` is written as it stands, without escaping, so it
// must already be a valid tag name.
bool OSSerialize::addXMLStartTag(const OSObject*, const char* tagString)
{
    if (!tagString)
        return false;
    m_text += '<';
    m_text += tagString;
    m_text += '>';
    return true;
}

bool OSSerialize::addXMLEndTag(const char* tagString)
{
    if (!tagString)
        return false;
    m_text += "</";
    m_text += tagString;
    m_text += '>';
    return true;
}

namespace {

// Hand-written parsers: the kernel parses untrusted text (device-tree properties, matching strings
// from user space), so they bound their nesting and never read past the terminating NUL.
constexpr int kMaxDepth = 64;

// Thrown by `Cursor::fail` and caught in `runParser`; it carries the text that ends up in the
// caller's error string.
class ParseError {
public:
    std::string message;
};

// Releases an object on scope exit unless taken.
class Holder {
public:
    explicit Holder(OSObject* o = nullptr) : m_object(o) { }
    ~Holder()
    {
        if (m_object)
            m_object->release();
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    OSObject* get() const { return m_object; }
    // Hands the reference to the caller and empties the holder, so its destructor releases
    // nothing. The parsers call this only when a value is complete; every earlier exit leaves the
    // release to the destructor.
    OSObject* take()
    {
        OSObject* o = m_object;
        m_object = nullptr;
        return o;
    }

private:
    OSObject* m_object;
};

// A read position in the text that both parsers move only through `next()`, directly or by way of
// `skip()` and `skipSpace()`. That keeps the line count right and `m_pos` at or below the text
// size.
class Cursor {
public:
    explicit Cursor(std::string_view text) : m_text(text) { }

    bool atEnd() const { return m_pos >= m_text.size(); }
    // Gives NUL past the end. The text comes from a C string and so holds no NUL itself, which
    // lets callers compare the result without testing `atEnd()` first.
    char peek(std::size_t ahead = 0) const { return m_pos + ahead < m_text.size() ? m_text[m_pos + ahead] : '\0'; }
    char next()
    {
        const char c = peek();
        if (c == '\n')
            ++m_line;
        if (!atEnd())
            ++m_pos;
        return c;
    }
    // `substr` throws when its start lies beyond the size, so this relies on `m_pos` never passing
    // the end; at the end it sees an empty rest and returns false.
    bool startsWith(std::string_view s) const { return m_text.substr(m_pos).substr(0, s.size()) == s; }
    void skip(std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i)
            next();
    }
    void skipSpace()
    {
        while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            next();
    }
    // Does not return, so callers need no `return` after it. The line is the one reached when the
    // error was noticed, which for an unterminated string or tag may lie well after its start.
    [[noreturn]] void fail(const std::string& what) const
    {
        throw ParseError { what + " near line " + std::to_string(m_line) };
    }

private:
    std::string_view m_text;
    std::size_t m_pos = 0;
    int m_line = 1;
};

// Accepts an optional sign, then decimal digits or 0x and hexadecimal digits, and nothing else,
// not even blanks. `value` is written only on success.
bool parseInteger(std::string_view text, unsigned long long& value)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    // The size test asks for at least one digit after the prefix; a bare "0x" stays decimal and
    // fails at the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty())
        return false;
    unsigned long long v = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        // Tests for overflow before multiplying. In base 10, with v at 1844674407370955161, a
        // digit of 5 passes and gives the 64-bit maximum 18446744073709551615, while a digit of 6
        // lowers the limit to 1844674407370955160 and is refused.
        if (v > (~0ull - digit) / static_cast<unsigned>(base))
            return false;
        v = v * static_cast<unsigned>(base) + digit;
    }
    // A negative number becomes its 64-bit two's complement, so "-1" gives all ones.
    value = negative ? 0ull - v : v;
    return true;
}

// The cursor is passed only so that a bad number can be reported with its line. A size of 0 gets
// past both callers' own checks and is refused here.
OSObject* makeNumber(Cursor& c, std::string_view text, unsigned int bits)
{
    unsigned long long value = 0;
    if (!parseInteger(text, value))
        c.fail("bad integer \"" + std::string(text) + "\"");
    if (bits < 1 || bits > 64)
        c.fail("bad integer size " + std::to_string(bits));
    return OSNumber::withNumber(value, bits);
}

// Gives the six-bit value of a base64 character, or -1 for one outside the alphabet; the padding
// sign '=' also gives -1, so the caller must handle it first.
int base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// ---- XML -----------------------------------------------------------------------------------------

struct Tag {
    std::string name;
    std::string attributes;
    bool closing = false;
    bool empty = false; // <name/>
};

class XmlParser {
public:
    explicit XmlParser(std::string_view text) : m_c(text) { }

    // Accepts one value, bare or inside <plist>, with declarations and comments around it. Text
    // left over after the value is an error, so two values in a row are refused.
    OSObject* parseDocument()
    {
        skipMisc();
        bool wrapped = false;
        if (m_c.startsWith("<plist")) {
            Tag t = readTag();
            if (!t.empty)
                wrapped = true;
            else
                m_c.fail("empty plist");
            skipMisc();
        }
        Holder root(parseValue(readTag(), 0));
        skipMisc();
        if (wrapped) {
            Tag t = readTag();
            if (!t.closing || t.name != "plist")
                m_c.fail("expected </plist>");
            skipMisc();
        }
        if (!m_c.atEnd())
            m_c.fail("text after the value");
        return root.take();
    }

private:
    // Comments must be tested before the general "<!" case: that one stops at the first '>', which
    // would cut "<!-- a > b -->" short.
    void skipMisc()
    {
        for (;;) {
            m_c.skipSpace();
            if (m_c.startsWith("<?"))
                skipPast("?>");
            else if (m_c.startsWith("<!--"))
                skipPast("-->");
            else if (m_c.startsWith("<!"))
                skipPast(">");
            else
                return;
        }
    }

    void skipPast(std::string_view end)
    {
        while (!m_c.atEnd() && !m_c.startsWith(end))
            m_c.next();
        if (m_c.atEnd())
            m_c.fail("unterminated markup");
        m_c.skip(end.size());
    }

    // Reads one whole tag, opening, closing or self-closing, and leaves the cursor just after its
    // '>'. Names hold letters, digits and '_' only, so a comment or declaration met here fails as
    // a bad tag; callers run `skipMisc()` first wherever those are allowed.
    Tag readTag()
    {
        m_c.skipSpace();
        if (m_c.peek() != '<')
            m_c.fail("expected a tag");
        m_c.next();
        Tag t;
        if (m_c.peek() == '/') {
            t.closing = true;
            m_c.next();
        }
        while (!m_c.atEnd() && (std::isalnum(static_cast<unsigned char>(m_c.peek())) || m_c.peek() == '_'))
            t.name += m_c.next();
        if (t.name.empty())
            m_c.fail("bad tag");
        // Attributes are kept as raw text, leading blank included, and picked apart later only for
        // integers. A '/' ends them only when '>' follows, so a slash inside a value is kept.
        while (!m_c.atEnd() && m_c.peek() != '>' && !(m_c.peek() == '/' && m_c.peek(1) == '>'))
            t.attributes += m_c.next();
        if (m_c.peek() == '/') {
            t.empty = true;
            m_c.next();
        }
        if (m_c.next() != '>')
            m_c.fail("unterminated tag <" + t.name + ">");
        // Since a blank counts as attribute text, "</dict >" is refused as well.
        if (t.closing && (t.empty || !t.attributes.empty()))
            m_c.fail("bad closing tag </" + t.name + ">");
        return t;
    }

    // Character data up to the closing tag `name`, entities decoded.
    std::string readText(const std::string& name)
    {
        std::string text;
        for (;;) {
            if (m_c.atEnd())
                m_c.fail("unterminated <" + name + ">");
            if (m_c.peek() == '<')
                break;
            // Only these five named entities are known; numeric ones such as "&#65;" end in the
            // error. Each is consumed whole, so the '&' from "&amp;" is never read as the start of
            // another entity.
            if (m_c.peek() == '&') {
                if (m_c.startsWith("&lt;"))
                    text += '<', m_c.skip(4);
                else if (m_c.startsWith("&gt;"))
                    text += '>', m_c.skip(4);
                else if (m_c.startsWith("&amp;"))
                    text += '&', m_c.skip(5);
                else if (m_c.startsWith("&quot;"))
                    text += '"', m_c.skip(6);
                else if (m_c.startsWith("&apos;"))
                    text += '\'', m_c.skip(6);
                else
                    m_c.fail("unknown entity in <" + name + ">");
                continue;
            }
            text += m_c.next();
        }
        // The first '<' must open the matching closing tag, so text cannot contain child elements
        // or comments.
        Tag end = readTag();
        if (!end.closing || end.name != name)
            m_c.fail("expected </" + name + ">");
        return text;
    }

    // Finds the bit width of an integer: for ` size="32"` it takes the text between the quotes and
    // returns 32. Without the attribute the width is 64.
    unsigned int sizeAttribute(const std::string& attributes)
    {
        const auto at = attributes.find("size=");
        if (at == std::string::npos)
            return 64;
        std::size_t i = at + 5;
        const char quote = i < attributes.size() ? attributes[i] : '\0';
        if (quote != '"' && quote != '\'')
            m_c.fail("bad size attribute");
        const auto close = attributes.find(quote, i + 1);
        if (close == std::string::npos)
            m_c.fail("bad size attribute");
        unsigned long long bits = 0;
        // Checked while still 64 bits wide, so a huge size, or a negative one that wrapped round,
        // cannot shrink to a valid width in the cast below.
        if (!parseInteger(std::string_view(attributes).substr(i + 1, close - i - 1), bits) || bits > 64)
            m_c.fail("bad size attribute");
        return static_cast<unsigned int>(bits);
    }

    // Takes a tag that has already been read, because `parseArray` must look at the tag to tell
    // its own end from another element. The root has depth 0 and each container adds 1, so a value
    // at depth 64 is accepted and one at 65 fails, which bounds the recursion.
    OSObject* parseValue(const Tag& t, int depth)
    {
        if (depth > kMaxDepth)
            m_c.fail("nesting too deep");
        if (t.closing)
            m_c.fail("unexpected </" + t.name + ">");
        if (t.name == "dict")
            return t.empty ? OSDictionary::withCapacity(0) : parseDict(depth);
        if (t.name == "array")
            return t.empty ? OSArray::withCapacity(0) : parseArray(depth);
        if (t.name == "string")
            return OSString::withCString(t.empty ? "" : readText("string").c_str());
        if (t.name == "integer") {
            if (t.empty)
                m_c.fail("empty integer");
            std::string text = readText("integer");
            const auto first = text.find_first_not_of(" \t\r\n");
            const auto last = text.find_last_not_of(" \t\r\n");
            // Blanks around the digits are dropped because `parseInteger` refuses them. Text of
            // blanks alone becomes empty and is then reported as a bad integer.
            text = first == std::string::npos ? "" : text.substr(first, last - first + 1);
            return makeNumber(m_c, text, sizeAttribute(t.attributes));
        }
        if (t.name == "true" || t.name == "false") {
            // Both <true/> and <true></true> are accepted; the long form may hold nothing but
            // blanks.
            if (!t.empty) {
                Tag end = readTag();
                if (!end.closing || end.name != t.name)
                    m_c.fail("expected </" + t.name + ">");
            }
            return t.name == "true" ? kOSBooleanTrue : kOSBooleanFalse;
        }
        if (t.name == "data")
            return t.empty ? OSData::withCapacity(0) : decodeData(readText("data"));
        m_c.fail("unknown tag <" + t.name + ">");
    }

    // Collects six bits per character and emits a byte whenever eight are there. For "TWE=", T
    // (19) and W (22) make 12 bits, giving byte 77 with 4 bits left; E (4) makes 10, giving byte
    // 97, and the last 2 bits are dropped. Older bits shifted out of the accumulator have already
    // been emitted.
    OSObject* decodeData(const std::string& text)
    {
        std::string bytes;
        std::uint32_t accumulator = 0;
        int bits = 0;
        bool padding = false;
        for (char ch : text) {
            if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r')
                continue;
            if (ch == '=') {
                padding = true;
                continue;
            }
            const int v = base64Value(ch);
            // After the first '=' only blanks and further '=' may follow.
            if (v < 0 || padding)
                m_c.fail("bad base64 in <data>");
            accumulator = (accumulator << 6) | static_cast<std::uint32_t>(v);
            bits += 6;
            if (bits >= 8) {
                bits -= 8;
                bytes += static_cast<char>((accumulator >> bits) & 0xFF);
            }
        }
        return OSData::withBytes(bytes.data(), static_cast<unsigned int>(bytes.size()));
    }

    OSObject* parseDict(int depth)
    {
        Holder dict(OSDictionary::withCapacity(4));
        auto* d = static_cast<OSDictionary*>(dict.get());
        for (;;) {
            skipMisc();
            Tag t = readTag();
            if (t.closing && t.name == "dict")
                return dict.take();
            if (t.name != "key" || t.closing)
                m_c.fail("expected <key> in <dict>");
            const std::string key = t.empty ? std::string() : readText("key");
            skipMisc();
            // The Holder drops the parser's reference at the end of each round, so the dictionary
            // has to keep one of its own. A null value is refused before it reaches `setObject`.
            Holder value(parseValue(readTag(), depth + 1));
            if (!value.get() || !d->setObject(key.c_str(), value.get()))
                m_c.fail("cannot store the value of key \"" + key + "\"");
        }
    }

    OSObject* parseArray(int depth)
    {
        Holder array(OSArray::withCapacity(4));
        auto* a = static_cast<OSArray*>(array.get());
        for (;;) {
            skipMisc();
            Tag t = readTag();
            if (t.closing && t.name == "array")
                return array.take();
            // A closing tag other than </array> also gets here and is refused by `parseValue`.
            Holder value(parseValue(t, depth + 1));
            if (!value.get() || !a->setObject(value.get()))
                m_c.fail("cannot store an array element");
        }
    }

    Cursor m_c;
};

// ---- the brace form ------------------------------------------------------------------------------

class BraceParser {
public:
    explicit BraceParser(std::string_view text) : m_c(text) { }

    OSObject* parseDocument()
    {
        Holder root(parseValue(0));
        m_c.skipSpace();
        if (!m_c.atEnd())
            m_c.fail("text after the value");
        return root.take();
    }

private:
    static bool isWordChar(char c)
    {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == '+' || c == ':'
            || c == '/' || c == '@' || c == ',';
    }

    // Reads up to the same kind of quote that opened the string, so "it's" needs no escape inside
    // double quotes. After a backslash, n and t mean newline and tab; other characters stand for
    // themselves, which is how the quote or a backslash is included.
    std::string quoted()
    {
        const char quote = m_c.next();
        std::string text;
        for (;;) {
            if (m_c.atEnd())
                m_c.fail("unterminated string");
            char ch = m_c.next();
            if (ch == quote)
                return text;
            if (ch == '\\' && !m_c.atEnd()) {
                ch = m_c.next();
                if (ch == 'n')
                    ch = '\n';
                else if (ch == 't')
                    ch = '\t';
            }
            text += ch;
        }
    }

    // The first non-blank character chooses the kind of value. Each branch consumes its whole
    // value and leaves any separator after it to the caller.
    OSObject* parseValue(int depth)
    {
        if (depth > kMaxDepth)
            m_c.fail("nesting too deep");
        m_c.skipSpace();
        const char ch = m_c.peek();
        if (ch == '{')
            return parseDict(depth);
        if (ch == '(')
            return parseArray(depth);
        if (ch == '\'' || ch == '"')
            return OSString::withCString(quoted().c_str());
        if (ch == '<')
            return parseData();
        // Must come before the bare-word case, because '.' is a word character and ".true." would
        // otherwise become a string.
        if (m_c.startsWith(".true.")) {
            m_c.skip(6);
            return kOSBooleanTrue;
        }
        if (m_c.startsWith(".false.")) {
            m_c.skip(7);
            return kOSBooleanFalse;
        }
        std::string word;
        // A bare word ends at ':' only for a number's size suffix.
        while (!m_c.atEnd() && isWordChar(m_c.peek()) && m_c.peek() != ':' && m_c.peek() != ',')
            word += m_c.next();
        if (word.empty())
            m_c.fail(m_c.atEnd() ? "unexpected end of text" : std::string("unexpected '") + m_c.peek() + "'");
        const char first = word.front();
        // A word that starts with a digit or a sign has to be a number: "10" or "0x1f" works,
        // while "10abc" is an error and needs quotes to be a string.
        if (std::isdigit(static_cast<unsigned char>(first)) || first == '-' || first == '+') {
            unsigned int bits = 64;
            // An optional width follows the colon, so "32:16" is the value 32 in 16 bits. A colon
            // without digits leaves `size` empty, which `parseInteger` refuses.
            if (m_c.peek() == ':') {
                m_c.next();
                std::string size;
                while (std::isdigit(static_cast<unsigned char>(m_c.peek())))
                    size += m_c.next();
                unsigned long long b = 0;
                if (!parseInteger(size, b) || b > 64)
                    m_c.fail("bad number size");
                bits = static_cast<unsigned int>(b);
            }
            return makeNumber(m_c, word, bits);
        }
        return OSString::withCString(word.c_str());
    }

    // A key becomes a string even if it looks like a number or a boolean, so `1 = x;` stores under
    // "1".
    OSObject* parseKey()
    {
        m_c.skipSpace();
        const char ch = m_c.peek();
        if (ch == '\'' || ch == '"')
            return OSString::withCString(quoted().c_str());
        std::string word;
        while (!m_c.atEnd() && isWordChar(m_c.peek()) && m_c.peek() != ':' && m_c.peek() != ',')
            word += m_c.next();
        if (word.empty())
            m_c.fail("expected a key");
        return OSString::withCString(word.c_str());
    }

    OSObject* parseDict(int depth)
    {
        m_c.next(); // '{'
        Holder dict(OSDictionary::withCapacity(4));
        auto* d = static_cast<OSDictionary*>(dict.get());
        for (;;) {
            m_c.skipSpace();
            if (m_c.peek() == '}') {
                m_c.next();
                return dict.take();
            }
            Holder key(parseKey());
            m_c.skipSpace();
            if (m_c.next() != '=')
                m_c.fail("expected '=' after a key");
            Holder value(parseValue(depth + 1));
            m_c.skipSpace();
            // The semicolon is required after the last entry too: `{ a = 1; }` is accepted, `{ a =
            // 1 }` is not.
            if (m_c.next() != ';')
                m_c.fail("expected ';' after a value");
            if (!value.get() || !d->setObject(static_cast<OSString*>(key.get()), value.get()))
                m_c.fail("cannot store a dictionary value");
        }
    }

    OSObject* parseArray(int depth)
    {
        m_c.next(); // '('
        Holder array(OSArray::withCapacity(4));
        auto* a = static_cast<OSArray*>(array.get());
        m_c.skipSpace();
        // The empty array is handled here because the loop below expects a value first. For the
        // same reason a trailing comma, as in `(1,)`, fails at the ')'.
        if (m_c.peek() == ')') {
            m_c.next();
            return array.take();
        }
        for (;;) {
            Holder value(parseValue(depth + 1));
            if (!value.get() || !a->setObject(value.get()))
                m_c.fail("cannot store an array element");
            m_c.skipSpace();
            const char ch = m_c.next();
            if (ch == ')')
                return array.take();
            if (ch != ',')
                m_c.fail("expected ',' or ')' in an array");
        }
    }

    // Reads hexadecimal bytes, two digits each, first digit high: "<0a ff>" gives 10 and 255.
    // Blanks are skipped even between the two digits of a byte, and `<>` gives empty data.
    OSObject* parseData()
    {
        m_c.next(); // '<'
        std::string bytes;
        int nibbles = 0;
        unsigned value = 0;
        for (;;) {
            if (m_c.atEnd())
                m_c.fail("unterminated data");
            const char ch = m_c.next();
            if (ch == '>')
                break;
            if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r')
                continue;
            if (!std::isxdigit(static_cast<unsigned char>(ch)))
                m_c.fail("bad hexadecimal digit in data");
            value = value * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : (std::tolower(ch) - 'a' + 10));
            if (++nibbles == 2) {
                bytes += static_cast<char>(value);
                nibbles = 0;
                value = 0;
            }
        }
        if (nibbles)
            m_c.fail("odd number of hexadecimal digits in data");
        return OSData::withBytes(bytes.data(), static_cast<unsigned int>(bytes.size()));
    }

    Cursor m_c;
};

// Runs either parser and turns its outcome into the public result. `*errorString` is cleared
// first, so it stays null after success. The null test must precede the `string_view`, which
// cannot be built from a null pointer.
template <typename Parser>
OSObject* runParser(const char* buffer, OSString** errorString)
{
    if (errorString)
        *errorString = nullptr;
    if (!buffer) {
        if (errorString)
            *errorString = OSString::withCString("no text");
        return nullptr;
    }
    try {
        Parser parser { std::string_view(buffer) };
        OSObject* result = parser.parseDocument();
        // Syntax errors leave by exception, so a null result here means that the object could not
        // be made.
        if (!result && errorString)
            *errorString = OSString::withCString("out of memory");
        return result;
    } catch (const ParseError& e) {
        if (errorString)
            *errorString = OSString::withCString(e.message.c_str());
        return nullptr;
    }
}

} // namespace

OSObject* OSUnserializeXML(const char* buffer, OSString** errorString)
{
    return runParser<XmlParser>(buffer, errorString);
}

OSObject* OSUnserialize(const char* buffer, OSString** errorString)
{
    const char* p = buffer;
    while (p && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
        ++p;
    // Text that starts with '<' is taken as XML, so the brace form's hexadecimal data can stand
    // inside a dictionary or array but not as the whole text.
    if (p && *p == '<')
        return runParser<XmlParser>(buffer, errorString);
    // Gets `buffer` rather than `p`, so that line numbers in errors count the leading blank lines.
    // A null buffer also ends up here, and `runParser` reports it.
    return runParser<BraceParser>(buffer, errorString);
}

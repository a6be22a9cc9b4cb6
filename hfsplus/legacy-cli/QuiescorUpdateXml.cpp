// The update check's request document and the strict reader of the update service's answer.
#include "QuiescorUpdateXml.h"

#include <algorithm>
#include <cstddef>

namespace quiescor {

namespace {

// Builds the update request as UTF-16 XML and pulls one text out of the XML answer. For the
// request, the version is split at its dots, each value is escaped into an element, and the
// finished UTF-8 string is converted to UTF-16 in one step. For the answer, the leading bytes
// choose a decoder, the decoded characters are checked and their line ends unified, and a
// single-pass reader walks them with one shared position. That reader refuses a document that
// breaks one of its rules, even when the wanted element has already been found.
constexpr char32_t kReplacement = 0xFFFD;
// Deeper answers are refused rather than followed: the service's answer is two levels deep.
constexpr std::size_t kMaximumDepth = 256;

// The characters XML 1.0 allows in a document. Surrogates, U+FFFE, U+FFFF and the control
// characters other than tab, line feed and carriage return fall outside, so U+0000 is refused too.
bool isXmlChar(char32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD)
        || (c >= 0x10000 && c <= 0x10FFFF);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF. With `replace`, a byte that
// starts no valid character becomes U+FFFD; without it, the text is refused.
std::optional<std::u32string> decodeUtf8(std::span<const std::uint8_t> bytes, bool replace)
{
    std::u32string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t b = bytes[i];
        std::size_t length = 0;
        char32_t c = 0;
        // The least code point that needs this many bytes. A smaller decoded value is an overlong
        // form: E0 80 80 decodes to 0, below 0x800, and is rejected.
        char32_t smallest = 0;
        if (b < 0x80) {
            length = 1;
            c = b;
        } else if (b >= 0xC2 && b <= 0xDF) {
            length = 2;
            c = b & 0x1F;
            smallest = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3;
            c = b & 0x0F;
            smallest = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4;
            c = b & 0x07;
            smallest = 0x10000;
        }
        // Checked before the continuation bytes are read, so a sequence cut off by the end of the
        // input never indexes past it. E2 82 AC passes and gives 2, then 0x82, then 0x20AC.
        bool valid = length != 0 && i + length <= bytes.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80)
                valid = false;
            else
                c = (c << 6) | (bytes[i + k] & 0x3F);
        }
        if (valid && (c < smallest || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)))
            valid = false;
        if (!valid) {
            if (!replace)
                return std::nullopt;
            out.push_back(kReplacement);
            // Only one byte is skipped, so the bytes after a bad lead byte get their own chance.
            // E2 82 41 becomes two U+FFFD followed by "A", and the "A" is not lost.
            ++i;
            continue;
        }
        out.push_back(c);
        i += length;
    }
    return out;
}

// Strict as well: an odd byte count, a low surrogate without a high one before it, or a high one
// without a low one after it refuses the whole text. A byte-order mark must already have been
// removed by the caller, otherwise it would be decoded as a character.
std::optional<std::u32string> decodeUtf16(std::span<const std::uint8_t> bytes, bool bigEndian)
{
    if (bytes.size() % 2 != 0)
        return std::nullopt;
    std::u32string out;
    out.reserve(bytes.size() / 2);
    auto unit = [&](std::size_t at) -> char32_t {
        return bigEndian ? char32_t(bytes[at] << 8 | bytes[at + 1]) : char32_t(bytes[at + 1] << 8 | bytes[at]);
    };
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        const char32_t u = unit(i);
        if (u >= 0xDC00 && u <= 0xDFFF)
            return std::nullopt;
        if (u >= 0xD800 && u <= 0xDBFF) {
            // The size is even here, so a unit starting at i + 2 is complete whenever i + 2 is
            // inside the input.
            if (i + 2 >= bytes.size())
                return std::nullopt;
            const char32_t low = unit(i + 2);
            if (low < 0xDC00 || low > 0xDFFF)
                return std::nullopt;
            // Each surrogate carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600. The extra step of two below, added to the loop's own, passes over the low
            // surrogate.
            out.push_back(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
            i += 2;
            continue;
        }
        out.push_back(u);
    }
    return out;
}

// Does not check its argument, so callers must pass a valid code point; both callers only hand
// over characters that satisfy isXmlChar. U+00E9 becomes C3 A9.
void appendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Makes text fit for element content. Quotes stay as they are, so the result is not suitable for
// an attribute value. Invalid UTF-8 and characters XML forbids, such as U+0001, come out as
// U+FFFD, which keeps the document well formed whatever the version string holds.
std::string escapedText(std::string_view utf8)
{
    // Dereferencing without a test is sound because decodeUtf8 returns no value only when
    // `replace` is false.
    const std::u32string characters
        = *decodeUtf8(std::span(reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size()), true);
    std::string out;
    for (const char32_t c : characters) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '\r')
            out += "&#13;"; // a literal one would reach the reader as a line feed
        else
            appendUtf8(out, isXmlChar(c) ? c : kReplacement);
    }
    return out;
}

// The name is written unescaped and must therefore be a valid XML name; only the text may be
// arbitrary.
std::string element(std::string_view name, std::string_view text)
{
    std::string out;
    out.append("<").append(name).append(">");
    out.append(escapedText(text));
    out.append("</").append(name).append(">");
    return out;
}

// ---- reading ----------------------------------------------------------------------------------------

enum class Family { EightBit, Utf8Mark, Utf16LittleEndian, Utf16BigEndian };

// Folds only A to Z, independent of any locale. A character beyond ASCII in `a` matches nothing in
// the ASCII names it is compared with.
bool equalsIgnoringAsciiCase(std::u32string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char32_t x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z')
            x += 'a' - 'A';
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y + ('a' - 'A'));
        if (x != static_cast<unsigned char>(y))
            return false;
    }
    return true;
}

// The colon counts as an ordinary name character, so prefixes are not split off: "u:result" is one
// name and does not equal "result".
bool isNameStartChar(char32_t c)
{
    return c == ':' || (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0xD6)
        || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D)
        || (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F)
        || (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF)
        || (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool isNameChar(char32_t c)
{
    return isNameStartChar(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7
        || (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

bool isSpace(char32_t c) { return c == 0x20 || c == 0x9 || c == 0xD || c == 0xA; }

// One pass over a decoded document: checks that it is well formed and keeps the text of the first
// /tessarilupdateresult/result element.
class AnswerReader {
public:
    AnswerReader(std::u32string text, Family family) : m_s(std::move(text)), m_family(family) { }

    // False when the document is not well formed.
    bool read()
    {
        // The character after "<?xml" is tested because "<?xml-stylesheet" starts the same way but
        // is a processing instruction, which misc() handles.
        if (startsWith(U"<?xml") && m_i + 5 < m_s.size() && (isSpace(m_s[m_i + 5]) || m_s[m_i + 5] == '?')) {
            if (!declaration())
                return false;
        } else if (m_family == Family::Utf16LittleEndian || m_family == Family::Utf16BigEndian) {
            // Without a declaration, UTF-16 is told by its byte-order mark alone.
            if (!m_hadByteOrderMark)
                return false;
        }
        // Space, comments and processing instructions may stand before the root. A document type
        // stops misc() at its "<" and is then refused by the root's start tag, since "!" cannot
        // begin a name.
        if (!misc())
            return false;
        if (m_i >= m_s.size() || m_s[m_i] != '<')
            return false;
        if (!rootElement())
            return false;
        // After the root only the same harmless items may follow; a second element or stray text
        // leaves m_i short of the end and fails the document.
        return misc() && m_i == m_s.size();
    }

    // Must be called before read(), which consults the flag for the two UTF-16 families. Without
    // the call the document counts as unmarked.
    void setByteOrderMark(bool had) { m_hadByteOrderMark = had; }
    // Look at this only after read() has returned true: the value is stored when the element
    // closes, and the rest of the document may still turn out malformed. No value means there was
    // no such element, while an empty one gives an empty string.
    const std::optional<std::u32string>& result() const { return m_result; }

private:
    // An element whose end tag has not been read yet. The name is kept to match that end tag, the
    // namespace so that children can inherit it.
    struct Open {
        std::u32string name;
        std::u32string defaultNamespace;
    };

    bool startsWith(std::u32string_view prefix) const
    {
        // The subtraction is unsigned and relies on m_i never passing the end of m_s. Code that
        // advances m_i by a fixed amount must first have matched that many characters.
        return m_s.size() - m_i >= prefix.size() && std::u32string_view(m_s).substr(m_i, prefix.size()) == prefix;
    }
    bool skip(std::u32string_view prefix)
    {
        if (!startsWith(prefix))
            return false;
        m_i += prefix.size();
        return true;
    }
    bool spaces()
    {
        const std::size_t start = m_i;
        while (m_i < m_s.size() && isSpace(m_s[m_i]))
            ++m_i;
        return m_i > start;
    }
    // Moves m_i only when a name is found, so a failed call leaves the position where it was.
    std::optional<std::u32string> name()
    {
        if (m_i >= m_s.size() || !isNameStartChar(m_s[m_i]))
            return std::nullopt;
        const std::size_t start = m_i++;
        while (m_i < m_s.size() && isNameChar(m_s[m_i]))
            ++m_i;
        return m_s.substr(start, m_i - start);
    }
    bool equalsSign()
    {
        spaces();
        if (!skip(U"="))
            return false;
        spaces();
        return true;
    }
    // A quoted literal without markup: the declaration's values.
    std::optional<std::u32string> plainLiteral()
    {
        if (m_i >= m_s.size() || (m_s[m_i] != '"' && m_s[m_i] != '\''))
            return std::nullopt;
        const char32_t quote = m_s[m_i++];
        const std::size_t start = m_i;
        while (m_i < m_s.size() && m_s[m_i] != quote)
            ++m_i;
        if (m_i >= m_s.size())
            return std::nullopt;
        // The length is taken before the increment, so the closing quote is left out of the value
        // while m_i ends up behind it.
        return m_s.substr(start, m_i++ - start);
    }

    bool declaration()
    {
        m_i += 5; // "<?xml"
        if (!spaces() || !skip(U"version") || !equalsSign())
            return false;
        const std::optional<std::u32string> version = plainLiteral();
        // Accepts "1." followed by one or more digits, so "1.0" and "1.1" pass while "1." and
        // "2.0" do not.
        if (!version || version->size() < 3 || version->substr(0, 2) != U"1."
            || !std::all_of(version->begin() + 2, version->end(), [](char32_t c) { return c >= '0' && c <= '9'; }))
            return false;
        std::optional<std::u32string> encoding;
        // The parts must come in the order version, encoding, standalone, each set off by space.
        // If the space is missing the following tests are skipped, and the search for "?>" then
        // fails on whatever stands there.
        bool hadSpace = spaces();
        if (hadSpace && skip(U"encoding")) {
            if (!equalsSign() || !(encoding = plainLiteral()) || !validEncodingName(*encoding))
                return false;
            hadSpace = spaces();
        }
        if (hadSpace && skip(U"standalone")) {
            if (!equalsSign())
                return false;
            const std::optional<std::u32string> standalone = plainLiteral();
            if (!standalone || (*standalone != U"yes" && *standalone != U"no"))
                return false;
            spaces();
        }
        if (!skip(U"?>"))
            return false;
        return encodingAgrees(encoding);
    }

    static bool validEncodingName(const std::u32string& encoding)
    {
        if (encoding.empty()
            || !((encoding[0] >= 'A' && encoding[0] <= 'Z') || (encoding[0] >= 'a' && encoding[0] <= 'z')))
            return false;
        return std::all_of(encoding.begin(), encoding.end(), [](char32_t c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_'
                || c == '-';
        });
    }

    // The declared encoding must be the one the bytes are in: a document labelled UTF-16 whose bytes
    // are 8-bit is no document.
    bool encodingAgrees(const std::optional<std::u32string>& encoding) const
    {
        switch (m_family) {
        case Family::Utf16LittleEndian:
        case Family::Utf16BigEndian:
            // UTF-16 that names no encoding is accepted only with a byte-order mark. When a name
            // is given, it may be the general one or the one for the byte order found:
            // little-endian bytes labelled "UTF-16BE" are refused.
            if (!encoding)
                return m_hadByteOrderMark;
            return equalsIgnoringAsciiCase(*encoding, "UTF-16")
                || equalsIgnoringAsciiCase(*encoding, m_family == Family::Utf16LittleEndian ? "UTF-16LE" : "UTF-16BE");
        case Family::Utf8Mark:
            return !encoding || equalsIgnoringAsciiCase(*encoding, "UTF-8");
        case Family::EightBit:
            // The 8-bit encodings were chosen from this declaration before decoding (eightBitEncoding).
            return true;
        }
        return false;
    }

    bool comment()
    {
        m_i += 4; // "<!--"
        while (m_i < m_s.size()) {
            // Inside a comment "--" may only be the start of "-->", so the first one decides: a
            // comment ending in "--->" is refused.
            if (startsWith(U"--"))
                return skip(U"-->");
            ++m_i;
        }
        return false;
    }
    bool processingInstruction()
    {
        m_i += 2; // "<?"
        const std::optional<std::u32string> target = name();
        // The target "xml" in any case is reserved. This also refuses a declaration that does not
        // stand at the very start, for example after a space.
        if (!target || equalsIgnoringAsciiCase(*target, "xml"))
            return false;
        if (skip(U"?>"))
            return true;
        if (!spaces())
            return false;
        while (m_i < m_s.size()) {
            if (skip(U"?>"))
                return true;
            ++m_i;
        }
        return false;
    }
    // Returns true at the first thing it does not handle, including the end of the text, and
    // leaves m_i there for the caller to judge. False means a comment or instruction was
    // malformed.
    bool misc()
    {
        for (;;) {
            spaces();
            if (startsWith(U"<!--")) {
                if (!comment())
                    return false;
            } else if (startsWith(U"<?")) {
                if (!processingInstruction())
                    return false;
            } else {
                return true;
            }
        }
    }

    // A reference after "&": appends what it stands for.
    bool reference(std::u32string& out)
    {
        ++m_i; // "&"
        if (skip(U"#")) {
            const bool hex = skip(U"x");
            char32_t value = 0;
            std::size_t digits = 0;
            while (m_i < m_s.size() && m_s[m_i] != ';') {
                const char32_t c = m_s[m_i];
                int digit = -1;
                if (c >= '0' && c <= '9')
                    digit = static_cast<int>(c - '0');
                else if (hex && c >= 'a' && c <= 'f')
                    digit = static_cast<int>(c - 'a' + 10);
                else if (hex && c >= 'A' && c <= 'F')
                    digit = static_cast<int>(c - 'A' + 10);
                if (digit < 0)
                    return false;
                value = value * (hex ? 16 : 10) + static_cast<char32_t>(digit);
                // Tested after each digit, so the value cannot overflow: at most 0x10FFFF goes
                // into the next multiplication by 16, which fits in 32 bits. "&#x41;" gives 4,
                // then 4 * 16 + 1 = 65, the letter A.
                if (value > 0x10FFFF)
                    return false;
                ++digits;
                ++m_i;
            }
            // Refuses "&#;", a reference cut off by the end of the text, and forbidden characters
            // such as "&#0;". The input was checked for these characters before parsing, but a
            // reference can bring in new ones.
            if (digits == 0 || !skip(U";") || !isXmlChar(value))
                return false;
            out.push_back(value);
            return true;
        }
        const std::optional<std::u32string> entity = name();
        if (!entity || !skip(U";"))
            return false;
        if (*entity == U"lt")
            out.push_back('<');
        else if (*entity == U"gt")
            out.push_back('>');
        else if (*entity == U"amp")
            out.push_back('&');
        else if (*entity == U"apos")
            out.push_back('\'');
        else if (*entity == U"quot")
            out.push_back('"');
        else
            return false; // no document type declares others
        return true;
    }

    // After "<": the name, the attributes, and whether the element is empty ("/>").
    bool startTag(Open& open, bool& empty)
    {
        // The caller guarantees that m_i stands on "<".
        ++m_i;
        const std::optional<std::u32string> elementName = name();
        if (!elementName)
            return false;
        open.name = *elementName;
        std::vector<std::u32string> seen;
        for (;;) {
            // Space is optional before the end of the tag but required before an attribute, so
            // a="1"b="2" is refused.
            const bool hadSpace = spaces();
            if (skip(U"/>")) {
                empty = true;
                return true;
            }
            if (skip(U">")) {
                empty = false;
                return true;
            }
            if (!hadSpace)
                return false;
            const std::optional<std::u32string> attribute = name();
            if (!attribute || !equalsSign())
                return false;
            // A repeated attribute name makes the document malformed. Names are compared as
            // written, prefix included.
            if (std::find(seen.begin(), seen.end(), *attribute) != seen.end())
                return false;
            seen.push_back(*attribute);
            if (m_i >= m_s.size() || (m_s[m_i] != '"' && m_s[m_i] != '\''))
                return false;
            const char32_t quote = m_s[m_i++];
            std::u32string value;
            for (;;) {
                // A literal "<" is not allowed in an attribute value, nor may the text end before
                // the closing quote.
                if (m_i >= m_s.size() || m_s[m_i] == '<')
                    return false;
                const char32_t c = m_s[m_i];
                if (c == quote) {
                    ++m_i;
                    break;
                }
                if (c == '&') {
                    if (!reference(value))
                        return false;
                    continue;
                }
                // Literal white space of any kind becomes a space, while a character given by
                // reference() above is kept as it is.
                value.push_back(isSpace(c) ? char32_t(' ') : c);
                ++m_i;
            }
            // Other attributes are checked for form and then dropped. An empty xmlns value takes
            // the element back out of an inherited namespace.
            if (*attribute == U"xmlns")
                open.defaultNamespace = value;
        }
    }

    bool rootElement()
    {
        // Open elements are kept in this vector instead of in recursive calls, so nesting in the
        // answer does not use up the call stack.
        std::vector<Open> stack;
        std::size_t captureDepth = 0; // the stack size of the result element while it is read
        std::u32string captured;
        // Only asks whether a capture is running, not at which depth, so text in nested elements
        // counts too: "<result>a<b>c</b></result>" gives "ac". Comments add nothing and do not
        // split the text.
        auto text = [&](std::u32string_view piece) {
            if (captureDepth != 0)
                captured.append(piece);
        };
        auto open = [&]() -> bool {
            Open element;
            // Inherited before the tag is read, so that the element's own xmlns can override it.
            if (!stack.empty())
                element.defaultNamespace = stack.back().defaultNamespace;
            bool empty = false;
            if (!startTag(element, empty))
                return false;
            const bool inNoNamespace = element.defaultNamespace.empty();
            // The stack is empty only for the root, so this is decided once. An element in a
            // default namespace does not match, whatever its name.
            if (stack.empty())
                m_rootMatches = inNoNamespace && element.name == U"tessarilupdateresult";
            // A stack size of 1 means a direct child of the root. Once m_result is set, later
            // elements of the same name are ignored, though still checked for form.
            const bool isResult = stack.size() == 1 && m_rootMatches && !m_result && captureDepth == 0 && inNoNamespace
                && element.name == U"result";
            if (isResult) {
                if (empty)
                    m_result = std::u32string();
                else
                    captureDepth = stack.size() + 1;
            }
            if (!empty) {
                // With 256 elements open, one more start tag fails the document; an element closed
                // by "/>" is still accepted there because it is never pushed.
                if (stack.size() >= kMaximumDepth)
                    return false;
                stack.push_back(std::move(element));
            }
            return true;
        };

        // If the root is an empty element nothing is pushed, the loop below does not run, and the
        // document is well formed but has no result.
        if (!open())
            return false;
        while (!stack.empty()) {
            if (m_i >= m_s.size())
                return false;
            // The longer openings are tested before the plain "<", which would otherwise treat
            // them as start tags and fail on their second character.
            if (startsWith(U"</")) {
                m_i += 2;
                const std::optional<std::u32string> closing = name();
                spaces();
                if (!closing || *closing != stack.back().name || !skip(U">"))
                    return false;
                // Compared before the pop, while the closing element is still counted. For the
                // result element under the root both sides are 2; for a child inside it the stack
                // size is 3 and the capture goes on.
                if (captureDepth == stack.size()) {
                    m_result = captured;
                    captureDepth = 0;
                }
                stack.pop_back();
            } else if (startsWith(U"<!--")) {
                if (!comment())
                    return false;
            } else if (startsWith(U"<![CDATA[")) {
                m_i += 9;
                // The content is taken verbatim up to the first "]]>": "&" and "<" have no meaning
                // in it.
                const std::size_t end = m_s.find(U"]]>", m_i);
                if (end == std::u32string::npos)
                    return false;
                text(std::u32string_view(m_s).substr(m_i, end - m_i));
                m_i = end + 3;
            } else if (startsWith(U"<?")) {
                if (!processingInstruction())
                    return false;
            } else if (startsWith(U"<!")) {
                // Any other "<!" construct inside an element is refused.
                return false;
            } else if (m_s[m_i] == '<') {
                if (!open())
                    return false;
            } else if (m_s[m_i] == '&') {
                std::u32string referenced;
                if (!reference(referenced))
                    return false;
                text(referenced);
            } else {
                const std::size_t start = m_i;
                while (m_i < m_s.size() && m_s[m_i] != '<' && m_s[m_i] != '&')
                    ++m_i;
                const std::u32string_view data = std::u32string_view(m_s).substr(start, m_i - start);
                // XML forbids a bare "]]>" in character data; written as "]]&gt;" it passes,
                // because the run ends at "&".
                if (data.find(U"]]>") != std::u32string_view::npos)
                    return false;
                text(data);
            }
        }
        return true;
    }

    std::u32string m_s;
    std::size_t m_i = 0;
    Family m_family;
    bool m_hadByteOrderMark = false;
    bool m_rootMatches = false;
    std::optional<std::u32string> m_result;
};

// For a document without byte-order mark whose first bytes are 8-bit: the encoding its declaration
// names ("" when it names none, or has none), read as ASCII before anything is decoded.
std::string declaredEightBitEncoding(std::span<const std::uint8_t> bytes)
{
    // Looks at no more than the first 512 bytes, and only loosely: the exact form of the
    // declaration is checked by AnswerReader after decoding.
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), std::min<std::size_t>(bytes.size(), 512));
    if (!text.starts_with("<?xml"))
        return {};
    const std::size_t end = text.find("?>");
    const std::size_t at = text.find("encoding", 5);
    // An "encoding" found after the "?>" belongs to the document's content and is not the
    // declaration's.
    if (end == std::string_view::npos || at == std::string_view::npos || at > end)
        return {};
    std::size_t i = at + 8;
    while (i < end && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n' || text[i] == '='))
        ++i;
    if (i >= end || (text[i] != '"' && text[i] != '\''))
        return {};
    const char quote = text[i++];
    const std::size_t close = text.find(quote, i);
    if (close == std::string_view::npos || close > end)
        return {};
    std::string name(text.substr(i, close - i));
    // Upper case lets the caller compare with fixed spellings, so "utf-8" is returned as "UTF-8".
    for (char& c : name)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - ('a' - 'A'));
    return name;
}

// Line ends as the reader sees them: CR LF and a lone CR are both LF.
std::u32string normalisedLineEnds(const std::u32string& text)
{
    // Runs on decoded text before parsing, so a carriage return written as "&#13;" is expanded
    // later and survives. "a\r\nb\rc" becomes "a\nb\nc".
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out.push_back('\n');
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

} // namespace

// Writes little-endian units behind the mark FF FE. Invalid UTF-8 becomes U+FFFD rather than an
// error, so there is always a result.
std::vector<std::uint8_t> utf16WithByteOrderMark(std::string_view utf8)
{
    const std::u32string characters
        = *decodeUtf8(std::span(reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size()), true);
    std::vector<std::uint8_t> out { 0xFF, 0xFE };
    // Counts one unit per character; a character above U+FFFF needs two, and the vector then grows
    // by itself.
    out.reserve(2 + characters.size() * 2);
    auto unit = [&out](char32_t u) {
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    for (const char32_t c : characters) {
        if (c >= 0x10000) {
            // U+1F600 less 0x10000 is 0xF600, whose upper and lower ten bits 0x3D and 0x200 give
            // D83D DE00, written as 3D D8 00 DE.
            unit(0xD800 + ((c - 0x10000) >> 10));
            unit(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            unit(c);
        }
    }
    return out;
}

std::vector<std::uint8_t> updateRequestDocument(std::string_view version, std::string_view language)
{
    // Parts the version does not have stay empty, and their elements are still sent. Parts after
    // the fourth appear only in "versionnumber", which carries the whole string: "1.2.3.4.5" fills
    // 1, 2, 3 and 4.
    std::string parts[4];
    std::size_t start = 0;
    for (std::string& part : parts) {
        if (start > version.size())
            break;
        const std::size_t dot = version.find('.', start);
        part = version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // One past the size marks that no dot was left. A version ending in a dot gives a start
        // equal to the size instead, which is still valid for substr and yields an empty part.
        start = dot == std::string_view::npos ? version.size() + 1 : dot + 1;
    }

    // The label must agree with the conversion at the end of this function; the string itself is
    // UTF-8 until then.
    std::string document = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>";
    document += "<tessarilupdate version=\"1\">";
    document += element("response", "XML");
    document += element("testing", "live");
    document += element("email", "");
    document += element("language", language);
    document += "<product>";
    document += element("productcode", "QSM");
    document += element("releasetype", "full");
    document += element("majorversion", parts[0]);
    document += element("minorversion", parts[1]);
    document += element("hotfixversion", parts[2]);
    document += element("build", parts[3]);
    document += element("versionnumber", version);
    document += "</product>";
    document += "</tessarilupdate>";
    return utf16WithByteOrderMark(document);
}

// Gives no value both for an answer that cannot be decoded or parsed and for one without a result
// element. The text is returned untrimmed, so white space around a word makes it differ from the
// word itself.
std::optional<std::string> updateResultText(std::span<const std::uint8_t> bytes)
{
    Family family = Family::EightBit;
    bool byteOrderMark = false;
    std::span<const std::uint8_t> body = bytes;
    auto startsWith = [&bytes](std::initializer_list<std::uint8_t> prefix) {
        return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
    };
    // Byte-order marks are tried first, then "<?" in either UTF-16 order. Unmarked UTF-16 that
    // starts otherwise stays with the 8-bit family, where its zero bytes become U+0000 and are
    // refused by the character check.
    if (startsWith({ 0xEF, 0xBB, 0xBF })) {
        family = Family::Utf8Mark;
        body = bytes.subspan(3);
    } else if (startsWith({ 0xFF, 0xFE })) {
        family = Family::Utf16LittleEndian;
        byteOrderMark = true;
        body = bytes.subspan(2);
    } else if (startsWith({ 0xFE, 0xFF })) {
        family = Family::Utf16BigEndian;
        byteOrderMark = true;
        body = bytes.subspan(2);
    } else if (startsWith({ 0x3C, 0x00, 0x3F, 0x00 })) {
        family = Family::Utf16LittleEndian;
    } else if (startsWith({ 0x00, 0x3C, 0x00, 0x3F })) {
        family = Family::Utf16BigEndian;
    }

    std::optional<std::u32string> text;
    switch (family) {
    case Family::Utf16LittleEndian:
    case Family::Utf16BigEndian:
        text = decodeUtf16(body, family == Family::Utf16BigEndian);
        break;
    case Family::Utf8Mark:
        text = decodeUtf8(body, false);
        break;
    case Family::EightBit: {
        const std::string declared = declaredEightBitEncoding(body);
        if (declared.empty() || declared == "UTF-8") {
            text = decodeUtf8(body, false);
        } else if (declared == "US-ASCII" || declared == "ASCII") {
            if (std::all_of(body.begin(), body.end(), [](std::uint8_t b) { return b < 0x80; }))
                text = decodeUtf8(body, false);
        } else if (declared == "ISO-8859-1" || declared == "LATIN1" || declared == "ISO_8859-1") {
            // In ISO-8859-1 each byte is the code point itself, so E9 becomes U+00E9 without
            // decoding. An encoding not named in these branches leaves `text` without a value.
            text = std::u32string(body.begin(), body.end());
        }
        break;
    }
    }
    // Checking every character here lets the reader take literal characters as they come and test
    // only those produced by references.
    if (!text || !std::all_of(text->begin(), text->end(), isXmlChar))
        return std::nullopt;

    AnswerReader reader(normalisedLineEnds(*text), family);
    reader.setByteOrderMark(byteOrderMark);
    if (!reader.read() || !reader.result())
        return std::nullopt;
    std::string out;
    for (const char32_t c : *reader.result())
        appendUtf8(out, c);
    return out;
}

} // namespace quiescor

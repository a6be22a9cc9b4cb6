// The listing of softwareupdate --list, in its two output formats. Newer:
//
//     * Label: macOS Big Sur 11.2.1-20D74
//     	Title: macOS Big Sur 11.2.1, Version: 11.2.1, Size: 3050217K, Recommended: YES, Action: restart,
//
// Older:
//
//        * macOS Mojave 10.14.6 Supplemental Update-
//     	macOS Mojave 10.14.6 Supplemental Update ( ), 1283718K [recommended] [restart]
//
// Everything else (headers, blank lines, other text) is passed over. Kept apart from the operations so
// that the fuzz target can build it alone.
#include "apfs/daemon/SoftwareUpdate.h"

#include "platform/core/Text.h"

#include <string_view>

namespace qsx::quiescord {

namespace {

bool isLineEnd(char c) { return c == '\n' || c == '\r'; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A cursor over the text. Every step moves forward or reports failure without moving, so no walk of
// the text can loop.
class Scanner {
public:
    explicit Scanner(std::string_view text) : m_text(text) { }

    bool atEnd() const { return m_pos >= m_text.size(); }
    bool atLineEnd() const { return !atEnd() && isLineEnd(m_text[m_pos]); }

    void skipBlanks()
    {
        while (!atEnd() && isBlank(m_text[m_pos]))
            ++m_pos;
    }
    void skipWhitespace()
    {
        while (!atEnd() && (isBlank(m_text[m_pos]) || isLineEnd(m_text[m_pos])))
            ++m_pos;
    }

    // `literal` right here (no skipping).
    bool take(std::string_view literal)
    {
        if (m_text.substr(m_pos).starts_with(literal)) {
            m_pos += literal.size();
            return true;
        }
        return false;
    }
    bool lookingAt(std::string_view literal) const { return m_text.substr(m_pos).starts_with(literal); }

    // The text from here up to (not including) a line end or one of `stops`; empty when there is none.
    std::string_view upTo(std::string_view stops)
    {
        const std::size_t begin = m_pos;
        while (!atEnd() && !isLineEnd(m_text[m_pos]) && stops.find(m_text[m_pos]) == std::string_view::npos)
            ++m_pos;
        return m_text.substr(begin, m_pos - begin);
    }

    void skipLine() { (void)upTo({}); }

private:
    std::string_view m_text;
    std::size_t m_pos = 0;
};

// After blanks and line ends: the marker of an item, "* " or "- ".
bool atMarker(Scanner& s) { return s.lookingAt("* ") || s.lookingAt("- "); }

Value entry(std::string_view name, std::string_view display, bool restart)
{
    return Value(Dictionary {
        { kSoftwareUpdateNameKey, Value(name) },
        { kSoftwareUpdateDisplayNameKey, Value(display) },
        { kSoftwareUpdateRequiresRestartKey, Value(restart) },
    });
}

// "Key: value, Key: value, ..." on the line after the label; true when a Title was read.
bool readPairs(Scanner& s, std::string& title, bool& restart)
{
    bool haveTitle = false;
    s.skipWhitespace();
    // A details line never begins with a marker: that is the next item, which must not be eaten.
    if (atMarker(s))
        return false;
    for (;;) {
        s.skipBlanks();
        const std::string_view key = s.upTo(":");
        if (key.empty() || !s.take(":"))
            break;
        s.skipBlanks();
        const std::string_view value = s.upTo(",");
        if (!value.empty()) {
            if (key == "Title") {
                title = std::string(value);
                haveTitle = true;
            } else if (key == "Action" && value == "restart") {
                restart = true;
            }
        }
        (void)s.take(",");
        s.skipBlanks();
        if (s.atEnd() || s.atLineEnd())
            break;
    }
    return haveTitle;
}

} // namespace

Array SoftwareUpdateListOperation::parseUpdateListData(const Data& data)
{
    Array entries;
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    if (!isWellFormedUtf8(text))
        return entries;
    Scanner s(text);
    for (;;) {
        s.skipWhitespace();
        if (s.atEnd())
            break;
        if (!s.take("* ") && !s.take("- ")) {
            s.skipLine();
            continue;
        }
        s.skipBlanks();
        if (s.take("Label:")) {
            s.skipBlanks();
            const std::string_view label = s.upTo({});
            if (label.empty() || s.atEnd())
                continue;
            std::string title;
            bool restart = false;
            if (readPairs(s, title, restart))
                entries.push_back(entry(label, title, restart));
            continue;
        }
        const std::string_view name = s.upTo({});
        if (name.empty())
            continue;
        s.skipWhitespace();
        if (s.atEnd() || atMarker(s))
            continue;
        const std::string_view display = s.upTo(",");
        if (display.empty())
            continue;
        bool restart = false;
        if (s.take(",")) {
            for (;;) {
                (void)s.upTo("[");
                if (s.take("[restart]")) {
                    restart = true;
                    break;
                }
                if (!s.take("["))
                    break;
            }
        }
        entries.push_back(entry(name, display, restart));
    }
    return entries;
}

} // namespace qsx::quiescord

/*
 * Escapes and fills in the credentials of task scripts and parses them back out. Filling walks the
 * script once and inserts values passed through escapeForDoubleQuotes; scanning moves a single
 * position through the text with small helpers that share it by reference. quotedField reverses
 * the escaping, so a value survives the round trip as long as it meets the scanner's length
 * limits.
 */
#include "apfs/task-installer/core/TaskTemplateScript.h"

namespace qsx::tasks {

namespace {

bool isBlank(char c)
{
    // What a scan format's blank skips.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void skipBlanks(std::string_view text, std::size_t& at)
{
    while (at < text.size() && isBlank(text[at]))
        ++at;
}

// Moves the position only on a match. The position may equal the text's size, where substr gives
// an empty view, but must not exceed it, or substr throws.
bool expect(std::string_view text, std::size_t& at, std::string_view literal)
{
    if (text.substr(at, literal.size()) != literal)
        return false;
    at += literal.size();
    return true;
}

// The inside of a double-quoted shell word starting at `at`, read as the shell reads it (a backslash
// quotes only " $ ` \ and a newline), up to its closing quote, which is consumed. nullopt when it is
// empty, longer than the limit or never closed.
std::optional<std::string> quotedField(std::string_view text, std::size_t& at)
{
    std::string field;
    while (at < text.size()) {
        char c = text[at++];
        if (c == '"')
            return field.empty() ? std::nullopt : std::optional<std::string>(std::move(field));
        if (c == '\\' && at < text.size()) {
            const char next = text[at];
            // A backslash before a newline continues the line, so both characters vanish from the
            // field.
            if (next == '\n') {
                ++at;
                continue;
            }
            // Before other characters the backslash is ordinary text: \$ gives $, while \x stays
            // as two characters.
            if (next == '"' || next == '$' || next == '`' || next == '\\') {
                c = next;
                ++at;
            }
        }
        // Counts bytes after unescaping. The closing quote is tested earlier, so a field of
        // exactly 32 bytes passes and a 33rd byte fails.
        if (field.size() == kMaxScheduleCredentialLength)
            return std::nullopt;
        field.push_back(c);
    }
    return std::nullopt;
}

// A word of non-blank text, skipped; false when there is none.
bool skipWord(std::string_view text, std::size_t& at)
{
    skipBlanks(text, at);
    const std::size_t start = at;
    while (at < text.size() && !isBlank(text[at]))
        ++at;
    return at > start;
}

} // namespace

std::string escapeForDoubleQuotes(std::string_view text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        if (c == '"' || c == '$' || c == '`' || c == '\\')
            escaped.push_back('\\');
        escaped.push_back(c);
    }
    return escaped;
}

std::string replacingAll(std::string_view text, std::string_view from, std::string_view to)
{
    // An empty search text would match at every position without moving forward, and the loop
    // would not end.
    if (from.empty())
        return std::string(text);
    std::string result;
    std::size_t at = 0;
    for (std::size_t found; (found = text.find(from, at)) != std::string_view::npos; at = found + from.size()) {
        result.append(text.substr(at, found - at));
        result.append(to);
    }
    result.append(text.substr(at));
    return result;
}

std::string fillHFSPlusPlaceholders(std::string_view script, std::string_view user, std::string_view password)
{
    static constexpr std::string_view kUser = "admin";
    static constexpr std::string_view kPassword = "password";
    const std::string escapedUser = escapeForDoubleQuotes(user);
    const std::string escapedPassword = escapeForDoubleQuotes(password);
    std::string result;
    std::size_t at = 0;
    // Both placeholders are looked for at each position of the script itself, so two separate
    // replacements cannot disturb each other.
    while (at < script.size()) {
        const std::string_view rest = script.substr(at);
        if (rest.starts_with(kUser)) {
            result.append(escapedUser);
            at += kUser.size();
        } else if (rest.starts_with(kPassword)) {
            result.append(escapedPassword);
            at += kPassword.size();
        } else {
            result.push_back(script[at++]);
        }
    }
    return result;
}

std::optional<ScheduleCredentials> scanScheduleCredentials(std::string_view script)
{
    // For QSXPSWD="pw" a b c -u "joe" the position passes the literal, takes pw, skips a, b and c,
    // then takes joe.
    std::size_t at = 0;
    if (!expect(script, at, "QSXPSWD=\""))
        return std::nullopt;
    auto password = quotedField(script, at);
    if (!password)
        return std::nullopt;
    for (int word = 0; word < 3; ++word) {
        if (!skipWord(script, at))
            return std::nullopt;
    }
    skipBlanks(script, at);
    if (!expect(script, at, "-u"))
        return std::nullopt;
    // Skipping may cover no blanks at all, so -u"joe" is accepted too.
    skipBlanks(script, at);
    if (!expect(script, at, "\""))
        return std::nullopt;
    auto user = quotedField(script, at);
    if (!user)
        return std::nullopt;
    return ScheduleCredentials { std::move(*user), std::move(*password) };
}

} // namespace qsx::tasks

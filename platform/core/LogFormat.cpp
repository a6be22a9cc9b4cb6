/*
 * Renders printf-like formats from arguments that carry their own kind and size. formatLogMessage
 * walks the format once, parses each '%' sequence into a Conversion and takes arguments in order,
 * those for "*" included. render then chooses by the argument's kind as well as the conversion
 * letter, so a mismatch falls back to the argument's natural text. Numbers reach snprintf through
 * a rebuilt format whose length modifier fits the value passed.
 */
#include "platform/core/LogFormat.h"

#include "platform/core/Errors.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace qsx {

std::int64_t LogArg::asSigned() const
{
    switch (m_kind) {
    case Kind::Signed:
        return m_signed;
    case Kind::Unsigned:
    case Kind::Pointer:
        return static_cast<std::int64_t>(m_unsigned);
    case Kind::Real:
        // Casting a double outside the integer's range is undefined, so NaN, infinities and
        // magnitudes from 9.2e18 up (2^63 is about 9.22e18) give 0.
        return std::isfinite(m_real) && std::fabs(m_real) < 9.2e18 ? static_cast<std::int64_t>(m_real) : 0;
    case Kind::Text:
        break;
    }
    return 0;
}

std::uint64_t LogArg::asUnsigned() const
{
    if (m_kind == Kind::Signed)
        return static_cast<std::uint64_t>(m_signed);
    // Goes through asSigned for its range check; -1.0 becomes -1 and then 2^64 - 1. Text needs no
    // case, as fromText stores 0 in m_unsigned.
    if (m_kind == Kind::Real)
        return static_cast<std::uint64_t>(asSigned());
    return m_unsigned;
}

double LogArg::asReal() const
{
    switch (m_kind) {
    case Kind::Signed:
        return static_cast<double>(m_signed);
    case Kind::Unsigned:
    case Kind::Pointer:
        return static_cast<double>(m_unsigned);
    case Kind::Real:
        return m_real;
    case Kind::Text:
        break;
    }
    return 0;
}

std::string LogArg::naturalText() const
{
    char buffer[64];
    switch (m_kind) {
    case Kind::Signed:
        return std::to_string(m_signed);
    case Kind::Unsigned:
        return std::to_string(m_unsigned);
    case Kind::Real:
        std::snprintf(buffer, sizeof buffer, "%g", m_real);
        return buffer;
    case Kind::Pointer:
        std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(m_unsigned));
        return buffer;
    case Kind::Text:
        return m_text;
    }
    return {};
}

std::string errorObjectDescription(const ErrorObject& error)
{
    return "Error Domain=" + error.domain + " Code=" + std::to_string(error.code) + " \"" + errorDescription(error) + "\"";
}

namespace {

// Widths and precisions beyond this are formats gone wrong, not requests for megabytes of padding.
constexpr int kMaxWidth = 1024;

// A width or precision of -1 means none was given, which differs from 0: "%.0f" drops the decimals
// while "%f" prints six.
struct Conversion {
    std::string flags;
    int width = -1;
    int precision = -1;
    int lengthBytes = 0; // 0: none given; else the size the length modifier names
    char length = 0;     // 'L' for long double, else 0
    char conversion = 0;
    bool darwinErrno = false;
    bool timeT = false;
};

// Fills with spaces only, on the left unless '-' is set: "ab" at width 5 gets three in front.
// Width counts bytes, as printf's does, and longer text is never cut.
std::string pad(std::string text, const Conversion& conv)
{
    if (conv.width > 0 && text.size() < static_cast<std::size_t>(conv.width)) {
        std::size_t fill = static_cast<std::size_t>(conv.width) - text.size();
        if (conv.flags.find('-') != std::string::npos)
            text.append(fill, ' ');
        else
            text.insert(0, fill, ' ');
    }
    return text;
}

// The type of `value` must match `lengthAndConversion`, since snprintf trusts the format. Flag
// "0", width 5 and "lld" build "%05lld", which turns 42 into "00042".
std::string printfNumber(const Conversion& conv, const char* lengthAndConversion, auto value)
{
    std::string fmt = "%" + conv.flags;
    if (conv.width >= 0)
        fmt += std::to_string(conv.width);
    if (conv.precision >= 0)
        fmt += "." + std::to_string(conv.precision);
    fmt += lengthAndConversion;
    // 2112 bytes: even the largest double under %f, 309 digits before the point, fits with the
    // 1024 decimals allowed by kMaxWidth.
    char buffer[kMaxWidth * 2 + 64];
    // snprintf returns the length it wanted, not what it wrote, so the count is capped before the
    // buffer is read.
    int n = std::snprintf(buffer, sizeof buffer, fmt.c_str(), value);
    return n < 0 ? std::string() : std::string(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1));
}

std::string localTimeText(std::int64_t t)
{
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm {};
    // localtime_r fails when the year does not fit in a tm; the plain number is shown then.
    if (!localtime_r(&tt, &tm))
        return std::to_string(t);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
    return buffer;
}

// Keeps the low `bytes` bytes: 300 is 0x12c, and one byte of it is 0x2c. Sizes of 8 and up return
// early because shifting by 64 bits is undefined.
std::uint64_t maskTo(std::uint64_t v, int bytes)
{
    return bytes >= 8 || bytes <= 0 ? v : v & ((std::uint64_t(1) << (bytes * 8)) - 1);
}

// Moves the narrow value's sign bit to the top, then shifts back arithmetically so that it fills
// the upper bits: 200 in one byte is 0xc8, which comes out as -56.
std::int64_t signExtendFrom(std::uint64_t v, int bytes)
{
    if (bytes >= 8 || bytes <= 0)
        return static_cast<std::int64_t>(v);
    unsigned shift = 64 - static_cast<unsigned>(bytes) * 8;
    return static_cast<std::int64_t>(v << shift) >> shift;
}

std::string render(const Conversion& conv, const LogArg& arg)
{
    const bool isNumber = arg.kind() != LogArg::Kind::Text;
    // A small length modifier narrows as printf would ("%hhx" of 300 is "2c"); otherwise the
    // argument keeps its own width, since we know it.
    const int narrowTo = conv.lengthBytes > 0 && conv.lengthBytes < static_cast<int>(arg.size()) ? conv.lengthBytes : 0;

    switch (conv.conversion) {
    case 'd':
    case 'i': {
        // A real is not truncated to fit: 2.5 under %d prints "2.5".
        if (!isNumber || arg.kind() == LogArg::Kind::Real)
            return pad(arg.naturalText(), conv);
        std::int64_t v;
        if (narrowTo) {
            v = signExtendFrom(arg.asUnsigned(), narrowTo);
        } else if (arg.kind() == LogArg::Kind::Signed) {
            v = arg.asSigned();
        } else {
            // An unsigned argument keeps its value; printf would show its bits as signed.
            if (arg.asUnsigned() > static_cast<std::uint64_t>(INT64_MAX))
                return printfNumber(conv, "llu", static_cast<unsigned long long>(arg.asUnsigned()));
            v = static_cast<std::int64_t>(arg.asUnsigned());
        }
        // The annotations take effect only here, under %d and %i; other conversions ignore them.
        // Width applies to the whole text, brackets included.
        if (conv.darwinErrno)
            return pad("[" + std::to_string(v) + ": " + darwinStrerror(static_cast<int>(v)) + "]", conv);
        if (conv.timeT)
            return pad(localTimeText(v), conv);
        return printfNumber(conv, "lld", static_cast<long long>(v));
    }
    case 'u':
    case 'o':
    case 'x':
    case 'X': {
        if (!isNumber || arg.kind() == LogArg::Kind::Real)
            return pad(arg.naturalText(), conv);
        // Negative integers were widened to 64 bits when captured, so the value is cut back to its
        // own size: a 4-byte -1 under %x prints "ffffffff", not sixteen f's.
        std::uint64_t v = maskTo(arg.asUnsigned(), narrowTo ? narrowTo : static_cast<int>(arg.size()));
        const char lengthAndConversion[] = { 'l', 'l', conv.conversion, 0 };
        return printfNumber(conv, lengthAndConversion, static_cast<unsigned long long>(v));
    }
    case 'c':
        if (arg.kind() == LogArg::Kind::Signed || arg.kind() == LogArg::Kind::Unsigned)
            return pad(std::string(1, static_cast<char>(arg.asUnsigned() & 0xff)), conv);
        return pad(arg.naturalText(), conv);
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A': {
        // Integers are converted, so 3 under %f prints "3.000000".
        if (!isNumber)
            return pad(arg.text(), conv);
        const char conversion[] = { conv.conversion, 0 };
        return printfNumber(conv, conversion, arg.asReal());
    }
    case 'p':
        // The hex is written by hand rather than with the C library's %p, so a null pointer reads
        // "0x0" on every platform.
        if (!isNumber)
            return pad(arg.text(), conv);
        {
            char buffer[32];
            std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(arg.asUnsigned()));
            return pad(buffer, conv);
        }
    case 's':
    case 'S':
    case '@':
    default: {
        std::string text = arg.naturalText();
        // Precision limits bytes, as with printf's %s: "%.3s" of "abcdef" gives "abc".
        if (conv.precision >= 0 && text.size() > static_cast<std::size_t>(conv.precision))
            text.resize(static_cast<std::size_t>(conv.precision));
        return pad(std::move(text), conv);
    }
    }
}

// Keep this list in step with the switch in render: a letter added only here would fall to the
// default case and print as plain text.
bool isConversion(char c)
{
    return std::string_view("diuoxXcsS@pfFeEgGaA").find(c) != std::string_view::npos;
}

} // namespace

std::string formatLogMessage(std::string_view format, std::span<const LogArg> args)
{
    std::string out;
    std::size_t nextArg = 0;
    // Gives null once the arguments run out, which the callers below turn into 0 for a "*" and
    // "<missing>" for a value.
    auto takeArg = [&]() -> const LogArg* { return nextArg < args.size() ? &args[nextArg++] : nullptr; };

    std::size_t i = 0;
    while (i < format.size()) {
        char c = format[i];
        if (c != '%') {
            out += c;
            ++i;
            continue;
        }
        // Remembers the '%' so that a sequence that turns out malformed can be copied from its
        // beginning.
        std::size_t start = i++;
        if (i < format.size() && format[i] == '%') {
            out += '%';
            ++i;
            continue;
        }

        Conversion conv;
        bool bad = false;
        if (i < format.size() && format[i] == '{') {
            std::size_t close = format.find('}', i);
            // Without a closing brace there is no telling where the conversion starts, so the rest
            // of the format is copied as it stands.
            if (close == std::string_view::npos) {
                bad = true;
            } else {
                std::string_view annotations = format.substr(i + 1, close - i - 1);
                // Comma-separated, e.g. "public, darwin.errno"; unknown ones only affect privacy.
                std::size_t p = 0;
                // For "public, darwin.errno" the first pass ends at the comma and the second at
                // the end of the text, where p becomes size + 1 and stops the loop.
                while (p <= annotations.size()) {
                    std::size_t comma = annotations.find(',', p);
                    if (comma == std::string_view::npos)
                        comma = annotations.size();
                    std::string_view word = annotations.substr(p, comma - p);
                    while (!word.empty() && word.front() == ' ')
                        word.remove_prefix(1);
                    while (!word.empty() && word.back() == ' ')
                        word.remove_suffix(1);
                    if (word == "darwin.errno")
                        conv.darwinErrno = true;
                    else if (word == "time_t")
                        conv.timeT = true;
                    p = comma + 1;
                }
                i = close + 1;
            }
        }
        // Flags must be read before the width, so that "%05d" yields flag '0' and width 5. The
        // apostrophe is accepted but not passed on to snprintf.
        while (!bad && i < format.size() && std::string_view("-+ #0'").find(format[i]) != std::string_view::npos) {
            if (format[i] != '\'' && conv.flags.find(format[i]) == std::string::npos)
                conv.flags += format[i];
            ++i;
        }
        auto readNumber = [&](int& target) {
            if (i < format.size() && format[i] == '*') {
                ++i;
                const LogArg* a = takeArg();
                std::int64_t v = a ? a->asSigned() : 0;
                if (v < 0 && &target == &conv.width) { // printf: a negative width means left-aligned
                    conv.flags += '-';
                    v = -v;
                }
                // Only a precision can still be negative here; it counts as not given, as in
                // printf. A value of 5000 is cut to 1024.
                target = v < 0 ? -1 : static_cast<int>(std::min<std::int64_t>(v, kMaxWidth));
                return;
            }
            if (i < format.size() && format[i] >= '0' && format[i] <= '9') {
                std::int64_t v = 0;
                while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
                    // Capping at each digit, not at the end, keeps a long run of digits from
                    // overflowing.
                    v = std::min<std::int64_t>(v * 10 + (format[i] - '0'), kMaxWidth);
                    ++i;
                }
                target = static_cast<int>(v);
            }
        };
        if (!bad)
            readNumber(conv.width);
        if (!bad && i < format.size() && format[i] == '.') {
            ++i;
            // A '.' with no number after it means precision 0, so this is set before readNumber,
            // which leaves the target alone when it finds no digit or "*".
            conv.precision = 0;
            readNumber(conv.precision);
        }
        if (!bad) {
            std::string_view rest = format.substr(i);
            // The first match ends the || chain, so "hh" must be tried before "h" and "ll" before
            // "l"; otherwise the second letter of "%lld" would be taken for the conversion.
            auto take = [&](std::string_view m, int bytes) {
                if (rest.starts_with(m)) {
                    conv.lengthBytes = bytes;
                    i += m.size();
                    return true;
                }
                return false;
            };
            (void)(take("hh", 1) || take("h", 2) || take("ll", 8) || take("l", 8) || take("q", 8) || take("z", 8)
                || take("j", 8) || take("t", 8) || (rest.starts_with("L") && (conv.length = 'L', ++i, true)));
        }
        if (bad || i >= format.size() || !isConversion(format[i])) {
            // Not a conversion we know: copy it through rather than guess at an argument.
            std::size_t end = bad ? format.size() : std::min(i + 1, format.size());
            // "%5k!" copies "%5k" and goes on at "!". No value argument is used up, so the next
            // conversion still gets its own.
            out.append(format.substr(start, end - start));
            i = end;
            continue;
        }
        conv.conversion = format[i++];
        // Taken after width and precision have had theirs: "%*d" with 5 and 42 uses 5 as the width
        // and prints "   42".
        const LogArg* arg = takeArg();
        out += arg ? render(conv, *arg) : std::string("<missing>");
    }
    return out;
}

} // namespace qsx

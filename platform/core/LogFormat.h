#pragma once
// The format language of log messages: printf's, with os_log's annotations.
//
//     formatLog("Error %{darwin.errno}d getting volume state", 2)
//         → "Error [2: No such file or directory] getting volume state"
//     formatLog("(%ld) %{public}@", error.code, errorDescription(error))
//
// Conversions d i u o x X c s @ p f e g (with the usual flags, width, precision, "*" and the length
// modifiers hh h l ll q z j t L), "%%", and annotations in braces right after '%':
//   %{public}... / %{private}...   rendered as plain text either way (no redaction in this store);
//   %{darwin.errno}d               "[2: No such file or directory]", Darwin's numbers and wording;
//   %{time_t}ld                    the time as local "YYYY-MM-DD HH:MM:SS".
// %@ and %s take any text: std::string, std::string_view, const char*, a Value or an ErrorObject (its
// Foundation-style description), or anything with description() or string(); numbers render as
// numbers. Arguments are captured with their types (LogArg), so a mismatch between a conversion and
// its argument renders the argument's own text, a missing argument renders "<missing>", and an
// incomplete conversion is copied through; nothing reads memory it should not.
//
// Error contract: formatting never fails and never throws.
#include "platform/core/Value.h"

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace qsx {

// One formatting argument, captured by value with its kind.
class LogArg {
public:
    enum class Kind { Signed, Unsigned, Real, Text, Pointer };

    static LogArg fromSigned(std::int64_t v, unsigned size) { return LogArg(Kind::Signed, v, 0, 0, {}, size); }
    static LogArg fromUnsigned(std::uint64_t v, unsigned size) { return LogArg(Kind::Unsigned, 0, v, 0, {}, size); }
    static LogArg fromReal(double v) { return LogArg(Kind::Real, 0, 0, v, {}, 8); }
    static LogArg fromText(std::string v) { return LogArg(Kind::Text, 0, 0, 0, std::move(v), 0); }
    static LogArg fromPointer(const void* p) { return LogArg(Kind::Pointer, 0, reinterpret_cast<std::uintptr_t>(p), 0, {}, sizeof p); }

    Kind kind() const { return m_kind; }
    std::int64_t asSigned() const;
    std::uint64_t asUnsigned() const;
    double asReal() const;
    const std::string& text() const { return m_text; }
    unsigned size() const { return m_size; } // bytes of the original integer
    std::string naturalText() const;         // how the argument renders without a conversion

private:
    LogArg(Kind k, std::int64_t s, std::uint64_t u, double r, std::string t, unsigned size)
        : m_kind(k), m_signed(s), m_unsigned(u), m_real(r), m_text(std::move(t)), m_size(size)
    {
    }
    Kind m_kind;
    std::int64_t m_signed;
    std::uint64_t m_unsigned;
    double m_real;
    std::string m_text;
    unsigned m_size;
};

// Foundation's description of an error: Error Domain=D Code=N "localized description".
std::string errorObjectDescription(const ErrorObject&);

namespace detail {

template <typename T>
LogArg toLogArg(const T& v)
{
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, bool>)
        return LogArg::fromSigned(v ? 1 : 0, sizeof(int));
    else if constexpr (std::is_enum_v<U>)
        return toLogArg(static_cast<std::underlying_type_t<U>>(v));
    else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>)
        return LogArg::fromSigned(static_cast<std::int64_t>(v), sizeof(U));
    else if constexpr (std::is_integral_v<U>)
        return LogArg::fromUnsigned(static_cast<std::uint64_t>(v), sizeof(U));
    else if constexpr (std::is_floating_point_v<U>)
        return LogArg::fromReal(static_cast<double>(v));
    else if constexpr (std::is_same_v<U, std::nullptr_t>)
        return LogArg::fromPointer(nullptr);
    else if constexpr (std::is_array_v<U> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>)
        return LogArg::fromText(std::string(v, std::find(v, v + std::extent_v<U>, '\0')));
    else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>)
        return LogArg::fromText(v ? std::string(v) : std::string("(null)"));
    else if constexpr (std::is_convertible_v<const U&, std::string_view>)
        return LogArg::fromText(std::string(std::string_view(v)));
    else if constexpr (std::is_same_v<U, ErrorObject>)
        return LogArg::fromText(errorObjectDescription(v));
    else if constexpr (std::is_same_v<U, Url>)
        return LogArg::fromText(v.text);
    else if constexpr (std::is_pointer_v<U>)
        return LogArg::fromPointer(static_cast<const void*>(v));
    else if constexpr (requires { { v.description() } -> std::convertible_to<std::string>; })
        return LogArg::fromText(v.description());
    else if constexpr (requires { { v.string() } -> std::convertible_to<std::string>; })
        return LogArg::fromText(v.string());
    else
        static_assert(sizeof(U) == 0, "this type cannot be a log argument");
}

} // namespace detail

// Renders `format` with `args` as described above.
std::string formatLogMessage(std::string_view format, std::span<const LogArg> args);

template <typename... Args>
std::string formatLog(std::string_view format, const Args&... args)
{
    const LogArg captured[] = { detail::toLogArg(args)..., LogArg::fromText({}) };
    return formatLogMessage(format, std::span(captured, sizeof...(Args)));
}

} // namespace qsx

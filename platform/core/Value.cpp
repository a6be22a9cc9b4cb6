/*
 * Reads, compares and prints a Value, whose payload sits in one variant, m_v. The Kind is that
 * variant's index, so the enumerators and the variant's alternatives must stay in the same order;
 * otherwise the std::get calls here would throw. Number accessors switch on the kind and convert,
 * and mixed-kind equality is built on them. Equality, identical() and description() recurse
 * through arrays and dictionaries.
 */
#include "platform/core/Value.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <unistd.h>

namespace qsx {

// The result points into userInfo, so it lives only as long as that entry. An entry under the key
// that holds another kind also gives nullptr.
const ErrorObject* ErrorObject::underlying() const
{
    auto it = userInfo.find(kUnderlyingErrorKey);
    return it == userInfo.end() ? nullptr : it->second.error();
}

std::string ErrorObject::localizedDescription() const
{
    // A description that is present but not a string is passed over, and the sentence below is
    // built from domain and code instead.
    if (auto* text = qsx::find(userInfo, kLocalizedDescriptionKey); text && text->string())
        return *text->string();
    return "The operation couldn\u2019t be completed. (" + domain + " error " + std::to_string(code) + ".)";
}

bool operator==(const ErrorObject& a, const ErrorObject& b)
{
    return a.domain == b.domain && a.code == b.code && a.userInfo == b.userInfo;
}

FileDescriptor FileDescriptor::adopt(int fd)
{
    FileDescriptor f;
    // A negative fd leaves the slot empty, so fd() reads -1 and nothing is ever closed. Equality
    // compares the shared pointer, so two separate adoptions never compare equal, even with the
    // same number.
    if (fd >= 0)
        f.m_fd = std::shared_ptr<const int>(new int(fd), [](const int* p) {
            ::close(*p);
            delete p;
        });
    return f;
}

const char* Value::kindName(Kind k)
{
    switch (k) {
    case Kind::Nil: return "nil";
    case Kind::Boolean: return "boolean";
    case Kind::Integer: return "integer";
    case Kind::Unsigned: return "unsigned integer";
    case Kind::Real: return "real";
    case Kind::Date: return "date";
    case Kind::Data: return "data";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Dictionary: return "dictionary";
    case Kind::Url: return "URL";
    case Kind::Error: return "error";
    case Kind::FileDescriptor: return "file descriptor";
    }
    // Reached only by a Kind outside the enumerators; without a default label, the compiler can
    // warn when a new kind is not named above.
    return "?";
}

bool Value::isNumber() const
{
    switch (kind()) {
    case Kind::Boolean:
    case Kind::Integer:
    case Kind::Unsigned:
    case Kind::Real:
        return true;
    default:
        return false;
    }
}

bool Value::boolValue() const
{
    switch (kind()) {
    case Kind::Boolean: return std::get<bool>(m_v);
    case Kind::Integer: return std::get<std::int64_t>(m_v) != 0;
    case Kind::Unsigned: return std::get<std::uint64_t>(m_v) != 0;
    // NaN differs from 0.0, so it reads as true here although the integer accessors read it as 0.
    case Kind::Real: return std::get<double>(m_v) != 0.0;
    default: return false;
    }
}

// Reals convert as a C cast would, but saturate instead of invoking undefined behaviour when the value
// does not fit (NaN reads as 0).
template<typename T>
static T saturatingCast(double d)
{
    // NaN has to be caught first: both range tests below are false for it, and it would reach the
    // cast.
    if (std::isnan(d))
        return 0;
    if (d <= static_cast<double>(std::numeric_limits<T>::min()))
        return std::numeric_limits<T>::min();
    // The comparison must include equality. The largest int64, 2^63 - 1, has no exact double and
    // rounds up to 2^63, so a d of exactly 2^63 is already out of range for the cast.
    if (d >= static_cast<double>(std::numeric_limits<T>::max()))
        return std::numeric_limits<T>::max();
    return static_cast<T>(d);
}

std::int64_t Value::int64Value() const
{
    switch (kind()) {
    case Kind::Boolean: return std::get<bool>(m_v) ? 1 : 0;
    case Kind::Integer: return std::get<std::int64_t>(m_v);
    // Values of 2^63 and above wrap to negative: 2^64 - 1 reads as -1. Only reals saturate.
    case Kind::Unsigned: return static_cast<std::int64_t>(std::get<std::uint64_t>(m_v));
    case Kind::Real: return saturatingCast<std::int64_t>(std::get<double>(m_v));
    default: return 0;
    }
}

std::uint64_t Value::uint64Value() const
{
    switch (kind()) {
    case Kind::Boolean: return std::get<bool>(m_v) ? 1 : 0;
    case Kind::Integer: return static_cast<std::uint64_t>(std::get<std::int64_t>(m_v));
    case Kind::Unsigned: return std::get<std::uint64_t>(m_v);
    case Kind::Real: {
        // For example, -1.5 truncates to -1 and then wraps to 2^64 - 1, whereas saturating
        // straight to unsigned would give 0.
        double d = std::get<double>(m_v);
        // A negative real converts through the signed type, as the C cast of NSNumber does in practice.
        return d < 0 ? static_cast<std::uint64_t>(saturatingCast<std::int64_t>(d)) : saturatingCast<std::uint64_t>(d);
    }
    default: return 0;
    }
}

double Value::doubleValue() const
{
    switch (kind()) {
    case Kind::Boolean: return std::get<bool>(m_v) ? 1.0 : 0.0;
    case Kind::Integer: return static_cast<double>(std::get<std::int64_t>(m_v));
    case Kind::Unsigned: return static_cast<double>(std::get<std::uint64_t>(m_v));
    case Kind::Real: return std::get<double>(m_v);
    default: return 0;
    }
}

const Value* Value::find(std::string_view key) const
{
    auto* d = dictionary();
    return d ? qsx::find(*d, key) : nullptr;
}

const Value* find(const Dictionary& d, std::string_view key)
{
    // The map's default comparator takes only std::string keys, hence the temporary copy of the
    // key.
    auto it = d.find(std::string(key));
    return it == d.end() ? nullptr : &it->second;
}

// Numeric equality across kinds, exact (no rounding through double for large integers).
static bool numbersEqual(const Value& a, const Value& b)
{
    using K = Value::Kind;
    // Splits an integer kind into sign and magnitude, so that signed and unsigned values compare
    // without a cast that could make -1 equal 2^64 - 1. Returns false for a real.
    auto exactInteger = [](const Value& v, bool& negative, std::uint64_t& magnitude) -> bool {
        switch (v.kind()) {
        case K::Boolean:
        case K::Unsigned:
            negative = false;
            magnitude = v.uint64Value();
            return true;
        case K::Integer: {
            std::int64_t i = v.int64Value();
            negative = i < 0;
            // Negates in unsigned arithmetic, because -i would overflow for the smallest int64;
            // its magnitude comes out as 2^63.
            magnitude = negative ? (~static_cast<std::uint64_t>(i) + 1) : static_cast<std::uint64_t>(i);
            return true;
        }
        default:
            return false;
        }
    };
    bool na = false, nb = false;
    std::uint64_t ma = 0, mb = 0;
    bool ia = exactInteger(a, na, ma), ib = exactInteger(b, nb, mb);
    if (ia && ib)
        return na == nb && ma == mb;
    // At least one side is a real, so both are compared as doubles; NaN equals nothing, itself
    // included.
    return a.doubleValue() == b.doubleValue();
}

bool operator==(const Value& a, const Value& b)
{
    if (a.isNumber() && b.isNumber())
        return numbersEqual(a, b);
    if (a.m_v.index() != b.m_v.index())
        return false;
    // Containers compare their elements with this same operator, so an array holding YES equals an
    // array holding 1.
    return a.m_v == b.m_v;
}

bool Value::identical(const Value& other) const
{
    if (m_v.index() != other.m_v.index())
        return false;
    switch (kind()) {
    case Kind::Array: {
        auto& x = *array();
        auto& y = *other.array();
        if (x.size() != y.size())
            return false;
        for (size_t i = 0; i < x.size(); ++i)
            if (!x[i].identical(y[i]))
                return false;
        return true;
    }
    case Kind::Dictionary: {
        auto& x = *dictionary();
        auto& y = *other.dictionary();
        if (x.size() != y.size())
            return false;
        // Maps iterate in key order, so equal dictionaries line up pair by pair, and the size
        // check above keeps iy in range.
        for (auto ix = x.begin(), iy = y.begin(); ix != x.end(); ++ix, ++iy)
            if (ix->first != iy->first || !ix->second.identical(iy->second))
                return false;
        return true;
    }
    case Kind::Error: {
        auto& x = *error();
        auto& y = *other.error();
        // Wrapping the user info in Values makes the strict comparison apply inside it too, at the
        // cost of copying both dictionaries.
        return x.domain == y.domain && x.code == y.code && Value(x.userInfo).identical(Value(y.userInfo));
    }
    case Kind::Real: {
        double x = std::get<double>(m_v), y = std::get<double>(other.m_v);
        return (std::isnan(x) && std::isnan(y)) || x == y;
    }
    case Kind::Date: {
        // A date is a double as well: a NaN date read back is the same date.
        double x = date()->seconds, y = other.date()->seconds;
        return (std::isnan(x) && std::isnan(y)) || x == y;
    }
    default:
        return m_v == other.m_v;
    }
}

std::string Value::description() const
{
    char buf[64];
    switch (kind()) {
    case Kind::Nil: return "nil";
    case Kind::Boolean: return boolValue() ? "YES" : "NO";
    case Kind::Integer: return std::to_string(int64Value());
    case Kind::Unsigned: return std::to_string(uint64Value());
    case Kind::Real:
        // Seventeen significant digits are enough to tell any two different doubles apart.
        std::snprintf(buf, sizeof buf, "%.17g", doubleValue());
        return buf;
    case Kind::Date: {
        // As a log reader expects a date: "2026-12-12 22:00:00 +0000", in UTC like Foundation's.
        const double unix = std::floor(date()->seconds + Date::kUnixEpochOffset);
        // Tested before the cast to time_t, which is undefined for NaN, infinity or a value that
        // does not fit.
        if (!std::isfinite(unix) || std::fabs(unix) > 1e15) {
            std::snprintf(buf, sizeof buf, "<date %.6f>", date()->seconds);
            return buf;
        }
        const std::time_t t = static_cast<std::time_t>(unix);
        std::tm tm {};
        if (!::gmtime_r(&t, &tm)) {
            std::snprintf(buf, sizeof buf, "<date %.6f>", date()->seconds);
            return buf;
        }
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
        return buf;
    }
    case Kind::Data: return "<data " + std::to_string(data()->size()) + " bytes>";
    case Kind::String: return "\"" + *string() + "\"";
    case Kind::Array: {
        std::string s = "(";
        for (size_t i = 0; i < array()->size(); ++i)
            s += (i ? ", " : "") + (*array())[i].description();
        return s + ")";
    }
    case Kind::Dictionary: {
        std::string s = "{";
        bool first = true;
        // Entries come out in key order, so equal contents print in the same order however they
        // were inserted.
        for (auto& [k, v] : *dictionary()) {
            s += (first ? "" : "; ") + k + " = " + v.description();
            first = false;
        }
        return s + "}";
    }
    case Kind::Url: return "<url " + url()->text + ">";
    case Kind::Error: return "<error " + error()->domain + " " + std::to_string(error()->code) + ">";
    case Kind::FileDescriptor: return "<fd " + std::to_string(fileDescriptor()->fd()) + ">";
    }
    return "?";
}

} // namespace qsx

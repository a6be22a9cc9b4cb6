#pragma once
// The value model of property lists and of the IPC envelope.
//
// A Value is one of: nil, boolean, signed or unsigned 64-bit integer, real, date, data, string, array,
// dictionary, and, for the IPC envelope only, URL, error object and file descriptor. Copies are deep
// (value semantics), so "a mutable deep copy" is simply a copy.
//
// Numbers follow Foundation's rules as readers see them: booleans, integers and reals are all
// "numbers"; boolValue() is true for any non-zero number; uint64Value() of a negative integer is its
// C cast. The kind itself is kept exactly, so a boolean written stays a boolean on the wire and in
// property lists, and an unsigned value above 2^63 stays unsigned.
//
// Equality (operator==) compares numbers by value as NSNumber does (YES equals 1, 1 equals 1.0);
// identical() also requires the same kind at every level, for round-trip checks.
#include "platform/core/Date.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qsx {

class Value;
using Array = std::vector<Value>;
using Dictionary = std::map<std::string, Value>;
using Data = std::vector<std::uint8_t>;

struct Url {
    std::string text; // absolute form, such as "file:///Volumes/Holdbay/"
    friend bool operator==(const Url&, const Url&) = default;
};

// An error object as it crosses the envelope: domain, code and user info. The underlying error, when
// there is one, is an error Value under kUnderlyingErrorKey in the user info, as Foundation keeps it.
struct ErrorObject {
    static constexpr const char* kUnderlyingErrorKey = "NSUnderlyingError";
    static constexpr const char* kLocalizedDescriptionKey = "NSLocalizedDescription";

    std::string domain;
    std::int64_t code = 0;
    Dictionary userInfo;

    const ErrorObject* underlying() const;
    std::string localizedDescription() const; // the user-info text, or "The operation couldn't be completed. (domain error code.)"
};

// A file descriptor slot. Copies share one open descriptor, which is closed with the last copy.
class FileDescriptor {
public:
    FileDescriptor() = default;
    static FileDescriptor adopt(int fd); // takes ownership
    int fd() const { return m_fd ? *m_fd : -1; }
    bool valid() const { return fd() >= 0; }
    friend bool operator==(const FileDescriptor& a, const FileDescriptor& b) { return a.m_fd == b.m_fd; }

private:
    std::shared_ptr<const int> m_fd;
};

struct Nil {
    friend bool operator==(Nil, Nil) { return true; }
};

class Value {
public:
    enum class Kind { Nil, Boolean, Integer, Unsigned, Real, Date, Data, String, Array, Dictionary, Url, Error, FileDescriptor };

    Value() = default; // nil
    Value(Nil) { }
    Value(bool b) : m_v(b) { }
    Value(int i) : m_v(static_cast<std::int64_t>(i)) { }
    Value(long i) : m_v(static_cast<std::int64_t>(i)) { }
    Value(long long i) : m_v(static_cast<std::int64_t>(i)) { }
    Value(unsigned u) : m_v(static_cast<std::uint64_t>(u)) { }
    Value(unsigned long u) : m_v(static_cast<std::uint64_t>(u)) { }
    Value(unsigned long long u) : m_v(static_cast<std::uint64_t>(u)) { }
    Value(double d) : m_v(d) { }
    Value(qsx::Date d) : m_v(d) { }
    Value(qsx::Data d) : m_v(std::move(d)) { }
    Value(std::string s) : m_v(std::move(s)) { }
    Value(std::string_view s) : m_v(std::string(s)) { }
    Value(const char* s) : m_v(std::string(s)) { }
    Value(qsx::Array a) : m_v(std::move(a)) { }
    Value(qsx::Dictionary d) : m_v(std::move(d)) { }
    Value(qsx::Url u) : m_v(std::move(u)) { }
    Value(ErrorObject e) : m_v(std::move(e)) { }
    Value(qsx::FileDescriptor f) : m_v(std::move(f)) { }

    Kind kind() const { return static_cast<Kind>(m_v.index()); }
    static const char* kindName(Kind);

    bool isNil() const { return kind() == Kind::Nil; }
    bool isBoolean() const { return kind() == Kind::Boolean; }
    bool isNumber() const; // boolean, integer, unsigned or real
    bool isString() const { return kind() == Kind::String; }
    bool isDate() const { return kind() == Kind::Date; }
    bool isData() const { return kind() == Kind::Data; }
    bool isArray() const { return kind() == Kind::Array; }
    bool isDictionary() const { return kind() == Kind::Dictionary; }

    // Foundation's number accessors; any value that is not a number reads as 0 / false.
    bool boolValue() const;
    std::int64_t int64Value() const;
    std::uint64_t uint64Value() const;
    double doubleValue() const;

    // Typed access; nullptr when the value is of another kind.
    const std::string* string() const { return std::get_if<std::string>(&m_v); }
    const qsx::Data* data() const { return std::get_if<qsx::Data>(&m_v); }
    const qsx::Date* date() const { return std::get_if<qsx::Date>(&m_v); }
    const qsx::Array* array() const { return std::get_if<qsx::Array>(&m_v); }
    qsx::Array* array() { return std::get_if<qsx::Array>(&m_v); }
    const qsx::Dictionary* dictionary() const { return std::get_if<qsx::Dictionary>(&m_v); }
    qsx::Dictionary* dictionary() { return std::get_if<qsx::Dictionary>(&m_v); }
    const qsx::Url* url() const { return std::get_if<qsx::Url>(&m_v); }
    const ErrorObject* error() const { return std::get_if<ErrorObject>(&m_v); }
    const qsx::FileDescriptor* fileDescriptor() const { return std::get_if<qsx::FileDescriptor>(&m_v); }

    // Dictionary lookup: nullptr when this is not a dictionary or the key is absent.
    const Value* find(std::string_view key) const;

    friend bool operator==(const Value&, const Value&);
    bool identical(const Value& other) const;

    // A short readable rendering for logs and test failures (not a serialisation format).
    std::string description() const;

private:
    std::variant<Nil, bool, std::int64_t, std::uint64_t, double, qsx::Date, qsx::Data, std::string, qsx::Array,
        qsx::Dictionary, qsx::Url, ErrorObject, qsx::FileDescriptor>
        m_v;
};

bool operator==(const ErrorObject&, const ErrorObject&);

// Lookup in a plain dictionary: nullptr when absent.
const Value* find(const Dictionary&, std::string_view key);

} // namespace qsx

#pragma once
// Result<T>: a value or the ErrorObject that explains why there is none. The one result type of the
// tree; [[nodiscard]] so that no failure is dropped silently.
//
//     Result<Data> readFile(const std::string& path);
//     Result<void> save() {
//         QSX_TRY(writeFileAtomically(path, bytes, 0644));   // returns the error to our caller
//         return {};
//     }
//
// Accessing value() of a failed result, or error() of a successful one, is a programming error and
// aborts (it is checked in every build, because the alternative is undefined behaviour).
#include "platform/core/Value.h"

#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace qsx {

namespace detail {
[[noreturn]] inline void badResultAccess() { std::abort(); }
} // namespace detail

template <typename T>
class [[nodiscard]] Result {
    static_assert(!std::is_same_v<std::remove_cvref_t<T>, ErrorObject>, "a Result cannot hold an error as its value");

public:
    Result(T value) : m_v(std::in_place_index<0>, std::move(value)) { }
    Result(ErrorObject error) : m_v(std::in_place_index<1>, std::move(error)) { }

    bool ok() const { return m_v.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return ok() ? std::get<0>(m_v) : (detail::badResultAccess(), std::get<0>(m_v)); }
    const T& value() const& { return ok() ? std::get<0>(m_v) : (detail::badResultAccess(), std::get<0>(m_v)); }
    T&& value() && { return std::move(value()); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const ErrorObject& error() const& { return ok() ? (detail::badResultAccess(), std::get<1>(m_v)) : std::get<1>(m_v); }
    ErrorObject&& error() && { return std::move(const_cast<ErrorObject&>(std::as_const(*this).error())); }

    template <typename U>
    T valueOr(U&& fallback) const& { return ok() ? std::get<0>(m_v) : static_cast<T>(std::forward<U>(fallback)); }

private:
    std::variant<T, ErrorObject> m_v;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default; // success
    Result(ErrorObject error) : m_error(std::move(error)) { }

    bool ok() const { return !m_error; }
    explicit operator bool() const { return ok(); }

    const ErrorObject& error() const& { return m_error ? *m_error : (detail::badResultAccess(), *m_error); }
    ErrorObject&& error() && { return std::move(const_cast<ErrorObject&>(std::as_const(*this).error())); }

private:
    std::optional<ErrorObject> m_error;
};

} // namespace qsx

// Evaluates a Result-returning expression; on failure returns its error from the enclosing function
// (whose return type is any Result<...>). For a value, use QSX_TRY_ASSIGN.
#define QSX_TRY(expr)                                  \
    do {                                               \
        if (auto qsxTryResult_ = (expr); !qsxTryResult_) \
            return std::move(qsxTryResult_).error();   \
    } while (0)

// QSX_TRY for a value: evaluates a Result<T>-returning expression; on failure returns its error from
// the enclosing function, else moves the value into `target`.
//     QSX_TRY_ASSIGN(auto data, readFile(p));      // declares `Data data` in this scope
//     QSX_TRY_ASSIGN(m_header, readHeader());      // assigns an existing variable
// Unlike QSX_TRY this is several statements, not one: it declares `target` (when written as a
// declaration) and a hidden Result beside it in the caller's scope, so it cannot be the unbraced body
// of an if, for or while.
#define QSX_TRY_ASSIGN(target, expr) QSX_TRY_ASSIGN_(target, expr, QSX_RESULT_CONCAT_(qsxTryAssign_, __COUNTER__))
#define QSX_TRY_ASSIGN_(target, expr, result) \
    auto result = (expr);                     \
    if (!result)                              \
        return std::move(result).error();     \
    target = std::move(result).value()
#define QSX_RESULT_CONCAT_(a, b) QSX_RESULT_CONCAT2_(a, b)
#define QSX_RESULT_CONCAT2_(a, b) a##b

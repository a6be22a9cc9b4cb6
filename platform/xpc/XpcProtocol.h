#pragma once
// A service's protocol, declared once as C++ types; the wire table, the typed server stub (Exports,
// XpcService.h) and the client calls (XpcCall.h) are all derived from the declaration.
//
//     struct Post : xpc::Method<"send:withReply:", xpc::Args<std::string>, xpc::Returns<>> { };
//     struct Next : xpc::Method<"nextPostsWithReply:", xpc::Args<>, xpc::Returns<Array>> { };
//     using NotifyProtocol = xpc::Protocol<"QSXNotifyProtocol", Post, Next>;
//
// A selector string is written in exactly one place: its method's declaration. The declaration is
// checked when it compiles: a selector has one colon per argument plus one for the reply block.
//
// Argument and result types map to value kinds through Wire<T>: bool (Boolean, never an integer),
// std::int64_t (Integer), std::uint64_t (Unsigned), double (Real), std::string, Date, Data, Array,
// Dictionary, Url, ErrorObject, FileDescriptor; std::optional<T> is T or nil.
//
// One reply shape for every platform method (Returns): the results in order, then an error or nil. A
// reply whose last value is an error is a failure and its results are nil; the client receives
// Result<R> (void for no results, the value for one, a tuple for several) holding the results or that
// error. A product protocol whose reply blocks the product itself defines declares them with Block
// instead: exactly those arguments, no error slot.
//
// Error contract: decodeReply fails with the error the reply carries, or with NSCocoaErrorDomain 4101
// (XPCConnectionReplyInvalid) naming the selector when the reply does not have the method's shape.
#include "platform/core/Errors.h"
#include "platform/core/Result.h"
#include "platform/core/Value.h"
#include "platform/xpc/XpcInterface.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace qsx::xpc {

// A string literal usable as a template argument.
template <std::size_t N>
struct Name {
    char text[N] {};
    constexpr Name(const char (&s)[N]) { std::copy_n(s, N, text); }
    constexpr std::string_view view() const { return { text, N - 1 }; }
};

// ---- value kinds of C++ types -----------------------------------------------------------------------

template <typename T>
struct Wire;

template <>
struct Wire<bool> {
    static constexpr Value::Kind kind = Value::Kind::Boolean;
    static Value encode(bool b) { return Value(b); }
    static std::optional<bool> decode(const Value& v)
    {
        return v.isBoolean() ? std::optional<bool>(v.boolValue()) : std::nullopt;
    }
};

template <>
struct Wire<std::int64_t> {
    static constexpr Value::Kind kind = Value::Kind::Integer;
    static Value encode(std::int64_t i) { return Value(static_cast<long long>(i)); }
    static std::optional<std::int64_t> decode(const Value& v)
    {
        return v.kind() == kind ? std::optional<std::int64_t>(v.int64Value()) : std::nullopt;
    }
};

template <>
struct Wire<std::uint64_t> {
    static constexpr Value::Kind kind = Value::Kind::Unsigned;
    static Value encode(std::uint64_t u) { return Value(static_cast<unsigned long long>(u)); }
    static std::optional<std::uint64_t> decode(const Value& v)
    {
        return v.kind() == kind ? std::optional<std::uint64_t>(v.uint64Value()) : std::nullopt;
    }
};

template <>
struct Wire<double> {
    static constexpr Value::Kind kind = Value::Kind::Real;
    static Value encode(double d) { return Value(d); }
    static std::optional<double> decode(const Value& v)
    {
        return v.kind() == kind ? std::optional<double>(v.doubleValue()) : std::nullopt;
    }
};

// Object kinds held by Value as they are.
template <typename T, Value::Kind K, auto Access>
struct ObjectWire {
    static constexpr Value::Kind kind = K;
    static Value encode(T t) { return Value(std::move(t)); }
    static std::optional<T> decode(const Value& v)
    {
        if (const T* t = (v.*Access)())
            return *t;
        return std::nullopt;
    }
};

template <>
struct Wire<std::string> : ObjectWire<std::string, Value::Kind::String, &Value::string> { };
template <>
struct Wire<Date> : ObjectWire<Date, Value::Kind::Date, &Value::date> { };
template <>
struct Wire<Data> : ObjectWire<Data, Value::Kind::Data, &Value::data> { };
template <>
struct Wire<Array> : ObjectWire<Array, Value::Kind::Array, static_cast<const Array* (Value::*)() const>(&Value::array)> { };
template <>
struct Wire<Dictionary>
    : ObjectWire<Dictionary, Value::Kind::Dictionary, static_cast<const Dictionary* (Value::*)() const>(&Value::dictionary)> { };
template <>
struct Wire<Url> : ObjectWire<Url, Value::Kind::Url, &Value::url> { };
template <>
struct Wire<ErrorObject> : ObjectWire<ErrorObject, Value::Kind::Error, &Value::error> { };
template <>
struct Wire<FileDescriptor> : ObjectWire<FileDescriptor, Value::Kind::FileDescriptor, &Value::fileDescriptor> { };

// An object that may be nil. Scalars cannot be nil on the wire, so only object kinds may be optional.
template <typename T>
struct Wire<std::optional<T>> {
    static_assert(Wire<T>::kind != Value::Kind::Boolean && Wire<T>::kind != Value::Kind::Integer
            && Wire<T>::kind != Value::Kind::Unsigned && Wire<T>::kind != Value::Kind::Real,
        "a scalar cannot be nil");
    static constexpr Value::Kind kind = Wire<T>::kind;
    static Value encode(std::optional<T> t) { return t ? Wire<T>::encode(std::move(*t)) : Value(); }
    static std::optional<std::optional<T>> decode(const Value& v)
    {
        if (v.isNil())
            return std::optional<T>();
        if (auto t = Wire<T>::decode(v))
            return std::optional<T>(std::move(*t));
        return std::nullopt;
    }
};

// ---- methods and protocols --------------------------------------------------------------------------

template <typename... T>
struct Args { };
template <typename... T>
struct Returns { };

namespace detail {

template <typename... R>
struct ReplyValue {
    using type = std::tuple<R...>;
};
template <>
struct ReplyValue<> {
    using type = void;
};
template <typename R>
struct ReplyValue<R> {
    using type = R;
};

constexpr std::size_t colons(std::string_view s)
{
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), ':'));
}

ErrorObject replyShapeError(std::string_view selector, std::string_view why);

} // namespace detail

template <Name Selector, typename A, typename R>
struct Method;

namespace detail {

template <typename Tuple, std::size_t... I>
std::optional<Tuple> decodeAll(const Array& values, std::index_sequence<I...>)
{
    std::tuple<std::optional<std::tuple_element_t<I, Tuple>>...> decoded { Wire<std::tuple_element_t<I, Tuple>>::decode(values[I])... };
    if (!(std::get<I>(decoded).has_value() && ...))
        return std::nullopt;
    return Tuple { std::move(*std::get<I>(decoded))... };
}

template <typename Reply, typename Results>
Reply fromResults(Results results)
{
    constexpr std::size_t count = std::tuple_size_v<Results>;
    if constexpr (count == 0)
        return {};
    else if constexpr (count == 1)
        return std::move(std::get<0>(results));
    else
        return results;
}

template <typename R>
Value placeholder()
{
    constexpr Value::Kind k = Wire<R>::kind;
    if constexpr (k == Value::Kind::Boolean || k == Value::Kind::Integer || k == Value::Kind::Unsigned || k == Value::Kind::Real)
        return Wire<R>::encode(R {});
    else
        return Value();
}

// What every method has: its selector and its arguments.
template <Name Selector, typename... A>
struct MethodArguments {
    static constexpr std::string_view selector = Selector.view();
    static_assert(colons(Selector.view()) == sizeof...(A) + 1, "a selector names each argument and the reply block with one keyword each");

    using Arguments = std::tuple<A...>;

    static Array encodeArguments(A... args) { return Array { Wire<A>::encode(std::move(args))... }; }

    // The arguments of a request whose kinds the interface has already checked; nothing when an
    // object that may not be nil is nil.
    static std::optional<Arguments> decodeArguments(const Array& args)
    {
        if (args.size() != sizeof...(A))
            return std::nullopt;
        return decodeAll<Arguments>(args, std::index_sequence_for<A...> {});
    }
};

} // namespace detail

// The platform's shape: results, then an error or nil.
template <Name Selector, typename... A, typename... R>
struct Method<Selector, Args<A...>, Returns<R...>> : detail::MethodArguments<Selector, A...> {
    using Results = std::tuple<R...>;
    // What a client receives.
    using Reply = Result<typename detail::ReplyValue<R...>::type>;
    using detail::MethodArguments<Selector, A...>::selector;

    static XpcMethod entry()
    {
        return { std::string(selector), { Wire<A>::kind... }, { Wire<R>::kind..., Value::Kind::Error } };
    }

    static Array encodeSuccess(R... results) { return Array { Wire<R>::encode(std::move(results))..., Value() }; }

    // A scalar slot cannot be nil on the wire, so a failure carries its zero there; the client reads
    // the error first and never sees it.
    static Array encodeFailure(ErrorObject error) { return Array { detail::placeholder<R>()..., Value(std::move(error)) }; }

    static Reply decodeReply(const Array& reply)
    {
        if (reply.size() != sizeof...(R) + 1)
            return detail::replyShapeError(selector, "wrong number of values");
        if (const ErrorObject* e = reply.back().error())
            return *e;
        if (!reply.back().isNil())
            return detail::replyShapeError(selector, "last value is neither an error nor nil");
        auto results = detail::decodeAll<Results>(reply, std::index_sequence_for<R...> {});
        if (!results)
            return detail::replyShapeError(selector, "a result of the wrong kind");
        return detail::fromResults<Reply>(std::move(*results));
    }
};

// A reply block whose arguments are given as they are, for a product protocol whose reply blocks the
// product defines (an error, where there is one, is one of them): no error slot is added, and a client
// fails only with the connection's own errors.
template <typename... R>
struct Block { };

template <Name Selector, typename... A, typename... R>
struct Method<Selector, Args<A...>, Block<R...>> : detail::MethodArguments<Selector, A...> {
    using Results = std::tuple<R...>;
    using Reply = Result<typename detail::ReplyValue<R...>::type>;
    using detail::MethodArguments<Selector, A...>::selector;

    static XpcMethod entry() { return { std::string(selector), { Wire<A>::kind... }, { Wire<R>::kind... } }; }

    static Array encodeSuccess(R... results) { return Array { Wire<R>::encode(std::move(results))... }; }

    static Reply decodeReply(const Array& reply)
    {
        if (reply.size() != sizeof...(R))
            return detail::replyShapeError(selector, "wrong number of values");
        auto results = detail::decodeAll<Results>(reply, std::index_sequence_for<R...> {});
        if (!results)
            return detail::replyShapeError(selector, "a result of the wrong kind");
        return detail::fromResults<Reply>(std::move(*results));
    }
};

template <Name ProtocolName, typename... Methods>
struct Protocol {
    static constexpr std::string_view name = ProtocolName.view();

    template <typename M>
    static constexpr bool contains = (std::is_same_v<M, Methods> || ...);

    static const XpcInterface& interface()
    {
        static const XpcInterface table(std::string(name), { Methods::entry()... });
        return table;
    }

    // Calls f.template operator()<M>() for every method, in declaration order.
    template <typename F>
    static void forEachMethod(F&& f)
    {
        (f.template operator()<Methods>(), ...);
    }
};

} // namespace qsx::xpc

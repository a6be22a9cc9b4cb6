/*
 * Keeps a table of methods by selector and tests argument and reply arrays against the kinds
 * declared there. Methods enter through add(), which the constructor and restrictedTo() also use,
 * so its validation covers every entry. checkArguments() and checkReply() look the selector up and
 * share one comparison, differing only in which kind list they pass. There is no locking here, so
 * add() must not overlap with other use of the same table.
 */
#include "platform/xpc/XpcInterface.h"

#include "platform/core/Errors.h"

#include <algorithm>
#include <stdexcept>

namespace qsx {

namespace {

bool isScalar(Value::Kind kind)
{
    return kind == Value::Kind::Boolean || kind == Value::Kind::Integer || kind == Value::Kind::Unsigned
        || kind == Value::Kind::Real;
}

ErrorObject invalid(std::string reason)
{
    ErrorObject e = cocoaError(CocoaError::XPCConnectionReplyInvalid);
    e.userInfo[kDebugDescriptionErrorKey] = Value(std::move(reason));
    return e;
}

// Stops at the first mismatch, and the position it reports counts from 0. The size test must come
// first, since the loop indexes `values` by the length of `kinds`.
Result<void> check(std::string_view selector, const char* what, const std::vector<Value::Kind>& kinds, const Array& values)
{
    if (values.size() != kinds.size())
        return invalid(std::string(selector) + ": " + std::to_string(values.size()) + " " + what + " given, "
                       + std::to_string(kinds.size()) + " expected");
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        if (!xpcKindAccepts(kinds[i], values[i].kind()))
            return invalid(std::string(selector) + ": " + what + " " + std::to_string(i) + " is "
                           + Value::kindName(values[i].kind()) + ", expected " + Value::kindName(kinds[i]));
    }
    return {};
}

} // namespace

bool xpcKindAccepts(Value::Kind declared, Value::Kind actual)
{
    if (actual == declared)
        return true;
    // Nil passes for a declared String, say, but not for a declared Boolean.
    return actual == Value::Kind::Nil && !isScalar(declared);
}

XpcInterface::XpcInterface(std::string name, std::initializer_list<XpcMethod> methods) : m_name(std::move(name))
{
    for (const XpcMethod& m : methods)
        add(m);
}

void XpcInterface::add(XpcMethod method)
{
    // "thawVolume:authorization:reply:" has three colons, so it must declare exactly two
    // arguments.
    const auto colons = static_cast<std::size_t>(std::count(method.selector.begin(), method.selector.end(), ':'));
    if (method.selector.empty() || method.selector.back() != ':' || colons != method.arguments.size() + 1)
        throw std::invalid_argument("selector \"" + method.selector + "\" does not take "
                                    + std::to_string(method.arguments.size()) + " arguments and a reply block");
    if (m_methods.count(method.selector))
        throw std::invalid_argument("selector \"" + method.selector + "\" declared twice");
    // The key needs its own copy because the method, selector included, is moved into the entry.
    std::string key = method.selector;
    m_methods.emplace(std::move(key), std::move(method));
}

// The pointer refers into the map: later add() calls leave it valid, but it must not outlive this
// table.
const XpcMethod* XpcInterface::method(std::string_view selector) const
{
    auto it = m_methods.find(selector);
    return it == m_methods.end() ? nullptr : &it->second;
}

std::vector<std::string> XpcInterface::selectors() const
{
    std::vector<std::string> out;
    for (const auto& [selector, _] : m_methods)
        out.push_back(selector);
    return out;
}

XpcInterface XpcInterface::restrictedTo(std::initializer_list<std::string_view> selectors) const
{
    XpcInterface out;
    out.m_name = m_name;
    for (std::string_view s : selectors) {
        // A selector listed twice is skipped the second time, as add() would throw on it.
        if (const XpcMethod* m = method(s); m && !out.contains(s))
            out.add(*m);
    }
    return out;
}

Result<void> XpcInterface::checkArguments(std::string_view selector, const Array& args) const
{
    const XpcMethod* m = method(selector);
    if (!m)
        return invalid("unknown selector " + std::string(selector));
    return check(selector, "argument", m->arguments, args);
}

Result<void> XpcInterface::checkReply(std::string_view selector, const Array& reply) const
{
    const XpcMethod* m = method(selector);
    if (!m)
        return invalid("unknown selector " + std::string(selector));
    return check(selector, "reply argument", m->reply, reply);
}

} // namespace qsx

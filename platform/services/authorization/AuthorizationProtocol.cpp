#include "platform/services/authorization/AuthorizationProtocol.h"

#include <limits>

namespace qsx::authorization {

namespace {

using K = Value::Kind;

std::optional<std::string> checkedName(const Value& v)
{
    const std::string* s = v.string();
    if (!s || s->empty() || s->size() > kMaxNameLength || s->find('\0') != std::string::npos)
        return std::nullopt;
    return *s;
}

// nil reads as `emptyOk` allows: environments may be absent, rights may not.
std::optional<AuthorizationItemSet> decodeItems(const Value& v, bool nilOk)
{
    if (v.isNil())
        return nilOk ? std::optional<AuthorizationItemSet>(AuthorizationItemSet {}) : std::nullopt;
    const Array* a = v.array();
    if (!a || a->size() > kMaxItemsPerSet)
        return std::nullopt;
    AuthorizationItemSet items;
    for (const Value& entry : *a) {
        const Dictionary* d = entry.dictionary();
        if (!d)
            return std::nullopt;
        const Value* name = find(*d, "name");
        auto checked = name ? checkedName(*name) : std::nullopt;
        if (!checked)
            return std::nullopt;
        AuthorizationItem item { *checked, {}, 0 };
        if (const Value* value = find(*d, "value")) {
            if (!value->data() || value->data()->size() > kMaxItemValueLength)
                return std::nullopt;
            item.value = *value->data();
        }
        if (const Value* flags = find(*d, "flags")) {
            if (flags->kind() != K::Unsigned || flags->uint64Value() > std::numeric_limits<std::uint32_t>::max())
                return std::nullopt;
            item.flags = static_cast<std::uint32_t>(flags->uint64Value());
        }
        items.push_back(std::move(item));
    }
    return items;
}

std::optional<AuthorizationFlags> decodeFlags(const Value& v)
{
    if (v.kind() != K::Unsigned || v.uint64Value() > std::numeric_limits<AuthorizationFlags>::max())
        return std::nullopt;
    return static_cast<AuthorizationFlags>(v.uint64Value());
}

std::optional<std::string> credential(const Dictionary& d, const char* key)
{
    const Value* v = find(d, key);
    if (!v || !v->string() || v->string()->size() > kMaxCredentialLength)
        return std::nullopt;
    return *v->string();
}

} // namespace

const XpcInterface& authorizationInterface()
{
    static const XpcInterface interface("AuthorizationProtocol",
        {
            { kCreateSelector, { K::Array, K::Array, K::Unsigned }, { K::Integer, K::Unsigned } },
            { kFreeSelector, { K::Unsigned, K::Unsigned }, { K::Integer } },
            { kCopyRightsSelector, { K::Unsigned, K::Array, K::Array, K::Unsigned }, { K::Integer, K::Array } },
            { kMakeExternalFormSelector, { K::Unsigned }, { K::Integer, K::Data } },
            { kCreateFromExternalFormSelector, { K::Data }, { K::Integer, K::Unsigned } },
            { kRightGetSelector, { K::String }, { K::Integer, K::Dictionary } },
            { kRightSetSelector, { K::Unsigned, K::String, K::Dictionary }, { K::Integer } },
            { kRightRemoveSelector, { K::Unsigned, K::String }, { K::Integer } },
            { kAgentNextRequestSelector, {}, { K::Dictionary } },
            { kAgentAnswerSelector, { K::Dictionary }, { K::Integer } },
        });
    return interface;
}

Array encodeItems(const AuthorizationItemSet& items)
{
    Array out;
    for (const auto& item : items) {
        Dictionary d { { "name", Value(item.name) } };
        if (!item.value.empty())
            d["value"] = Value(item.value);
        if (item.flags)
            d["flags"] = Value(static_cast<std::uint64_t>(item.flags));
        out.emplace_back(std::move(d));
    }
    return out;
}

Dictionary encodeAgentRequest(const AgentRequest& r)
{
    return Dictionary {
        { "id", Value(static_cast<std::uint64_t>(r.id)) },
        { "right", Value(r.right) },
        { "prompt", Value(r.prompt) },
        { "uid", Value(static_cast<std::int64_t>(r.requesterUid)) },
        { "pid", Value(static_cast<std::int64_t>(r.requesterPid)) },
        { "attempt", Value(static_cast<std::int64_t>(r.attempt)) },
    };
}

std::optional<AgentRequest> decodeAgentRequest(const Dictionary& d)
{
    const Value* id = find(d, "id");
    const Value* right = find(d, "right");
    const Value* prompt = find(d, "prompt");
    if (!id || id->kind() != K::Unsigned || !right || !right->string() || !prompt || !prompt->string())
        return std::nullopt;
    AgentRequest r;
    r.id = id->uint64Value();
    r.right = *right->string();
    r.prompt = *prompt->string();
    if (const Value* v = find(d, "uid"))
        r.requesterUid = static_cast<uid_t>(v->int64Value());
    if (const Value* v = find(d, "pid"))
        r.requesterPid = static_cast<pid_t>(v->int64Value());
    if (const Value* v = find(d, "attempt"))
        r.attempt = static_cast<int>(v->int64Value());
    return r;
}

Dictionary encodeAgentAnswer(std::uint64_t id, const AgentAnswer& answer)
{
    Dictionary d { { "id", Value(static_cast<std::uint64_t>(id)) } };
    if (answer.cancelled) {
        d["cancel"] = Value(true);
    } else {
        d["user"] = Value(answer.user);
        d["password"] = Value(answer.password);
    }
    return d;
}

std::variant<AuthorizationRequest, OSStatus> decodeAuthorizationRequest(std::string_view selector, const Array& args)
{
    using M = AuthorizationRequest::Method;
    AuthorizationRequest r;
    auto arg = [&](std::size_t i) -> const Value& {
        static const Value nil;
        return i < args.size() ? args[i] : nil;
    };
    auto handle = [&](std::size_t i) -> std::optional<Handle> {
        const Value& v = arg(i);
        if (v.kind() != K::Unsigned || v.uint64Value() == 0)
            return std::nullopt;
        return v.uint64Value();
    };

    if (selector == kCreateSelector) {
        r.method = M::Create;
        auto rights = decodeItems(arg(0), true);
        auto environment = decodeItems(arg(1), true);
        if (!rights || !environment)
            return errAuthorizationInvalidSet;
        auto flags = decodeFlags(arg(2));
        if (!flags)
            return errAuthorizationInvalidFlags;
        r.rights = std::move(*rights);
        r.environment = std::move(*environment);
        r.flags = *flags;
        return r;
    }
    if (selector == kFreeSelector) {
        r.method = M::Free;
        auto h = handle(0);
        if (!h)
            return errAuthorizationInvalidRef;
        auto flags = decodeFlags(arg(1));
        if (!flags)
            return errAuthorizationInvalidFlags;
        r.handle = *h;
        r.flags = *flags;
        return r;
    }
    if (selector == kCopyRightsSelector) {
        r.method = M::CopyRights;
        auto h = handle(0);
        if (!h)
            return errAuthorizationInvalidRef;
        auto rights = decodeItems(arg(1), false);
        auto environment = decodeItems(arg(2), true);
        if (!rights || rights->empty() || !environment)
            return errAuthorizationInvalidSet;
        auto flags = decodeFlags(arg(3));
        if (!flags)
            return errAuthorizationInvalidFlags;
        r.handle = *h;
        r.rights = std::move(*rights);
        r.environment = std::move(*environment);
        r.flags = *flags;
        return r;
    }
    if (selector == kMakeExternalFormSelector) {
        r.method = M::MakeExternalForm;
        auto h = handle(0);
        if (!h)
            return errAuthorizationInvalidRef;
        r.handle = *h;
        return r;
    }
    if (selector == kCreateFromExternalFormSelector) {
        r.method = M::CreateFromExternalForm;
        const Data* form = arg(0).data();
        if (!form || form->size() != kAuthorizationExternalFormLength)
            return errAuthorizationInvalidRef;
        r.form = *form;
        return r;
    }
    if (selector == kRightGetSelector) {
        r.method = M::RightGet;
        auto name = checkedName(arg(0));
        if (!name)
            return errAuthorizationInvalidSet;
        r.name = std::move(*name);
        return r;
    }
    if (selector == kRightSetSelector || selector == kRightRemoveSelector) {
        const bool set = selector == kRightSetSelector;
        r.method = set ? M::RightSet : M::RightRemove;
        auto h = handle(0);
        if (!h)
            return errAuthorizationInvalidRef;
        auto name = checkedName(arg(1));
        if (!name)
            return errAuthorizationInvalidSet;
        if (set && !arg(2).dictionary())
            return errAuthorizationInvalidSet;
        r.handle = *h;
        r.name = std::move(*name);
        if (set)
            r.definition = arg(2);
        return r;
    }
    if (selector == kAgentNextRequestSelector) {
        r.method = M::AgentNextRequest;
        return r;
    }
    if (selector == kAgentAnswerSelector) {
        r.method = M::AgentAnswer;
        const Dictionary* d = arg(0).dictionary();
        const Value* id = d ? find(*d, "id") : nullptr;
        if (!id || id->kind() != K::Unsigned)
            return errAuthorizationInternal;
        r.answerId = id->uint64Value();
        if (const Value* cancel = find(*d, "cancel"); cancel && cancel->isBoolean() && cancel->boolValue()) {
            r.answer = AgentAnswer::cancel();
            return r;
        }
        auto user = credential(*d, "user");
        auto password = credential(*d, "password");
        if (!user || !password)
            return errAuthorizationInternal;
        r.answer = AgentAnswer::credentials(std::move(*user), std::move(*password));
        return r;
    }
    return errAuthorizationInternal;
}

Array authorizationErrorReply(std::string_view selector, OSStatus status)
{
    Array reply { Value(static_cast<std::int64_t>(status)) };
    if (selector == kCreateSelector || selector == kCreateFromExternalFormSelector)
        reply.emplace_back(static_cast<std::uint64_t>(0));
    else if (selector == kCopyRightsSelector)
        reply.emplace_back(Array {});
    else if (selector == kMakeExternalFormSelector)
        reply.emplace_back(Data {});
    else if (selector == kRightGetSelector)
        reply.emplace_back(Value());
    else if (selector == kAgentNextRequestSelector)
        return Array { Value(Dictionary { { "status", Value(static_cast<std::int64_t>(status)) } }) };
    return reply;
}

} // namespace qsx::authorization

/*
 * Translates between the property-list values that cross the connection and the typed requests,
 * items and agent messages used on either side. An incoming call enters through
 * decodeAuthorizationRequest, which matches the selector, has that method's descriptor unpack the
 * arguments, and passes them to the decodeRequest overload for the method's tag type. The result
 * is either a complete AuthorizationRequest or the status to report, so a request is never handed
 * on half decoded. The encoders write the dictionaries for items, prompts and answers, and leave
 * out fields whose absence the decoders read as the default. Nothing here keeps state between
 * calls.
 */
#include "platform/services/authorization/AuthorizationProtocol.h"

#include <limits>
#include <tuple>

namespace qsx::authorization {

namespace {

using K = Value::Kind;
using M = AuthorizationRequest::Method;

// Gives the name back only when it is present, not empty, within kMaxNameLength and free of NUL.
// An embedded NUL would make the name look shorter to code that treats it as a C string, so "a\0b"
// could pass for "a".
std::optional<std::string> checkedName(const std::optional<std::string>& s)
{
    if (!s || s->empty() || s->size() > kMaxNameLength || s->find('\0') != std::string::npos)
        return std::nullopt;
    return *s;
}

// nil reads as `nilOk` allows: environments may be absent, rights may not.
std::optional<AuthorizationItemSet> decodeItems(const std::optional<Array>& a, bool nilOk)
{
    if (!a)
        return nilOk ? std::optional<AuthorizationItemSet>(AuthorizationItemSet {}) : std::nullopt;
    // Checked before the loop so that an oversized array costs no decoding; exactly
    // kMaxItemsPerSet entries still pass.
    if (a->size() > kMaxItemsPerSet)
        return std::nullopt;
    AuthorizationItemSet items;
    // One bad entry refuses the whole set, so a caller never gets an answer about fewer items than
    // it sent. Order and duplicates are kept.
    for (const Value& entry : *a) {
        const Dictionary* d = entry.dictionary();
        if (!d)
            return std::nullopt;
        const Value* name = find(*d, "name");
        auto checked = name && name->string() ? checkedName(*name->string()) : std::nullopt;
        if (!checked)
            return std::nullopt;
        AuthorizationItem item { *checked, {}, 0 };
        // An absent value leaves the item's value empty, but a value that is present must be data
        // within the limit.
        if (const Value* value = find(*d, "value")) {
            if (!value->data() || value->data()->size() > kMaxItemValueLength)
                return std::nullopt;
            item.value = *value->data();
        }
        if (const Value* flags = find(*d, "flags")) {
            // The range is tested before the cast because narrowing would drop high bits:
            // 4294967296 would turn into 0 and read as no flags.
            if (flags->kind() != K::Unsigned || flags->uint64Value() > std::numeric_limits<std::uint32_t>::max())
                return std::nullopt;
            item.flags = static_cast<std::uint32_t>(flags->uint64Value());
        }
        items.push_back(std::move(item));
    }
    return items;
}

// Refuses a number too large for AuthorizationFlags instead of cutting it down to a different set
// of flags.
std::optional<AuthorizationFlags> decodeFlags(std::uint64_t v)
{
    if (v > std::numeric_limits<AuthorizationFlags>::max())
        return std::nullopt;
    return static_cast<AuthorizationFlags>(v);
}

// Unlike checkedName, this lets an empty string through, so an empty password reaches the host as
// an answer; only a missing, non-string or overlong entry gives nothing.
std::optional<std::string> credential(const Dictionary& d, const char* key)
{
    const Value* v = find(d, key);
    if (!v || !v->string() || v->string()->size() > kMaxCredentialLength)
        return std::nullopt;
    return *v->string();
}

// Handle 0 stands for "no handle": methods without one leave the default, and the overloads that
// take one refuse 0 before they get here.
AuthorizationRequest request(M method, Handle handle = 0)
{
    AuthorizationRequest r;
    r.method = method;
    r.handle = handle;
    return r;
}

} // namespace

ErrorObject errorOfStatus(OSStatus status)
{
    return osStatusError(status);
}

// Always yields a failure. An error from another domain, one whose code is
// errAuthorizationSuccess, or one whose code does not fit OSStatus becomes
// errAuthorizationInternal, so a failed call cannot be read as a success.
OSStatus osStatusOf(const ErrorObject& error)
{
    if (error.domain == kOSStatusErrorDomain && error.code != errAuthorizationSuccess && error.code >= std::numeric_limits<OSStatus>::min()
        && error.code <= std::numeric_limits<OSStatus>::max())
        return static_cast<OSStatus>(error.code);
    return errAuthorizationInternal;
}

// An empty value and zero flags are omitted; decodeItems fills in the same defaults, so the item
// comes back unchanged.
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

// The id goes out unsigned because decodeAgentRequest and the answer decoder accept no other kind
// for it.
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

// The id, right and prompt are required, since without them there is nothing to show or to answer.
// The other fields are optional and keep AgentRequest's defaults when absent.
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

// A cancelled answer carries no user or password, even if the AgentAnswer holds some. The id ties
// the answer to the prompt it belongs to.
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

// Absent rights are fine here and decode to an empty set. The sets are judged before the flags, so
// a call with both wrong reports errAuthorizationInvalidSet.
DecodedRequest decodeRequest(CreateMethod, const std::optional<Array>& rights, const std::optional<Array>& environment, std::uint64_t flags)
{
    auto r = request(M::Create);
    auto decodedRights = decodeItems(rights, true);
    auto decodedEnvironment = decodeItems(environment, true);
    if (!decodedRights || !decodedEnvironment)
        return errAuthorizationInvalidSet;
    auto decodedFlags = decodeFlags(flags);
    if (!decodedFlags)
        return errAuthorizationInvalidFlags;
    r.rights = std::move(*decodedRights);
    r.environment = std::move(*decodedEnvironment);
    r.flags = *decodedFlags;
    return r;
}

DecodedRequest decodeRequest(FreeMethod, std::uint64_t handle, std::uint64_t flags)
{
    if (handle == 0)
        return errAuthorizationInvalidRef;
    auto decodedFlags = decodeFlags(flags);
    if (!decodedFlags)
        return errAuthorizationInvalidFlags;
    auto r = request(M::Free, handle);
    r.flags = *decodedFlags;
    return r;
}

// Here absent and empty rights are both refused, as there would be nothing to ask for. The handle
// is tested first, then the sets, then the flags, which fixes the status when several are wrong.
DecodedRequest decodeRequest(CopyRightsMethod, std::uint64_t handle, const std::optional<Array>& rights,
    const std::optional<Array>& environment, std::uint64_t flags)
{
    if (handle == 0)
        return errAuthorizationInvalidRef;
    auto decodedRights = decodeItems(rights, false);
    auto decodedEnvironment = decodeItems(environment, true);
    if (!decodedRights || decodedRights->empty() || !decodedEnvironment)
        return errAuthorizationInvalidSet;
    auto decodedFlags = decodeFlags(flags);
    if (!decodedFlags)
        return errAuthorizationInvalidFlags;
    auto r = request(M::CopyRights, handle);
    r.rights = std::move(*decodedRights);
    r.environment = std::move(*decodedEnvironment);
    r.flags = *decodedFlags;
    return r;
}

DecodedRequest decodeRequest(MakeExternalFormMethod, std::uint64_t handle)
{
    if (handle == 0)
        return errAuthorizationInvalidRef;
    return request(M::MakeExternalForm, handle);
}

// Only the length is tested; whether the form matches a live record is left to whoever handles the
// request. A wrong length gives the same status as a zero handle.
DecodedRequest decodeRequest(CreateFromExternalFormMethod, const std::optional<Data>& form)
{
    if (!form || form->size() != kAuthorizationExternalFormLength)
        return errAuthorizationInvalidRef;
    auto r = request(M::CreateFromExternalForm);
    r.form = *form;
    return r;
}

// Reading a definition takes no handle, unlike setting or removing one.
DecodedRequest decodeRequest(RightGetMethod, const std::optional<std::string>& name)
{
    auto checked = checkedName(name);
    if (!checked)
        return errAuthorizationInvalidSet;
    auto r = request(M::RightGet);
    r.name = std::move(*checked);
    return r;
}

// A definition must be present, but its contents pass on unexamined; even an empty dictionary gets
// through.
DecodedRequest decodeRequest(RightSetMethod, std::uint64_t handle, const std::optional<std::string>& name,
    const std::optional<Dictionary>& definition)
{
    if (handle == 0)
        return errAuthorizationInvalidRef;
    auto checked = checkedName(name);
    if (!checked || !definition)
        return errAuthorizationInvalidSet;
    auto r = request(M::RightSet, handle);
    r.name = std::move(*checked);
    r.definition = Value(*definition);
    return r;
}

DecodedRequest decodeRequest(RightRemoveMethod, std::uint64_t handle, const std::optional<std::string>& name)
{
    if (handle == 0)
        return errAuthorizationInvalidRef;
    auto checked = checkedName(name);
    if (!checked)
        return errAuthorizationInvalidSet;
    auto r = request(M::RightRemove, handle);
    r.name = std::move(*checked);
    return r;
}

DecodedRequest decodeRequest(AgentNextRequestMethod)
{
    return request(M::AgentNextRequest);
}

DecodedRequest decodeRequest(AgentAnswerMethod, const std::optional<Dictionary>& answer)
{
    // A missing answer leaves id null and returns below, which is what makes the later uses of
    // *answer valid.
    const Value* id = answer ? find(*answer, "id") : nullptr;
    if (!id || id->kind() != K::Unsigned)
        return errAuthorizationInternal;
    auto r = request(M::AgentAnswer);
    r.answerId = id->uint64Value();
    // Only a boolean true cancels, and it wins over any credentials sent along. With false or
    // another kind, both user and password are required.
    if (const Value* cancel = find(*answer, "cancel"); cancel && cancel->isBoolean() && cancel->boolValue()) {
        r.answer = AgentAnswer::cancel();
        return r;
    }
    auto user = credential(*answer, "user");
    auto password = credential(*answer, "password");
    if (!user || !password)
        return errAuthorizationInternal;
    r.answer = AgentAnswer::credentials(std::move(*user), std::move(*password));
    return r;
}

DecodedRequest decodeAuthorizationRequest(std::string_view selector, const Array& args)
{
    // This status stands when no method has the selector or when the arguments do not unpack to
    // the method's types.
    DecodedRequest decoded = errAuthorizationInternal;
    AuthorizationProtocol::forEachMethod([&]<typename Method>() {
        // Leaves only this method's turn; the walk goes on to the next one.
        if (Method::selector != selector)
            return;
        if (auto typed = Method::decodeArguments(args))
            decoded = std::apply([](const auto&... a) { return decodeRequest(Method {}, a...); }, *typed);
    });
    return decoded;
}

} // namespace qsx::authorization

/*
 * Turns typed requests, replies and events of the bridge into dictionaries and back. A request is
 * encoded by the fieldsOf specialisation for its body, then gets its id; decoding reads the id
 * first, then the op, and leaves the rest to decodeBody. A message that cannot be answered or is
 * not of the expected kind gives nullopt, while a bad request with a readable id gives a refusal
 * that carries a status. The fields of a call are handled by the functions in CallFrame.cpp. No
 * state is kept between calls.
 */
#include "platform/kernel/userclient/BridgeProtocol.h"

namespace qsx::bridge {

namespace {

// std::uint64_t is unsigned long on some platforms, so the cast fixes the type that the Value is
// built from. On the way back, unsignedField accepts only Kind::Unsigned.
Value u64(std::uint64_t v) { return Value(static_cast<unsigned long long>(v)); }

// Declared without a general definition, so a body type added to RequestBody also needs its own
// specialisation before the program links.
template <typename Body>
Dictionary fieldsOf(const Body& body);

template <>
Dictionary fieldsOf(const MatchRequest& r) { return { { "op", "match" }, { "matching", Value(r.matching) } }; }

template <>
Dictionary fieldsOf(const PropertiesRequest& r)
{
    // The key is left out when none was asked for; the decoder reads its absence as a request for
    // all properties.
    Dictionary d { { "op", "properties" }, { "entry", u64(r.entry) } };
    if (r.key)
        d["key"] = Value(*r.key);
    return d;
}

template <>
Dictionary fieldsOf(const EntryRequest& r) { return { { "op", "entry" }, { "entry", u64(r.entry) } }; }

template <>
Dictionary fieldsOf(const NotifyRequest& r)
{
    return { { "op", "notify" }, { "type", Value(r.type) }, { "matching", Value(r.matching) } };
}

template <>
Dictionary fieldsOf(const CancelRequest& r) { return { { "op", "cancel" }, { "notification", u64(r.notification) } }; }

template <>
Dictionary fieldsOf(const OpenRequest& r) { return { { "op", "open" }, { "entry", u64(r.entry) }, { "type", u64(r.type) } }; }

template <>
Dictionary fieldsOf(const CallRequest& r)
{
    // The call fields come without an op, so it is added here to let decodeBody recognise the
    // request.
    Dictionary d = encodeCallRequestFields(r);
    d["op"] = "call";
    return d;
}

template <>
Dictionary fieldsOf(const CloseRequest& r) { return { { "op", "close" }, { "connection", u64(r.connection) } }; }

// Null stands both for a missing key and for a value of another kind; callers that must tell the
// two apart use find() themselves.
const Dictionary* dictionaryField(const Dictionary& d, std::string_view key)
{
    const Value* v = find(d, key);
    return v ? v->dictionary() : nullptr;
}

const std::string* stringField(const Dictionary& d, std::string_view key)
{
    const Value* v = find(d, key);
    return v ? v->string() : nullptr;
}

// The body of op `op`; a Refusal for a known op with a wrong shape or past a limit.
std::variant<RequestBody, Refusal> decodeBody(const std::string& op, const Dictionary& d)
{
    const Refusal bad { kIOReturnBadArgument };
    if (op == "match") {
        auto* matching = dictionaryField(d, "matching");
        if (!matching)
            return bad;
        return RequestBody(MatchRequest { *matching });
    }
    if (op == "properties") {
        auto entry = unsignedField(d, "entry");
        const Value* key = find(d, "key");
        // A key may be absent, but one that is present must be a string. Treating a wrong kind as
        // absent would turn a request for one property into a request for all of them.
        if (!entry || (key && !key->string()))
            return bad;
        PropertiesRequest r { *entry, std::nullopt };
        if (key)
            r.key = *key->string();
        return RequestBody(std::move(r));
    }
    if (op == "entry") {
        auto entry = unsignedField(d, "entry");
        if (!entry)
            return bad;
        return RequestBody(EntryRequest { *entry });
    }
    if (op == "notify") {
        auto* type = stringField(d, "type");
        auto* matching = dictionaryField(d, "matching");
        if (!type || !matching)
            return bad;
        return RequestBody(NotifyRequest { *type, *matching });
    }
    if (op == "cancel") {
        auto notification = unsignedField(d, "notification");
        if (!notification)
            return bad;
        return RequestBody(CancelRequest { *notification });
    }
    if (op == "open") {
        auto entry = unsignedField(d, "entry");
        auto type = unsignedField(d, "type");
        // The message carries 64 bits but OpenRequest holds 32. Without this check, 0x100000000
        // would be cut down to type 0 and open something other than what was asked for.
        if (!entry || !type || *type > 0xFFFFFFFFu)
            return bad;
        return RequestBody(OpenRequest { *entry, static_cast<std::uint32_t>(*type) });
    }
    if (op == "call") {
        // Three outcomes are possible: nullopt for a wrong shape, a Refusal for a limit that was
        // passed, whose status is handed on, or the finished call.
        auto call = decodeCallRequestFields(d);
        if (!call)
            return bad;
        if (auto* refusal = std::get_if<Refusal>(&*call))
            return *refusal;
        return RequestBody(std::move(std::get<CallRequest>(*call)));
    }
    if (op == "close") {
        auto connection = unsignedField(d, "connection");
        if (!connection)
            return bad;
        return RequestBody(CloseRequest { *connection });
    }
    // An op that matches no name gets a status of its own, so the client can tell it from a known
    // op with bad fields.
    return Refusal { kIOReturnUnsupported };
}

} // namespace

Value encodeRequest(const Request& request)
{
    // The generic lambda is instantiated for each body type, so the alternative held at run time
    // selects the matching fieldsOf.
    Dictionary d = std::visit([](const auto& body) { return fieldsOf(body); }, request.body);
    d["id"] = u64(request.id);
    return d;
}

std::optional<std::variant<Request, RefusedRequest>> decodeRequest(const Value& message)
{
    const Dictionary* d = message.dictionary();
    if (!d)
        return std::nullopt;
    // The id is read before everything else because each later failure can then be answered under
    // it; without an id there is nothing to address a reply to.
    auto id = unsignedField(*d, "id");
    if (!id)
        return std::nullopt;
    const std::string* op = stringField(*d, "op");
    // A missing op, or one that is not a string, counts as a bad argument, unlike an unknown op
    // name.
    if (!op)
        return RefusedRequest { *id, Refusal { kIOReturnBadArgument } };
    auto body = decodeBody(*op, *d);
    if (auto* refusal = std::get_if<Refusal>(&body))
        return RefusedRequest { *id, *refusal };
    return Request { *id, std::move(std::get<RequestBody>(body)) };
}

Value encodeReply(const Reply& reply)
{
    // The results are copied first and the two fields are written over them, so an op must not
    // name a result "id" or "status".
    Dictionary d = reply.results;
    d["id"] = u64(reply.id);
    d["status"] = Value(static_cast<long long>(reply.status));
    return d;
}

Value encodeReply(std::uint64_t id, IOReturn status) { return encodeReply(Reply { id, status, {} }); }

std::optional<Reply> decodeReply(const Value& message)
{
    const Dictionary* d = message.dictionary();
    if (!d)
        return std::nullopt;
    auto id = unsignedField(*d, "id");
    const Value* status = find(*d, "status");
    // The status must be of the signed integer kind, while the id must be unsigned; a status sent
    // as unsigned is not accepted as a reply.
    if (!id || !status || status->kind() != Value::Kind::Integer)
        return std::nullopt;
    const std::int64_t code = status->int64Value();
    // IOReturn has 32 bits, so a wider number is rejected instead of wrapped: 2147483648 would
    // otherwise turn into a negative status.
    if (code < INT32_MIN || code > INT32_MAX)
        return std::nullopt;
    Reply reply { *id, static_cast<IOReturn>(code), *d };
    // The results began as a copy of the whole message; without the two envelope fields they match
    // what encodeReply was given.
    reply.results.erase("id");
    reply.results.erase("status");
    return reply;
}

Value encodeEntryList(const std::vector<EntryID>& entries)
{
    Array a;
    a.reserve(entries.size());
    for (EntryID e : entries)
        a.push_back(u64(e));
    return a;
}

std::optional<std::vector<EntryID>> decodeEntryList(const Value* v)
{
    // A null pointer is allowed, so callers can pass the result of find() directly even when the
    // key is missing.
    if (!v || !v->array())
        return std::nullopt;
    std::vector<EntryID> out;
    out.reserve(v->array()->size());
    for (const Value& e : *v->array()) {
        // One element of another kind rejects the whole list. An empty array is valid and gives an
        // empty list, not nullopt.
        if (e.kind() != Value::Kind::Unsigned)
            return std::nullopt;
        out.push_back(e.uint64Value());
    }
    return out;
}

Value encodeMatchedEvent(const MatchedEvent& event)
{
    // An event has no id, which is why decodeReply returns nullopt for it and a reader can tell
    // the two apart.
    return Dictionary { { "event", "matched" }, { "notification", u64(event.notification) }, { "entries", encodeEntryList(event.entries) } };
}

std::optional<MatchedEvent> decodeMatchedEvent(const Value& message)
{
    const Dictionary* d = message.dictionary();
    if (!d)
        return std::nullopt;
    const std::string* event = stringField(*d, "event");
    auto notification = unsignedField(*d, "notification");
    auto entries = decodeEntryList(find(*d, "entries"));
    // The name is compared as well as the shape, so an async event gives nullopt here.
    if (!event || *event != "matched" || !notification || !entries)
        return std::nullopt;
    return MatchedEvent { *notification, std::move(*entries) };
}

Value encodeAsyncEvent(const AsyncEvent& event)
{
    return Dictionary { { "event", "async" }, { "connection", u64(event.connection) }, { "payload", event.payload } };
}

std::optional<AsyncEvent> decodeAsyncEvent(const Value& message)
{
    const Dictionary* d = message.dictionary();
    if (!d)
        return std::nullopt;
    const std::string* event = stringField(*d, "event");
    auto connection = unsignedField(*d, "connection");
    // The payload may be of any kind and only has to be present.
    const Value* payload = find(*d, "payload");
    if (!event || *event != "async" || !connection || !payload)
        return std::nullopt;
    return AsyncEvent { *connection, *payload };
}

} // namespace qsx::bridge

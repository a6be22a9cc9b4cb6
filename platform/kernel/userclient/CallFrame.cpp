/*
 * Encodes and decodes the "call" operation: the input scalars and struct, the room the caller has
 * for output, and the output that comes back. A request is checked for shape first and for limits
 * second, and a reply is checked against the output sizes of the call it answers. decodeCallFrame
 * joins the layers, from raw bytes through decodeRequest to a single call or a refusal.
 * unsignedField is defined here and also serves the decoders in BridgeProtocol.cpp.
 */
#include "platform/kernel/userclient/CallFrame.h"

#include "platform/ipc/Frame.h"
#include "platform/kernel/userclient/BridgeProtocol.h"

namespace qsx::bridge {

namespace {

Value scalarArray(const std::vector<std::uint64_t>& scalars)
{
    Array a;
    a.reserve(scalars.size());
    for (std::uint64_t s : scalars)
        a.emplace_back(static_cast<unsigned long long>(s));
    return a;
}

// The scalars of an array of unsigned numbers, at most `limit` of them; nullopt when the array holds
// anything else. `over` is set (and nothing converted) when there are more than `limit`.
std::optional<std::vector<std::uint64_t>> readScalars(const Value* v, std::size_t limit, bool& over)
{
    // Cleared first, so that a value left in the caller's variable is not mistaken for this
    // array's result.
    over = false;
    if (!v || !v->array())
        return std::nullopt;
    const Array& a = *v->array();
    // The kinds of all elements are checked before the length, so a wrong kind wins over excess
    // length. With a limit of 2, three numbers set over, but two numbers and a string give
    // nullopt.
    for (const Value& e : a)
        if (e.kind() != Value::Kind::Unsigned)
            return std::nullopt;
    if (a.size() > limit) {
        over = true;
        // This empty vector only marks the array as well formed; callers must look at over before
        // they use it.
        return std::vector<std::uint64_t> {};
    }
    std::vector<std::uint64_t> out;
    out.reserve(a.size());
    for (const Value& e : a)
        out.push_back(e.uint64Value());
    return out;
}

} // namespace

std::optional<std::uint64_t> unsignedField(const Dictionary& d, std::string_view key)
{
    const Value* v = find(d, key);
    // A number of the signed integer kind is refused even when it is positive, and the result does
    // not tell it from a missing key.
    if (!v || v->kind() != Value::Kind::Unsigned)
        return std::nullopt;
    return v->uint64Value();
}

IOReturn checkCallLimits(std::size_t scalarsIn, std::size_t structInSize, std::size_t scalarsOut, std::size_t structOutCapacity)
{
    // Each size is compared on its own, and a size equal to its limit still passes.
    if (scalarsIn > kMaxScalars || scalarsOut > kMaxScalars || structInSize > kMaxStructSize || structOutCapacity > kMaxStructSize)
        return kIOReturnBadArgument;
    return kIOReturnSuccess;
}

// The last two fields carry no data: they tell the receiver how much output the caller has room
// for. Empty inputs are still written, because the decoder requires every field.
Dictionary encodeCallRequestFields(const CallRequest& call)
{
    return Dictionary {
        { "connection", Value(static_cast<unsigned long long>(call.connection)) },
        { "selector", Value(static_cast<unsigned long long>(call.selector)) },
        { "scalars", scalarArray(call.scalars) },
        { "structIn", Value(call.structIn) },
        { "scalarOutputCount", Value(static_cast<unsigned long long>(call.scalarOutputCount)) },
        { "structOutputCapacity", Value(static_cast<unsigned long long>(call.structOutputCapacity)) },
    };
}

std::optional<std::variant<CallRequest, Refusal>> decodeCallRequestFields(const Dictionary& d)
{
    auto connection = unsignedField(d, "connection");
    auto selector = unsignedField(d, "selector");
    auto scalarOutputCount = unsignedField(d, "scalarOutputCount");
    auto structOutputCapacity = unsignedField(d, "structOutputCapacity");
    const Value* structIn = find(d, "structIn");
    bool tooManyScalars = false;
    auto scalars = readScalars(find(d, "scalars"), kMaxScalars, tooManyScalars);
    if (!connection || !selector || !scalarOutputCount || !structOutputCapacity || !structIn || !structIn->data() || !scalars)
        return std::nullopt;
    // A selector has 32 bits; without this check 0x100000001 would be cut down to selector 1 and
    // reach a different method.
    if (*selector > 0xFFFFFFFFu)
        return std::nullopt;
    // Past this point the shape is right, so the answer is a Refusal and not nullopt. decodeBody
    // gives both outcomes the same status.
    if (tooManyScalars || *scalarOutputCount > kMaxScalars || structIn->data()->size() > kMaxStructSize
        || *structOutputCapacity > kMaxStructSize)
        return std::variant<CallRequest, Refusal>(Refusal { kIOReturnBadArgument });
    CallRequest call;
    call.connection = *connection;
    call.selector = static_cast<std::uint32_t>(*selector);
    call.scalars = std::move(*scalars);
    call.structIn = *structIn->data();
    // The narrowing of both output sizes comes after the limit checks above, which still see the
    // full 64-bit values.
    call.scalarOutputCount = static_cast<std::uint32_t>(*scalarOutputCount);
    call.structOutputCapacity = static_cast<std::uint32_t>(*structOutputCapacity);
    return std::variant<CallRequest, Refusal>(std::move(call));
}

// The status is not among these fields; decodeCallReplyFields takes it as a separate argument.
Dictionary encodeCallReplyFields(const CallReply& reply)
{
    return Dictionary {
        { "scalars", scalarArray(reply.scalars) },
        { "structOut", Value(reply.structOut) },
    };
}

std::optional<CallReply> decodeCallReplyFields(IOReturn status, const Dictionary& d, std::uint32_t scalarOutputCount,
    std::uint32_t structOutputCapacity)
{
    const Value* structOut = find(d, "structOut");
    bool over = false;
    // The limit is the count the caller asked for, not kMaxScalars: with room for 2, a reply of 3
    // scalars is rejected, while 1 is accepted.
    auto scalars = readScalars(find(d, "scalars"), scalarOutputCount, over);
    if (!structOut || !structOut->data() || !scalars || over)
        return std::nullopt;
    // Keeps a reply from being larger than the caller's buffer: with a capacity of 16, 16 bytes
    // pass and 17 do not.
    if (structOut->data()->size() > structOutputCapacity)
        return std::nullopt;
    CallReply reply;
    reply.status = status;
    reply.scalars = std::move(*scalars);
    reply.structOut = *structOut->data();
    return reply;
}

Result<DecodedCall> decodeCallFrame(std::span<const std::uint8_t> frameBytes)
{
    auto malformed = [](const char* why) {
        return ErrorObject { "NSCocoaErrorDomain", 4864, { { "NSDebugDescription", Value(why) } } };
    };
    QSX_TRY_ASSIGN(auto values, ipc::decodeFrames(frameBytes));
    // An empty frame sequence and one with two messages are both errors.
    if (values.size() != 1)
        return malformed("a call frame holds exactly one message");
    auto decoded = decodeRequest(values[0]);
    if (!decoded)
        return malformed("the message has no request id");
    // A refused request is still a successful result here, because its id is known and the status
    // can be sent back under it. This comes before the check that the request is a call.
    if (auto* refused = std::get_if<RefusedRequest>(&*decoded))
        return DecodedCall { refused->id, refused->refusal };
    auto& request = std::get<Request>(*decoded);
    auto* call = std::get_if<CallRequest>(&request.body);
    // A well-formed request with another op, such as "open", ends here as an error.
    if (!call)
        return malformed("the request is not a call");
    return DecodedCall { request.id, std::move(*call) };
}

} // namespace qsx::bridge

// fuzz-libs: qsxucwire
// Bytes as the user-client bridge receives them: first as one whole IPC frame holding a call, then as
// a message (an envelope or, for a readable corpus, a property list) read as any request, as a reply to
// a call and as an event. Whatever reads must write back to something that reads the same, and no
// call that passes the reader may ask for more than the limits: the kernel allocates what it asks for.
#include "fuzz/FuzzSupport.h"
#include "platform/ipc/Frame.h"
#include "platform/kernel/userclient/BridgeProtocol.h"

using namespace qsx;
using namespace qsx::bridge;

namespace {

void checkCall(const CallRequest& call)
{
    if (checkCallLimits(call.scalars.size(), call.structIn.size(), call.scalarOutputCount, call.structOutputCapacity) != kIOReturnSuccess)
        fuzz::broken("a call past the limits was accepted");
}

void checkRequest(const Value& message)
{
    auto decoded = decodeRequest(message);
    if (!decoded)
        return;
    auto* request = std::get_if<Request>(&*decoded);
    if (!request)
        return;
    if (auto* call = std::get_if<CallRequest>(&request->body))
        checkCall(*call);
    auto again = decodeRequest(encodeRequest(*request));
    if (!again || !std::holds_alternative<Request>(*again) || !(std::get<Request>(*again) == *request))
        fuzz::broken("a request does not read back as itself");
}

void checkReply(const Value& message)
{
    auto reply = decodeReply(message);
    if (!reply)
        return;
    auto again = decodeReply(encodeReply(*reply));
    if (!again || again->id != reply->id || again->status != reply->status || !Value(again->results).identical(Value(reply->results)))
        fuzz::broken("a reply does not read back as itself");
    auto call = decodeCallReplyFields(reply->status, reply->results, kMaxScalars, kMaxStructSize);
    if (!call)
        return;
    if (call->scalars.size() > kMaxScalars || call->structOut.size() > kMaxStructSize)
        fuzz::broken("a call reply larger than asked for was read");
    auto callAgain = decodeCallReplyFields(call->status, encodeCallReplyFields(*call), kMaxScalars, kMaxStructSize);
    if (!callAgain || !(*callAgain == *call))
        fuzz::broken("a call reply does not read back as itself");
}

void checkEvent(const Value& message)
{
    auto event = decodeMatchedEvent(message);
    if (!event)
        return;
    auto again = decodeMatchedEvent(encodeMatchedEvent(*event));
    if (!again || !(*again == *event))
        fuzz::broken("an event does not read back as itself");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::span<const std::uint8_t> bytes(data, size);
    if (auto call = decodeCallFrame(bytes)) {
        if (auto* request = std::get_if<CallRequest>(&call->call))
            checkCall(*request);
    }
    fuzz::forEachMessage(bytes, [](const Value& message) {
        checkRequest(message);
        checkReply(message);
        checkEvent(message);
    });
    return 0;
}

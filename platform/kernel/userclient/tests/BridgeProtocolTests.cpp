// The bridge's messages: what one side writes the other reads back, and what a peer cannot make the
// reader accept (wrong kinds, sizes past the limits, answers larger than asked for).
#include "platform/ipc/Frame.h"
#include "platform/kernel/userclient/BridgeProtocol.h"

#include <gtest/gtest.h>

#include <functional>

using namespace qsx;
using namespace qsx::bridge;

namespace {

// Every field holds a value and the whole call stays within the limits, so it must decode as it
// stands. callMessage breaks one field of it at a time; if the sample were itself refused, those
// cases would pass for the wrong reason.
CallRequest sampleCall()
{
    CallRequest call;
    call.connection = 7;
    call.selector = 9;
    // The second scalar is the largest 64-bit value, which would come back changed if scalars
    // passed through a signed or narrower type.
    call.scalars = { 1, 0xFFFFFFFFFFFFFFFFull };
    call.structIn = Data(160, 0x41);
    call.scalarOutputCount = 1;
    call.structOutputCapacity = 4096;
    return call;
}

// Encodes the valid sample under id 1 and lets `change` edit the resulting dictionary in place, so
// a case differs from an acceptable call in just the field it names. The id must stay 1, because
// the table's loop expects a refusal addressed to it.
Value callMessage(std::function<void(Dictionary&)> change)
{
    Value message = encodeRequest(Request { 1, sampleCall() });
    change(*message.dictionary());
    return message;
}

} // namespace

// Sends each request through encodeRequest and decodeRequest and compares the whole structure, id
// included. A new request kind needs a row here to be covered.
TEST(BridgeProtocol, EveryRequestReadsBackAsWritten)
{
    const Dictionary matching { { "IOProviderClass", "IOService" }, { "IOPropertyMatch", Dictionary { { "PDB", "Yes" } } } };
    // The rows include the edges of their fields: a property request with and without a key, an
    // open type of 0xFFFFFFFF (the largest that fits 32 bits) and an id using all 64 bits.
    const std::vector<Request> requests {
        { 1, MatchRequest { matching } },
        { 2, PropertiesRequest { 42, std::string("com.tessaril.quiescor.status") } },
        { 3, PropertiesRequest { 42, std::nullopt } },
        { 4, EntryRequest { 42 } },
        { 5, NotifyRequest { kFirstPublishNotification, matching } },
        { 6, CancelRequest { 11 } },
        { 7, OpenRequest { 42, 0xFFFFFFFFu } },
        { 8, sampleCall() },
        { 0xFFFFFFFFFFFFFFFFull, CloseRequest { 5 } },
    };
    for (const Request& request : requests) {
        auto decoded = decodeRequest(encodeRequest(request));
        ASSERT_TRUE(decoded) << request.id;
        // A decoded message is either a Request or a RefusedRequest, so success of decodeRequest
        // alone does not mean the request was accepted; the null check tells the two apart.
        auto* back = std::get_if<Request>(&*decoded);
        ASSERT_NE(back, nullptr) << request.id;
        EXPECT_EQ(*back, request) << request.id;
    }
}

// Bad input has two outcomes. Without a usable id there is nobody to address an answer to, so
// decoding fails outright; with one, decoding succeeds and yields a RefusedRequest carrying the id
// and the status to send back.
TEST(BridgeProtocol, MalformedRequestsAreRefusedOrDropped)
{
    struct Case {
        const char* what;
        Value message;
        std::optional<IOReturn> refusal; // nullopt: no id to answer
    };
    // The suffixes matter: `1` makes a signed value and `1u` an unsigned one, and the protocol
    // takes ids and scalars only as unsigned. 0x100000000 is 2^32, one past the 32-bit range; cut
    // to 32 bits it would become 0 and pass for a valid type or selector.
    const std::vector<Case> cases {
        { "not a dictionary", Value(Array {}), std::nullopt },
        { "no id", Value(Dictionary { { "op", "match" } }), std::nullopt },
        { "signed id", Value(Dictionary { { "id", 1 }, { "op", "match" } }), std::nullopt },
        { "no op", Value(Dictionary { { "id", 1u } }), kIOReturnBadArgument },
        { "unknown op", Value(Dictionary { { "id", 1u }, { "op", "reboot" } }), kIOReturnUnsupported },
        { "matching not a dictionary", Value(Dictionary { { "id", 1u }, { "op", "match" }, { "matching", "IOService" } }), kIOReturnBadArgument },
        { "key not a string", Value(Dictionary { { "id", 1u }, { "op", "properties" }, { "entry", 1u }, { "key", 3u } }), kIOReturnBadArgument },
        { "open type past 32 bits", Value(Dictionary { { "id", 1u }, { "op", "open" }, { "entry", 1u }, { "type", 0x100000000ull } }), kIOReturnBadArgument },
        { "signed scalar", callMessage([](Dictionary& d) { d["scalars"] = Array { Value(1) }; }), kIOReturnBadArgument },
        { "structure in as a string", callMessage([](Dictionary& d) { d["structIn"] = "bytes"; }), kIOReturnBadArgument },
        { "selector past 32 bits", callMessage([](Dictionary& d) { d["selector"] = 0x100000000ull; }), kIOReturnBadArgument },
        { "no connection", callMessage([](Dictionary& d) { d.erase("connection"); }), kIOReturnBadArgument },
    };
    for (const Case& c : cases) {
        auto decoded = decodeRequest(c.message);
        if (!c.refusal) {
            EXPECT_FALSE(decoded) << c.what;
            continue;
        }
        ASSERT_TRUE(decoded) << c.what;
        auto* refused = std::get_if<RefusedRequest>(&*decoded);
        ASSERT_NE(refused, nullptr) << c.what;
        EXPECT_EQ(refused->id, 1u) << c.what;
        EXPECT_EQ(refused->refusal.status, *c.refusal) << c.what;
    }
}

// Checks each limit twice: directly through checkCallLimits, then through a full encode and
// decode, so that a decoder which stopped applying the limits would fail even with the function
// itself correct.
TEST(BridgeProtocol, CallsPastTheLimitsAreRefused)
{
    struct Case {
        const char* what;
        std::size_t scalars, structIn, scalarsOut, structOut;
        bool refused;
    };
    // The first row puts all four sizes at their maximum together, which shows that the limits are
    // inclusive and that no smaller combined limit applies. The later rows exceed one limit each
    // and leave the other sizes at zero.
    const std::vector<Case> cases {
        { "at every limit", kMaxScalars, kMaxStructSize, kMaxScalars, kMaxStructSize, false },
        { "one scalar too many", kMaxScalars + 1, 0, 0, 0, true },
        { "structure in one byte too large", 0, kMaxStructSize + 1, 0, 0, true },
        { "one output scalar too many", 0, 0, kMaxScalars + 1, 0, true },
        { "output capacity one byte too large", 0, 0, 0, kMaxStructSize + 1, true },
        { "output capacity of 4 GiB", 0, 0, 0, 0xFFFFFFFFu, true },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(checkCallLimits(c.scalars, c.structIn, c.scalarsOut, c.structOut), c.refused ? kIOReturnBadArgument : kIOReturnSuccess) << c.what;
        // Inputs are really filled to the size under test, while the outputs are only numbers in
        // the request, so the 4 GiB row needs no such buffer here.
        CallRequest call;
        call.scalars.assign(c.scalars, 5);
        call.structIn.assign(c.structIn, 0);
        call.scalarOutputCount = static_cast<std::uint32_t>(c.scalarsOut);
        call.structOutputCapacity = static_cast<std::uint32_t>(c.structOut);
        auto decoded = decodeRequest(encodeRequest(Request { 9, call }));
        ASSERT_TRUE(decoded) << c.what;
        if (c.refused) {
            auto* refused = std::get_if<RefusedRequest>(&*decoded);
            ASSERT_NE(refused, nullptr) << c.what;
            EXPECT_EQ(refused->id, 9u);
            EXPECT_EQ(refused->refusal.status, kIOReturnBadArgument) << c.what;
        } else {
            ASSERT_NE(std::get_if<Request>(&*decoded), nullptr) << c.what;
        }
    }
}

// Reading a reply takes two steps: decodeReply gets the id, status and raw results, then
// decodeCallReplyFields checks those results against the counts the caller asked for, which the
// reply itself does not carry.
TEST(BridgeProtocol, CallRepliesNeverHoldMoreThanAskedFor)
{
    // The status is an error on purpose: results that accompany a failure must survive the trip
    // too.
    CallReply answer { kIOReturnNotPrivileged, { 1, 2 }, Data(16, 0xAB) };
    auto reply = decodeReply(encodeReply(Reply { 4, answer.status, encodeCallReplyFields(answer) }));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->id, 4u);
    EXPECT_EQ(reply->status, kIOReturnNotPrivileged);

    // Two scalars and 16 bytes are exactly what the answer holds, so this is the tightest request
    // that still accepts it; the refusals below lower one bound by one.
    auto exact = decodeCallReplyFields(reply->status, reply->results, 2, 16);
    ASSERT_TRUE(exact);
    EXPECT_EQ(*exact, answer);
    EXPECT_TRUE(decodeCallReplyFields(reply->status, reply->results, 5, 4096)) << "fewer than asked is an answer";
    EXPECT_FALSE(decodeCallReplyFields(reply->status, reply->results, 1, 16)) << "more scalars than asked";
    EXPECT_FALSE(decodeCallReplyFields(reply->status, reply->results, 2, 15)) << "more structure bytes than asked";

    // Status is a signed 32-bit value, unlike the unsigned id. The first message has the right
    // kind but is out of range; the second has an acceptable number, 0, in the wrong kind.
    EXPECT_FALSE(decodeReply(Value(Dictionary { { "id", 1u }, { "status", 0x100000000ll } }))) << "status past 32 bits";
    EXPECT_FALSE(decodeReply(Value(Dictionary { { "id", 1u }, { "status", 0u } }))) << "status of the wrong kind";
    EXPECT_FALSE(decodeReply(Value(Dictionary { { "status", 0 } }))) << "no id";
}

TEST(BridgeProtocol, MatchedEventsReadBackAndOthersAreNotEvents)
{
    MatchedEvent event { 3, { 10, 11 } };
    auto back = decodeMatchedEvent(encodeMatchedEvent(event));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, event);
    EXPECT_FALSE(decodeMatchedEvent(encodeReply(1, kIOReturnSuccess)));
    // The event name and notification are well formed, so only the signed -1 among the entries can
    // cause the refusal.
    EXPECT_FALSE(decodeMatchedEvent(Value(Dictionary { { "event", "matched" }, { "notification", 1u }, { "entries", Array { Value(-1) } } })));
}

// Replies and both kinds of event must be told apart by their content, so an encoded async event
// is offered to the other two decoders, and a matched event to the async one.
TEST(BridgeProtocol, AsyncEventsReadBackAndAreNeitherRepliesNorMatchedEvents)
{
    // The payload nests bytes inside a dictionary and includes a zero byte, which would cut the
    // report short if it were handled as text.
    AsyncEvent event { 7, Value(Dictionary { { "report", Value(Data { 0x07, 0x00, 0x3f }) } }) };
    const Value encoded = encodeAsyncEvent(event);
    auto back = decodeAsyncEvent(encoded);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, event);
    EXPECT_FALSE(decodeMatchedEvent(encoded));
    EXPECT_FALSE(decodeReply(encoded));
    EXPECT_FALSE(decodeAsyncEvent(encodeMatchedEvent(MatchedEvent { 7, { 1 } })));
    EXPECT_FALSE(decodeAsyncEvent(Value(Dictionary { { "event", "async" }, { "connection", 7u } }))) << "no payload";
}

// decodeCallFrame starts from the bytes of a complete frame rather than from a decoded value, and
// accepts exactly one frame holding a call.
TEST(BridgeProtocol, CallFramesAreReadFromTheirBytes)
{
    auto frame = ipc::encodeFrame(encodeRequest(Request { 12, sampleCall() }));
    ASSERT_TRUE(frame);
    auto decoded = decodeCallFrame(frame->bytes);
    ASSERT_TRUE(decoded) << decoded.error().localizedDescription();
    EXPECT_EQ(decoded->id, 12u);
    ASSERT_NE(std::get_if<CallRequest>(&decoded->call), nullptr);
    EXPECT_EQ(std::get<CallRequest>(decoded->call), sampleCall());

    // Dropping the last byte leaves the start of the frame intact, so the decoder has to notice
    // that the rest is shorter than a whole message.
    std::vector<std::uint8_t> cut(frame->bytes.begin(), frame->bytes.end() - 1);
    EXPECT_FALSE(decodeCallFrame(cut)) << "a frame cut short";
    // The same valid frame twice: reading the first and ignoring what follows would wrongly
    // succeed.
    std::vector<std::uint8_t> two = frame->bytes;
    two.insert(two.end(), frame->bytes.begin(), frame->bytes.end());
    EXPECT_FALSE(decodeCallFrame(two)) << "two messages";
    auto notCall = ipc::encodeFrame(encodeRequest(Request { 1, CloseRequest { 2 } }));
    ASSERT_TRUE(notCall);
    EXPECT_FALSE(decodeCallFrame(notCall->bytes)) << "another request";
}

// A protocol declared once: its wire table, its reply shape, typed handlers and calls over a real
// listener, and how a listener sees a peer whose identity cannot be looked up.
#include "platform/core/Errors.h"
#include "platform/core/Log.h"
#include "platform/testing/TestSupport.h"
#include "platform/xpc/LongPollMailbox.h"
#include "platform/xpc/XpcCall.h"
#include "platform/xpc/XpcService.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

using namespace qsx;
using namespace std::chrono_literals;

namespace {

constexpr const char* kService = "com.tessaril.xpc-protocol-test";

struct Echo : xpc::Method<"echo:times:reply:", xpc::Args<std::string, std::int64_t>, xpc::Returns<std::string>> { };
struct Split : xpc::Method<"split:reply:", xpc::Args<std::string>, xpc::Returns<std::string, std::string, bool>> { };
struct Rename : xpc::Method<"rename:to:reply:", xpc::Args<std::optional<std::string>, std::string>, xpc::Returns<>> { };
struct Fail : xpc::Method<"failWithCode:reply:", xpc::Args<std::int64_t>, xpc::Returns<Dictionary>> { };
using TestProtocol = xpc::Protocol<"QSXTestProtocol", Echo, Split, Rename, Fail>;

TEST(XpcProtocolTest, TheWireTableComesFromTheDeclarations)
{
    const XpcInterface& table = TestProtocol::interface();
    EXPECT_EQ(table.name(), "QSXTestProtocol");
    EXPECT_EQ(table.selectors(), (std::vector<std::string> { "echo:times:reply:", "failWithCode:reply:", "rename:to:reply:", "split:reply:" }));
    using K = Value::Kind;
    const XpcMethod* split = table.method("split:reply:");
    ASSERT_NE(split, nullptr);
    EXPECT_EQ(split->arguments, (std::vector<K> { K::String }));
    // Every reply ends with its error slot.
    EXPECT_EQ(split->reply, (std::vector<K> { K::String, K::String, K::Boolean, K::Error }));
    EXPECT_EQ(table.method("rename:to:reply:")->reply, (std::vector<K> { K::Error }));
}

TEST(XpcProtocolTest, RepliesDecodeToTheirResultsOrTheirError)
{
    const ErrorObject refused = posixError(DarwinErrno::kEPERM, "no");
    struct Row {
        const char* what;
        Array reply;
        std::optional<std::int64_t> cocoaCode; // expected failure in NSCocoaErrorDomain
        bool posixRefusal = false;
    };
    const Row rows[] = {
        { "results then nil", { Value("a"), Value("b"), Value(true), Value() }, std::nullopt },
        { "an error in the last slot", { Value(), Value(), Value(), Value(refused) }, std::nullopt, true },
        { "a value missing", { Value("a"), Value("b"), Value() }, 4101 },
        { "a scalar of the wrong kind", { Value("a"), Value("b"), Value(1), Value() }, 4101 },
        { "a nil result that may not be nil", { Value(), Value("b"), Value(true), Value() }, 4101 },
        { "last slot neither error nor nil", { Value("a"), Value("b"), Value(true), Value("x") }, 4101 },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto r = Split::decodeReply(row.reply);
        if (row.cocoaCode) {
            ASSERT_FALSE(r);
            EXPECT_TRUE(isError(r.error(), kCocoaErrorDomain, *row.cocoaCode));
        } else if (row.posixRefusal) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), refused);
        } else {
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, std::make_tuple(std::string("a"), std::string("b"), true));
        }
    }
    // A failure of a method with scalar results still fits the wire table, and reads as its error.
    const Array failure = Split::encodeFailure(refused);
    EXPECT_TRUE(TestProtocol::interface().checkReply(Split::selector, failure));
    EXPECT_EQ(Split::decodeReply(failure).error(), refused);
    // One result reads as the value itself, none as Result<void>.
    EXPECT_EQ(*Echo::decodeReply({ Value("x"), Value() }), "x");
    EXPECT_TRUE(Rename::decodeReply({ Value() }));
}

TEST(XpcProtocolTest, AProtocolMethodWithoutAHandlerIsRefusedWhenExported)
{
    xpc::Exports<TestProtocol> exports;
    exports.on<Echo>([](std::string, std::int64_t, xpc::Responder<Echo> reply) { reply("x"); });
    exports.on<Split>([](std::string, xpc::Responder<Split> reply) { reply("", "", false); });
    exports.on<Fail>([](std::int64_t, xpc::Responder<Fail> reply) { reply(Dictionary {}); });
    try {
        (void)exports.object();
        FAIL() << "exported with a method missing";
    } catch (const std::logic_error& e) {
        EXPECT_NE(std::string(e.what()).find("rename:to:reply:"), std::string::npos) << e.what();
    }
}

struct TestPeer {
    xpc::PeerAudit audit;
    std::atomic<int> calls { 0 };
};

class XpcServiceTest : public ::testing::Test {
protected:
    void bind(xpc::Exports<TestProtocol>& exports, const std::shared_ptr<TestPeer>& peer)
    {
        exports.on<Echo>([peer](std::string text, std::int64_t times, xpc::Responder<Echo> reply) {
            ++peer->calls;
            std::string out;
            for (std::int64_t i = 0; i < times; ++i)
                out += text;
            reply(out);
        });
        exports.on<Split>([](std::string text, xpc::Responder<Split> reply) {
            const auto at = text.find('=');
            if (at == std::string::npos)
                return reply(text, "", false);
            reply(text.substr(0, at), text.substr(at + 1), true);
        });
        exports.on<Rename>([this](std::optional<std::string> from, std::string to, xpc::Responder<Rename> reply) {
            std::lock_guard lock(m_mutex);
            m_renamed = from.value_or("(nil)") + " -> " + to;
            reply();
        });
        exports.on<Fail>([](std::int64_t code, xpc::Responder<Fail> reply) {
            reply.send(Result<Dictionary>(posixError(static_cast<DarwinErrno>(code), "asked to fail")));
        });
    }

    std::shared_ptr<XpcConnection> connect()
    {
        auto c = std::make_shared<XpcConnection>(kService);
        c->setRemoteObjectInterface(TestProtocol::interface());
        c->resume();
        return c;
    }

    qsx::testing::RunDirectory m_run { kXpcRunDirectoryEnvironment };
    std::mutex m_mutex;
    std::string m_renamed;
    std::mutex m_auditMutex;
    std::vector<xpc::PeerAudit> m_audits;
    xpc::ServiceListener<TestProtocol, TestPeer> m_listener { kService, kXpcConnectionNoOptions,
        [this](const xpc::PeerAudit& audit) -> std::shared_ptr<TestPeer> {
            {
                std::lock_guard lock(m_auditMutex);
                m_audits.push_back(audit);
            }
            // A peer that proves nothing about itself is not served.
            if (audit.identityError)
                return nullptr;
            auto peer = std::make_shared<TestPeer>();
            peer->audit = audit;
            return peer;
        },
        [this](xpc::Exports<TestProtocol>& exports, const std::shared_ptr<TestPeer>& peer) { bind(exports, peer); } };
};

TEST_F(XpcServiceTest, TypedCallsReachTypedHandlersAndAnswerInTheOneReplyShape)
{
    ASSERT_TRUE(m_listener.resume());
    auto c = connect();

    auto echoed = xpc::callSync<Echo>(*c, "ab", 3);
    ASSERT_TRUE(echoed) << errorObjectDescription(echoed.error());
    EXPECT_EQ(*echoed, "ababab");

    auto split = xpc::callSync<Split>(*c, "key=value");
    ASSERT_TRUE(split);
    EXPECT_EQ(*split, std::make_tuple(std::string("key"), std::string("value"), true));

    // An optional object argument may be nil; the handler sees it as empty.
    ASSERT_TRUE(xpc::callSync<Rename>(*c, std::nullopt, "b"));
    {
        std::lock_guard lock(m_mutex);
        EXPECT_EQ(m_renamed, "(nil) -> b");
    }

    // The service's error arrives as it was sent.
    auto failed = xpc::callSync<Fail>(*c, static_cast<std::int64_t>(DarwinErrno::kEXDEV));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(isPosixError(failed.error(), DarwinErrno::kEXDEV));

    // The asynchronous form answers once, on the connection's queue.
    std::promise<Result<std::string>> answer;
    xpc::call<Echo>(*c, [&answer, q = c->queue()](Result<std::string> r) {
        EXPECT_TRUE(q.isCurrent());
        answer.set_value(std::move(r));
    }, "z", 2);
    auto future = answer.get_future();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(*future.get(), "zz");
}

TEST_F(XpcServiceTest, ANilWhereTheMethodWantsAnObjectIsRefusedBeforeTheHandler)
{
    ASSERT_TRUE(m_listener.resume());
    auto c = connect();
    // Sent by hand: the typed call cannot even express it.
    auto reply = c->synchronousRemoteObjectProxyWithErrorHandler().send(Echo::selector, { Value(), Value(2) });
    ASSERT_TRUE(reply);
    auto decoded = Echo::decodeReply(*reply);
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(isPosixError(decoded.error(), DarwinErrno::kEINVAL));
    // The connection goes on.
    EXPECT_EQ(*xpc::callSync<Echo>(*c, "k", 1), "k");
}

TEST_F(XpcServiceTest, APeerWhoseIdentityCannotBeLookedUpCanBeRefused)
{
    // The child connects while the listener is bound but not resumed, and exits; its connection is
    // accepted afterwards, when nothing is left to look up.
    auto path = xpcServiceSocketPath(kService, kXpcConnectionNoOptions);
    ASSERT_TRUE(path);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path->c_str(), sizeof addr.sun_path - 1);
        ::_exit(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    ASSERT_TRUE(m_listener.resume());
    // A live peer, for comparison: it has no identity note, so it is unknown, but it was looked up.
    auto c = connect();
    ASSERT_TRUE(xpc::callSync<Echo>(*c, "k", 1));

    ASSERT_TRUE(qsx::testing::waitUntil([&] {
        std::lock_guard lock(m_auditMutex);
        return m_audits.size() == 2;
    }));
    std::lock_guard lock(m_auditMutex);
    const xpc::PeerAudit& gone = m_audits[0].pid == child ? m_audits[0] : m_audits[1];
    const xpc::PeerAudit& live = m_audits[0].pid == child ? m_audits[1] : m_audits[0];
    EXPECT_EQ(gone.pid, child);
    ASSERT_TRUE(gone.identityError.has_value());
    EXPECT_TRUE(isPosixError(*gone.identityError, DarwinErrno::kESRCH)) << errorObjectDescription(*gone.identityError);
    EXPECT_FALSE(live.identityError.has_value());
    EXPECT_FALSE(live.identity.known());
}

TEST(LongPollMailboxTest, PollsAreAnsweredOnceWithWhatWaitsInBatchesAndBoundedOldestFirst)
{
    std::vector<std::string> dropped;
    xpc::LongPollMailbox<std::string> box(3, 2, [&](const std::string& d) { dropped.push_back(d); });
    std::vector<std::pair<std::vector<std::string>, bool>> answers;
    auto poll = [&] { box.poll([&](std::vector<std::string> items, bool ended) { answers.emplace_back(std::move(items), ended); }); };

    poll(); // waits
    EXPECT_TRUE(answers.empty());
    box.post("a"); // answers the waiting poll at once
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].first, (std::vector<std::string> { "a" }));

    for (const char* s : { "b", "c", "d", "e" })
        box.post(s); // nobody polls: the oldest is dropped beyond three
    EXPECT_EQ(dropped, (std::vector<std::string> { "b" }));
    poll();
    poll();
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[1].first, (std::vector<std::string> { "c", "d" })); // a batch of two
    EXPECT_EQ(answers[2].first, (std::vector<std::string> { "e" }));

    poll();
    poll(); // replaces the waiting poll, which is answered empty and not ended
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_TRUE(answers[3].first.empty());
    EXPECT_FALSE(answers[3].second);

    box.end(); // the waiting poll hears the end, and so does every later one
    poll();
    box.post("late");
    ASSERT_EQ(answers.size(), 6u);
    EXPECT_TRUE(answers[4].second);
    EXPECT_TRUE(answers[5].second);
    EXPECT_TRUE(answers[5].first.empty());
}

} // namespace

namespace {

// A product's reply block, kept as the product defines it.
struct Locate : xpc::Method<"locateWithReply:", xpc::Args<>, xpc::Block<std::optional<Url>>> { };
struct Remove : xpc::Method<"remove:reply:", xpc::Args<std::string>, xpc::Block<std::optional<ErrorObject>>> { };

TEST(XpcProtocolTest, ABlockReplyHasExactlyItsOwnArguments)
{
    using K = Value::Kind;
    EXPECT_EQ(Locate::entry().reply, (std::vector<K> { K::Url }));
    EXPECT_EQ(Remove::entry().reply, (std::vector<K> { K::Error }));
    EXPECT_EQ(Locate::encodeSuccess(Url { "file:///x/" }), (Array { Value(Url { "file:///x/" }) }));

    auto located = Locate::decodeReply({ Value() });
    ASSERT_TRUE(located);
    EXPECT_FALSE(located->has_value());
    // An error in a Block reply is a result, not a failure of the call.
    auto removed = Remove::decodeReply({ Value(posixError(DarwinErrno::kEPERM)) });
    ASSERT_TRUE(removed);
    ASSERT_TRUE(removed->has_value());
    EXPECT_TRUE(isPosixError(**removed, DarwinErrno::kEPERM));
    EXPECT_TRUE(isError(Remove::decodeReply({}).error(), kCocoaErrorDomain, 4101));
}

} // namespace

// Keepvault operations on the privileged queue against a scripted quiescord whose replies wait on a
// virtual clock, so a test decides when each reply arrives.
#include "apfs/admin-app/core/PrivilegedOperation.h"

#include "apfs/apfs-common/QSXConstants.h"
#include "apfs/apfs-common/QSXDaemonConnection.h"
#include "apfs/apfs-common/QSXDaemonProtocol.h"
#include "platform/core/Errors.h"
#include "platform/core/LogCapture.h"
#include "platform/core/VirtualClock.h"
#include "platform/dispatch/Testing.h"
#include "platform/dispatch/tests/DispatchTestSupport.h"
#include "platform/testing/FakeXpcService.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace qsx::app {
namespace {

using namespace std::chrono_literals;
using daemonproto::CreateKeepvaultMethod;
using daemonproto::Err;
using daemonproto::OptString;
using daemonproto::RemoveKeepvaultMethod;
using dispatch::test::Transcript;

// Seconds of virtual time between a request and its reply. SetUp casts it to int, so a fractional
// part would be lost there.
constexpr double kLatency = 5;

// Non-empty data, so an operation gets past the authorization check that the empty and missing
// cases fail. Tests also look for the same bytes in the second argument of a sent request.
Data authForm() { return Data(32, 0x5a); }

// Name is the one entry that varies, which lets sentNames() tell the requests apart. The
// permissions are octal and stored as an unsigned 64-bit value.
Dictionary keepvaultRequest(const std::string& name)
{
    return { { "Name", Value(name) }, { "Group", Value("staff") }, { "Permissions", Value(std::uint64_t { 0700 }) },
        { "IsGlobal", Value(false) } };
}

// Success reads "nil", and an error reads as domain and code, for example "NSPOSIXErrorDomain 89".
// The transcript comparisons depend on this exact form.
std::string describe(const std::optional<ErrorObject>& error)
{
    return error ? error->domain + " " + std::to_string(error->code) : std::string("nil");
}

// The members are public because the case table further down passes the fixture to lambdas by
// reference to this class. A test class derived from it could not reach protected members through
// such a reference.
class PrivilegedOperationTest : public ::testing::Test {
public:
    void SetUp() override
    {
        ASSERT_TRUE(machineRoot.ok());
        ASSERT_TRUE(runDir.ok());
        logs.install();
        // Installed before the service and the connection are created, so the reply delay is
        // measured on virtual time from the start.
        setCurrentClock(&clock);
        quiescord = std::make_unique<FakeXpcService>(kQSXDaemonMachServiceName, QSXDaemonConnectionProtocol::interface(),
            kXpcConnectionPrivileged);
        quiescord->setLatency(std::chrono::seconds(static_cast<int>(kLatency)));
        connection = qsxDaemonConnection();
        connection->resume();
    }

    void TearDown() override
    {
        // The queue is shared by the whole process, so nothing may be left in it for the next
        // test. It is resumed first because a suspended queue starts nothing, and the wait below
        // could then hang.
        privilegedOperationQueue().setSuspended(false);
        privilegedOperationQueue().cancelAllOperations();
        // A request already sent runs to its reply even when cancelled. Moving the clock far past
        // the 5 second latency delivers that reply, so the wait can end.
        clock.advance(3600);
        privilegedOperationQueue().waitUntilAllOperationsAreFinished();
        connection->invalidate();
        connection.reset();
        quiescord.reset();
        // Blocks still queued may use the clock or the fixture, so they are drained before the
        // clock is uninstalled and the members are destroyed.
        EXPECT_TRUE(dispatch::testing::drainUntilIdle());
        setCurrentClock(nullptr);
    }

    // A create operation whose start and end are written to the transcript with the number of
    // requests quiescord had received at that moment; the end also with the outcome, as seen by the
    // completion block.
    template <typename Op = QSXCreateKeepvaultOperation>
    std::shared_ptr<Op> operation(const std::string& label)
    {
        auto op = Op::privilegedOperationWithConnection(connection);
        op->setAuthData(authForm());
        // The block captures the fixture by plain pointer, so it must not run after the fixture is
        // gone. TearDown ensures this by waiting for the queue.
        op->setStartBlock([this, label] { transcript.add("start " + label + ": " + std::to_string(quiescord->calls().size()) + " sent"); });
        // The operation stores its completion block, so capturing a shared pointer there would
        // form a cycle and keep the operation alive. If the weak pointer has expired, the line
        // reads "nil (not settled)".
        std::weak_ptr<Op> weak = op;
        op->setCompletionBlock([this, label, weak] {
            auto self = weak.lock();
            // The completion block must already see the operation finished and no longer
            // executing. Otherwise the line gets a suffix that makes the exact transcript
            // comparisons fail.
            const bool settled = self && self->isFinished() && !self->isExecuting();
            transcript.add("end " + label + ": " + std::to_string(quiescord->calls().size()) + " sent, "
                + describe(self ? self->error() : std::nullopt) + (settled ? "" : " (not settled)"));
        });
        return op;
    }

    // Suits create requests, whose first argument is the dictionary built by keepvaultRequest(). A
    // missing or non-string name becomes "?", so the result keeps one entry per call.
    std::vector<std::string> sentNames() const
    {
        std::vector<std::string> names;
        for (const auto& call : quiescord->calls()) {
            const Value* name = call.args.at(0).find("Name");
            names.push_back(name && name->string() ? *name->string() : "?");
        }
        return names;
    }

    qsx::testing::MachineRoot machineRoot;
    qsx::testing::RunDirectory runDir;
    CaptureSink logs;
    VirtualClock clock;
    // Held by pointer so that a test can replace the service and TearDown can end it while the
    // virtual clock is still installed.
    std::unique_ptr<FakeXpcService> quiescord;
    std::shared_ptr<XpcConnection> connection;
    Transcript transcript;
};

TEST_F(PrivilegedOperationTest, TheQueueIsOneSerialQueueMadeOnce)
{
    EXPECT_EQ(&privilegedOperationQueue(), &privilegedOperationQueue());
    EXPECT_EQ(privilegedOperationQueue().name(), "Privileged Operation Queue");
    // The limit of one is what makes the queue serial, and the ordering tests below rest on it.
    EXPECT_EQ(privilegedOperationQueue().maxConcurrentOperationCount(), 1);
    // Without a connection the factory returns null instead of an operation that would fail later.
    // This holds for the base class as well as for both concrete operations.
    EXPECT_EQ(QSXCreateKeepvaultOperation::privilegedOperationWithConnection(nullptr), nullptr);
    EXPECT_EQ(QSXRemoveKeepvaultOperation::privilegedOperationWithConnection(nullptr), nullptr);
    EXPECT_EQ(QSXPrivilegedOperation::privilegedOperationWithConnection(nullptr), nullptr);
}

// Each request goes out only after the previous one was answered and its completion ran, in the
// order added; each operation keeps its own outcome, a refusal included.
TEST_F(PrivilegedOperationTest, ABatchReachesTheDaemonStrictlyOneAfterAnother)
{
    // One-time replies are used up in order, so alice gets UUID-A, bob gets UUID-B and carol gets
    // the refusal.
    quiescord->replyOnce<CreateKeepvaultMethod>(OptString("UUID-A"), Err {});
    quiescord->replyOnce<CreateKeepvaultMethod>(OptString("UUID-B"), Err {});
    quiescord->replyOnce<CreateKeepvaultMethod>(OptString(), Err(osStatusError(errAuthorizationDenied)));
    auto a = operation("alice"), b = operation("bob"), c = operation("carol");
    a->setKeepvault(keepvaultRequest("alice"));
    b->setKeepvault(keepvaultRequest("bob"));
    c->setKeepvault(keepvaultRequest("carol"));
    for (auto& op : { a, b, c })
        privilegedOperationQueue().addOperation(op);

    for (std::size_t sent = 1; sent <= 3; ++sent) {
        // The order in this loop matters. The request must have arrived before the clock moves,
        // since its 5 seconds count from then. Draining before the count gives a premature second
        // request the chance to show up. In the first round the count is 1 with alice unanswered,
        // and the advance then releases her reply and lets bob start.
        ASSERT_TRUE(quiescord->waitForCalls(sent));
        ASSERT_TRUE(dispatch::testing::drainUntilIdle());
        EXPECT_EQ(quiescord->calls().size(), sent) << "a request went out before the previous reply";
        clock.advance(kLatency);
    }
    privilegedOperationQueue().waitUntilAllOperationsAreFinished();

    EXPECT_EQ(sentNames(), (std::vector<std::string> { "alice", "bob", "carol" }));
    EXPECT_EQ(quiescord->calls().at(0).args.at(1), Value(authForm()));
    // The counts prove the order: bob starts with 1 request sent, after alice has ended, and his
    // own request raises the count to 2 by the time he ends.
    EXPECT_EQ(transcript.lines(), (std::vector<std::string> {
                                      "start alice: 0 sent",
                                      "end alice: 1 sent, nil",
                                      "start bob: 1 sent",
                                      "end bob: 2 sent, nil",
                                      "start carol: 2 sent",
                                      "end carol: 3 sent, NSOSStatusErrorDomain -60005",
                                  }));
    EXPECT_EQ(a->uuidString(), "UUID-A");
    EXPECT_EQ(b->uuidString(), "UUID-B");
    // The refusal came without an identifier, so the string stays empty.
    EXPECT_EQ(c->uuidString(), "");
}

// The request on its way runs to its real reply; the waiting ones end cancelled without their start
// block or a request.
TEST_F(PrivilegedOperationTest, CancelAllWhileTheFirstIsOnItsWay)
{
    quiescord->reply<CreateKeepvaultMethod>(OptString("UUID-A"), Err {});
    auto a = operation("alice"), b = operation("bob"), c = operation("carol");
    for (auto& op : { a, b, c }) {
        op->setKeepvault(keepvaultRequest("x"));
        privilegedOperationQueue().addOperation(op);
    }
    // Cancelling must wait until the first request has been sent. Earlier, alice could still be
    // waiting and would end cancelled like the others.
    ASSERT_TRUE(quiescord->waitForCalls(1));
    privilegedOperationQueue().cancelAllOperations();
    // One step of the clock is enough, because bob and carol never send a request that would need
    // a reply.
    clock.advance(kLatency);
    privilegedOperationQueue().waitUntilAllOperationsAreFinished();
    ASSERT_TRUE(dispatch::testing::drainUntilIdle());

    EXPECT_EQ(quiescord->calls().size(), 1u);
    EXPECT_EQ(a->error(), std::nullopt);
    EXPECT_EQ(a->uuidString(), "UUID-A");
    // The Darwin value of this error is 89, which is the number the transcript below shows on any
    // platform.
    EXPECT_EQ(b->error(), posixError(DarwinErrno::kECANCELED));
    EXPECT_EQ(c->error(), posixError(DarwinErrno::kECANCELED));
    // There is no start line for bob or carol, and their end lines still count 1 request.
    EXPECT_EQ(transcript.lines(), (std::vector<std::string> {
                                      "start alice: 0 sent",
                                      "end alice: 1 sent, nil",
                                      "end bob: 1 sent, NSPOSIXErrorDomain 89",
                                      "end carol: 1 sent, NSPOSIXErrorDomain 89",
                                  }));
}

// The completion block of a refused authorization suspends the queue and cancels the rest, as the
// Keepvault page does: the next request must not slip out in between.
TEST_F(PrivilegedOperationTest, ACompletionThatSuspendsAndCancelsStopsTheBatch)
{
    quiescord->reply<CreateKeepvaultMethod>(OptString(), Err(osStatusError(errAuthorizationCanceled)));
    auto a = operation("alice"), b = operation("bob");
    a->setKeepvault(keepvaultRequest("alice"));
    b->setKeepvault(keepvaultRequest("bob"));
    // Replaces the block set by operation(), so alice's end is not written to the transcript. The
    // queue is resumed as the last step because bob, though cancelled, still has to pass through
    // it to finish, and the wait below depends on that.
    a->setCompletionBlock([] {
        privilegedOperationQueue().setSuspended(true);
        privilegedOperationQueue().cancelAllOperations();
        privilegedOperationQueue().setSuspended(false);
    });
    privilegedOperationQueue().addOperation(a);
    privilegedOperationQueue().addOperation(b);
    ASSERT_TRUE(quiescord->waitForCalls(1));
    clock.advance(kLatency);
    privilegedOperationQueue().waitUntilAllOperationsAreFinished();

    EXPECT_EQ(quiescord->calls().size(), 1u);
    EXPECT_EQ(a->error(), osStatusError(errAuthorizationCanceled));
    // Bob ends with the cancellation error and not with alice's refusal, so a caller can tell the
    // cause from its consequence.
    EXPECT_EQ(b->error(), posixError(DarwinErrno::kECANCELED));
}

// Whatever ends an operation before its request: the outcome, nothing sent, and the outcome already
// set when the completion block sees the operation finished.
TEST_F(PrivilegedOperationTest, OperationsThatEndBeforeSendingAnything)
{
    // make receives the fixture because the lambdas capture nothing, and returns the base type so
    // that create, remove and plain base operations fit in one table.
    struct Case {
        std::string name;
        std::function<std::shared_ptr<QSXPrivilegedOperation>(PrivilegedOperationTest&)> make;
        ErrorObject expected;
    };
    const std::vector<Case> cases = {
        { "empty authorization data",
            [](PrivilegedOperationTest& t) {
                auto op = t.operation("empty-auth");
                op->setKeepvault(keepvaultRequest("x"));
                // Overrides the form already set by operation(). The request itself is complete,
                // so the authorization is the one thing that can fail here.
                op->setAuthData(Data {});
                return op;
            },
            osStatusError(errAuthorizationInvalidRef) },
        { "no authorization data",
            [](PrivilegedOperationTest& t) {
                auto op = t.operation<QSXRemoveKeepvaultOperation>("no-auth");
                op->setVolumeURL(Url { "file:///Volumes/x/" });
                // Absent data must end with the same error as empty data, here on the other
                // concrete operation.
                op->setAuthData(std::nullopt);
                return op;
            },
            osStatusError(errAuthorizationInvalidRef) },
        { "no request", [](PrivilegedOperationTest& t) { return t.operation("no-request"); }, posixError(DarwinErrno::kEINVAL) },
        { "no volume URL", [](PrivilegedOperationTest& t) { return t.operation<QSXRemoveKeepvaultOperation>("no-url"); },
            posixError(DarwinErrno::kEINVAL) },
        { "the base class", [](PrivilegedOperationTest& t) { return t.operation<QSXPrivilegedOperation>("base"); },
            posixError(DarwinErrno::kENOTSUP) },
        { "cancelled before it ran",
            [](PrivilegedOperationTest& t) {
                auto op = t.operation("cancelled");
                op->setKeepvault(keepvaultRequest("x"));
                // Cancelled before it is added, yet it still goes through the queue, which is
                // where it finishes and runs its completion block.
                op->cancel();
                return op;
            },
            posixError(DarwinErrno::kECANCELED) },
        // A start block that throws must not let the request go out, nor finish as a success.
        { "a start block that throws",
            [](PrivilegedOperationTest& t) {
                auto op = t.operation("throws");
                op->setKeepvault(keepvaultRequest("x"));
                // The exception has to stay inside the operation and become its error. Its text is
                // looked for in the log at the end of the test.
                op->setStartBlock([] { throw std::runtime_error("no results sheet"); });
                return op;
            },
            posixError(DarwinErrno::kEIO) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto op = c.make(*this);
        privilegedOperationQueue().addOperation(op);
        // The clock is not advanced in this test. An operation that did send a request would wait
        // for a reply that never comes due.
        op->waitUntilFinished();
        EXPECT_EQ(op->error(), c.expected);
        // The newest line is the end line of the operation just run. Finding no marker means the
        // completion block saw it finished and no longer executing.
        EXPECT_EQ(transcript.lines().back().find("(not settled)"), std::string::npos) << transcript.lines().back();
    }
    ASSERT_TRUE(dispatch::testing::drainUntilIdle());
    EXPECT_EQ(quiescord->calls().size(), 0u);
    CaptureSink::Filter exceptionLine;
    exceptionLine.level = LogLevel::Error;
    exceptionLine.text = "Exception: no results sheet";
    // Exactly one line, so the exception is logged once and the other cases do not produce it.
    EXPECT_EQ(logs.messages(exceptionLine).size(), 1u);
}

// A failing connection ends the operation with the connection's own error, once.
TEST_F(PrivilegedOperationTest, ConnectionFailuresAreTheOutcome)
{
    struct Case {
        std::string name;
        // Applied to a fresh service before the connection is opened, because a refusal has to be
        // in place when the client connects.
        std::function<void(FakeXpcService&)> script;
        std::int64_t code;
    };
    const std::vector<Case> cases = {
        { "refused", [](FakeXpcService& s) { s.setRefusesConnections(true); }, 4099 },
        { "dies", [](FakeXpcService& s) { s.dieOnRequest<RemoveKeepvaultMethod>(); }, 4097 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connection->invalidate();
        // The old service must be gone before a new one takes the same name. Without this line
        // make_unique would build the second while the first still existed, since the assignment
        // destroys the old one afterwards.
        quiescord.reset();
        quiescord = std::make_unique<FakeXpcService>(kQSXDaemonMachServiceName, QSXDaemonConnectionProtocol::interface(),
            kXpcConnectionPrivileged);
        c.script(*quiescord);
        connection = qsxDaemonConnection();
        connection->resume();
        // Atomic because the completion block may run on another thread. It is captured by
        // reference, so the operation has to finish and the queues have to drain before the loop
        // body ends.
        std::atomic<int> completions { 0 };
        auto op = QSXRemoveKeepvaultOperation::privilegedOperationWithConnection(connection);
        op->setAuthData(authForm());
        op->setVolumeURL(Url { "file:///Volumes/alice/" });
        op->setCompletionBlock([&] { ++completions; });
        privilegedOperationQueue().addOperation(op);
        // Returns without a step of the clock, so the failure does not depend on a delayed reply.
        op->waitUntilFinished();
        // Must be fatal, since the next lines dereference the optional error.
        ASSERT_TRUE(op->error());
        EXPECT_EQ(op->error()->domain, kCocoaErrorDomain);
        EXPECT_EQ(op->error()->code, c.code);
        ASSERT_TRUE(dispatch::testing::drainUntilIdle());
        // Counted after the drain, so a second completion arriving late would be caught.
        EXPECT_EQ(completions, 1);
        connection->invalidate();
    }
}

TEST_F(PrivilegedOperationTest, RemoveSendsTheVolumeURLAndKeepsTheDaemonsRefusal)
{
    const ErrorObject refusal = posixError(DarwinErrno::kENOENT);
    quiescord->reply<RemoveKeepvaultMethod>(Err(refusal));
    // operation() supplies the authorization data, so the volume URL is the one input left to set.
    auto op = operation<QSXRemoveKeepvaultOperation>("remove");
    op->setVolumeURL(Url { "file:///Volumes/alice/" });
    privilegedOperationQueue().addOperation(op);
    ASSERT_TRUE(quiescord->waitForCalls(1));
    clock.advance(kLatency);
    op->waitUntilFinished();
    // The error comes back with the domain and code the service sent, not replaced by a general
    // one.
    EXPECT_EQ(op->error(), refusal);
    // A remove request carries the URL first and the authorization second, the same position as in
    // a create request.
    EXPECT_EQ(quiescord->calls().at(0).args.at(0), Value(Url { "file:///Volumes/alice/" }));
    EXPECT_EQ(quiescord->calls().at(0).args.at(1), Value(authForm()));
}

} // namespace
} // namespace qsx::app

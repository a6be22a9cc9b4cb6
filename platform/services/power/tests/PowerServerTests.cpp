// What only the wire has: peers that come and go, requests the client would never send, the long poll
// of a registration, and how a reply's error becomes an IOReturn.
#include "platform/services/power/Power.h"
#include "platform/services/power/PowerHost.h"
#include "platform/services/power/PowerProtocol.h"
#include "platform/services/power/PowerServer.h"

#include "PowerTestSupport.h"

#include "platform/core/Errors.h"
#include "platform/testing/TestSupport.h"
#include "platform/xpc/XpcCall.h"
#include "platform/xpc/XpcServiceName.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <unistd.h>

namespace qsx::power {
namespace {

// Runs a PowerServer and its PowerHost inside the test process and drives them over XPC from two
// sides. The public power functions go through the backend made by makePowerClient, while
// connection() and send() speak the protocol directly and can form requests that client does not.
// The tests also read the same PowerHost object directly, so what a request left behind is seen
// without relying on its reply. The effects of a closed connection arrive later, so they are
// awaited with waitUntil. The last test uses no fixture and checks only how errors turn into
// IOReturn codes.
class PowerServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_run.ok());
        m_host = PowerHost::create(PowerHost::eventsFileIn(m_run.path()));
        m_server = std::make_unique<PowerServer>(m_host);
        ASSERT_TRUE(m_server->resume());
        setBackend(makePowerClient());
    }
    // Undoes SetUp from the client end: both peers are dropped while the server still exists, then
    // the server, then the test's reference to the host.
    void TearDown() override
    {
        setBackend(nullptr);
        if (m_connection)
            m_connection->invalidate();
        m_server.reset();
        m_host.reset();
    }

    // A connection of the test's own, for requests the client does not make.
    XpcConnection& connection()
    {
        // Opened on first use and shared by later calls in the same test. Sharing matters because
        // a registration belongs to the connection that made it, so polling or acknowledging over
        // another one would not find it.
        if (!m_connection) {
            m_connection = std::make_shared<XpcConnection>(kPowerServiceName, kXpcConnectionPrivileged);
            m_connection->setRemoteObjectInterface(PowerProtocol::interface());
            m_connection->resume();
        }
        return *m_connection;
    }
    // Method M's reply to arguments of any shape the interface lets through.
    template <typename M>
    typename M::Reply send(Array args)
    {
        // A failed call is returned as the error of M::Reply, so ioReturnOf can be applied to the
        // result whether the request was refused or decoded.
        auto reply = connection().synchronousRemoteObjectProxyWithErrorHandler().send(M::selector, std::move(args));
        if (!reply)
            return std::move(reply).error();
        return M::decodeReply(*reply);
    }

    qsx::testing::RunDirectory m_run { kXpcRunDirectoryEnvironment };
    std::shared_ptr<PowerHost> m_host;
    std::unique_ptr<PowerServer> m_server;
    std::shared_ptr<XpcConnection> m_connection;
};

TEST_F(PowerServerTest, AClientThatGoesAwayLeavesNothingHeldBehind)
{
    auto queue = dispatch::Queue::serial("power-client");
    auto client = std::make_unique<test::ScriptedClient>(test::Answer::Allow, queue);
    ASSERT_NE(client->root(), 0u);
    IOPMAssertionID id = 0;
    ASSERT_EQ(IOPMAssertionCreateWithName(kIOPMAssertionTypeNoIdleSleep, kIOPMAssertionLevelOn, "com.tessaril.quiescord.maintenance", &id),
        kIOReturnSuccess);
    // Neither this activity nor the assertion above is ended by the test, so only the loss of the
    // connection can clear them.
    ASSERT_TRUE(beginActivity(NSActivityBackground, "reason"));
    ASSERT_EQ(m_host->registrationCount(), 1u);

    // Scheduling needs root, as on a Mac.
    const IOReturn scheduled = IOPMSchedulePowerEvent(Date { 900000000 }, "com.example.t", kIOPMAutoWake);
    // The test has to pass for root and for ordinary users, so the expected code, and the one or
    // zero listed events below, follow the effective user id.
    EXPECT_EQ(scheduled, ::geteuid() == 0 ? kIOReturnSuccess : kIOReturnNotPrivileged);
    auto list = IOPMCopyScheduledPowerEvents();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), ::geteuid() == 0 ? 1u : 0u);

    // The scripted client goes first because its destructor deregisters through the backend, which
    // the next line removes.
    client.reset();
    setBackend(nullptr);
    ASSERT_TRUE(qsx::testing::waitUntil([&] { return m_host->copyHeldAssertions().empty() && m_host->copyActivities().empty(); }));

    // A registration never deregistered ends with its connection too.
    ASSERT_TRUE(xpc::callSync<RegisterForSystemPowerMethod>(connection()));
    // Exactly one also shows that the scripted client's own registration is gone, since it would
    // have been counted here as a second.
    ASSERT_EQ(m_host->registrationCount(), 1u);
    connection().invalidate();
    EXPECT_TRUE(qsx::testing::waitUntil([&] { return m_host->registrationCount() == 0; }));
}

TEST_F(PowerServerTest, WithoutAServerCallsFailCleanly)
{
    m_server.reset();
    // The outputs start at values no failure should leave behind (5 here, 1 and 9 below), so the
    // checks prove that a failed call clears them rather than leaving them untouched.
    IOPMAssertionID id = 5;
    EXPECT_EQ(IOPMAssertionCreateWithName(kIOPMAssertionTypeNoIdleSleep, 255, "x", &id), kIOReturnIPCError);
    EXPECT_EQ(id, 0u);
    EXPECT_FALSE(IOPMCopyScheduledPowerEvents().has_value());
    IONotificationPortRef port = reinterpret_cast<IONotificationPortRef>(1);
    io_object_t notifier = 9;
    EXPECT_EQ(IORegisterForSystemPower(nullptr, &port, [](void*, io_service_t, natural_t, void*) {}, &notifier), 0u);
    EXPECT_EQ(port, nullptr);
    EXPECT_EQ(notifier, 0u);
}

TEST_F(PowerServerTest, RequestsTheClientNeverSendsAreAnsweredWithoutReachingTheHost)
{
    // The lowest bit above 32. Cut down to 32 bits, 255 | kTooBig would become the valid level 255
    // and kTooBig | 1000 the id 1000, so these cases fail if a value is narrowed before its range
    // is checked.
    constexpr std::uint64_t kTooBig = 1ull << 32;
    struct Case {
        const char* name;
        IOReturn got;
        IOReturn expected;
    };
    // Each request is sent while this table is being built, so all of them have been answered
    // before the loop compares the first result.
    const Case cases[] = {
        { "schedule without an owner", ioReturnOf(send<SchedulePowerEventMethod>({ Value(Date { 900000000 }), Value(), Value("wake") })),
            kIOReturnBadArgument },
        { "cancel without a type", ioReturnOf(send<CancelScheduledPowerEventMethod>({ Value(Date { 900000000 }), Value("o"), Value() })),
            kIOReturnBadArgument },
        { "assertion without a type",
            ioReturnOf(send<CreateAssertionMethod>({ Value(), Value("n"), Value(), Value(), Value(std::uint64_t(255)) })), kIOReturnBadArgument },
        { "assertion level beyond 32 bits",
            ioReturnOf(send<CreateAssertionMethod>(
                { Value(kIOPMAssertionTypeNoIdleSleep), Value("n"), Value(), Value(), Value(std::uint64_t(255) | kTooBig) })),
            kIOReturnBadArgument },
        { "property of an id beyond 32 bits",
            ioReturnOf(send<SetAssertionPropertyMethod>({ Value(kTooBig), Value(kIOPMAssertionDetailsKey), Value("d") })), kIOReturnBadArgument },
        { "property without a value", ioReturnOf(send<SetAssertionPropertyMethod>({ Value(std::uint64_t(1000)), Value("Details"), Value() })),
            kIOReturnBadArgument },
        { "release of an id beyond 32 bits", ioReturnOf(send<ReleaseAssertionMethod>({ Value(kTooBig | 1000) })), kIOReturnNotFound },
        { "activity without a reason", ioReturnOf(send<BeginActivityMethod>({ Value(std::uint64_t(0)), Value() })), kIOReturnBadArgument },
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.expected) << c.name;
    // A refusal in the reply is not enough: nothing may have been created on the way to it.
    EXPECT_TRUE(m_host->copyHeldAssertions().empty());
    EXPECT_TRUE(m_host->copyActivities().empty());

    // Details and reason may be nil: none.
    auto created = send<CreateAssertionMethod>({ Value(kIOPMAssertionTypeNoIdleSleep), Value("n"), Value(), Value(), Value(std::uint64_t(255)) });
    ASSERT_TRUE(created);
    auto held = m_host->copyHeldAssertions();
    ASSERT_EQ(held.size(), 1u);
    // A nil argument leaves its key out of the assertion altogether, rather than storing an empty
    // value under it.
    EXPECT_EQ(held[0].find("Details"), nullptr);
    EXPECT_EQ(held[0].find("HumanReadableReason"), nullptr);

    // A sleep whose rounds could not end in time is not started.
    for (double seconds : { -1.0, std::nan(""), 7200.0 }) {
        auto outcome = send<InjectSleepMethod>({ Value(true), Value(seconds) });
        // The refusal is a normal reply whose outcome is "NotPermitted", not an error of the call.
        ASSERT_TRUE(outcome) << seconds;
        EXPECT_EQ(std::get<0>(*outcome), "NotPermitted") << seconds;
    }
    EXPECT_FALSE(m_host->isAsleep());
}

TEST_F(PowerServerTest, ARegistrationIsPolledOneMessageAtATimeUntilItEnds)
{
    using Next = NextPowerMessageMethod;
    auto registration = xpc::callSync<RegisterForSystemPowerMethod>(connection());
    ASSERT_TRUE(registration);
    auto poll = [&] {
        // The promise is shared because it cannot be copied and the reply handler outlives this
        // lambda, which returns as soon as the request is sent.
        auto promise = std::make_shared<std::promise<Next::Reply>>();
        xpc::call<Next>(connection(), [promise](Next::Reply r) { promise->set_value(std::move(r)); }, *registration);
        return promise->get_future();
    };
    auto answered = [](std::future<Next::Reply>& f) {
        return qsx::testing::waitUntil([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    };
    using Answer = std::tuple<std::uint64_t, std::int64_t, bool>;

    auto unknown = xpc::callSync<Next>(connection(), *registration + 1);
    ASSERT_TRUE(unknown);
    // The last field tells whether the registration has ended. Here it is true; a poll that was
    // merely replaced gets the same two zeros with false.
    EXPECT_EQ(*unknown, Answer(0, 0, true)) << "a registration this peer does not have has ended";

    // A new poll replaces the waiting one, which is answered with nothing.
    auto first = poll();
    ASSERT_TRUE(qsx::testing::waitUntil([&] { return m_host->registrationCount() == 1; }));
    auto second = poll();
    ASSERT_TRUE(answered(first));
    auto replaced = first.get();
    ASSERT_TRUE(replaced);
    EXPECT_EQ(*replaced, Answer(0, 0, false));

    // Messages wait for the poll, in order, one per answer.
    auto slept = std::make_shared<std::promise<SleepOutcome>>();
    // The hour is far longer than the 60 seconds waited below, so the sleep has to complete
    // through the client's acknowledgement.
    m_host->injectSleep(PowerHost::localCaller(), { false, std::chrono::seconds(3600) }, [slept](SleepOutcome o) { slept->set_value(o); });
    ASSERT_TRUE(answered(second));
    auto willSleep = second.get();
    ASSERT_TRUE(willSleep);
    EXPECT_EQ(std::get<0>(*willSleep), kIOMessageSystemWillSleep);
    EXPECT_FALSE(std::get<2>(*willSleep));
    // The acknowledgement passes back the id that came with the message, in the second field of
    // the answer.
    EXPECT_TRUE(xpc::callSync<AllowPowerChangeMethod>(connection(), *registration, std::get<1>(*willSleep)));
    // The sleep must have completed before the wake is injected on the next line.
    ASSERT_EQ(slept->get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_TRUE(m_host->injectWake(PowerHost::localCaller()));
    // Both wake messages are raised while no poll is waiting, so the host has to keep them. Each
    // turn of the loop takes one, WillPowerOn before HasPoweredOn.
    for (natural_t expected : { kIOMessageSystemWillPowerOn, kIOMessageSystemHasPoweredOn }) {
        auto next = poll();
        ASSERT_TRUE(answered(next));
        auto message = next.get();
        ASSERT_TRUE(message);
        EXPECT_EQ(std::get<0>(*message), expected);
    }

    // Deregistering answers the waiting poll as ended.
    auto waiting = poll();
    EXPECT_TRUE(xpc::callSync<DeregisterForSystemPowerMethod>(connection(), *registration));
    ASSERT_TRUE(answered(waiting));
    auto ended = waiting.get();
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, Answer(0, 0, true));
    // Once ended, the registration is unknown, so deregistering it a second time is an error and
    // not a silent success.
    EXPECT_EQ(ioReturnOf(xpc::callSync<DeregisterForSystemPowerMethod>(connection(), *registration)), kIOReturnBadArgument);
}

TEST(PowerProtocol, ErrorsOfARequestBecomeIOReturns)
{
    ErrorObject shapeless = cocoaError(CocoaError::XPCConnectionReplyInvalid);
    struct Case {
        const char* name;
        ErrorObject error;
        IOReturn expected;
    };
    // Failures of the connection or the reply all collapse into kIOReturnIPCError. Only a code set
    // by the service, or arguments it would not read, keep a meaning of their own.
    const Case cases[] = {
        { "the service's own code", ioReturnError(kIOReturnNotFound), kIOReturnNotFound },
        { "interrupted", cocoaError(CocoaError::XPCConnectionInterrupted), kIOReturnIPCError },
        { "no service", cocoaError(CocoaError::XPCConnectionInvalid), kIOReturnIPCError },
        { "a reply out of shape", shapeless, kIOReturnIPCError },
        { "no answer in time", posixError(DarwinErrno::kETIMEDOUT), kIOReturnIPCError },
        { "arguments the service would not read", posixError(DarwinErrno::kEINVAL), kIOReturnBadArgument },
    };
    for (const auto& c : cases)
        EXPECT_EQ(ioReturnOf(c.error), c.expected) << c.name;
    // Round trip through a result: success becomes a result without an error, any other code
    // travels as the error, and both come back unchanged.
    EXPECT_EQ(ioReturnOf(resultOfIOReturn(kIOReturnSuccess)), kIOReturnSuccess);
    EXPECT_EQ(ioReturnOf(resultOfIOReturn(kIOReturnNotPrivileged)), kIOReturnNotPrivileged);
}

} // namespace
} // namespace qsx::power

// The power service's backend inside a booted machine: requests to platformd's power server.
#include "platform/core/Log.h"
#include "platform/services/power/PowerBackend.h"
#include "platform/services/power/PowerProtocol.h"
#include "platform/xpc/XpcCall.h"

namespace qsx::power {

namespace {

const Logger& clientLog()
{
    static const Logger log("com.qsx.platform.power", "client");
    return log;
}

// Reverses sleepResultName by trying each result in turn, so the spelling is kept in one place. An
// unknown name gives Unreachable, and so would a new enumerator that is not added to this list.
SleepOutcome::Result resultNamed(const std::string& name)
{
    using R = SleepOutcome::Result;
    for (R r : { R::Slept, R::Vetoed, R::PreventedByAssertion, R::AlreadyAsleep, R::Busy, R::NotPermitted, R::Unreachable })
        if (name == sleepResultName(r))
            return r;
    return R::Unreachable;
}

std::vector<std::uint64_t> numbers(const Array& list)
{
    std::vector<std::uint64_t> out;
    for (const Value& n : list)
        out.push_back(n.uint64Value());
    return out;
}

// Most operations send a request and block for the reply; only poll() and injectSleep() return at
// once and finish in a reply handler. Must be owned by a shared_ptr: otherwise weak_from_this() is
// empty and polling stops after the first answer.
class PowerClient final : public PowerBackend, public std::enable_shared_from_this<PowerClient> {
public:
    PowerClient() : m_connection(std::make_shared<XpcConnection>(kPowerServiceName, kXpcConnectionPrivileged))
    {
        m_connection->setRemoteObjectInterface(PowerProtocol::interface());
        m_connection->resume();
    }
    ~PowerClient() override { m_connection->invalidate(); }

    Result<std::uint64_t> registerForSystemPower(MessageSink sink) override
    {
        auto registration = xpc::callSync<RegisterForSystemPowerMethod>(*m_connection);
        // Polling starts only with a valid registration number. The sink is shared, so successive
        // polls call the same function object and any state in it carries over.
        if (registration)
            poll(*registration, std::make_shared<MessageSink>(std::move(sink)));
        return registration;
    }

    // One poll outstanding per registration; each answer is delivered and the next poll sent, on the
    // connection's serial queue, so messages keep their order.
    void poll(std::uint64_t registration, std::shared_ptr<MessageSink> sink)
    {
        // A strong reference would tie the client to its own outstanding poll and keep it from
        // being destroyed while one is waiting.
        std::weak_ptr<PowerClient> weak = weak_from_this();
        xpc::call<NextPowerMessageMethod>(*m_connection, [weak, registration, sink](NextPowerMessageMethod::Reply reply) {
            // An error ends polling for good: there is no retry, and this registration delivers
            // nothing more.
            if (!reply) {
                clientLog().error("Power messages for registration %llu ended: %{public}@", registration, reply.error());
                return;
            }
            const auto& [type, notification, ended] = *reply;
            if (ended)
                return;
            // A type of 0 carries no message: the sink is skipped, but the next poll is still
            // sent.
            if (const auto message = static_cast<natural_t>(type); message != 0 && *sink)
                (*sink)(message, static_cast<std::intptr_t>(notification));
            // Sent after the sink has returned, so a sink that blocks also delays the messages
            // behind it.
            if (auto self = weak.lock())
                self->poll(registration, sink);
        }, registration);
    }

    // Does not stop the poll loop itself; that ends when the outstanding poll is answered with the
    // ended flag or an error.
    IOReturn deregisterForSystemPower(std::uint64_t r) override { return ioReturnOf(xpc::callSync<DeregisterForSystemPowerMethod>(*m_connection, r)); }
    IOReturn allowPowerChange(std::uint64_t r, std::intptr_t n) override
    {
        return ioReturnOf(xpc::callSync<AllowPowerChangeMethod>(*m_connection, r, static_cast<std::int64_t>(n)));
    }
    IOReturn cancelPowerChange(std::uint64_t r, std::intptr_t n) override
    {
        return ioReturnOf(xpc::callSync<CancelPowerChangeMethod>(*m_connection, r, static_cast<std::int64_t>(n)));
    }

    std::optional<Array> copyScheduledPowerEvents() override
    {
        auto list = xpc::callSync<CopyScheduledPowerEventsMethod>(*m_connection);
        // Keeps a failed request (nullopt) apart from an empty list of events.
        if (!list)
            return std::nullopt;
        return std::move(*list);
    }
    IOReturn schedulePowerEvent(Date t, const std::string& o, const std::string& y) override
    {
        return ioReturnOf(xpc::callSync<SchedulePowerEventMethod>(*m_connection, t, o, y));
    }
    IOReturn cancelScheduledPowerEvent(Date t, const std::string& o, const std::string& y) override
    {
        return ioReturnOf(xpc::callSync<CancelScheduledPowerEventMethod>(*m_connection, t, o, y));
    }

    IOReturn createAssertion(const AssertionRequest& q, IOPMAssertionID* id) override
    {
        // Checked before the request, so no assertion is created whose id the caller could not
        // receive and release.
        if (!id)
            return kIOReturnBadArgument;
        *id = 0;
        // Both texts are sent as present even when empty, so "none" travels as an empty string and
        // not as a missing value.
        auto created = xpc::callSync<CreateAssertionMethod>(*m_connection, q.type, q.name, std::optional<std::string>(q.details),
            std::optional<std::string>(q.humanReadableReason), static_cast<std::uint64_t>(q.level));
        if (created)
            *id = static_cast<IOPMAssertionID>(*created);
        return ioReturnOf(created);
    }
    IOReturn setAssertionProperty(IOPMAssertionID id, const std::string& k, const std::string& v) override
    {
        return ioReturnOf(xpc::callSync<SetAssertionPropertyMethod>(*m_connection, static_cast<std::uint64_t>(id), k, v));
    }
    IOReturn releaseAssertion(IOPMAssertionID id) override
    {
        return ioReturnOf(xpc::callSync<ReleaseAssertionMethod>(*m_connection, static_cast<std::uint64_t>(id)));
    }

    std::uint64_t beginActivity(std::uint64_t o, const std::string& reason) override
    {
        // A failed request becomes 0, which callers read as an activity that was not begun.
        return xpc::callSync<BeginActivityMethod>(*m_connection, o, reason).valueOr(0);
    }
    void endActivity(std::uint64_t a) override { (void)xpc::callSync<EndActivityMethod>(*m_connection, a); }

    // A failed request looks the same as an empty list here.
    Array copyHeldAssertions() override { return xpc::callSync<HeldAssertionsMethod>(*m_connection).valueOr(Array {}); }
    Array copyActivities() override { return xpc::callSync<ActivitiesMethod>(*m_connection).valueOr(Array {}); }
    void injectSleep(SleepRequest q, std::function<void(SleepOutcome)> done) override
    {
        // The timeout travels as fractional seconds: the default gives 30.0, and 1500 ms gives
        // 1.5.
        const double seconds = std::chrono::duration<double>(q.timeout).count();
        // Asynchronous, because a sleep may wait for clients' answers up to the timeout. The
        // outcome starts as Unreachable and keeps that value when the reply is an error, so `done`
        // hears of failures too.
        xpc::call<InjectSleepMethod>(*m_connection, [done = std::move(done)](InjectSleepMethod::Reply reply) {
            SleepOutcome o;
            o.result = SleepOutcome::Result::Unreachable;
            if (reply) {
                const auto& [result, vetoedBy, timedOut] = *reply;
                o.result = resultNamed(result);
                o.vetoedBy = numbers(vetoedBy);
                o.timedOut = numbers(timedOut);
            }
            if (done)
                done(o);
        }, q.idle, seconds);
    }
    bool injectWake() override { return xpc::callSync<InjectWakeMethod>(*m_connection).valueOr(false); }

private:
    std::shared_ptr<XpcConnection> m_connection;
};

} // namespace

// Each call makes a separate client with its own connection.
std::shared_ptr<PowerBackend> makePowerClient()
{
    return std::make_shared<PowerClient>();
}

} // namespace qsx::power

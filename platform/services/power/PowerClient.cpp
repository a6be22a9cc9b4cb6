// The power service's backend inside a booted machine: requests to platformd's power server.
#include "platform/core/Log.h"
#include "platform/services/power/PowerBackend.h"
#include "platform/services/power/PowerProtocol.h"
#include "platform/xpc/XpcConnection.h"

namespace qsx::power {

namespace {

const Logger& clientLog()
{
    static const Logger log("com.qsx.platform.power", "Client");
    return log;
}

IOReturn ioReturnOf(const Result<Array>& r)
{
    if (!r || r->empty())
        return kIOReturnIPCError;
    return static_cast<IOReturn>(r->at(0).int64Value());
}

SleepOutcome::Result resultNamed(const std::string& name)
{
    using R = SleepOutcome::Result;
    for (R r : { R::Slept, R::Vetoed, R::PreventedByAssertion, R::AlreadyAsleep, R::Busy, R::NotPermitted, R::Unreachable })
        if (name == sleepResultName(r))
            return r;
    return R::Unreachable;
}

std::vector<std::uint64_t> numbers(const Value* v)
{
    std::vector<std::uint64_t> out;
    if (v && v->array())
        for (const Value& n : *v->array())
            out.push_back(n.uint64Value());
    return out;
}

class PowerClient final : public PowerBackend, public std::enable_shared_from_this<PowerClient> {
public:
    PowerClient() : m_connection(std::make_shared<XpcConnection>(kPowerServiceName, kXpcConnectionPrivileged))
    {
        m_connection->setRemoteObjectInterface(powerInterface());
        m_connection->resume();
    }
    ~PowerClient() override { m_connection->invalidate(); }

    Result<Array> call(std::string_view selector, Array args)
    {
        return m_connection->synchronousRemoteObjectProxyWithErrorHandler().send(selector, std::move(args));
    }

    Result<std::uint64_t> registerForSystemPower(MessageSink sink) override
    {
        auto r = call("registerForSystemPowerWithReply:", {});
        if (!r)
            return std::move(r).error();
        if (ioReturnOf(r) != kIOReturnSuccess)
            return ErrorObject { "com.qsx.platform.power", ioReturnOf(r), {} };
        const auto registration = r->at(1).uint64Value();
        poll(registration, std::make_shared<MessageSink>(std::move(sink)));
        return registration;
    }

    // One poll outstanding per registration; each answer is delivered and the next poll sent, on the
    // connection's serial queue, so messages keep their order.
    void poll(std::uint64_t registration, std::shared_ptr<MessageSink> sink)
    {
        std::weak_ptr<PowerClient> weak = weak_from_this();
        m_connection->remoteObjectProxyWithErrorHandler().send("nextPowerMessage:reply:", { Value(registration) },
            [weak, registration, sink](Result<Array> reply) {
                if (!reply) {
                    clientLog().error("Power messages for registration %llu ended: %{public}@", registration, reply.error());
                    return;
                }
                if (reply->at(2).boolValue())
                    return;
                if (const auto message = static_cast<natural_t>(reply->at(0).uint64Value()); message != 0 && *sink)
                    (*sink)(message, static_cast<std::intptr_t>(reply->at(1).int64Value()));
                if (auto self = weak.lock())
                    self->poll(registration, sink);
            });
    }

    IOReturn deregisterForSystemPower(std::uint64_t r) override { return ioReturnOf(call("deregisterForSystemPower:reply:", { Value(r) })); }
    IOReturn allowPowerChange(std::uint64_t r, std::intptr_t n) override
    {
        return ioReturnOf(call("allowPowerChange:notification:reply:", { Value(r), Value(static_cast<std::int64_t>(n)) }));
    }
    IOReturn cancelPowerChange(std::uint64_t r, std::intptr_t n) override
    {
        return ioReturnOf(call("cancelPowerChange:notification:reply:", { Value(r), Value(static_cast<std::int64_t>(n)) }));
    }

    std::optional<Array> copyScheduledPowerEvents() override
    {
        auto r = call("copyScheduledPowerEventsWithReply:", {});
        if (!r || r->empty() || !r->at(0).array())
            return std::nullopt;
        return *r->at(0).array();
    }
    IOReturn schedulePowerEvent(Date t, const std::string& o, const std::string& y) override
    {
        return ioReturnOf(call("schedulePowerEvent:owner:type:reply:", { Value(t), Value(o), Value(y) }));
    }
    IOReturn cancelScheduledPowerEvent(Date t, const std::string& o, const std::string& y) override
    {
        return ioReturnOf(call("cancelScheduledPowerEvent:owner:type:reply:", { Value(t), Value(o), Value(y) }));
    }

    IOReturn createAssertion(const AssertionRequest& q, IOPMAssertionID* id) override
    {
        if (!id)
            return kIOReturnBadArgument;
        *id = 0;
        auto r = call("createAssertionWithType:name:details:reason:level:reply:",
            { Value(q.type), Value(q.name), Value(q.details), Value(q.humanReadableReason), Value(static_cast<std::uint64_t>(q.level)) });
        const auto code = ioReturnOf(r);
        if (code == kIOReturnSuccess)
            *id = static_cast<IOPMAssertionID>(r->at(1).uint64Value());
        return code;
    }
    IOReturn setAssertionProperty(IOPMAssertionID id, const std::string& k, const std::string& v) override
    {
        return ioReturnOf(call("setAssertion:property:value:reply:", { Value(static_cast<std::uint64_t>(id)), Value(k), Value(v) }));
    }
    IOReturn releaseAssertion(IOPMAssertionID id) override { return ioReturnOf(call("releaseAssertion:reply:", { Value(static_cast<std::uint64_t>(id)) })); }

    std::uint64_t beginActivity(std::uint64_t o, const std::string& reason) override
    {
        auto r = call("beginActivityWithOptions:reason:reply:", { Value(o), Value(reason) });
        return r && !r->empty() ? r->at(0).uint64Value() : 0;
    }
    void endActivity(std::uint64_t a) override { (void)call("endActivity:reply:", { Value(a) }); }

    Array copyHeldAssertions() override
    {
        auto r = call("heldAssertionsWithReply:", {});
        return r && !r->empty() && r->at(0).array() ? *r->at(0).array() : Array {};
    }
    Array copyActivities() override
    {
        auto r = call("activitiesWithReply:", {});
        return r && !r->empty() && r->at(0).array() ? *r->at(0).array() : Array {};
    }
    void injectSleep(SleepRequest q, std::function<void(SleepOutcome)> done) override
    {
        const double seconds = std::chrono::duration<double>(q.timeout).count();
        m_connection->remoteObjectProxyWithErrorHandler().send("injectSleep:timeout:reply:", { Value(q.idle), Value(seconds) },
            [done = std::move(done)](Result<Array> reply) {
                SleepOutcome o;
                o.result = SleepOutcome::Result::Unreachable;
                if (reply && !reply->empty() && reply->at(0).dictionary()) {
                    const Value& d = reply->at(0);
                    const Value* name = d.find("result");
                    o.result = resultNamed(name && name->string() ? *name->string() : std::string());
                    o.vetoedBy = numbers(d.find("vetoedBy"));
                    o.timedOut = numbers(d.find("timedOut"));
                }
                if (done)
                    done(o);
            });
    }
    bool injectWake() override
    {
        auto r = call("injectWakeWithReply:", {});
        return r && !r->empty() && r->at(0).boolValue();
    }

private:
    std::shared_ptr<XpcConnection> m_connection;
};

} // namespace

std::shared_ptr<PowerBackend> makePowerClient()
{
    return std::make_shared<PowerClient>();
}

} // namespace qsx::power

#include "platform/services/power/PowerServer.h"

#include "platform/services/power/PowerProtocol.h"

#include <cmath>
#include <deque>
#include <mutex>

namespace qsx::power {

namespace {

// The messages of one registration waiting for the client's poll.
struct Mailbox {
    std::deque<std::pair<natural_t, std::intptr_t>> messages;
    XpcReply waiting;
    bool ended = false;
};

struct Peer {
    std::mutex mutex;
    std::map<std::uint64_t, Mailbox> mailboxes;

    void post(std::uint64_t registration, natural_t message, std::intptr_t notification)
    {
        std::lock_guard lock(mutex);
        auto it = mailboxes.find(registration);
        if (it == mailboxes.end() || it->second.ended)
            return;
        Mailbox& box = it->second;
        if (box.waiting) {
            box.waiting({ Value(static_cast<std::uint64_t>(message)), Value(static_cast<std::int64_t>(notification)), Value(false) });
            return;
        }
        if (box.messages.size() >= kMaxWaitingPowerMessages)
            box.messages.pop_front(); // a client that stopped polling
        box.messages.emplace_back(message, notification);
    }

    void end(std::uint64_t registration)
    {
        std::lock_guard lock(mutex);
        auto it = mailboxes.find(registration);
        if (it == mailboxes.end())
            return;
        if (it->second.waiting)
            it->second.waiting({ Value(0u), Value(0), Value(true) });
        mailboxes.erase(it);
    }

    void poll(std::uint64_t registration, XpcReply reply)
    {
        std::lock_guard lock(mutex);
        auto it = mailboxes.find(registration);
        if (it == mailboxes.end()) {
            reply({ Value(0u), Value(0), Value(true) });
            return;
        }
        Mailbox& box = it->second;
        if (!box.messages.empty()) {
            auto [message, notification] = box.messages.front();
            box.messages.pop_front();
            reply({ Value(static_cast<std::uint64_t>(message)), Value(static_cast<std::int64_t>(notification)), Value(false) });
            return;
        }
        if (box.waiting)
            box.waiting({ Value(0u), Value(0), Value(false) });
        box.waiting = std::move(reply);
    }
};

const std::string* text(const Array& args, std::size_t i)
{
    return i < args.size() ? args[i].string() : nullptr;
}

Dictionary outcomeDictionary(const SleepOutcome& o)
{
    Array vetoed, timedOut;
    for (auto r : o.vetoedBy)
        vetoed.push_back(Value(r));
    for (auto r : o.timedOut)
        timedOut.push_back(Value(r));
    return Dictionary {
        { "result", Value(sleepResultName(o.result)) },
        { "vetoedBy", Value(std::move(vetoed)) },
        { "timedOut", Value(std::move(timedOut)) },
    };
}

} // namespace

PowerServer::PowerServer(std::shared_ptr<PowerHost> host)
    : m_host(std::move(host))
    , m_listener(kPowerServiceName, kXpcConnectionPrivileged)
{
    m_listener.setDelegate(this);
}

PowerServer::~PowerServer()
{
    m_listener.invalidate();
}

Result<void> PowerServer::resume()
{
    return m_listener.resume();
}

bool PowerServer::shouldAcceptNewConnection(XpcConnection& connection)
{
    const PowerCaller caller { m_nextPeer++, connection.effectiveUserIdentifier(), connection.processIdentifier() };
    auto host = m_host;
    auto peer = std::make_shared<Peer>();
    auto object = std::make_shared<XpcExportedObject>();
    using Args = Array;

    object->setHandler("registerForSystemPowerWithReply:", [host, peer, caller](Args, XpcReply reply) {
        // The mailbox exists before the registration can receive anything.
        std::lock_guard lock(peer->mutex);
        std::weak_ptr<Peer> weak = peer;
        auto registration = std::make_shared<std::uint64_t>(0);
        auto result = host->registerForSystemPower(caller, [weak, registration](natural_t m, std::intptr_t n) {
            if (auto p = weak.lock())
                p->post(*registration, m, n);
        });
        if (!result) {
            reply({ Value(static_cast<int>(result.error().code)), Value(0u) });
            return;
        }
        *registration = *result;
        peer->mailboxes[*result];
        reply({ Value(kIOReturnSuccess), Value(*result) });
    });
    object->setHandler("nextPowerMessage:reply:", [peer](Args a, XpcReply reply) { peer->poll(a[0].uint64Value(), std::move(reply)); });
    object->setHandler("allowPowerChange:notification:reply:", [host, caller](Args a, XpcReply reply) {
        reply({ Value(host->allowPowerChange(caller, a[0].uint64Value(), static_cast<std::intptr_t>(a[1].int64Value()))) });
    });
    object->setHandler("cancelPowerChange:notification:reply:", [host, caller](Args a, XpcReply reply) {
        reply({ Value(host->cancelPowerChange(caller, a[0].uint64Value(), static_cast<std::intptr_t>(a[1].int64Value()))) });
    });
    object->setHandler("deregisterForSystemPower:reply:", [host, peer, caller](Args a, XpcReply reply) {
        const auto r = host->deregisterForSystemPower(caller, a[0].uint64Value());
        if (r == kIOReturnSuccess)
            peer->end(a[0].uint64Value());
        reply({ Value(r) });
    });
    object->setHandler("copyScheduledPowerEventsWithReply:", [host, caller](Args, XpcReply reply) {
        auto list = host->copyScheduledPowerEvents(caller);
        reply({ list ? Value(std::move(*list)) : Value() });
    });
    auto eventCall = [host, caller](bool schedule) {
        return [host, caller, schedule](Args a, XpcReply reply) {
            const Date* time = a[0].date();
            const std::string* owner = text(a, 1);
            const std::string* type = text(a, 2);
            if (!time || !owner || !type) {
                reply({ Value(kIOReturnBadArgument) });
                return;
            }
            reply({ Value(schedule ? host->schedulePowerEvent(caller, *time, *owner, *type) : host->cancelScheduledPowerEvent(caller, *time, *owner, *type)) });
        };
    };
    object->setHandler("schedulePowerEvent:owner:type:reply:", eventCall(true));
    object->setHandler("cancelScheduledPowerEvent:owner:type:reply:", eventCall(false));
    object->setHandler("createAssertionWithType:name:details:reason:level:reply:", [host, caller](Args a, XpcReply reply) {
        const std::string* type = text(a, 0);
        const std::string* name = text(a, 1);
        const std::uint64_t level = a[4].uint64Value();
        IOPMAssertionID id = 0;
        IOReturn r = kIOReturnBadArgument;
        if (type && name && level <= 0xffffffffu) {
            AssertionRequest request { *type, *name, text(a, 2) ? *text(a, 2) : std::string(), text(a, 3) ? *text(a, 3) : std::string(),
                static_cast<IOPMAssertionLevel>(level) };
            r = host->createAssertion(caller, request, &id);
        }
        reply({ Value(r), Value(static_cast<std::uint64_t>(id)) });
    });
    object->setHandler("setAssertion:property:value:reply:", [host, caller](Args a, XpcReply reply) {
        const std::string* key = text(a, 1);
        const std::string* value = text(a, 2);
        const std::uint64_t id = a[0].uint64Value();
        if (!key || !value || id > 0xffffffffu) {
            reply({ Value(kIOReturnBadArgument) });
            return;
        }
        reply({ Value(host->setAssertionProperty(caller, static_cast<IOPMAssertionID>(id), *key, *value)) });
    });
    object->setHandler("releaseAssertion:reply:", [host, caller](Args a, XpcReply reply) {
        const std::uint64_t id = a[0].uint64Value();
        reply({ Value(id > 0xffffffffu ? kIOReturnNotFound : host->releaseAssertion(caller, static_cast<IOPMAssertionID>(id))) });
    });
    object->setHandler("beginActivityWithOptions:reason:reply:", [host, caller](Args a, XpcReply reply) {
        const std::string* reason = text(a, 1);
        reply({ Value(reason ? host->beginActivity(caller, a[0].uint64Value(), *reason) : std::uint64_t(0)) });
    });
    object->setHandler("endActivity:reply:", [host, caller](Args a, XpcReply reply) {
        host->endActivity(caller, a[0].uint64Value());
        reply({});
    });
    object->setHandler("heldAssertionsWithReply:", [host](Args, XpcReply reply) { reply({ Value(host->copyHeldAssertions()) }); });
    object->setHandler("activitiesWithReply:", [host](Args, XpcReply reply) { reply({ Value(host->copyActivities()) }); });
    object->setHandler("injectSleep:timeout:reply:", [host, caller](Args a, XpcReply reply) {
        const double seconds = a[1].doubleValue();
        if (!std::isfinite(seconds) || seconds < 0 || seconds > 3600) {
            SleepOutcome refused;
            refused.result = SleepOutcome::Result::NotPermitted;
            reply({ Value(outcomeDictionary(refused)) });
            return;
        }
        SleepRequest request { a[0].boolValue(), std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9)) };
        auto shared = std::make_shared<XpcReply>(std::move(reply));
        host->injectSleep(caller, request, [shared](SleepOutcome o) { (*shared)({ Value(outcomeDictionary(o)) }); });
    });
    object->setHandler("injectWakeWithReply:", [host, caller](Args, XpcReply reply) { reply({ Value(host->injectWake(caller)) }); });

    connection.setExportedInterface(powerInterface());
    connection.setExportedObject(object);
    connection.setInvalidationHandler([host, peer, id = caller.peer] {
        host->dropPeer(id);
        std::lock_guard lock(peer->mutex);
        peer->mailboxes.clear();
    });
    return true;
}

} // namespace qsx::power

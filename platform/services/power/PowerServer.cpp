/*
 * Exposes a PowerHost over XPC: each accepted connection becomes a Peer with a fresh peer number,
 * and the protocol's methods are bound to host calls made as that peer's caller. Sleep and wake
 * messages take a path of their own: the host's sink posts them to the registration's mailbox, and
 * the client's long poll takes them out one at a time. Handlers check ranges before narrowing wire
 * integers, then turn the host's IOReturn or outcome into the reply. When a connection ends, the
 * host drops the peer first and its mailboxes are ended after that.
 */
#include "platform/services/power/PowerServer.h"

#include "platform/core/Log.h"
#include "platform/services/power/PowerProtocol.h"
#include "platform/xpc/LongPollMailbox.h"
#include "platform/xpc/XpcService.h"

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>

namespace qsx::power {

namespace {

const Logger& serverLog()
{
    static const Logger log("com.qsx.platform.power", "server");
    return log;
}

struct Message {
    natural_t type = 0;
    std::intptr_t notification = 0;
};

// One registration's messages, until the client's poll fetches them one at a time.
using Mailbox = xpc::LongPollMailbox<Message>;

// One connected process: a caller of the host, and the mailboxes of its registrations.
struct Peer {
    explicit Peer(PowerCaller c) : caller(c) { }

    // Const, so handlers may read it without the mutex, which guards the map below.
    const PowerCaller caller;
    std::mutex mutex;
    std::map<std::uint64_t, std::shared_ptr<Mailbox>> mailboxes;

    std::shared_ptr<Mailbox> mailbox(std::uint64_t registration)
    {
        std::lock_guard lock(mutex);
        auto it = mailboxes.find(registration);
        return it == mailboxes.end() ? nullptr : it->second;
    }

    // Finds and removes in one locked step: of two racing callers one gets the mailbox and ends
    // it, the other gets null.
    std::shared_ptr<Mailbox> take(std::uint64_t registration)
    {
        std::lock_guard lock(mutex);
        auto node = mailboxes.extract(registration);
        return node ? std::move(node.mapped()) : nullptr;
    }
};

// Type 0 with ended = false stands for a poll that brought no message; ended = true says the
// registration is gone.
template <typename M>
void answerEmpty(xpc::Responder<M>& reply, bool ended)
{
    reply(std::uint64_t(0), std::int64_t(0), ended);
}

template <typename M>
void answerOutcome(xpc::Responder<M>& reply, const SleepOutcome& o)
{
    Array vetoed, timedOut;
    for (auto r : o.vetoedBy)
        vetoed.push_back(Value(r));
    for (auto r : o.timedOut)
        timedOut.push_back(Value(r));
    reply(std::string(sleepResultName(o.result)), std::move(vetoed), std::move(timedOut));
}

// Assertion ids are 32 bits wide in the host but 64 on the wire. Without this bound a cast would
// wrap: 0x100000001 would become 1 and name another assertion.
constexpr std::uint64_t kMaxAssertionID = 0xffffffffu;

} // namespace

struct PowerServer::State {
    std::shared_ptr<PowerHost> host;
    // Starts at 1 because 0 is the peer number of in-process callers, whose holdings must stay
    // separate.
    std::atomic<std::uint64_t> nextPeer { 1 };
    // Declared last: its callbacks use host and nextPeer, so it is built after them and destroyed
    // before them.
    xpc::ServiceListener<PowerProtocol, Peer> listener;

    explicit State(std::shared_ptr<PowerHost> h)
        : host(std::move(h))
        , listener(kPowerServiceName, kXpcConnectionPrivileged,
              [this](const xpc::PeerAudit& audit) { return std::make_shared<Peer>(PowerCaller { nextPeer++, audit.uid, audit.pid }); },
              [this](xpc::Exports<PowerProtocol>& exports, const std::shared_ptr<Peer>& peer) { bind(exports, peer); },
              [host = host](Peer& peer) {
                  // The host goes first, so a sleep round stops waiting for this peer before its
                  // mailboxes are ended.
                  host->dropPeer(peer.caller.peer);
                  std::map<std::uint64_t, std::shared_ptr<Mailbox>> ended;
                  {
                      // The map is emptied under the lock but the boxes are ended outside it, so
                      // whatever end() runs may take the peer's mutex without a deadlock.
                      std::lock_guard lock(peer.mutex);
                      ended.swap(peer.mailboxes);
                  }
                  for (auto& [registration, box] : ended)
                      box->end();
              })
    {
    }

    void bind(xpc::Exports<PowerProtocol>& exports, const std::shared_ptr<Peer>& peer)
    {
        auto host = this->host;
        const PowerCaller caller = peer->caller;

        exports.on<RegisterForSystemPowerMethod>([host, peer](xpc::Responder<RegisterForSystemPowerMethod> reply) {
            // The mailbox exists before the registration can receive anything.
            auto box = std::make_shared<Mailbox>(kMaxWaitingPowerMessages, 1, [pid = peer->caller.pid](const Message& m) {
                serverLog().error("pid %d does not fetch its power messages; dropping message 0x%x", pid, m.type);
            });
            // The host's sink holds a weak pointer: it does not keep the mailbox alive, and a
            // message that arrives after the mailbox is gone is dropped.
            std::weak_ptr<Mailbox> weakBox = box;
            auto registration = host->registerForSystemPower(peer->caller, [weakBox](natural_t type, std::intptr_t notification) {
                if (auto b = weakBox.lock())
                    b->post(Message { type, notification });
            });
            if (!registration)
                return reply.fail(std::move(registration).error());
            {
                // The client learns the id from the reply below, so its first poll finds the
                // mailbox here. Messages that came before this insert already wait in the box.
                std::lock_guard lock(peer->mutex);
                peer->mailboxes[*registration] = box;
            }
            reply(*registration);
        });
        exports.on<NextPowerMessageMethod>([peer](std::uint64_t registration, xpc::Responder<NextPowerMessageMethod> reply) {
            auto box = peer->mailbox(registration);
            if (!box)
                return answerEmpty(reply, true);
            auto shared = std::make_shared<xpc::Responder<NextPowerMessageMethod>>(std::move(reply));
            box->poll([shared](std::vector<Message> messages, bool ended) {
                // Only the front is sent. The mailbox was made with a batch of 1; a larger batch
                // would lose the rest here.
                if (messages.empty())
                    return answerEmpty(*shared, ended);
                (*shared)(std::uint64_t(messages.front().type), std::int64_t(messages.front().notification), false);
            });
        });
        exports.on<AllowPowerChangeMethod>(
            [host, caller](std::uint64_t registration, std::int64_t notification, xpc::Responder<AllowPowerChangeMethod> reply) {
                reply.send(resultOfIOReturn(host->allowPowerChange(caller, registration, static_cast<std::intptr_t>(notification))));
            });
        exports.on<CancelPowerChangeMethod>(
            [host, caller](std::uint64_t registration, std::int64_t notification, xpc::Responder<CancelPowerChangeMethod> reply) {
                reply.send(resultOfIOReturn(host->cancelPowerChange(caller, registration, static_cast<std::intptr_t>(notification))));
            });
        exports.on<DeregisterForSystemPowerMethod>([host, peer](std::uint64_t registration, xpc::Responder<DeregisterForSystemPowerMethod> reply) {
            // The mailbox is ended only if the host gave up the registration; after a refusal it
            // stays, and the client can go on polling.
            const IOReturn r = host->deregisterForSystemPower(peer->caller, registration);
            if (r == kIOReturnSuccess)
                if (auto box = peer->take(registration))
                    box->end();
            reply.send(resultOfIOReturn(r));
        });

        exports.on<CopyScheduledPowerEventsMethod>([host, caller](xpc::Responder<CopyScheduledPowerEventsMethod> reply) {
            auto list = host->copyScheduledPowerEvents(caller);
            if (!list)
                return reply.fail(ioReturnError(kIOReturnError));
            reply(std::move(*list));
        });
        exports.on<SchedulePowerEventMethod>(
            [host, caller](Date time, std::string owner, std::string type, xpc::Responder<SchedulePowerEventMethod> reply) {
                reply.send(resultOfIOReturn(host->schedulePowerEvent(caller, time, owner, type)));
            });
        exports.on<CancelScheduledPowerEventMethod>(
            [host, caller](Date time, std::string owner, std::string type, xpc::Responder<CancelScheduledPowerEventMethod> reply) {
                reply.send(resultOfIOReturn(host->cancelScheduledPowerEvent(caller, time, owner, type)));
            });

        exports.on<CreateAssertionMethod>([host, caller](std::string type, std::string name, std::optional<std::string> details,
                                              std::optional<std::string> reason, std::uint64_t level, xpc::Responder<CreateAssertionMethod> reply) {
            // Checked before the cast to 32 bits, which would turn 0x1000000ff into 255, a valid
            // level.
            if (level > 0xffffffffu)
                return reply.fail(ioReturnError(kIOReturnBadArgument));
            AssertionRequest request { std::move(type), std::move(name), details.value_or(std::string()), reason.value_or(std::string()),
                static_cast<IOPMAssertionLevel>(level) };
            IOPMAssertionID id = 0;
            if (const IOReturn r = host->createAssertion(caller, request, &id); r != kIOReturnSuccess)
                return reply.fail(ioReturnError(r));
            reply(static_cast<std::uint64_t>(id));
        });
        exports.on<SetAssertionPropertyMethod>(
            [host, caller](std::uint64_t id, std::string key, std::string value, xpc::Responder<SetAssertionPropertyMethod> reply) {
                if (id > kMaxAssertionID)
                    return reply.fail(ioReturnError(kIOReturnBadArgument));
                reply.send(resultOfIOReturn(host->setAssertionProperty(caller, static_cast<IOPMAssertionID>(id), key, value)));
            });
        exports.on<ReleaseAssertionMethod>([host, caller](std::uint64_t id, xpc::Responder<ReleaseAssertionMethod> reply) {
            // An id too large for 32 bits cannot have been handed out, so it is answered like any
            // assertion that is not held.
            if (id > kMaxAssertionID)
                return reply.fail(ioReturnError(kIOReturnNotFound));
            reply.send(resultOfIOReturn(host->releaseAssertion(caller, static_cast<IOPMAssertionID>(id))));
        });

        exports.on<BeginActivityMethod>([host, caller](std::uint64_t options, std::string reason, xpc::Responder<BeginActivityMethod> reply) {
            reply(host->beginActivity(caller, options, reason));
        });
        exports.on<EndActivityMethod>([host, caller](std::uint64_t activity, xpc::Responder<EndActivityMethod> reply) {
            // The host returns nothing here, so the reply is a success even for an activity it
            // does not know.
            host->endActivity(caller, activity);
            reply();
        });

        exports.on<HeldAssertionsMethod>([host](xpc::Responder<HeldAssertionsMethod> reply) { reply(host->copyHeldAssertions()); });
        exports.on<ActivitiesMethod>([host](xpc::Responder<ActivitiesMethod> reply) { reply(host->copyActivities()); });
        exports.on<InjectSleepMethod>([host, caller](bool idle, double seconds, xpc::Responder<InjectSleepMethod> reply) {
            // Stops NaN, infinities and times outside 0 to 3600 seconds before the conversion
            // below, since casting a value that does not fit int64 is undefined. The refusal is an
            // ordinary reply with the result NotPermitted, and the host is not called. The largest
            // accepted value becomes 3.6e12 nanoseconds.
            if (!std::isfinite(seconds) || seconds < 0 || seconds > 3600) {
                SleepOutcome refused;
                refused.result = SleepOutcome::Result::NotPermitted;
                return answerOutcome(reply, refused);
            }
            SleepRequest request { idle, std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9)) };
            // The completion is a std::function, which must be copyable, and it may run long after
            // this handler has returned.
            auto shared = std::make_shared<xpc::Responder<InjectSleepMethod>>(std::move(reply));
            host->injectSleep(caller, request, [shared](SleepOutcome o) { answerOutcome(*shared, o); });
        });
        exports.on<InjectWakeMethod>([host, caller](xpc::Responder<InjectWakeMethod> reply) { reply(host->injectWake(caller)); });
    }
};

PowerServer::PowerServer(std::shared_ptr<PowerHost> host)
    : m_state(std::make_unique<State>(std::move(host)))
{
}

// Defined here, where State is complete; the unique_ptr could not delete it from the header.
PowerServer::~PowerServer() = default;

Result<void> PowerServer::resume()
{
    return m_state->listener.resume();
}

const std::shared_ptr<PowerHost>& PowerServer::host() const
{
    return m_state->host;
}

} // namespace qsx::power

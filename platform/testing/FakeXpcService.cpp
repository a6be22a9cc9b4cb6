/*
 * Runs a real XPC listener whose answers a test scripts by selector. Accepting a connection fixes
 * the interface it is served and installs one handler per selector. Each handler records the call,
 * wakes waiting tests, then picks a one-time reply if one is queued, or else the standing script.
 * Scripts, latency and recorded calls live in a shared block guarded by one mutex, which handlers
 * reference weakly and read on every request, so a test can change the answers while connections
 * are open.
 */
#include "platform/testing/FakeXpcService.h"

#include "platform/core/Errors.h"
#include "platform/core/Clock.h"

#include <stdexcept>

namespace qsx {

FakeXpcService::FakeXpcService(std::string machServiceName, XpcInterface interface, std::uint64_t options)
    : m_interface(std::move(interface)), m_shared(std::make_shared<Shared>()), m_listener(std::move(machServiceName), options)
{
    // The delegate is set before the listener resumes, so that the first connection already goes
    // through shouldAcceptNewConnection.
    m_listener.setDelegate(this);
    if (auto resumed = m_listener.resume(); !resumed)
        throw std::runtime_error("FakeXpcService " + m_listener.serviceName() + ": " + errorDescription(resumed.error()));
}

FakeXpcService::~FakeXpcService()
{
    // The listener goes first (it is the last member), so no handler starts while held replies drop.
    m_listener.invalidate();
}

// Replaces the selector's standing script, from the next request on and on open connections too.
// Queued one-time replies are left in place and still go first.
void FakeXpcService::script(const std::string& selector, Behaviour behaviour, Array values)
{
    std::lock_guard lock(m_shared->mutex);
    m_shared->scripts[selector] = Script { behaviour, std::move(values) };
}

void FakeXpcService::reply(const std::string& selector, Array values) { script(selector, Behaviour::Reply, std::move(values)); }
// One-time replies are used in the order they were added and win over any standing script, even
// Never or Die. With reply(s, {1}) and replyOnce(s, {2}), three requests get 2, 1, 1.
void FakeXpcService::replyOnce(const std::string& selector, Array values)
{
    std::lock_guard lock(m_shared->mutex);
    m_shared->onceReplies[selector].push_back(std::move(values));
}

void FakeXpcService::neverReply(const std::string& selector) { script(selector, Behaviour::Never, {}); }
void FakeXpcService::dieOnRequest(const std::string& selector) { script(selector, Behaviour::Die, {}); }

// Delays only scripted replies; zero or a negative value answers at once.
void FakeXpcService::setLatency(std::chrono::nanoseconds latency)
{
    std::lock_guard lock(m_shared->mutex);
    m_shared->latency = latency;
}

// Consulted when a connection arrives, so connections already accepted keep working.
void FakeXpcService::setRefusesConnections(bool refuses)
{
    std::lock_guard lock(m_shared->mutex);
    m_shared->refuses = refuses;
}

void FakeXpcService::setLimitedInterface(XpcInterface limited, std::string_view requirement)
{
    // Compiled before the lock is taken and before anything is stored: a bad requirement throws
    // and leaves the previous setting in force.
    auto compiled = ipc::CodeRequirement::compile(requirement);
    if (!compiled)
        throw std::runtime_error("FakeXpcService: requirement \"" + std::string(requirement) + "\": " + errorDescription(compiled.error()));
    std::lock_guard lock(m_shared->mutex);
    m_shared->limited.emplace(std::move(limited), std::move(*compiled));
}

std::vector<FakeXpcService::Call> FakeXpcService::calls() const
{
    std::lock_guard lock(m_shared->mutex);
    return m_shared->calls;
}

// The count is the total since construction, not since this call, so it returns at once if enough
// calls were already recorded. The deadline runs in real time, whatever currentClock() says.
bool FakeXpcService::waitForCalls(std::size_t count, std::chrono::milliseconds deadline) const
{
    std::unique_lock lock(m_shared->mutex);
    return m_shared->changed.wait_for(lock, deadline, [&] { return m_shared->calls.size() >= count; });
}

bool FakeXpcService::shouldAcceptNewConnection(XpcConnection& connection)
{
    const ipc::CodeIdentity identity = connection.codeIdentity();
    XpcInterface served = m_interface;
    {
        std::lock_guard lock(m_shared->mutex);
        if (m_shared->refuses)
            return false;
        if (m_shared->limited && !m_shared->limited->second.isSatisfiedBy(identity))
            served = m_shared->limited->first;
    }
    const ipc::PeerCredentials peer { connection.processIdentifier(), connection.effectiveUserIdentifier(),
                                      connection.effectiveGroupIdentifier() };
    // Handlers end up in the object given to this connection, so a strong reference here could
    // keep the two alive through each other.
    std::weak_ptr<XpcConnection> weakConnection = connection.weak_from_this();
    const dispatch::Queue queue = connection.queue();
    auto object = std::make_shared<XpcExportedObject>();
    for (const std::string& selector : served.selectors()) {
        std::weak_ptr<Shared> weakShared = m_shared;
        object->setHandler(selector, [selector, peer, identity, weakConnection, queue, weakShared](Array args, XpcReply reply) {
            auto shared = weakShared.lock();
            // A request that arrives after the fake is gone is neither recorded nor answered.
            if (!shared)
                return;
            std::unique_lock lock(shared->mutex);
            // The latency runs from the moment the call is seen: a test that waits for the call and
            // then moves the clock must find the reply due, not scheduled after its move.
            const std::uint64_t received = currentClock().monotonicNanos();
            // Recorded before the behaviour is chosen, so requests that are dropped, held or fatal
            // to the connection count as well.
            shared->calls.push_back(Call { selector, args, peer, identity });
            shared->changed.notify_all();
            Script script;
            // A used-up queue stays in the map, so emptiness is checked too before falling back to
            // the standing script.
            if (auto once = shared->onceReplies.find(selector); once != shared->onceReplies.end() && !once->second.empty()) {
                script = Script { Behaviour::Reply, std::move(once->second.front()) };
                once->second.pop_front();
            } else if (auto it = shared->scripts.find(selector); it != shared->scripts.end()) {
                script = it->second;
            }
            const auto latency = shared->latency;
            switch (script.behaviour) {
            case Behaviour::Drop:
                return;
            case Behaviour::Never:
                // Keeping the reply alive is what separates Never from Drop, where it is destroyed
                // as the handler returns.
                shared->held.push_back(std::make_shared<XpcReply>(std::move(reply)));
                return;
            case Behaviour::Die:
                // Unlocked before calling out, so that code run by the connection or the reply can
                // take the mutex again.
                lock.unlock();
                if (auto c = weakConnection.lock())
                    c->abandon();
                return;
            case Behaviour::Reply:
                lock.unlock();
                if (latency.count() <= 0) {
                    reply(script.values);
                } else {
                    auto pending = std::make_shared<XpcReply>(std::move(reply));
                    // With a call seen at 1000 ns and a latency of 500, the reply is due at 1500,
                    // even if the clock has since moved to 2000.
                    queue.atMonotonic(received + static_cast<std::uint64_t>(latency.count()),
                        [pending, values = script.values] { (*pending)(values); });
                }
                return;
            }
        });
    }
    connection.setExportedInterface(served);
    connection.setExportedObject(std::move(object));
    return true;
}

} // namespace qsx

// The XPC side of the client processes: the default backend (calls to authd) and the agent link.
#include "platform/core/Log.h"
#include "platform/dispatch/Queue.h"
#include "platform/services/authorization/AuthorizationProtocol.h"
#include "platform/services/authorization/AuthorizationServer.h"
#include "platform/xpc/XpcCall.h"
#include "platform/xpc/XpcConnection.h"

#include <condition_variable>
#include <mutex>

namespace qsx::authorization {

namespace {

const Logger& log()
{
    static const Logger logger("com.qsx.platform.authorization", "client");
    return logger;
}

// Turns each backend operation into one synchronous request over a single connection that lives as
// long as the object. The methods send through call() and map an error to a status with
// osStatusOf; handles are authd's, and no copy of them is kept here.
class XpcAuthorizationClient final : public AuthorizationBackend {
public:
    explicit XpcAuthorizationClient(std::string serviceName) : m_connection(std::make_shared<XpcConnection>(std::move(serviceName), kXpcConnectionPrivileged))
    {
        m_connection->setRemoteObjectInterface(AuthorizationProtocol::interface());
        m_connection->resume();
    }
    ~XpcAuthorizationClient() override { m_connection->invalidate(); }

    OSStatus create(const AuthorizationRights& rights, const AuthorizationEnvironment& environment, AuthorizationFlags flags,
        Handle* handle) override
    {
        if (!handle)
            return errAuthorizationInvalidPointer;
        // With an empty set there is no right to evaluate and nobody to ask, so the short timeout
        // applies even when the flag allows interaction.
        const bool interactive = !rights.empty() && (flags & kAuthorizationFlagInteractionAllowed);
        auto reply = call<CreateMethod>(interactive, encodeItems(rights), encodeItems(environment), std::uint64_t(flags));
        if (!reply)
            return osStatusOf(reply.error());
        *handle = *reply;
        return errAuthorizationSuccess;
    }

    OSStatus free(Handle handle, AuthorizationFlags flags) override
    {
        auto reply = call<FreeMethod>(false, std::uint64_t(handle), std::uint64_t(flags));
        return reply ? errAuthorizationSuccess : osStatusOf(reply.error());
    }

    OSStatus copyRights(Handle handle, const AuthorizationRights& rights, const AuthorizationEnvironment& environment,
        AuthorizationFlags flags, AuthorizationRights* authorizedRights) override
    {
        auto reply = call<CopyRightsMethod>(flags & kAuthorizationFlagInteractionAllowed, std::uint64_t(handle), encodeItems(rights),
            encodeItems(environment), std::uint64_t(flags));
        if (!reply)
            return osStatusOf(reply.error());
        // Reached only on success, so a failed call leaves the caller's set as it was. An item
        // without a string name is skipped; the others get an empty value and flags of 0.
        if (authorizedRights) {
            authorizedRights->clear();
            for (const Value& item : *reply)
                if (const Value* name = item.find("name"); name && name->string())
                    authorizedRights->push_back(AuthorizationItem { *name->string(), {}, 0 });
        }
        return errAuthorizationSuccess;
    }

    OSStatus makeExternalForm(Handle handle, AuthorizationExternalForm* form) override
    {
        if (!form)
            return errAuthorizationInvalidPointer;
        auto reply = call<MakeExternalFormMethod>(false, std::uint64_t(handle));
        if (!reply)
            return osStatusOf(reply.error());
        // The form is a fixed-size array, so a reply of another length has to be turned away
        // before the copy could run past its end.
        if (reply->size() != kAuthorizationExternalFormLength)
            return errAuthorizationInternal;
        std::copy(reply->begin(), reply->end(), form->bytes.begin());
        return errAuthorizationSuccess;
    }

    OSStatus createFromExternalForm(std::span<const std::uint8_t> form, Handle* handle) override
    {
        if (!handle)
            return errAuthorizationInvalidPointer;
        auto reply = call<CreateFromExternalFormMethod>(false, Data(form.begin(), form.end()));
        if (!reply)
            return osStatusOf(reply.error());
        *handle = *reply;
        return errAuthorizationSuccess;
    }

    OSStatus rightGet(const std::string& name, Value* definition) override
    {
        auto reply = call<RightGetMethod>(false, name);
        if (!reply)
            return osStatusOf(reply.error());
        // With a null definition the call only tells whether the right is defined.
        if (definition)
            *definition = Value(std::move(*reply));
        return errAuthorizationSuccess;
    }

    OSStatus rightSet(Handle handle, const std::string& name, const Value& definition) override
    {
        // Only a dictionary is a definition; anything else travels as nil, which authd refuses.
        std::optional<Dictionary> rule;
        if (const Dictionary* d = definition.dictionary())
            rule = *d;
        // Takes the long timeout in every case, because authd may ask the person for credentials
        // before it changes the database.
        auto reply = call<RightSetMethod>(true, std::uint64_t(handle), name, std::move(rule));
        return reply ? errAuthorizationSuccess : osStatusOf(reply.error());
    }

    OSStatus rightRemove(Handle handle, const std::string& name) override
    {
        auto reply = call<RightRemoveMethod>(true, std::uint64_t(handle), name);
        return reply ? errAuthorizationSuccess : osStatusOf(reply.error());
    }

private:
    // Sends one request and waits for its reply on this thread (no event loop runs meanwhile).
    template <typename M, typename... T>
    typename M::Reply call(bool interactive, T&&... args)
    {
        // 600 seconds when a person may have to answer, the default otherwise; a shorter wait
        // would give up while the answer is still being typed.
        auto timeout = interactive ? std::chrono::nanoseconds(kAuthorizationInteractiveTimeout) : std::chrono::nanoseconds(kXpcDefaultSynchronousTimeout);
        auto reply = xpc::callSync<M>(m_connection->synchronousRemoteObjectProxyWithErrorHandler({}, timeout), std::forward<T>(args)...);
        // Errors in the OSStatus domain are authd's own answers, such as a denial, and reach the
        // caller as a status. Only the others, such as a lost connection, are worth a log line.
        if (!reply && reply.error().domain != kOSStatusErrorDomain)
            log().error("%{public}@ failed: %{public}@", M::selector, reply.error());
        return reply;
    }

    std::shared_ptr<XpcConnection> m_connection;
};

} // namespace

std::shared_ptr<AuthorizationBackend> makeAuthorizationClient(std::string serviceName)
{
    // An empty name selects the default service.
    return std::make_shared<XpcAuthorizationClient>(serviceName.empty() ? std::string(kAuthorizationServiceName) : std::move(serviceName));
}

// ---- the agent link --------------------------------------------------------------------------------

struct AuthorizationAgentLink::State : std::enable_shared_from_this<AuthorizationAgentLink::State> {
    // The agent and the connection are set by the link's constructor before the first poll and
    // only read afterwards, so they need no lock.
    std::shared_ptr<AuthorizationAgent> agent;
    std::shared_ptr<XpcConnection> connection;
    // Guards stopped, refused and answered, which reply handlers and the link's own methods may
    // touch from different threads.
    mutable std::mutex mutex;
    mutable std::condition_variable answeredChanged;
    bool stopped = false;
    // Set when authd turns the agent away, and not cleared again.
    bool refused = false;
    std::size_t answered = 0; // answers authd has taken

    void poll()
    {
        // The handler holds a weak pointer, so a pending request does not keep the State alive
        // once the link is gone. weak_from_this() needs a State already owned by a shared_ptr, so
        // the first poll() comes from the link's constructor and not from State's.
        std::weak_ptr<State> weak = weak_from_this();
        xpc::call<AgentNextRequestMethod>(*connection, [weak](Result<Array> reply) {
            if (auto self = weak.lock())
                self->onRequests(std::move(reply));
        });
    }

    void onRequests(Result<Array> reply)
    {
        {
            // The lock ends with this block because the refusal branch below takes the same
            // non-recursive mutex again.
            std::lock_guard lock(mutex);
            if (stopped)
                return;
        }
        if (!reply) {
            // authd restarted: register again on the new connection. authd's own refusal means another
            // agent is registered; anything else ends the link.
            if (isError(reply.error(), kCocoaErrorDomain, static_cast<std::int64_t>(CocoaError::XPCConnectionInterrupted))) {
                poll();
            } else if (reply.error().domain == kOSStatusErrorDomain) {
                std::lock_guard lock(mutex);
                refused = true;
                log().error("authd refused this agent");
            } else {
                log().error("agent link ended: %{public}@", reply.error());
            }
            return;
        }
        // The person may take long: answer each prompt on a thread of its own and ask for the next ones
        // at once, so several prompts can be outstanding.
        poll();
        for (const Value& message : *reply) {
            const Dictionary* d = message.dictionary();
            auto request = d ? decodeAgentRequest(*d) : std::nullopt;
            // A message that does not decode is skipped; the others in the array are still
            // handled.
            if (!request)
                continue;
            std::weak_ptr<State> weak = weak_from_this();
            dispatch::Queue::global().async([weak, agent = agent, request = *request] {
                // An agent that cannot answer is reported to authd as a cancel. The captured
                // shared_ptr keeps the agent alive through ask() even if the link is destroyed
                // meanwhile; the answer is then dropped.
                auto answer = agent->ask(request).value_or(AgentAnswer::cancel());
                if (auto self = weak.lock())
                    xpc::call<AgentAnswerMethod>(
                        *self->connection,
                        [weak](Result<void> taken) {
                            // An answer counts only once authd's reply confirms it; a failed call
                            // leaves the count alone.
                            auto self = weak.lock();
                            if (!self || !taken)
                                return;
                            std::lock_guard lock(self->mutex);
                            ++self->answered;
                            self->answeredChanged.notify_all();
                        },
                        encodeAgentAnswer(request.id, answer));
            });
        }
    }
};

AuthorizationAgentLink::AuthorizationAgentLink(std::shared_ptr<AuthorizationAgent> agent, std::string serviceName)
    : m_state(std::make_shared<State>())
{
    m_state->agent = std::move(agent);
    m_state->connection = std::make_shared<XpcConnection>(std::move(serviceName), kXpcConnectionPrivileged);
    m_state->connection->setRemoteObjectInterface(AuthorizationProtocol::interface());
    m_state->connection->resume();
    // Comes last, since poll() sends on the connection at once.
    m_state->poll();
}

AuthorizationAgentLink::~AuthorizationAgentLink()
{
    {
        std::lock_guard lock(m_state->mutex);
        // Set before invalidate(), so that a reply handler that runs from here on returns early
        // instead of polling again or logging an error.
        m_state->stopped = true;
    }
    m_state->connection->invalidate();
}

bool AuthorizationAgentLink::refused() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->refused;
}

bool AuthorizationAgentLink::waitForAnswersTaken(std::size_t n, std::chrono::milliseconds deadline) const
{
    std::unique_lock lock(m_state->mutex);
    // The predicate is tested before waiting: n = 0 returns true at once, while n = 2 with one
    // answer taken returns false when the deadline passes.
    return m_state->answeredChanged.wait_for(lock, deadline, [&] { return m_state->answered >= n; });
}

} // namespace qsx::authorization

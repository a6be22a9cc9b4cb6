// The XPC side of the client processes: the default backend (calls to authd) and the agent link.
#include "platform/core/Log.h"
#include "platform/dispatch/Queue.h"
#include "platform/services/authorization/AuthorizationProtocol.h"
#include "platform/services/authorization/AuthorizationServer.h"
#include "platform/xpc/XpcConnection.h"

#include <mutex>

namespace qsx::authorization {

namespace {

const Logger& log()
{
    static const Logger logger("com.qsx.platform.authorization", "client");
    return logger;
}

class XpcAuthorizationClient final : public AuthorizationBackend {
public:
    explicit XpcAuthorizationClient(std::string serviceName) : m_connection(std::make_shared<XpcConnection>(std::move(serviceName), kXpcConnectionPrivileged))
    {
        m_connection->setRemoteObjectInterface(authorizationInterface());
        m_connection->resume();
    }
    ~XpcAuthorizationClient() override { m_connection->invalidate(); }

    OSStatus create(const AuthorizationRights& rights, const AuthorizationEnvironment& environment, AuthorizationFlags flags,
        Handle* handle) override
    {
        if (!handle)
            return errAuthorizationInvalidPointer;
        Array reply;
        OSStatus s = call(kCreateSelector, { Value(encodeItems(rights)), Value(encodeItems(environment)), Value(static_cast<std::uint64_t>(flags)) },
            reply, !rights.empty() && (flags & kAuthorizationFlagInteractionAllowed));
        if (s == errAuthorizationSuccess)
            *handle = reply.at(1).uint64Value();
        return s;
    }

    OSStatus free(Handle handle, AuthorizationFlags flags) override
    {
        Array reply;
        return call(kFreeSelector, { Value(static_cast<std::uint64_t>(handle)), Value(static_cast<std::uint64_t>(flags)) }, reply, false);
    }

    OSStatus copyRights(Handle handle, const AuthorizationRights& rights, const AuthorizationEnvironment& environment,
        AuthorizationFlags flags, AuthorizationRights* authorizedRights) override
    {
        Array reply;
        OSStatus s = call(kCopyRightsSelector,
            { Value(static_cast<std::uint64_t>(handle)), Value(encodeItems(rights)), Value(encodeItems(environment)),
                Value(static_cast<std::uint64_t>(flags)) },
            reply, flags & kAuthorizationFlagInteractionAllowed);
        if (s == errAuthorizationSuccess && authorizedRights) {
            authorizedRights->clear();
            if (const Array* items = reply.at(1).array())
                for (const Value& item : *items)
                    if (const Value* name = item.find("name"); name && name->string())
                        authorizedRights->push_back(AuthorizationItem { *name->string(), {}, 0 });
        }
        return s;
    }

    OSStatus makeExternalForm(Handle handle, AuthorizationExternalForm* form) override
    {
        if (!form)
            return errAuthorizationInvalidPointer;
        Array reply;
        OSStatus s = call(kMakeExternalFormSelector, { Value(static_cast<std::uint64_t>(handle)) }, reply, false);
        if (s != errAuthorizationSuccess)
            return s;
        const Data* bytes = reply.at(1).data();
        if (!bytes || bytes->size() != kAuthorizationExternalFormLength)
            return errAuthorizationInternal;
        std::copy(bytes->begin(), bytes->end(), form->bytes.begin());
        return s;
    }

    OSStatus createFromExternalForm(std::span<const std::uint8_t> form, Handle* handle) override
    {
        if (!handle)
            return errAuthorizationInvalidPointer;
        Array reply;
        OSStatus s = call(kCreateFromExternalFormSelector, { Value(Data(form.begin(), form.end())) }, reply, false);
        if (s == errAuthorizationSuccess)
            *handle = reply.at(1).uint64Value();
        return s;
    }

    OSStatus rightGet(const std::string& name, Value* definition) override
    {
        Array reply;
        OSStatus s = call(kRightGetSelector, { Value(name) }, reply, false);
        if (s == errAuthorizationSuccess && definition)
            *definition = reply.at(1);
        return s;
    }

    OSStatus rightSet(Handle handle, const std::string& name, const Value& definition) override
    {
        Array reply;
        return call(kRightSetSelector, { Value(static_cast<std::uint64_t>(handle)), Value(name), definition }, reply, true);
    }

    OSStatus rightRemove(Handle handle, const std::string& name) override
    {
        Array reply;
        return call(kRightRemoveSelector, { Value(static_cast<std::uint64_t>(handle)), Value(name) }, reply, true);
    }

private:
    // Sends one request and waits for its reply on this thread (no event loop runs meanwhile).
    OSStatus call(const char* selector, Array args, Array& reply, bool interactive)
    {
        auto timeout = interactive ? std::chrono::nanoseconds(kAuthorizationInteractiveTimeout) : std::chrono::nanoseconds(kXpcDefaultSynchronousTimeout);
        auto result = m_connection->synchronousRemoteObjectProxyWithErrorHandler({}, timeout).send(selector, std::move(args));
        if (!result) {
            log().error("%{public}@ failed: %{public}@", selector, result.error());
            return errAuthorizationInternal;
        }
        reply = std::move(*result);
        if (reply.empty() || reply[0].kind() != Value::Kind::Integer)
            return errAuthorizationInternal;
        return static_cast<OSStatus>(reply[0].int64Value());
    }

    std::shared_ptr<XpcConnection> m_connection;
};

} // namespace

std::shared_ptr<AuthorizationBackend> makeAuthorizationClient(std::string serviceName)
{
    return std::make_shared<XpcAuthorizationClient>(serviceName.empty() ? std::string(kAuthorizationServiceName) : std::move(serviceName));
}

// ---- the agent link --------------------------------------------------------------------------------

struct AuthorizationAgentLink::State : std::enable_shared_from_this<AuthorizationAgentLink::State> {
    std::shared_ptr<AuthorizationAgent> agent;
    std::shared_ptr<XpcConnection> connection;
    mutable std::mutex mutex;
    bool stopped = false;
    bool refused = false;

    void poll()
    {
        std::weak_ptr<State> weak = weak_from_this();
        connection->remoteObjectProxyWithErrorHandler().send(kAgentNextRequestSelector, {}, [weak](Result<Array> reply) {
            if (auto self = weak.lock())
                self->onRequest(std::move(reply));
        });
    }

    void onRequest(Result<Array> reply)
    {
        {
            std::lock_guard lock(mutex);
            if (stopped)
                return;
        }
        if (!reply) {
            // authd restarted: register again on the new connection. Anything else ends the link.
            if (isError(reply.error(), kCocoaErrorDomain, static_cast<std::int64_t>(CocoaError::XPCConnectionInterrupted)))
                poll();
            else
                log().error("agent link ended: %{public}@", reply.error());
            return;
        }
        const Dictionary* message = reply->empty() ? nullptr : (*reply)[0].dictionary();
        if (!message || find(*message, "status")) {
            std::lock_guard lock(mutex);
            refused = true;
            log().error("authd refused this agent");
            return;
        }
        auto request = decodeAgentRequest(*message);
        if (!request) {
            poll();
            return;
        }
        // The person may take long: answer on a thread of its own and ask for the next request at once,
        // so several prompts can be outstanding.
        poll();
        std::weak_ptr<State> weak = weak_from_this();
        dispatch::Queue::global().async([weak, agent = agent, request = *request] {
            auto answer = agent->ask(request).value_or(AgentAnswer::cancel());
            if (auto self = weak.lock())
                self->connection->remoteObjectProxyWithErrorHandler().send(kAgentAnswerSelector,
                    { Value(encodeAgentAnswer(request.id, answer)) }, [](Result<Array>) { });
        });
    }
};

AuthorizationAgentLink::AuthorizationAgentLink(std::shared_ptr<AuthorizationAgent> agent, std::string serviceName)
    : m_state(std::make_shared<State>())
{
    m_state->agent = std::move(agent);
    m_state->connection = std::make_shared<XpcConnection>(std::move(serviceName), kXpcConnectionPrivileged);
    m_state->connection->setRemoteObjectInterface(authorizationInterface());
    m_state->connection->resume();
    m_state->poll();
}

AuthorizationAgentLink::~AuthorizationAgentLink()
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopped = true;
    }
    m_state->connection->invalidate();
}

bool AuthorizationAgentLink::refused() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->refused;
}

} // namespace qsx::authorization

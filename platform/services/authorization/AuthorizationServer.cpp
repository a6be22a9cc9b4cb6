#include "platform/services/authorization/AuthorizationServer.h"

#include "platform/core/Log.h"
#include "platform/dispatch/Queue.h"
#include "platform/xpc/XpcListener.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

namespace qsx::authorization {

namespace {

const Logger& log()
{
    static const Logger logger("com.qsx.platform.authorization", "server");
    return logger;
}

Value status(OSStatus s) { return Value(static_cast<std::int64_t>(s)); }

// The agent as authd sees it: a program that asks for requests and answers them over its connection.
class RemoteAgent final : public AuthorizationAgent {
public:
    std::optional<AgentAnswer> ask(const AgentRequest& request) override
    {
        std::unique_lock lock(m_mutex);
        if (!m_alive)
            return std::nullopt;
        m_outstanding.insert(request.id);
        if (m_poll) {
            auto poll = std::move(m_poll);
            m_poll.reset();
            lock.unlock();
            (*poll)({ Value(encodeAgentRequest(request)) });
            lock.lock();
        } else {
            m_undelivered.push_back(request);
        }
        m_changed.wait(lock, [&] { return !m_alive || m_answers.count(request.id); });
        m_outstanding.erase(request.id);
        auto it = m_answers.find(request.id);
        if (it == m_answers.end())
            return std::nullopt;
        AgentAnswer answer = std::move(it->second);
        m_answers.erase(it);
        return answer;
    }

    // The agent asks for its next request.
    void poll(std::shared_ptr<XpcReply> reply)
    {
        std::unique_lock lock(m_mutex);
        if (!m_undelivered.empty()) {
            AgentRequest next = std::move(m_undelivered.front());
            m_undelivered.pop_front();
            lock.unlock();
            (*reply)({ Value(encodeAgentRequest(next)) });
            return;
        }
        auto previous = std::move(m_poll);
        m_poll = std::move(reply);
        lock.unlock();
        if (previous)
            (*previous)(authorizationErrorReply(kAgentNextRequestSelector, errAuthorizationInternal));
    }

    OSStatus answer(std::uint64_t id, AgentAnswer answer)
    {
        std::lock_guard lock(m_mutex);
        if (!m_outstanding.count(id) || m_answers.count(id))
            return errAuthorizationInvalidTag;
        m_answers.emplace(id, std::move(answer));
        m_changed.notify_all();
        return errAuthorizationSuccess;
    }

    void shutdown()
    {
        std::shared_ptr<XpcReply> poll;
        {
            std::lock_guard lock(m_mutex);
            m_alive = false;
            poll = std::move(m_poll);
            m_changed.notify_all();
        }
        if (poll)
            (*poll)(authorizationErrorReply(kAgentNextRequestSelector, errAuthorizationInternal));
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_alive = true;
    std::deque<AgentRequest> m_undelivered;
    std::shared_ptr<XpcReply> m_poll;
    std::set<std::uint64_t> m_outstanding;
    std::map<std::uint64_t, AgentAnswer> m_answers;
};

// What one connection holds; released with the connection's exported object.
struct ConnectionScope {
    std::shared_ptr<AuthorizationHost> host;
    std::shared_ptr<AuthorizationBackend> client;
    pid_t pid = 0;
    std::mutex mutex;
    std::shared_ptr<RemoteAgent> agent;

    ~ConnectionScope()
    {
        if (agent) {
            agent->shutdown();
            host->clearAgent(agent.get());
        }
    }
};

Array perform(ConnectionScope& scope, const AuthorizationRequest& r)
{
    using M = AuthorizationRequest::Method;
    AuthorizationBackend& client = *scope.client;
    switch (r.method) {
    case M::Create: {
        Handle h = 0;
        OSStatus s = client.create(r.rights, r.environment, r.flags, &h);
        return { status(s), Value(static_cast<std::uint64_t>(s == errAuthorizationSuccess ? h : 0)) };
    }
    case M::Free:
        return { status(client.free(r.handle, r.flags)) };
    case M::CopyRights: {
        AuthorizationRights granted;
        OSStatus s = client.copyRights(r.handle, r.rights, r.environment, r.flags, &granted);
        return { status(s), Value(encodeItems(s == errAuthorizationSuccess ? granted : AuthorizationRights {})) };
    }
    case M::MakeExternalForm: {
        AuthorizationExternalForm form;
        OSStatus s = client.makeExternalForm(r.handle, &form);
        return { status(s), s == errAuthorizationSuccess ? Value(Data(form.bytes.begin(), form.bytes.end())) : Value(Data {}) };
    }
    case M::CreateFromExternalForm: {
        Handle h = 0;
        OSStatus s = client.createFromExternalForm(r.form, &h);
        return { status(s), Value(static_cast<std::uint64_t>(s == errAuthorizationSuccess ? h : 0)) };
    }
    case M::RightGet: {
        Value definition;
        OSStatus s = client.rightGet(r.name, &definition);
        return { status(s), s == errAuthorizationSuccess ? definition : Value() };
    }
    case M::RightSet:
        return { status(client.rightSet(r.handle, r.name, r.definition)) };
    case M::RightRemove:
        return { status(client.rightRemove(r.handle, r.name)) };
    case M::AgentAnswer: {
        std::shared_ptr<RemoteAgent> agent;
        {
            std::lock_guard lock(scope.mutex);
            agent = scope.agent;
        }
        return { status(agent ? agent->answer(r.answerId, r.answer) : errAuthorizationInternal) };
    }
    case M::AgentNextRequest:
        break; // answered by the agent, not here
    }
    return authorizationErrorReply(kAgentNextRequestSelector, errAuthorizationInternal);
}

bool mayWait(const AuthorizationRequest& r)
{
    using M = AuthorizationRequest::Method;
    return (r.method == M::Create && !r.rights.empty()) || r.method == M::CopyRights || r.method == M::RightSet || r.method == M::RightRemove;
}

} // namespace

struct AuthorizationServer::State final : XpcListenerDelegate {
    State(std::shared_ptr<AuthorizationHost> h, std::string name, Options o) : host(std::move(h)), options(std::move(o)), listener(std::move(name), kXpcConnectionPrivileged)
    {
    }

    bool shouldAcceptNewConnection(XpcConnection& connection) override
    {
        const pid_t pid = connection.processIdentifier();
        uid_t uid = connection.effectiveUserIdentifier();
        if (options.peerUid)
            if (auto mapped = options.peerUid(pid))
                uid = *mapped;
        auto scope = std::make_shared<ConnectionScope>();
        scope->host = host;
        scope->client = host->connect(Caller { uid, pid });
        scope->pid = pid;

        auto object = std::make_shared<XpcExportedObject>();
        for (const std::string& selector : authorizationInterface().selectors()) {
            object->setHandler(selector, [scope, selector](Array args, XpcReply reply) {
                auto decoded = decodeAuthorizationRequest(selector, args);
                if (auto* s = std::get_if<OSStatus>(&decoded)) {
                    log().error("pid %d: refusing a malformed %{public}@ (%d)", scope->pid, selector, *s);
                    reply(authorizationErrorReply(selector, *s));
                    return;
                }
                auto request = std::get<AuthorizationRequest>(std::move(decoded));
                if (request.method == AuthorizationRequest::Method::AgentNextRequest) {
                    std::shared_ptr<RemoteAgent> agent;
                    {
                        std::lock_guard lock(scope->mutex);
                        if (!scope->agent) {
                            auto candidate = std::make_shared<RemoteAgent>();
                            if (scope->host->installAgent(candidate))
                                scope->agent = candidate;
                        }
                        agent = scope->agent;
                    }
                    if (!agent) {
                        log().error("pid %d asked to be the agent while another is registered", scope->pid);
                        reply(authorizationErrorReply(selector, errAuthorizationInternal));
                        return;
                    }
                    agent->poll(std::make_shared<XpcReply>(std::move(reply)));
                    return;
                }
                if (!mayWait(request)) {
                    reply(perform(*scope, request));
                    return;
                }
                auto pending = std::make_shared<XpcReply>(std::move(reply));
                dispatch::Queue::global().async([scope, request = std::move(request), pending] { (*pending)(perform(*scope, request)); });
            });
        }
        connection.setExportedInterface(authorizationInterface());
        connection.setExportedObject(std::move(object));
        return true;
    }

    std::shared_ptr<AuthorizationHost> host;
    Options options;
    XpcListener listener;
};

AuthorizationServer::AuthorizationServer(std::shared_ptr<AuthorizationHost> host, std::string serviceName)
    : AuthorizationServer(std::move(host), std::move(serviceName), Options {})
{
}

AuthorizationServer::AuthorizationServer(std::shared_ptr<AuthorizationHost> host, std::string serviceName, Options options)
    : m_state(std::make_unique<State>(std::move(host), std::move(serviceName), std::move(options)))
{
    m_state->listener.setDelegate(m_state.get());
}

AuthorizationServer::~AuthorizationServer()
{
    m_state->listener.invalidate();
}

Result<void> AuthorizationServer::resume() { return m_state->listener.resume(); }

std::size_t AuthorizationServer::connectionCount() const { return m_state->listener.connectionCount(); }

} // namespace qsx::authorization

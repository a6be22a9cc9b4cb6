/*
 * Carries requests from connected processes to the host, and carries authd's prompts the other
 * way, to the connection that became the agent. A Peer made when a process connects ties the two
 * together: bind attaches the handlers to it, and serve runs a checked request against its client,
 * at once or on a queue. An ask blocks its thread inside RemoteAgent until an answer, a dropped
 * prompt or the end of the agent's connection wakes it. The peer's mutex guards which agent it
 * has; the agent's own mutex guards the state of its prompts.
 */
#include "platform/services/authorization/AuthorizationServer.h"

#include "platform/core/Log.h"
#include "platform/dispatch/Queue.h"
#include "platform/services/directory/Directory.h"
#include "platform/services/sessions/Utmpx.h"
#include "platform/xpc/LongPollMailbox.h"
#include "platform/xpc/XpcService.h"

#include <condition_variable>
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

// Prompts that may wait for an agent that does not fetch them; beyond this the oldest is given up
// (its copy ends with errAuthorizationInternal) rather than letting authd grow without bound.
constexpr std::size_t kMaxWaitingPrompts = 64;

// The agent as authd sees it: a program that fetches prompts with a long poll and answers them over
// its connection.
class RemoteAgent final : public AuthorizationAgent {
public:
    explicit RemoteAgent(pid_t pid)
        : m_prompts(kMaxWaitingPrompts, std::numeric_limits<std::size_t>::max(), [this, pid](const AgentRequest& dropped) {
            log().error("agent pid %d does not fetch its prompts; giving up the one for %{public}@", pid, dropped.right);
            giveUp(dropped.id);
        })
    {
    }

    // Blocks the calling thread until the prompt is settled. It returns nothing if the agent is
    // gone or the prompt was given up, which differs from an AgentAnswer that cancels.
    std::optional<AgentAnswer> ask(const AgentRequest& request) override
    {
        {
            std::lock_guard lock(m_mutex);
            if (!m_alive)
                return std::nullopt;
            // The id is recorded before the prompt is posted, because the agent may answer as soon
            // as it is posted and answer() turns away ids it does not find here.
            m_outstanding.insert(request.id);
        }
        // Posted with m_mutex released: a full mailbox calls giveUp, which takes that mutex, and a
        // std::mutex cannot be locked twice by one thread.
        m_prompts.post(request);
        std::unique_lock lock(m_mutex);
        // The condition reads stored state, so an answer or a drop that came between the post and
        // this wait is still seen. All asks share one condition variable, hence the test on this
        // request's own id.
        m_changed.wait(lock, [&] { return !m_alive || m_answers.count(request.id) || m_givenUp.count(request.id); });
        m_outstanding.erase(request.id);
        m_givenUp.erase(request.id);
        // The lookup does not depend on m_alive, so an answer that arrived just before the agent's
        // connection ended is still used.
        auto it = m_answers.find(request.id);
        if (it == m_answers.end())
            return std::nullopt;
        AgentAnswer answer = std::move(it->second);
        m_answers.erase(it);
        return answer;
    }

    // The agent fetches its next prompts.
    void poll(xpc::Responder<AgentNextRequestMethod> reply)
    {
        // The callback shares ownership of the responder, which keeps it alive after this method
        // returns, for as long as the mailbox holds the poll open.
        auto shared = std::make_shared<xpc::Responder<AgentNextRequestMethod>>(std::move(reply));
        m_prompts.poll([shared](std::vector<AgentRequest> prompts, bool ended) {
            // An ended mailbox answers with an error and not with an empty array, since an empty
            // array tells the agent to ask again.
            if (ended)
                return shared->fail(errorOfStatus(errAuthorizationInternal));
            Array out;
            for (const AgentRequest& prompt : prompts)
                out.emplace_back(encodeAgentRequest(prompt));
            (*shared)(std::move(out));
        });
    }

    OSStatus answer(std::uint64_t id, AgentAnswer answer)
    {
        std::lock_guard lock(m_mutex);
        // The id stays outstanding until the waiting ask wakes, so the second test is what stops a
        // repeated answer in that gap. The first answer wins; a later one, or one for a prompt
        // already finished, gets errAuthorizationInvalidTag.
        if (!m_outstanding.count(id) || m_answers.count(id))
            return errAuthorizationInvalidTag;
        m_answers.emplace(id, std::move(answer));
        // Wakes every waiting ask, because waking a single one could pick a thread that waits for
        // a different id.
        m_changed.notify_all();
        return errAuthorizationSuccess;
    }

    // Called when the agent's connection ends. Clearing m_alive wakes the waiting asks and makes
    // later ones return at once; the mailbox is then ended outside the lock, to keep the lock
    // order described at giveUp.
    void shutdown()
    {
        {
            std::lock_guard lock(m_mutex);
            m_alive = false;
            m_changed.notify_all();
        }
        m_prompts.end();
    }

private:
    // Called by the mailbox under its own lock; this lock is never held while calling the mailbox.
    void giveUp(std::uint64_t id)
    {
        std::lock_guard lock(m_mutex);
        // Kept as state and not only signalled, because the drop can happen before the ask
        // concerned has begun to wait.
        m_givenUp.insert(id);
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_alive = true;
    // Ids of the asks in progress; only these may be answered.
    std::set<std::uint64_t> m_outstanding;
    std::set<std::uint64_t> m_givenUp;
    // Answers that have arrived, each held until its ask takes it out.
    std::map<std::uint64_t, AgentAnswer> m_answers;
    xpc::LongPollMailbox<AgentRequest> m_prompts; // last: its drop handler uses the members above
};

// One connected process: a client of the host, and the agent it became, if it did.
struct Peer {
    std::shared_ptr<AuthorizationHost> host;
    std::shared_ptr<AuthorizationBackend> client;
    pid_t pid = 0;
    uid_t uid = 0;
    std::optional<uid_t> session;
    // Guards agent only. The other fields are filled in by accept before the peer is handed to the
    // listener, and are only read afterwards.
    std::mutex mutex;
    std::shared_ptr<RemoteAgent> agent;

    // Returns a counted reference, so the agent outlives the lock and can be called without
    // holding it.
    std::shared_ptr<RemoteAgent> currentAgent()
    {
        std::lock_guard lock(mutex);
        return agent;
    }
};

Result<void> resultOfStatus(OSStatus s)
{
    if (s == errAuthorizationSuccess)
        return {};
    return errorOfStatus(s);
}

// Tells which methods may end in a prompt. A create with an empty rights set runs at once, for
// instance, while the same call with one right goes to the queue.
bool mayWait(const AuthorizationRequest& r)
{
    using M = AuthorizationRequest::Method;
    return (r.method == M::Create && !r.rights.empty()) || r.method == M::CopyRights || r.method == M::RightSet || r.method == M::RightRemove;
}

// Answers a checked request with what `perform` makes of it. Calls that may wait for the agent run on
// the global concurrent queue, so neither the connection's other requests nor any other client waits
// behind a prompt. A request that did not pass its checks is answered with its status, never served.
template <typename M, typename Perform>
void serve(const std::shared_ptr<Peer>& peer, DecodedRequest decoded, xpc::Responder<M> reply, Perform perform)
{
    if (const OSStatus* s = std::get_if<OSStatus>(&decoded)) {
        log().error("pid %d: refusing a malformed %{public}@ (%d)", peer->pid, M::selector, *s);
        return reply.fail(errorOfStatus(*s));
    }
    auto request = std::get<AuthorizationRequest>(std::move(decoded));
    // Running in place matters for agent answers too: they do not queue behind the very calls that
    // wait for them.
    if (!mayWait(request))
        return reply.send(perform(*peer->client, request));
    // The queued block and this function share the responder, so the reply can be sent after serve
    // has returned.
    auto pending = std::make_shared<xpc::Responder<M>>(std::move(reply));
    // Capturing peer keeps its client alive until the call is done, even if the connection ends
    // while a prompt is showing.
    dispatch::Queue::global().async([peer, request = std::move(request), pending, perform = std::move(perform)] {
        pending->send(perform(*peer->client, request));
    });
}

using Request = const AuthorizationRequest&;

// The handlers follow one pattern: decode the arguments, then let serve run a small function that
// calls the client and turns its status and output parameter into the method's reply. Each handler
// holds a reference to the peer.
void bind(xpc::Exports<AuthorizationProtocol>& exports, const std::shared_ptr<Peer>& peer)
{
    exports.on<CreateMethod>([peer](std::optional<Array> rights, std::optional<Array> environment, std::uint64_t flags,
                                 xpc::Responder<CreateMethod> reply) {
        serve(peer, decodeRequest(CreateMethod {}, rights, environment, flags), std::move(reply),
            [](AuthorizationBackend& client, Request r) -> CreateMethod::Reply {
                Handle h = 0;
                if (OSStatus s = client.create(r.rights, r.environment, r.flags, &h); s != errAuthorizationSuccess)
                    return errorOfStatus(s);
                return h;
            });
    });
    exports.on<FreeMethod>([peer](std::uint64_t handle, std::uint64_t flags, xpc::Responder<FreeMethod> reply) {
        serve(peer, decodeRequest(FreeMethod {}, handle, flags), std::move(reply),
            [](AuthorizationBackend& client, Request r) { return resultOfStatus(client.free(r.handle, r.flags)); });
    });
    exports.on<CopyRightsMethod>([peer](std::uint64_t handle, std::optional<Array> rights, std::optional<Array> environment,
                                     std::uint64_t flags, xpc::Responder<CopyRightsMethod> reply) {
        serve(peer, decodeRequest(CopyRightsMethod {}, handle, rights, environment, flags), std::move(reply),
            [](AuthorizationBackend& client, Request r) -> CopyRightsMethod::Reply {
                AuthorizationRights granted;
                if (OSStatus s = client.copyRights(r.handle, r.rights, r.environment, r.flags, &granted); s != errAuthorizationSuccess)
                    return errorOfStatus(s);
                return encodeItems(granted);
            });
    });
    exports.on<MakeExternalFormMethod>([peer](std::uint64_t handle, xpc::Responder<MakeExternalFormMethod> reply) {
        serve(peer, decodeRequest(MakeExternalFormMethod {}, handle), std::move(reply),
            [](AuthorizationBackend& client, Request r) -> MakeExternalFormMethod::Reply {
                AuthorizationExternalForm form;
                if (OSStatus s = client.makeExternalForm(r.handle, &form); s != errAuthorizationSuccess)
                    return errorOfStatus(s);
                return Data(form.bytes.begin(), form.bytes.end());
            });
    });
    exports.on<CreateFromExternalFormMethod>([peer](std::optional<Data> form, xpc::Responder<CreateFromExternalFormMethod> reply) {
        serve(peer, decodeRequest(CreateFromExternalFormMethod {}, form), std::move(reply),
            [](AuthorizationBackend& client, Request r) -> CreateFromExternalFormMethod::Reply {
                Handle h = 0;
                if (OSStatus s = client.createFromExternalForm(r.form, &h); s != errAuthorizationSuccess)
                    return errorOfStatus(s);
                return h;
            });
    });
    exports.on<RightGetMethod>([peer](std::optional<std::string> name, xpc::Responder<RightGetMethod> reply) {
        serve(peer, decodeRequest(RightGetMethod {}, name), std::move(reply),
            [](AuthorizationBackend& client, Request r) -> RightGetMethod::Reply {
                Value definition;
                if (OSStatus s = client.rightGet(r.name, &definition); s != errAuthorizationSuccess)
                    return errorOfStatus(s);
                // Rules are dictionaries: rightSet accepts nothing else.
                if (const Dictionary* d = definition.dictionary())
                    return *d;
                return errorOfStatus(errAuthorizationInternal);
            });
    });
    exports.on<RightSetMethod>([peer](std::uint64_t handle, std::optional<std::string> name, std::optional<Dictionary> definition,
                                   xpc::Responder<RightSetMethod> reply) {
        serve(peer, decodeRequest(RightSetMethod {}, handle, name, definition), std::move(reply),
            [](AuthorizationBackend& client, Request r) { return resultOfStatus(client.rightSet(r.handle, r.name, r.definition)); });
    });
    exports.on<RightRemoveMethod>([peer](std::uint64_t handle, std::optional<std::string> name, xpc::Responder<RightRemoveMethod> reply) {
        serve(peer, decodeRequest(RightRemoveMethod {}, handle, name), std::move(reply),
            [](AuthorizationBackend& client, Request r) { return resultOfStatus(client.rightRemove(r.handle, r.name)); });
    });
    exports.on<AgentAnswerMethod>([peer](std::optional<Dictionary> answer, xpc::Responder<AgentAnswerMethod> reply) {
        // The answer goes to the agent this same connection became, not through the host's client,
        // so a connection can settle only prompts that were sent to it. One that never became an
        // agent gets errAuthorizationInternal.
        serve(peer, decodeRequest(AgentAnswerMethod {}, answer), std::move(reply), [peer](AuthorizationBackend&, Request r) {
            auto agent = peer->currentAgent();
            return resultOfStatus(agent ? agent->answer(r.answerId, r.answer) : errAuthorizationInternal);
        });
    });
    // Bypasses serve: there are no arguments to check, and the reply is handed to the agent's
    // mailbox instead of being produced here.
    exports.on<AgentNextRequestMethod>([peer](xpc::Responder<AgentNextRequestMethod> reply) {
        std::shared_ptr<RemoteAgent> agent;
        {
            // Held across the check and the installation, so two first polls arriving together on
            // one connection cannot both install an agent.
            std::lock_guard lock(peer->mutex);
            // Only the session's user's own process may answer for that session: a process of another
            // user (or of a user without a console session) would see and answer other people's prompts.
            if (!peer->agent && peer->session && *peer->session == peer->uid) {
                auto candidate = std::make_shared<RemoteAgent>(peer->pid);
                // The candidate is kept only if the host takes it. After a refusal peer->agent
                // stays empty, so the next poll tries again; after a success later polls reuse the
                // same agent.
                if (peer->host->installAgent(*peer->session, candidate))
                    peer->agent = candidate;
            }
            agent = peer->agent;
        }
        if (!agent) {
            // Repeats the session test only to choose the log message; both cases are answered
            // with the same error.
            if (!peer->session || *peer->session != peer->uid)
                log().error("pid %d (uid %d) asked to be the agent outside its own console session; refused", peer->pid,
                    static_cast<int>(peer->uid));
            else
                log().error("pid %d asked to be the agent while another is registered", peer->pid);
            return reply.fail(errorOfStatus(errAuthorizationInternal));
        }
        agent->poll(std::move(reply));
    });
}

} // namespace

std::optional<uid_t> consoleSessionOfUser(uid_t uid)
{
    if (uid == 0)
        return std::nullopt;
    // The console records give user names, so each is looked up in the directory to compare uids;
    // a name the directory does not know is passed over.
    for (const sessions::Utmpx& entry : sessions::consoleUsers()) {
        auto user = directory::Directory::user(entry.user);
        if (user && user->uid == uid)
            return uid;
    }
    return std::nullopt;
}

struct AuthorizationServer::State {
    std::shared_ptr<AuthorizationHost> host;
    Options options;
    // Declared last, so it is built after host and options, which its accept callback reads
    // through this, and destroyed before them.
    xpc::ServiceListener<AuthorizationProtocol, Peer> listener;

    State(std::shared_ptr<AuthorizationHost> h, std::string name, Options o)
        : host(std::move(h))
        , options(std::move(o))
        , listener(std::move(name), kXpcConnectionPrivileged,
              [this](const xpc::PeerAudit& audit) { return accept(audit); },
              [](xpc::Exports<AuthorizationProtocol>& exports, const std::shared_ptr<Peer>& peer) { bind(exports, peer); },
              [](Peer& peer) {
                  // Prompts waiting on this agent end now; a successor the host installed meanwhile stays.
                  if (auto agent = peer.currentAgent()) {
                      // A peer that never became an agent skips this. Passing the agent's pointer
                      // to clearAgent names which registration is to end.
                      agent->shutdown();
                      peer.host->clearAgent(agent.get());
                  }
              })
    {
    }

    std::shared_ptr<Peer> accept(const xpc::PeerAudit& audit)
    {
        // The uid chosen here, real or mapped, is used for everything that follows: the session
        // lookup, the host's Caller and the later test of who may be the agent.
        uid_t uid = audit.uid;
        if (options.peerUid)
            if (auto mapped = options.peerUid(audit.pid))
                uid = *mapped;
        auto peer = std::make_shared<Peer>();
        peer->host = host;
        // A consoleSession function that is set decides alone: if it returns nothing, the peer has
        // no session and the default lookup is not tried.
        peer->session = options.consoleSession ? options.consoleSession(audit.pid, uid) : consoleSessionOfUser(uid);
        // Comes after the session is known, because the Caller given to the host carries it.
        peer->client = host->connect(Caller { uid, audit.pid, peer->session });
        peer->pid = audit.pid;
        peer->uid = uid;
        return peer;
    }
};

AuthorizationServer::AuthorizationServer(std::shared_ptr<AuthorizationHost> host, std::string serviceName)
    : AuthorizationServer(std::move(host), std::move(serviceName), Options {})
{
}

AuthorizationServer::AuthorizationServer(std::shared_ptr<AuthorizationHost> host, std::string serviceName, Options options)
    : m_state(std::make_unique<State>(std::move(host), std::move(serviceName), std::move(options)))
{
}

// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares that type.
AuthorizationServer::~AuthorizationServer() = default;

Result<void> AuthorizationServer::resume() { return m_state->listener.resume(); }

std::size_t AuthorizationServer::connectionCount() const { return m_state->listener.connectionCount(); }

} // namespace qsx::authorization

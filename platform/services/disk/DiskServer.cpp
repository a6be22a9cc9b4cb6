#include "platform/services/disk/DiskServer.h"

#include "platform/core/Files.h"
#include "platform/core/Log.h"
#include "platform/services/disk/DiskArbitration.h"
#include "platform/services/disk/DiskCodecs.h"
#include "platform/xpc/LongPollMailbox.h"
#include "platform/xpc/XpcService.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <limits>
#include <map>
#include <mutex>

namespace qsx::disk {

namespace {

const Logger& serverLog()
{
    static const Logger log("com.qsx.platform.disk", "server");
    return log;
}

// What waits for a session's poll: a disk event, or an approval ask (with its request id).
struct SessionMessage {
    std::optional<std::uint64_t> request;
    Value payload;
};

// A client's DiskArbitration session as the host sees it: events and approval asks wait in its
// mailbox for the client's poll.
//
// Lock order: `m_mutex` is never held while calling the mailbox, whose drop callback takes it.
class RemoteSession final : public DiskSessionSink {
public:
    explicit RemoteSession(pid_t pid)
        : m_pid(pid)
        , m_mailbox(kMaxWaitingSessionMessages, std::numeric_limits<std::size_t>::max(),
              [this](const SessionMessage& dropped) { this->dropped(dropped); })
    {
    }

    void diskEvents(const std::vector<DiskEvent>& events) override
    {
        for (const auto& e : events)
            m_mailbox.post(SessionMessage { std::nullopt, encodeDiskEvent(e) });
    }

    // Blocks the host's arbitration queue (never a connection's queue) until the client answered.
    std::optional<DADissenterInfo> approve(ApprovalKind kind, const std::string& bsdName, const Dictionary& description) override
    {
        std::future<std::optional<DADissenterInfo>> answer;
        std::uint64_t request = 0;
        {
            std::lock_guard lock(m_mutex);
            if (m_ended)
                return std::nullopt;
            request = m_nextRequest++;
            answer = m_answers[request].get_future();
        }
        // Ignored when the session ended meanwhile; end() has answered the ask then.
        m_mailbox.post(SessionMessage { request,
            Dictionary { { "Request", request }, { "Kind", kind == ApprovalKind::Mount ? "mount" : "unmount" },
                { "BSDName", bsdName }, { "Description", description } } });
        if (answer.wait_for(kApprovalAnswerTimeout) != std::future_status::ready) {
            std::lock_guard lock(m_mutex);
            m_answers.erase(request);
            serverLog().error("pid %d did not answer the approval of %{public}@ in time", m_pid, bsdName);
            return std::nullopt;
        }
        return answer.get();
    }

    pid_t ownerPid() const override { return m_pid; }

    // `done(events, asks, ended)` once there is something for the client or the session ended.
    void poll(std::function<void(Array events, Array asks, bool ended)> done)
    {
        m_mailbox.poll([this, done = std::move(done)](std::vector<SessionMessage> messages, bool ended) {
            Array events, asks;
            for (auto& m : messages)
                (m.request ? asks : events).push_back(std::move(m.payload));
            if (!messages.empty())
                m_dropping = false;
            done(std::move(events), std::move(asks), ended);
        });
    }

    // False when no such ask is waiting (answered already, timed out, or never made).
    bool answer(std::uint64_t request, std::optional<DADissenterInfo> dissent)
    {
        std::lock_guard lock(m_mutex);
        auto it = m_answers.find(request);
        if (it == m_answers.end())
            return false;
        it->second.set_value(std::move(dissent));
        m_answers.erase(it);
        return true;
    }

    // The session is gone: its poll ends and what it still owes counts as approved.
    void end()
    {
        {
            std::lock_guard lock(m_mutex);
            m_ended = true;
            for (auto& [_, promise] : m_answers)
                promise.set_value(std::nullopt);
            m_answers.clear();
        }
        m_mailbox.end();
    }

private:
    // A client that stopped polling: an ask it will never see counts as approved now rather than at
    // the timeout.
    void dropped(const SessionMessage& message)
    {
        if (!m_dropping.exchange(true))
            serverLog().error("a disk session of pid %d stopped polling; dropping its oldest messages", m_pid);
        if (message.request)
            answer(*message.request, std::nullopt);
    }

    const pid_t m_pid;
    std::mutex m_mutex;
    bool m_ended = false;
    std::uint64_t m_nextRequest = 1;
    std::map<std::uint64_t, std::promise<std::optional<DADissenterInfo>>> m_answers;
    std::atomic<bool> m_dropping = false;
    xpc::LongPollMailbox<SessionMessage> m_mailbox; // last: its callbacks use the members above
};

// One connection: who it is, and the sessions it opened; no peer can reach another's.
struct Peer {
    explicit Peer(const xpc::PeerAudit& audit) : pid(audit.pid), uid(audit.uid), root(audit.uid == 0) { }

    const pid_t pid;
    const uid_t uid;
    const bool root;
    std::mutex mutex;
    std::map<std::uint64_t, std::shared_ptr<RemoteSession>> sessions;

    std::shared_ptr<RemoteSession> session(std::uint64_t id)
    {
        std::lock_guard lock(mutex);
        auto it = sessions.find(id);
        return it == sessions.end() ? nullptr : it->second;
    }
};

ErrorObject notRoot(std::string_view what) { return posixError(DarwinErrno::kEPERM, std::string(what) + " is for root only"); }

// Refuses a call that changes the disk world when the peer is not root.
template <typename M>
bool refusedUnlessRoot(const Peer& peer, xpc::Responder<M>& reply)
{
    if (peer.root)
        return false;
    reply.fail(notRoot(M::selector));
    return true;
}

// Whether `bsd` is the running system's "/" or its Data volume, which hold every process's files: a
// user taking one away would leave the machine unusable, root's commands included.
bool startupVolume(DiskHost& host, const std::string& bsd)
{
    auto w = host.world();
    if (!w)
        return false;
    const VolumeRecord* v = w->volumeByBSDName(bsd);
    if (!v)
        return false;
    if (v->isRoot)
        return true;
    return v->hasRole("Data") && std::any_of(w->volumes.begin(), w->volumes.end(), [&](const VolumeRecord& r) {
        return r.isRoot && !r.groupUuid.empty() && r.groupUuid == v->groupUuid;
    });
}

// Whether `peer` may unmount `bsd` without force (see DiskServer.h). Unknown volumes are left to the
// host to refuse. Runs off the connection's queue: the right check may wait for an agent.
bool mayUnmount(DiskHost& host, const RightCheck& rightCheck, const Peer& peer, const std::string& bsd)
{
    if (peer.root)
        return true;
    auto w = host.world();
    const VolumeRecord* v = w ? w->volumeByBSDName(bsd) : nullptr;
    if (!v || !v->internal || !v->mounted())
        return true;
    if (auto root = files::status(*v->mountPoint, files::Follow::NotLinks); root && root->uid == peer.uid)
        return true;
    return rightCheck && rightCheck(peer.uid, peer.pid, kUnmountInternalVolumeRight);
}

ErrorObject notOwner(const std::string& bsd)
{
    return posixError(DarwinErrno::kEPERM, "unmounting " + bsd + ", an internal volume of another user, needs root or the right "
        + kUnmountInternalVolumeRight);
}

} // namespace

struct DiskServer::State {
    std::shared_ptr<DiskHost> host;
    RightCheck rightCheck;
    xpc::ServiceListener<DiskProtocol, Peer> listener;

    State(std::shared_ptr<DiskHost> h, std::string name, RightCheck check)
        : host(std::move(h))
        , rightCheck(std::move(check))
        , listener(std::move(name), kXpcConnectionPrivileged,
              [](const xpc::PeerAudit& audit) { return std::make_shared<Peer>(audit); },
              [this](xpc::Exports<DiskProtocol>& exports, const std::shared_ptr<Peer>& peer) {
                  bindWorld(exports, peer);
                  bindArbitration(exports, peer);
              },
              [h = host](Peer& peer) { closeAll(*h, peer); })
    {
    }

    static void closeAll(DiskHost& host, Peer& peer)
    {
        std::map<std::uint64_t, std::shared_ptr<RemoteSession>> sessions;
        {
            std::lock_guard lock(peer.mutex);
            sessions.swap(peer.sessions);
        }
        for (auto& [id, session] : sessions) {
            host.closeSession(id);
            session->end();
        }
    }

    void bindWorld(xpc::Exports<DiskProtocol>& exports, const std::shared_ptr<Peer>& peer)
    {
        auto h = host;
        exports.on<WorldMethod>([h](xpc::Responder<WorldMethod> reply) {
            auto w = h->world();
            if (!w)
                return reply.fail(std::move(w).error());
            reply(*w->toPlist().dictionary());
        });
        exports.on<SnapshotSupportMethod>([h](std::string uuid, xpc::Responder<SnapshotSupportMethod> reply) {
            reply.send(h->snapshotSupport(uuid));
        });
        exports.on<SnapshotCreateMethod>([h, peer](std::string uuid, std::string name, xpc::Responder<SnapshotCreateMethod> reply) {
            if (!refusedUnlessRoot(*peer, reply))
                reply.send(h->snapshotCreate(uuid, name));
        });
        exports.on<SnapshotRenameMethod>(
            [h, peer](std::string uuid, std::string from, std::string to, xpc::Responder<SnapshotRenameMethod> reply) {
                if (!refusedUnlessRoot(*peer, reply))
                    reply.send(h->snapshotRename(uuid, from, to));
            });
        exports.on<SnapshotDeleteMethod>([h, peer](std::string uuid, std::string name, xpc::Responder<SnapshotDeleteMethod> reply) {
            if (!refusedUnlessRoot(*peer, reply))
                reply.send(h->snapshotDelete(uuid, name));
        });
        exports.on<SnapshotRevertMethod>([h, peer](std::string uuid, std::string name, xpc::Responder<SnapshotRevertMethod> reply) {
            if (!refusedUnlessRoot(*peer, reply))
                reply.send(h->snapshotRevert(uuid, name));
        });
        exports.on<SnapshotListMethod>([h](std::string uuid, xpc::Responder<SnapshotListMethod> reply) {
            auto r = h->snapshotList(uuid);
            if (!r)
                return reply.fail(std::move(r).error());
            Array list;
            for (const auto& record : *r)
                list.push_back(record.toPlist());
            reply(std::move(list));
        });
        exports.on<MountMethod>(
            [h, peer](std::string bsd, std::optional<std::string> path, Array options, xpc::Responder<MountMethod> reply) {
                std::vector<std::string> o;
                for (const auto& v : options) {
                    if (!v.string())
                        return reply.fail(xpc::badArgumentsError(MountMethod::selector));
                    o.push_back(*v.string());
                }
                // Choosing where a volume appears is root's: a mount hides what was at that path.
                if (path && !peer->root)
                    return reply.fail(notRoot("mounting at a chosen path"));
                // Approvers are asked first; their answers may come on this connection, whose queue
                // must stay free meanwhile.
                auto shared = std::make_shared<xpc::Responder<MountMethod>>(std::move(reply));
                dispatch::Queue::global().async([h, pid = peer->pid, bsd, path, o = std::move(o), shared]() mutable {
                    shared->send(h->mountVolumeApproved(pid, bsd, path, std::move(o)));
                });
            });
        exports.on<UnmountMethod>([h, check = rightCheck, peer](std::string bsd, bool force, xpc::Responder<UnmountMethod> reply) {
            // A forced unmount pulls a volume from under the processes using it.
            if (force && !peer->root)
                return reply.fail(notRoot("a forced unmount"));
            if (!peer->root && startupVolume(*h, bsd))
                return reply.fail(notRoot("unmounting the startup volume"));
            auto shared = std::make_shared<xpc::Responder<UnmountMethod>>(std::move(reply));
            dispatch::Queue::global().async([h, check, peer, bsd, force, shared] {
                if (!mayUnmount(*h, check, *peer, bsd))
                    return shared->fail(notOwner(bsd));
                shared->send(h->unmountVolumeApproved(peer->pid, bsd, force));
            });
        });
        exports.on<AddVolumeMethod>([h, peer](Dictionary spec, xpc::Responder<AddVolumeMethod> reply) {
            auto decoded = decodeNewVolume(Value(std::move(spec)));
            if (!decoded)
                return reply.fail(xpc::badArgumentsError(AddVolumeMethod::selector));
            if (refusedUnlessRoot(*peer, reply))
                return;
            // Mounting the new volume waits for approvers, whose answers may come on this connection:
            // this connection's queue must stay free meanwhile.
            auto shared = std::make_shared<xpc::Responder<AddVolumeMethod>>(std::move(reply));
            dispatch::Queue::global().async([h, spec = *decoded, shared] { shared->send(h->addVolume(spec)); });
        });
        exports.on<DeleteVolumeMethod>([h, peer](std::string bsd, xpc::Responder<DeleteVolumeMethod> reply) {
            if (!refusedUnlessRoot(*peer, reply))
                reply.send(h->deleteVolume(bsd));
        });
        exports.on<RenameVolumeMethod>([h, peer](std::string bsd, std::string name, xpc::Responder<RenameVolumeMethod> reply) {
            if (!refusedUnlessRoot(*peer, reply))
                reply.send(h->renameVolume(bsd, name));
        });
        // Only the kernel (root) tells what it attached and detached.
        exports.on<AddAttachedImageMethod>([h, peer](Dictionary image, xpc::Responder<AddAttachedImageMethod> reply) {
            auto decoded = decodeAttachedImage(Value(std::move(image)));
            if (!decoded)
                return reply.fail(xpc::badArgumentsError(AddAttachedImageMethod::selector));
            if (!refusedUnlessRoot(*peer, reply))
                reply.send(h->addAttachedImage(*decoded));
        });
        exports.on<RemoveAttachedImageMethod>([h, peer](std::string bsd, xpc::Responder<RemoveAttachedImageMethod> reply) {
            if (!refusedUnlessRoot(*peer, reply))
                reply.send(h->removeAttachedImage(bsd));
        });
    }

    void bindArbitration(xpc::Exports<DiskProtocol>& exports, const std::shared_ptr<Peer>& peer)
    {
        auto h = host;
        exports.on<OpenSessionMethod>([h, peer](xpc::Responder<OpenSessionMethod> reply) {
            auto session = std::make_shared<RemoteSession>(peer->pid);
            // Registered with the peer under its lock, so a close racing the open cannot miss it.
            std::lock_guard lock(peer->mutex);
            auto id = h->openSession(session);
            if (id)
                peer->sessions[*id] = session;
            reply.send(std::move(id));
        });
        exports.on<CloseSessionMethod>([h, peer](std::uint64_t id, xpc::Responder<CloseSessionMethod> reply) {
            std::shared_ptr<RemoteSession> session;
            {
                std::lock_guard lock(peer->mutex);
                auto it = peer->sessions.find(id);
                if (it == peer->sessions.end())
                    return reply.fail(posixError(DarwinErrno::kENOENT, "no such session"));
                session = std::move(it->second);
                peer->sessions.erase(it);
            }
            h->closeSession(id);
            session->end();
            reply();
        });
        exports.on<NextSessionMessagesMethod>([peer](std::uint64_t id, xpc::Responder<NextSessionMessagesMethod> reply) {
            auto session = peer->session(id);
            if (!session)
                return reply(Array {}, Array {}, true);
            auto shared = std::make_shared<xpc::Responder<NextSessionMessagesMethod>>(std::move(reply));
            session->poll([shared](Array events, Array asks, bool ended) { (*shared)(std::move(events), std::move(asks), ended); });
        });
        exports.on<AnswerApprovalMethod>([peer](std::uint64_t id, std::uint64_t request, std::optional<Dictionary> dissent,
                                             xpc::Responder<AnswerApprovalMethod> reply) {
            auto session = peer->session(id);
            if (!session)
                return reply.fail(posixError(DarwinErrno::kENOENT, "no such session"));
            if (!session->answer(request, dissent ? decodeDissent(Value(std::move(*dissent))) : std::nullopt))
                return reply.fail(posixError(DarwinErrno::kENOENT, "no such approval request"));
            reply();
        });
        exports.on<RequestMountMethod>([h, peer](std::string bsd, std::optional<std::string> path, std::uint64_t options,
                                           xpc::Responder<RequestMountMethod> reply) {
            if (path && !peer->root)
                return reply.send(resultOfDissent(DADissenterInfo { kDAReturnNotPermitted, std::nullopt }));
            h->requestMount(bsd, path, static_cast<std::uint32_t>(options), decided(std::move(reply)));
        });
        exports.on<RequestUnmountMethod>([h, check = rightCheck, peer](std::string bsd, std::uint64_t options,
                                             xpc::Responder<RequestUnmountMethod> reply) {
            if (((options & kDADiskUnmountOptionForce) || startupVolume(*h, bsd)) && !peer->root)
                return reply.send(resultOfDissent(DADissenterInfo { kDAReturnNotPermitted, std::nullopt }));
            auto done = decided(std::move(reply));
            if (peer->root)
                return h->requestUnmount(bsd, static_cast<std::uint32_t>(options), std::move(done));
            // Off the connection's queue: the right check may wait for an agent.
            dispatch::Queue::global().async([h, check, peer, bsd, options, done = std::move(done)]() mutable {
                if (!mayUnmount(*h, check, *peer, bsd))
                    return done(DADissenterInfo { kDAReturnNotPermitted, std::nullopt });
                h->requestUnmount(bsd, static_cast<std::uint32_t>(options), std::move(done));
            });
        });
    }

    // A request's completion, answering its reply with the dissent.
    template <typename M>
    static DARequestCompletion decided(xpc::Responder<M> reply)
    {
        auto shared = std::make_shared<xpc::Responder<M>>(std::move(reply));
        return [shared](std::optional<DADissenterInfo> dissent) { shared->send(resultOfDissent(dissent)); };
    }
};

DiskServer::DiskServer(std::shared_ptr<DiskHost> host, std::string serviceName, RightCheck rightCheck)
    : m_state(std::make_unique<State>(std::move(host), std::move(serviceName), std::move(rightCheck)))
{
}

DiskServer::~DiskServer() = default;

Result<void> DiskServer::resume()
{
    return m_state->listener.resume();
}

const std::shared_ptr<DiskHost>& DiskServer::host() const
{
    return m_state->host;
}

std::size_t DiskServer::connectionCount() const
{
    return m_state->listener.connectionCount();
}

} // namespace qsx::disk

#include "platform/services/disk/DiskServer.h"

#include "platform/core/Log.h"
#include "platform/services/disk/DiskProtocol.h"

#include <deque>
#include <future>
#include <map>
#include <mutex>

namespace qsx::disk {

namespace {

const Logger& serverLog()
{
    static const Logger log("com.qsx.platform.disk", "Server");
    return log;
}

// A client's DiskArbitration session as the host sees it: events and approval asks wait here for
// the client's poll.
class RemoteSession final : public DiskSessionSink {
public:
    explicit RemoteSession(pid_t pid) : m_pid(pid) { }

    void diskEvents(const std::vector<DiskEvent>& events) override
    {
        std::lock_guard lock(m_mutex);
        if (m_ended)
            return;
        for (const auto& e : events)
            m_events.push_back(encodeDiskEvent(e));
        if (m_events.size() > kMaxWaitingDiskEvents) {
            serverLog().error("a disk session of pid %d stopped polling; dropping its oldest events", m_pid);
            while (m_events.size() > kMaxWaitingDiskEvents)
                m_events.pop_front();
        }
        flushLocked();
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
            m_asks.push_back(Dictionary { { "Request", request }, { "Kind", kind == ApprovalKind::Mount ? "mount" : "unmount" },
                { "BSDName", bsdName }, { "Description", description } });
            flushLocked();
        }
        if (answer.wait_for(kApprovalAnswerTimeout) != std::future_status::ready) {
            std::lock_guard lock(m_mutex);
            m_answers.erase(request);
            serverLog().error("pid %d did not answer the approval of %{public}@ in time", m_pid, bsdName);
            return std::nullopt;
        }
        return answer.get();
    }

    void poll(XpcReply reply)
    {
        std::lock_guard lock(m_mutex);
        if (m_ended) {
            reply({ Value(Dictionary { { "Ended", true } }), Value() });
            return;
        }
        if (m_waiting)
            m_waiting({ Value(Dictionary { { "Events", Array {} }, { "Approvals", Array {} } }), Value() });
        m_waiting = std::move(reply);
        flushLocked();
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
        std::lock_guard lock(m_mutex);
        m_ended = true;
        m_events.clear();
        m_asks.clear();
        if (m_waiting)
            m_waiting({ Value(Dictionary { { "Ended", true } }), Value() });
        for (auto& [_, promise] : m_answers)
            promise.set_value(std::nullopt);
        m_answers.clear();
    }

private:
    void flushLocked()
    {
        if (!m_waiting || (m_events.empty() && m_asks.empty()))
            return;
        Array events(m_events.begin(), m_events.end());
        Array asks(m_asks.begin(), m_asks.end());
        m_events.clear();
        m_asks.clear();
        XpcReply reply = std::move(m_waiting);
        reply({ Value(Dictionary { { "Events", std::move(events) }, { "Approvals", std::move(asks) } }), Value() });
    }

    const pid_t m_pid;
    std::mutex m_mutex;
    bool m_ended = false;
    std::deque<Value> m_events;
    std::deque<Value> m_asks;
    XpcReply m_waiting;
    std::uint64_t m_nextRequest = 1;
    std::map<std::uint64_t, std::promise<std::optional<DADissenterInfo>>> m_answers;
};

// The sessions one connection opened; no peer can reach another's.
struct Peer {
    std::mutex mutex;
    std::map<std::uint64_t, std::shared_ptr<RemoteSession>> sessions;

    std::shared_ptr<RemoteSession> session(std::uint64_t id)
    {
        std::lock_guard lock(mutex);
        auto it = sessions.find(id);
        return it == sessions.end() ? nullptr : it->second;
    }
};

void replyWith(XpcReply& reply, Dictionary payload) { reply({ Value(std::move(payload)), Value() }); }
void replyWith(XpcReply& reply, const ErrorObject& error) { reply({ Value(Dictionary {}), Value(error) }); }
void replyWith(XpcReply& reply, const Result<void>& r)
{
    if (r)
        replyWith(reply, Dictionary {});
    else
        replyWith(reply, r.error());
}

const std::string* text(const Array& args, std::size_t i) { return i < args.size() ? args[i].string() : nullptr; }

ErrorObject badArguments(std::string_view selector) { return posixError(DarwinErrno::kEINVAL, std::string("bad arguments to ") + std::string(selector)); }
ErrorObject notRoot(std::string_view selector) { return posixError(DarwinErrno::kEPERM, std::string(selector) + " is for root only"); }

} // namespace

DiskServer::DiskServer(std::shared_ptr<DiskHost> host)
    : m_host(std::move(host))
    , m_listener(kDiskServiceName, kXpcConnectionPrivileged)
{
    m_listener.setDelegate(this);
}

DiskServer::~DiskServer() { m_listener.invalidate(); }

Result<void> DiskServer::resume() { return m_listener.resume(); }

bool DiskServer::shouldAcceptNewConnection(XpcConnection& connection)
{
    const bool root = connection.effectiveUserIdentifier() == 0;
    const pid_t pid = connection.processIdentifier();
    auto host = m_host;
    auto peer = std::make_shared<Peer>();
    auto object = std::make_shared<XpcExportedObject>();
    using Args = Array;

    // Handlers taking (volume, name...) strings; `rootOnly` calls change the disk world.
    auto strings = [&](const char* selector, std::size_t count, bool rootOnly, auto call) {
        object->setHandler(selector, [selector, count, rootOnly, root, call](Args a, XpcReply reply) {
            std::vector<std::string> s;
            for (std::size_t i = 0; i < count; ++i) {
                const std::string* t = text(a, i);
                if (!t) {
                    replyWith(reply, badArguments(selector));
                    return;
                }
                s.push_back(*t);
            }
            if (rootOnly && !root) {
                replyWith(reply, notRoot(selector));
                return;
            }
            call(s, reply);
        });
    };

    object->setHandler(kDiskWorldSelector, [host](Args, XpcReply reply) {
        auto w = host->world();
        if (!w)
            return replyWith(reply, w.error());
        replyWith(reply, Dictionary { { "World", w->toPlist() } });
    });
    strings(kDiskSnapshotSupportSelector, 1, false, [host](const std::vector<std::string>& s, XpcReply& reply) {
        auto r = host->snapshotSupport(s[0]);
        if (!r)
            return replyWith(reply, r.error());
        replyWith(reply, Dictionary { { "Supported", *r } });
    });
    strings(kDiskSnapshotCreateSelector, 2, true, [host](const std::vector<std::string>& s, XpcReply& reply) {
        replyWith(reply, host->snapshotCreate(s[0], s[1]));
    });
    strings(kDiskSnapshotRenameSelector, 3, true, [host](const std::vector<std::string>& s, XpcReply& reply) {
        replyWith(reply, host->snapshotRename(s[0], s[1], s[2]));
    });
    strings(kDiskSnapshotDeleteSelector, 2, true, [host](const std::vector<std::string>& s, XpcReply& reply) {
        replyWith(reply, host->snapshotDelete(s[0], s[1]));
    });
    strings(kDiskSnapshotRevertSelector, 2, true, [host](const std::vector<std::string>& s, XpcReply& reply) {
        replyWith(reply, host->snapshotRevert(s[0], s[1]));
    });
    strings(kDiskSnapshotListSelector, 1, false, [host](const std::vector<std::string>& s, XpcReply& reply) {
        auto r = host->snapshotList(s[0]);
        if (!r)
            return replyWith(reply, r.error());
        Array list;
        for (const auto& record : *r)
            list.push_back(record.toPlist());
        replyWith(reply, Dictionary { { "Snapshots", std::move(list) } });
    });
    object->setHandler(kDiskMountSelector, [host, root](Args a, XpcReply reply) {
        const std::string* bsd = text(a, 0);
        if (!bsd || !a[2].array())
            return replyWith(reply, badArguments(kDiskMountSelector));
        std::optional<std::string> path;
        if (const std::string* p = text(a, 1))
            path = *p;
        std::vector<std::string> options;
        for (const auto& o : *a[2].array()) {
            if (!o.string())
                return replyWith(reply, badArguments(kDiskMountSelector));
            options.push_back(*o.string());
        }
        // Choosing where a volume appears is root's: a mount hides what was at that path.
        if (!root && path)
            return replyWith(reply, notRoot("mounting at a chosen path"));
        replyWith(reply, host->mountVolume(*bsd, path, options));
    });
    object->setHandler(kDiskUnmountSelector, [host](Args a, XpcReply reply) {
        const std::string* bsd = text(a, 0);
        if (!bsd)
            return replyWith(reply, badArguments(kDiskUnmountSelector));
        replyWith(reply, host->unmountVolume(*bsd, a[1].boolValue()));
    });
    object->setHandler(kDiskAddVolumeSelector, [host, root](Args a, XpcReply reply) {
        auto spec = decodeNewVolume(a[0]);
        if (!spec)
            return replyWith(reply, badArguments(kDiskAddVolumeSelector));
        if (!root)
            return replyWith(reply, notRoot(kDiskAddVolumeSelector));
        // Mounting the new volume waits for approvers, whose answers may come on this connection:
        // this connection's queue must stay free meanwhile.
        auto shared = std::make_shared<XpcReply>(std::move(reply));
        dispatch::Queue::global().async([host, spec = *spec, shared] {
            auto r = host->addVolume(spec);
            if (!r)
                return replyWith(*shared, r.error());
            replyWith(*shared, Dictionary { { "BSDName", *r } });
        });
    });
    strings(kDiskDeleteVolumeSelector, 1, true, [host](const std::vector<std::string>& s, XpcReply& reply) {
        replyWith(reply, host->deleteVolume(s[0]));
    });
    strings(kDiskRenameVolumeSelector, 2, true, [host](const std::vector<std::string>& s, XpcReply& reply) {
        replyWith(reply, host->renameVolume(s[0], s[1]));
    });

    object->setHandler(kDiskOpenSessionSelector, [host, peer, pid](Args, XpcReply reply) {
        auto session = std::make_shared<RemoteSession>(pid);
        // Registered with the peer under its lock, so a close racing the open cannot miss it.
        std::lock_guard lock(peer->mutex);
        auto id = host->openSession(session);
        if (!id)
            return replyWith(reply, id.error());
        peer->sessions[*id] = session;
        replyWith(reply, Dictionary { { "Session", *id } });
    });
    object->setHandler(kDiskCloseSessionSelector, [host, peer](Args a, XpcReply reply) {
        std::shared_ptr<RemoteSession> session;
        {
            std::lock_guard lock(peer->mutex);
            auto it = peer->sessions.find(a[0].uint64Value());
            if (it == peer->sessions.end())
                return replyWith(reply, posixError(DarwinErrno::kENOENT, "no such session"));
            session = std::move(it->second);
            peer->sessions.erase(it);
        }
        host->closeSession(a[0].uint64Value());
        session->end();
        replyWith(reply, Dictionary {});
    });
    object->setHandler(kDiskNextMessagesSelector, [peer](Args a, XpcReply reply) {
        auto session = peer->session(a[0].uint64Value());
        if (!session)
            return reply({ Value(Dictionary { { "Ended", true } }), Value() });
        session->poll(std::move(reply));
    });
    object->setHandler(kDiskAnswerApprovalSelector, [peer](Args a, XpcReply reply) {
        auto session = peer->session(a[0].uint64Value());
        if (!session)
            return replyWith(reply, posixError(DarwinErrno::kENOENT, "no such session"));
        if (!session->answer(a[1].uint64Value(), decodeDissent(a[2])))
            return replyWith(reply, posixError(DarwinErrno::kENOENT, "no such approval request"));
        replyWith(reply, Dictionary {});
    });
    auto requestDone = [](XpcReply reply) {
        auto shared = std::make_shared<XpcReply>(std::move(reply));
        return [shared](std::optional<DADissenterInfo> dissent) {
            Dictionary out;
            if (dissent)
                out["Dissent"] = encodeDissent(dissent);
            replyWith(*shared, std::move(out));
        };
    };
    object->setHandler(kDiskRequestMountSelector, [host, root, requestDone](Args a, XpcReply reply) {
        const std::string* bsd = text(a, 0);
        if (!bsd)
            return replyWith(reply, badArguments(kDiskRequestMountSelector));
        std::optional<std::string> path;
        if (const std::string* p = text(a, 1))
            path = *p;
        if (!root && path)
            return replyWith(reply, Dictionary { { "Dissent", encodeDissent(DADissenterInfo { kDAReturnNotPermitted, std::nullopt }) } });
        host->requestMount(*bsd, path, static_cast<std::uint32_t>(a[2].uint64Value()), requestDone(std::move(reply)));
    });
    object->setHandler(kDiskRequestUnmountSelector, [host, requestDone](Args a, XpcReply reply) {
        const std::string* bsd = text(a, 0);
        if (!bsd)
            return replyWith(reply, badArguments(kDiskRequestUnmountSelector));
        host->requestUnmount(*bsd, static_cast<std::uint32_t>(a[1].uint64Value()), requestDone(std::move(reply)));
    });

    connection.setExportedInterface(diskInterface());
    connection.setExportedObject(object);
    connection.setInvalidationHandler([host, peer] {
        std::map<std::uint64_t, std::shared_ptr<RemoteSession>> sessions;
        {
            std::lock_guard lock(peer->mutex);
            sessions.swap(peer->sessions);
        }
        for (auto& [id, session] : sessions) {
            host->closeSession(id);
            session->end();
        }
    });
    return true;
}

} // namespace qsx::disk

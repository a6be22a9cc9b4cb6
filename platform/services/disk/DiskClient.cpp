// The disk world's backend inside a booted machine: requests to platformd's disk server.
#include "platform/core/Log.h"
#include "platform/dispatch/Queue.h"
#include "platform/services/disk/DiskBackend.h"
#include "platform/services/disk/DiskProtocol.h"
#include "platform/xpc/XpcConnection.h"

#include <map>
#include <mutex>

namespace qsx::disk {

namespace {

const Logger& clientLog()
{
    static const Logger log("com.qsx.platform.disk", "Client");
    return log;
}

// The payload of a reply, or the error the service or the connection gave.
Result<Dictionary> payloadOf(Result<Array> r)
{
    if (!r)
        return std::move(r).error();
    if (r->size() < 2 || !r->at(0).dictionary())
        return xpcRequestRefusedError("malformed reply from the disk service");
    if (const ErrorObject* e = r->at(1).error())
        return *e;
    return *r->at(0).dictionary();
}

Result<void> done(Result<Array> r)
{
    auto p = payloadOf(std::move(r));
    if (!p)
        return std::move(p).error();
    return {};
}

// A request's completion: the dissent it carries, or one standing for a failed request.
std::optional<DADissenterInfo> dissentOf(Result<Array> r)
{
    auto p = payloadOf(std::move(r));
    if (!p)
        return DADissenterInfo { kDAReturnNotReady, errorDescription(p.error()) };
    const Value* d = find(*p, "Dissent");
    return d ? decodeDissent(*d) : std::nullopt;
}

class DiskClient final : public DiskBackend, public std::enable_shared_from_this<DiskClient> {
public:
    DiskClient() : m_connection(std::make_shared<XpcConnection>(kDiskServiceName, kXpcConnectionPrivileged))
    {
        m_connection->setRemoteObjectInterface(diskInterface());
        m_connection->resume();
    }
    ~DiskClient() override { m_connection->invalidate(); }

    Result<Array> call(std::string_view selector, Array args)
    {
        return m_connection->synchronousRemoteObjectProxyWithErrorHandler().send(selector, std::move(args));
    }

    Result<World> world() override
    {
        auto p = payloadOf(call(kDiskWorldSelector, {}));
        if (!p)
            return std::move(p).error();
        const Value* w = find(*p, "World");
        auto decoded = w ? World::fromPlist(*w) : std::nullopt;
        if (!decoded)
            return xpcRequestRefusedError("malformed world from the disk service");
        return *decoded;
    }

    Result<bool> snapshotSupport(const std::string& uuid) override
    {
        auto p = payloadOf(call(kDiskSnapshotSupportSelector, { Value(uuid) }));
        if (!p)
            return std::move(p).error();
        const Value* s = find(*p, "Supported");
        return s && s->boolValue();
    }
    Result<void> snapshotCreate(const std::string& uuid, const std::string& name) override
    {
        return done(call(kDiskSnapshotCreateSelector, { Value(uuid), Value(name) }));
    }
    Result<void> snapshotRename(const std::string& uuid, const std::string& from, const std::string& to) override
    {
        return done(call(kDiskSnapshotRenameSelector, { Value(uuid), Value(from), Value(to) }));
    }
    Result<void> snapshotDelete(const std::string& uuid, const std::string& name) override
    {
        return done(call(kDiskSnapshotDeleteSelector, { Value(uuid), Value(name) }));
    }
    Result<void> snapshotRevert(const std::string& uuid, const std::string& name) override
    {
        return done(call(kDiskSnapshotRevertSelector, { Value(uuid), Value(name) }));
    }
    Result<std::vector<SnapshotRecord>> snapshotList(const std::string& uuid) override
    {
        auto p = payloadOf(call(kDiskSnapshotListSelector, { Value(uuid) }));
        if (!p)
            return std::move(p).error();
        std::vector<SnapshotRecord> out;
        if (const Value* list = find(*p, "Snapshots"); list && list->array())
            for (const auto& e : *list->array())
                if (auto r = SnapshotRecord::fromPlist(e))
                    out.push_back(*r);
        return out;
    }

    Result<void> mountVolume(const std::string& bsdName, std::optional<std::string> path, std::vector<std::string> options) override
    {
        Array o;
        for (auto& s : options)
            o.emplace_back(std::move(s));
        return done(call(kDiskMountSelector, { Value(bsdName), path ? Value(*path) : Value(), Value(std::move(o)) }));
    }
    Result<void> unmountVolume(const std::string& bsdName, bool force) override
    {
        return done(call(kDiskUnmountSelector, { Value(bsdName), Value(force) }));
    }
    Result<std::string> addVolume(const NewVolume& spec) override
    {
        auto p = payloadOf(call(kDiskAddVolumeSelector, { encodeNewVolume(spec) }));
        if (!p)
            return std::move(p).error();
        const Value* bsd = find(*p, "BSDName");
        if (!bsd || !bsd->string())
            return xpcRequestRefusedError("malformed reply to addVolume");
        return *bsd->string();
    }
    Result<void> deleteVolume(const std::string& bsdName) override { return done(call(kDiskDeleteVolumeSelector, { Value(bsdName) })); }
    Result<void> renameVolume(const std::string& bsdName, const std::string& name) override
    {
        return done(call(kDiskRenameVolumeSelector, { Value(bsdName), Value(name) }));
    }

    // The server keeps the session; this process keeps its sink and polls for what the server has
    // for it. Approvals run on the session's own queue, never on the connection's: an approver may
    // call the service synchronously.
    Result<std::uint64_t> openSession(std::shared_ptr<DiskSessionSink> sink) override
    {
        auto p = payloadOf(call(kDiskOpenSessionSelector, {}));
        if (!p)
            return std::move(p).error();
        const Value* id = find(*p, "Session");
        if (!id || !id->isNumber())
            return xpcRequestRefusedError("malformed reply to openSession");
        const std::uint64_t session = id->uint64Value();
        auto state = std::make_shared<Session>();
        state->sink = std::move(sink);
        state->approvals = dispatch::Queue::serial("com.qsx.platform.disk.approvals");
        {
            std::lock_guard lock(m_mutex);
            m_sessions[session] = state;
        }
        poll(session, state);
        return session;
    }

    void closeSession(std::uint64_t session) override
    {
        {
            std::lock_guard lock(m_mutex);
            if (!m_sessions.erase(session))
                return;
        }
        // The server ends the outstanding poll; nothing here waits for it.
        m_connection->remoteObjectProxyWithErrorHandler().send(kDiskCloseSessionSelector, { Value(session) }, [](Result<Array>) { });
    }

    void requestMount(const std::string& bsdName, std::optional<std::string> path, std::uint32_t options, DARequestCompletion completion) override
    {
        m_connection->remoteObjectProxyWithErrorHandler().send(kDiskRequestMountSelector,
            { Value(bsdName), path ? Value(*path) : Value(), Value(static_cast<std::uint64_t>(options)) },
            [completion = std::move(completion)](Result<Array> r) {
                if (completion)
                    completion(dissentOf(std::move(r)));
            });
    }
    void requestUnmount(const std::string& bsdName, std::uint32_t options, DARequestCompletion completion) override
    {
        m_connection->remoteObjectProxyWithErrorHandler().send(kDiskRequestUnmountSelector,
            { Value(bsdName), Value(static_cast<std::uint64_t>(options)) },
            [completion = std::move(completion)](Result<Array> r) {
                if (completion)
                    completion(dissentOf(std::move(r)));
            });
    }

private:
    struct Session {
        std::shared_ptr<DiskSessionSink> sink;
        dispatch::Queue approvals;
    };

    bool open(std::uint64_t session)
    {
        std::lock_guard lock(m_mutex);
        return m_sessions.count(session) > 0;
    }

    // One poll outstanding per session; each answer is handled and the next poll sent on the
    // connection's serial queue, so events keep their order.
    void poll(std::uint64_t session, std::shared_ptr<Session> state)
    {
        std::weak_ptr<DiskClient> weak = weak_from_this();
        m_connection->remoteObjectProxyWithErrorHandler().send(kDiskNextMessagesSelector, { Value(session) },
            [weak, session, state](Result<Array> reply) {
                auto self = weak.lock();
                auto p = payloadOf(std::move(reply));
                if (!p) {
                    // The service went away (a restart ends every job) or the connection is invalid.
                    clientLog().error("disk session %llu ended: %{public}@", static_cast<unsigned long long>(session), p.error());
                    return;
                }
                if (const Value* ended = find(*p, "Ended"); ended && ended->boolValue())
                    return;
                if (!self || !self->open(session))
                    return;
                std::vector<DiskEvent> events;
                if (const Value* list = find(*p, "Events"); list && list->array())
                    for (const auto& e : *list->array())
                        if (auto decoded = decodeDiskEvent(e))
                            events.push_back(std::move(*decoded));
                if (!events.empty())
                    state->sink->diskEvents(events);
                if (const Value* asks = find(*p, "Approvals"); asks && asks->array())
                    for (const auto& ask : *asks->array())
                        self->runApproval(session, state, ask);
                self->poll(session, state);
            });
    }

    void runApproval(std::uint64_t session, const std::shared_ptr<Session>& state, const Value& ask)
    {
        const Value* request = ask.find("Request");
        const Value* kind = ask.find("Kind");
        const Value* bsd = ask.find("BSDName");
        const Value* description = ask.find("Description");
        if (!request || !request->isNumber() || !kind || !kind->string() || !bsd || !bsd->string() || !description
            || !description->dictionary())
            return; // the server times a malformed ask out
        const ApprovalKind k = *kind->string() == "mount" ? ApprovalKind::Mount : ApprovalKind::Unmount;
        std::weak_ptr<DiskClient> weak = weak_from_this();
        state->approvals.async([weak, session, state, id = request->uint64Value(), k, name = *bsd->string(),
                                   desc = *description->dictionary()] {
            auto dissent = state->sink->approve(k, name, desc);
            if (auto self = weak.lock())
                self->m_connection->remoteObjectProxyWithErrorHandler().send(kDiskAnswerApprovalSelector,
                    { Value(session), Value(id), encodeDissent(dissent) }, [](Result<Array>) { });
        });
    }

    std::shared_ptr<XpcConnection> m_connection;
    std::mutex m_mutex;
    std::map<std::uint64_t, std::shared_ptr<Session>> m_sessions;
};

} // namespace

std::shared_ptr<DiskBackend> makeClientBackend() { return std::make_shared<DiskClient>(); }

} // namespace qsx::disk

// The disk world's backend inside a booted machine: requests to platformd's disk server.
#include "platform/core/Log.h"
#include "platform/dispatch/Queue.h"
#include "platform/services/disk/DiskBackend.h"
#include "platform/services/disk/DiskCodecs.h"
#include "platform/services/disk/DiskProtocol.h"
#include "platform/xpc/XpcCall.h"

#include <map>
#include <mutex>

namespace qsx::disk {

namespace {

// The logger is built on the first call and reused afterwards; C++ makes the initialisation of a
// function-local static safe against concurrent first calls.
const Logger& clientLog()
{
    static const Logger log("com.qsx.platform.disk", "client");
    return log;
}

// Most operations are one synchronous XPC call whose result is handed straight back. Sessions
// differ: openSession registers a sink in m_sessions and starts a chain of asynchronous polls that
// feeds it until closeSession removes the entry or the server ends it. m_mutex guards m_sessions
// alone and is never held across an XPC call or a sink callback. The object must be owned by a
// shared_ptr, because the reply handlers reach it through weak_from_this().
class DiskClient final : public DiskBackend, public std::enable_shared_from_this<DiskClient> {
public:
    DiskClient() : m_connection(std::make_shared<XpcConnection>(kDiskServiceName, kXpcConnectionPrivileged))
    {
        // The interface is set before resume(), so the connection is never live without knowing
        // its methods.
        m_connection->setRemoteObjectInterface(DiskProtocol::interface());
        m_connection->resume();
    }
    // Outstanding poll handlers hold only a weak pointer to the client, so they do not delay this
    // destructor; once it is gone they return without polling again.
    ~DiskClient() override { m_connection->invalidate(); }

    Result<World> world() override
    {
        QSX_TRY_ASSIGN(auto plist, xpc::callSync<WorldMethod>(*m_connection));
        auto decoded = World::fromPlist(Value(std::move(plist)));
        // A reply that arrives but does not decode becomes an error, so callers never see a partly
        // filled world.
        if (!decoded)
            return xpcRequestRefusedError("malformed world from the disk service");
        return *decoded;
    }

    Result<bool> snapshotSupport(const std::string& uuid) override { return xpc::callSync<SnapshotSupportMethod>(*m_connection, uuid); }
    Result<void> snapshotCreate(const std::string& uuid, const std::string& name) override
    {
        return xpc::callSync<SnapshotCreateMethod>(*m_connection, uuid, name);
    }
    Result<void> snapshotRename(const std::string& uuid, const std::string& from, const std::string& to) override
    {
        return xpc::callSync<SnapshotRenameMethod>(*m_connection, uuid, from, to);
    }
    Result<void> snapshotDelete(const std::string& uuid, const std::string& name) override
    {
        return xpc::callSync<SnapshotDeleteMethod>(*m_connection, uuid, name);
    }
    Result<void> snapshotRevert(const std::string& uuid, const std::string& name) override
    {
        return xpc::callSync<SnapshotRevertMethod>(*m_connection, uuid, name);
    }
    Result<std::vector<SnapshotRecord>> snapshotList(const std::string& uuid) override
    {
        QSX_TRY_ASSIGN(auto list, xpc::callSync<SnapshotListMethod>(*m_connection, uuid));
        std::vector<SnapshotRecord> out;
        // Entries that do not decode are skipped and the rest keep the order of the reply, so one
        // bad record does not fail the whole list.
        for (const auto& e : list)
            if (auto r = SnapshotRecord::fromPlist(e))
                out.push_back(*r);
        return out;
    }

    Result<void> mountVolume(const std::string& bsdName, std::optional<std::string> path, std::vector<std::string> options) override
    {
        Array o;
        // `options` was taken by value, so its strings can be moved into the array rather than
        // copied.
        for (auto& s : options)
            o.emplace_back(std::move(s));
        return xpc::callSync<MountMethod>(*m_connection, bsdName, std::move(path), std::move(o));
    }
    Result<void> unmountVolume(const std::string& bsdName, bool force) override
    {
        return xpc::callSync<UnmountMethod>(*m_connection, bsdName, force);
    }
    Result<std::string> addVolume(const NewVolume& spec) override
    {
        // The encoder builds a dictionary for every spec, so dereferencing dictionary() is valid
        // here. The temporary Value it points into lives until the end of the full expression,
        // which includes the call.
        return xpc::callSync<AddVolumeMethod>(*m_connection, *encodeNewVolume(spec).dictionary());
    }
    Result<void> deleteVolume(const std::string& bsdName) override { return xpc::callSync<DeleteVolumeMethod>(*m_connection, bsdName); }
    Result<void> renameVolume(const std::string& bsdName, const std::string& name) override
    {
        return xpc::callSync<RenameVolumeMethod>(*m_connection, bsdName, name);
    }
    Result<void> addAttachedImage(const AttachedImage& image) override
    {
        return xpc::callSync<AddAttachedImageMethod>(*m_connection, *encodeAttachedImage(image).dictionary());
    }
    Result<void> removeAttachedImage(const std::string& bsdName) override
    {
        return xpc::callSync<RemoveAttachedImageMethod>(*m_connection, bsdName);
    }

    // The server keeps the session; this process keeps its sink and polls for what the server has
    // for it. Approvals run on the session's own queue, never on the connection's: an approver may
    // call the service synchronously.
    Result<std::uint64_t> openSession(std::shared_ptr<DiskSessionSink> sink) override
    {
        auto session = xpc::callSync<OpenSessionMethod>(*m_connection);
        if (!session)
            return session;
        auto state = std::make_shared<Session>();
        state->sink = std::move(sink);
        // Each session gets its own serial queue: its approvals run one at a time, and an approver
        // that blocks holds up neither the polling nor the approvals of other sessions.
        state->approvals = dispatch::Queue::serial("com.qsx.platform.disk.approvals");
        {
            std::lock_guard lock(m_mutex);
            // The entry must exist before the first poll is sent. The reply handler gives up when
            // open() is false, so a fast reply would otherwise end the session's polling for good.
            m_sessions[*session] = state;
        }
        poll(*session, state);
        return session;
    }

    void closeSession(std::uint64_t session) override
    {
        {
            std::lock_guard lock(m_mutex);
            // Erasing first makes open() false for any poll reply handled from now on, so no
            // further poll is sent. An unknown or already closed id returns here without a message
            // to the server.
            if (!m_sessions.erase(session))
                return;
        }
        // The server ends the outstanding poll; nothing here waits for it.
        xpc::call<CloseSessionMethod>(*m_connection, [](Result<void>) { }, session);
    }

    void requestMount(const std::string& bsdName, std::optional<std::string> path, std::uint32_t options, DARequestCompletion completion) override
    {
        // The flags travel as a 64-bit integer with their bits unchanged, and an absent path stays
        // absent, leaving the choice of mount point to the other side.
        xpc::call<RequestMountMethod>(*m_connection, decided(std::move(completion)), bsdName, std::move(path),
            static_cast<std::uint64_t>(options));
    }
    void requestUnmount(const std::string& bsdName, std::uint32_t options, DARequestCompletion completion) override
    {
        xpc::call<RequestUnmountMethod>(*m_connection, decided(std::move(completion)), bsdName, static_cast<std::uint64_t>(options));
    }

private:
    // Shared by the map, the outstanding poll handler and the queued approvals, so the sink stays
    // alive after closeSession until the last of them has let go.
    struct Session {
        std::shared_ptr<DiskSessionSink> sink;
        dispatch::Queue approvals;
    };

    // Adapts a DiskArbitration completion to an XPC reply handler: the result of the call is
    // turned into an optional dissenter by dissentOf. An empty completion is allowed and simply
    // ignored.
    static std::function<void(Result<void>)> decided(DARequestCompletion completion)
    {
        return [completion = std::move(completion)](Result<void> reply) {
            if (completion)
                completion(dissentOf(reply));
        };
    }

    // The answer holds only for the moment of asking, since another thread may close the session
    // right after the lock is released. The caller's own reference to the Session keeps the sink
    // valid in that case.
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
        xpc::call<NextSessionMessagesMethod>(*m_connection, [weak, session, state](Result<std::tuple<Array, Array, bool>> reply) {
            auto self = weak.lock();
            if (!self || !self->open(session))
                return; // closed here: the client's own doing, nothing to report
            // A failed poll is not retried, so the sink hears nothing more on this session.
            if (!reply) {
                // The service went away (a restart ends every job) or the connection is invalid.
                clientLog().error("disk session %llu ended: %{public}@", static_cast<unsigned long long>(session), reply.error());
                return;
            }
            auto& [events, asks, ended] = *reply;
            // The server has finished with the session, so the chain stops here. The map entry
            // stays until closeSession erases it.
            if (ended)
                return;
            std::vector<DiskEvent> decoded;
            for (const auto& e : events)
                if (auto d = decodeDiskEvent(e))
                    decoded.push_back(std::move(*d));
            // The sink gets the whole batch in one call, and none at all when nothing decoded. It
            // must return quickly, because the next poll waits for it.
            if (!decoded.empty())
                state->sink->diskEvents(decoded);
            // Events go out before the asks of the same reply. runApproval only queues its work,
            // so the next poll is sent without waiting for the approvers.
            for (const auto& ask : asks)
                self->runApproval(session, state, ask);
            self->poll(session, state);
        }, session);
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
        // Any kind other than "mount" is handled as an unmount.
        const ApprovalKind k = *kind->string() == "mount" ? ApprovalKind::Mount : ApprovalKind::Unmount;
        std::weak_ptr<DiskClient> weak = weak_from_this();
        // Name and description are copied because `ask` belongs to the reply, which is gone by the
        // time the queue runs this. The Session is held strongly so the sink can be called; the
        // client is held weakly, and if it has gone while the approver was thinking, no answer is
        // sent.
        state->approvals.async([weak, session, state, id = request->uint64Value(), k, name = *bsd->string(),
                                   desc = *description->dictionary()] {
            auto dissent = state->sink->approve(k, name, desc);
            auto self = weak.lock();
            if (!self)
                return;
            // An approval encodes as nil, which has no dictionary, so `answer` stays empty; a
            // refusal sends its dictionary. The request id goes back with it to tell the server
            // which ask is being answered.
            const Value encoded = encodeDissent(dissent);
            std::optional<Dictionary> answer;
            if (const Dictionary* d = encoded.dictionary())
                answer = *d;
            xpc::call<AnswerApprovalMethod>(*self->m_connection, [](Result<void>) { }, session, id, std::move(answer));
        });
    }

    std::shared_ptr<XpcConnection> m_connection;
    std::mutex m_mutex;
    std::map<std::uint64_t, std::shared_ptr<Session>> m_sessions;
};

} // namespace

// make_shared is required: on an object no shared_ptr owns, weak_from_this() is empty, and every
// session's polling would stop at its first reply.
std::shared_ptr<DiskBackend> makeDiskClient() { return std::make_shared<DiskClient>(); }

} // namespace qsx::disk

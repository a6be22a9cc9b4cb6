/*
 * Turns the disk backend's world and events into per-session callbacks on a queue the client
 * chooses. A DASession is the client's handle; its DASessionState is the sink the backend calls,
 * with the disks known so far and the registered callbacks, all guarded by one mutex. Events first
 * update that view and are then matched against the registrations and queued; without a queue the
 * view still follows, but nothing is delivered. Approval requests go the other way: the backend's
 * thread waits for the client's answer. Lookups and descriptions ask the backend's current world
 * instead of the view.
 */
#include "platform/services/disk/DiskArbitration.h"

#include "platform/core/Log.h"
#include "platform/core/PathMapper.h"
#include "platform/services/disk/TreeOps.h"

#include <chrono>
#include <future>
#include <algorithm>
#include <map>
#include <set>
#include <mutex>

namespace qsx::disk {

namespace {

enum class RegKind { Appeared, Disappeared, Changed, MountApproval, UnmountApproval };

// One registered callback with its filters. The kind decides which of the three callback slots is
// filled; the other two stay empty and must not be called.
struct Registration {
    RegKind kind;
    // No value matches every disk.
    std::optional<Dictionary> match;
    // No value reports every changed key, while an empty list reports none, so the callback never
    // runs.
    std::optional<std::vector<std::string>> watch;
    DADiskAppearedCallback disk;            // appeared / disappeared
    DADiskDescriptionChangedCallback changed;
    DADiskApprovalCallback approval;
};

// Each wanted key must be present with an equal value; extra keys in the description don't matter.
// An empty dictionary therefore matches every disk, just like no dictionary.
bool matches(const std::optional<Dictionary>& match, const Dictionary& description)
{
    if (!match)
        return true;
    for (const auto& [key, want] : *match) {
        const Value* have = find(description, key);
        if (!have)
            return false;
        // Volume URLs are compared by the path they name, so two spellings of one path can still
        // match. If either side is not a URL, the plain comparison below decides.
        if (key == kDADiskDescriptionVolumePathKey && want.url() && have->url()) {
            if (pathOfFileUrl(*want.url()) != pathOfFileUrl(*have->url()))
                return false;
            continue;
        }
        if (!(want == *have))
            return false;
    }
    return true;
}

} // namespace

// The part of a session the backend talks to. Queued blocks hold a shared pointer to it, so it
// outlives the client's handle until the last block has run.
class DASessionState : public DiskSessionSink, public std::enable_shared_from_this<DASessionState> {
public:
    std::shared_ptr<DiskBackend> backend;
    std::uint64_t id = 0;
    // Weak because the session owns this state. A strong pointer would form a cycle, and the
    // destructor that closes the backend session would never run.
    std::weak_ptr<DASession> owner;

    // Guards the queue, the registrations, the token counter, the view and its order.
    std::mutex mutex;
    dispatch::Queue queue;
    std::map<DACallbackToken, std::shared_ptr<Registration>> registrations;
    // Starts at 1 because add returns 0 when there is no session.
    DACallbackToken nextToken = 1;
    std::map<std::string, Dictionary> view; // the disks this session knows, by BSD name
    // Changes together with `view`: a name listed here without an entry there would make view[bsd]
    // insert an empty description.
    std::vector<std::string> order;         // registry order of `view`

    // Null once the client has dropped its session, which makes callbacks still waiting in the
    // queue do nothing.
    DADiskRef disk(const std::string& bsd)
    {
        auto s = owner.lock();
        return s ? std::make_shared<DADisk>(bsd, s) : nullptr;
    }

    // With `mutex` held: hand the appeared callback of `r` every present matching disk.
    void reportPresentLocked(const std::shared_ptr<Registration>& r)
    {
        if (!queue || r->kind != RegKind::Appeared)
            return;
        for (const auto& bsd : order) {
            const Dictionary& d = view[bsd];
            if (!matches(r->match, d))
                continue;
            auto self = shared_from_this();
            // Only queued here, so the client's code doesn't run as part of this locked loop. The
            // block keeps the registration alive through `r`.
            queue.async([self, r, bsd] {
                if (auto disk = self->disk(bsd))
                    r->disk(disk);
            });
        }
    }

    // Decides what each event means by comparing it with the view instead of relying on the
    // backend's kind: an unknown disk has appeared, whatever the event says, and a known one has
    // changed only if its description differs.
    void diskEvents(const std::vector<DiskEvent>& events) override
    {
        std::lock_guard lock(mutex);
        for (const auto& e : events) {
            std::vector<std::string> changed = e.changedKeys;
            DiskEvent::Kind kind = e.kind;
            if (kind == DiskEvent::Kind::Disappeared) {
                // A disk this session never knew can't disappear for it, so a repeated event is
                // dropped here.
                if (!view.erase(e.bsdName))
                    continue;
                std::erase(order, e.bsdName);
            } else {
                auto it = view.find(e.bsdName);
                if (it == view.end()) {
                    kind = DiskEvent::Kind::Appeared;
                    view[e.bsdName] = e.description;
                    order.push_back(e.bsdName);
                } else {
                    // Already known (the session's first look saw it): report only what differs.
                    changed.clear();
                    // The union of old and new keys also catches keys that were added or removed.
                    // From {A:1, B:2} to {A:1, C:3} the changed keys are B and C.
                    std::set<std::string> keys;
                    for (const auto& [k, _] : e.description)
                        keys.insert(k);
                    for (const auto& [k, _] : it->second)
                        keys.insert(k);
                    for (const auto& k : keys) {
                        const Value* a = find(e.description, k);
                        const Value* b = find(it->second, k);
                        if (!a || !b || !(*a == *b))
                            changed.push_back(k);
                    }
                    it->second = e.description;
                    // The event repeats what the view already holds, so there is nothing to
                    // report.
                    if (changed.empty())
                        continue;
                    kind = DiskEvent::Kind::DescriptionChanged;
                }
            }
            // Checked after the view is updated, so that setting a queue later can report the
            // disks present by then.
            if (!queue)
                continue;
            for (const auto& entry : registrations) {
                const auto& r = entry.second;
                auto self = shared_from_this();
                const std::string bsd = e.bsdName;
                // A disk that disappeared is already out of the view, so the filter works on the
                // description carried by the event.
                if (!matches(r->match, e.description))
                    continue;
                if (kind == DiskEvent::Kind::Appeared && r->kind == RegKind::Appeared)
                    queue.async([self, r, bsd] {
                        if (auto d = self->disk(bsd))
                            r->disk(d);
                    });
                else if (kind == DiskEvent::Kind::Disappeared && r->kind == RegKind::Disappeared)
                    queue.async([self, r, bsd] {
                        if (auto d = self->disk(bsd))
                            r->disk(d);
                    });
                else if (kind == DiskEvent::Kind::DescriptionChanged && r->kind == RegKind::Changed) {
                    // Narrows the changed keys to the watched ones: with B and C changed and only
                    // C watched, the callback gets C. If none are left, it is not called.
                    Array keys;
                    for (const auto& k : changed)
                        if (!r->watch || std::find(r->watch->begin(), r->watch->end(), k) != r->watch->end())
                            keys.emplace_back(k);
                    if (keys.empty())
                        continue;
                    queue.async([self, r, bsd, keys] {
                        if (auto d = self->disk(bsd))
                            r->changed(d, keys);
                    });
                }
            }
        }
    }

    // Asks the matching approvers one after another, in registration order, and returns the first
    // dissent without asking the rest; no value means approval. It blocks the calling thread, so
    // it must not run on the session's own serial queue, where the answer could not be produced
    // until the wait had timed out.
    std::optional<DADissenterInfo> approve(ApprovalKind kind, const std::string& bsdName, const Dictionary& description) override
    {
        std::vector<std::shared_ptr<Registration>> approvers;
        dispatch::Queue q;
        {
            // The lock covers only the copying. Holding it during the wait would deadlock with an
            // approver that registers or unregisters a callback.
            std::lock_guard lock(mutex);
            q = queue;
            const RegKind want = kind == ApprovalKind::Mount ? RegKind::MountApproval : RegKind::UnmountApproval;
            for (const auto& [_, r] : registrations)
                if (r->kind == want && matches(r->match, description))
                    approvers.push_back(r);
        }
        // With no queue nobody can be asked, which counts as approval.
        if (!q)
            return std::nullopt;
        for (const auto& r : approvers) {
            // Shared with the block because a late answer may come after this function has given
            // up and returned; the promise must still exist then.
            auto answer = std::make_shared<std::promise<DADissenterRef>>();
            auto future = answer->get_future();
            auto self = shared_from_this();
            q.async([self, r, bsdName, answer] {
                DADissenterRef d;
                // If the session is gone the dissenter stays null, and the promise is still
                // fulfilled so the waiting side goes on at once.
                if (auto disk = self->disk(bsdName))
                    d = r->approval(disk);
                answer->set_value(d);
            });
            // An approver that never answers cannot hold the disk world forever.
            if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
                Logger("com.qsx.platform.disk", "arbitration").error("approval of %{public}@ timed out", bsdName);
                continue;
            }
            if (DADissenterRef d = future.get())
                return DADissenterInfo { d->status, d->statusString };
        }
        return std::nullopt;
    }
};

class DASession {
public:
    std::shared_ptr<DASessionState> state;
    // Runs when the last reference to the session goes, and ends the backend's side of it.
    ~DASession()
    {
        if (state && state->backend)
            state->backend->closeSession(state->id);
    }
};

DADissenterRef DADissenterCreate(DAReturn status, std::optional<std::string> statusString)
{
    return std::make_shared<DADissenter>(DADissenter { status, std::move(statusString) });
}

// The state comes first because the backend needs a sink to open a session. Events may arrive
// before the owner is set, but no queue exists yet, so they only fill the view. If opening fails,
// no DASession has been made and there is nothing to close.
DASessionRef DASessionCreate()
{
    auto b = backend();
    if (!b)
        return nullptr;
    auto state = std::make_shared<DASessionState>();
    state->backend = b;
    auto id = b->openSession(state);
    if (!id)
        return nullptr;
    state->id = *id;
    auto session = std::make_shared<DASession>();
    session->state = state;
    state->owner = session;
    // The session's first look at the world; events that came meanwhile are already in the view.
    if (auto w = b->world()) {
        std::lock_guard lock(state->mutex);
        for (const auto& bsd : diskNames(*w))
            if (!state->view.count(bsd))
                if (auto d = describeDisk(*w, bsd)) {
                    state->view[bsd] = *d;
                    state->order.push_back(bsd);
                }
    }
    return session;
}

void DASessionSetDispatchQueue(const DASessionRef& session, dispatch::Queue queue)
{
    if (!session)
        return;
    auto& s = *session->state;
    std::lock_guard lock(s.mutex);
    // Present disks are reported only when going from no queue to one. Swapping one queue for
    // another reports nothing again, but clearing it and setting it later does.
    const bool wasScheduled = static_cast<bool>(s.queue);
    s.queue = std::move(queue);
    if (s.queue && !wasScheduled)
        for (const auto& [_, r] : s.registrations)
            s.reportPresentLocked(r);
}

namespace {

// Stores the registration and queues the disks already present under one lock, so no event can
// slip in between and cause a disk to be missed or reported twice.
DACallbackToken add(const DASessionRef& session, Registration r)
{
    if (!session)
        return 0;
    auto& s = *session->state;
    std::lock_guard lock(s.mutex);
    auto reg = std::make_shared<Registration>(std::move(r));
    const DACallbackToken token = s.nextToken++;
    s.registrations[token] = reg;
    s.reportPresentLocked(reg);
    return token;
}

// Copies the caller's dictionary, so the pointer need not stay valid after registration.
std::optional<Dictionary> opt(const Dictionary* d) { return d ? std::optional<Dictionary>(*d) : std::nullopt; }

} // namespace

DACallbackToken DARegisterDiskAppearedCallback(const DASessionRef& s, const Dictionary* match, DADiskAppearedCallback cb)
{
    return add(s, Registration { RegKind::Appeared, opt(match), std::nullopt, std::move(cb), {}, {} });
}

DACallbackToken DARegisterDiskDisappearedCallback(const DASessionRef& s, const Dictionary* match, DADiskDisappearedCallback cb)
{
    return add(s, Registration { RegKind::Disappeared, opt(match), std::nullopt, std::move(cb), {}, {} });
}

DACallbackToken DARegisterDiskDescriptionChangedCallback(
    const DASessionRef& s, const Dictionary* match, const Array* watch, DADiskDescriptionChangedCallback cb)
{
    // A null `watch` leaves this unset and watches every key. Entries that are not strings are
    // skipped, so a list without strings watches nothing.
    std::optional<std::vector<std::string>> keys;
    if (watch) {
        keys.emplace();
        for (const auto& k : *watch)
            if (k.string())
                keys->push_back(*k.string());
    }
    return add(s, Registration { RegKind::Changed, opt(match), keys, {}, std::move(cb), {} });
}

DACallbackToken DARegisterDiskMountApprovalCallback(const DASessionRef& s, const Dictionary* match, DADiskApprovalCallback cb)
{
    return add(s, Registration { RegKind::MountApproval, opt(match), std::nullopt, {}, {}, std::move(cb) });
}

DACallbackToken DARegisterDiskUnmountApprovalCallback(const DASessionRef& s, const Dictionary* match, DADiskApprovalCallback cb)
{
    return add(s, Registration { RegKind::UnmountApproval, opt(match), std::nullopt, {}, {}, std::move(cb) });
}

void DAUnregisterCallback(const DASessionRef& session, DACallbackToken token)
{
    if (!session)
        return;
    std::lock_guard lock(session->state->mutex);
    // Drops only the map's reference; a block already queued holds its own and still runs. An
    // unknown token has no effect.
    session->state->registrations.erase(token);
}

DADiskRef DADiskCreateFromBSDName(const DASessionRef& session, const std::string& bsdName)
{
    if (!session)
        return nullptr;
    // The disk must exist now, but the handle keeps just its name, and later calls look that name
    // up again.
    auto w = session->state->backend->world();
    if (!w || !describeDisk(*w, bsdName))
        return nullptr;
    return std::make_shared<DADisk>(bsdName, session);
}

// Finds the volume mounted exactly at this path; a path deeper inside a volume doesn't match.
DADiskRef DADiskCreateFromVolumePath(const DASessionRef& session, const std::string& macPath)
{
    if (!session)
        return nullptr;
    auto path = PathMapper::normalize(macPath);
    if (!path)
        return nullptr;
    auto w = session->state->backend->world();
    if (!w)
        return nullptr;
    auto host = PathMapper::map(*path);
    const std::string canon = host ? tree::canonical(*host) : std::string();
    for (const auto& v : w->volumes) {
        if (!v.mountPoint)
            continue;
        // Plain Mac paths are compared first. If they differ, the canonical host paths are tried,
        // so that another route to the same folder is still recognised.
        bool same = *v.mountPoint == *path;
        if (!same && host)
            if (auto mp = PathMapper::map(*v.mountPoint))
                same = tree::canonical(*mp) == canon;
        if (same)
            return std::make_shared<DADisk>(v.bsdName(), session);
    }
    return nullptr;
}

std::optional<Dictionary> DADiskCopyDescription(const DADiskRef& disk)
{
    if (!disk || !disk->session())
        return std::nullopt;
    // Read from the backend's current world, so it can be newer than the session's view and gives
    // no value once the disk is gone.
    auto w = disk->session()->state->backend->world();
    if (!w)
        return std::nullopt;
    return describeDisk(*w, disk->bsdName());
}

DADiskRef DADiskCopyWholeDisk(const DADiskRef& disk)
{
    if (!disk || !disk->session())
        return nullptr;
    auto w = disk->session()->state->backend->world();
    if (!w)
        return nullptr;
    // A container is already the whole disk, so the same handle comes back; a volume leads to a
    // new handle for its container.
    if (w->container(disk->bsdName()))
        return disk;
    if (const VolumeRecord* v = w->volumeByBSDName(disk->bsdName()))
        return std::make_shared<DADisk>(v->container, disk->session());
    return nullptr;
}

const char* DADiskGetBSDName(const DADiskRef& disk) { return disk ? disk->bsdName().c_str() : nullptr; }

namespace {

// Wraps the client's callback for the backend. The queue is read when the request finishes, not
// when it is made, so a queue set in between is used; with none set, the result is dropped. A null
// dissenter means success.
DARequestCompletion completion(const DADiskRef& disk, DADiskRequestCallback callback)
{
    return [disk, callback = std::move(callback)](std::optional<DADissenterInfo> d) {
        if (!callback)
            return;
        dispatch::Queue q;
        {
            // The lock is released before the block is queued, so the client's code never runs
            // under it.
            std::lock_guard lock(disk->session()->state->mutex);
            q = disk->session()->state->queue;
        }
        if (!q)
            return;
        DADissenterRef dissenter = d ? DADissenterCreate(d->status, d->statusString) : nullptr;
        q.async([disk, callback, dissenter] { callback(disk, dissenter); });
    };
}

} // namespace

void DADiskMount(const DADiskRef& disk, std::optional<std::string> path, std::uint32_t options, DADiskRequestCallback callback)
{
    // Without a disk or session there is no queue to answer on, so the request is dropped and the
    // callback never runs.
    if (!disk || !disk->session())
        return;
    disk->session()->state->backend->requestMount(disk->bsdName(), std::move(path), options, completion(disk, std::move(callback)));
}

void DADiskUnmount(const DADiskRef& disk, std::uint32_t options, DADiskRequestCallback callback)
{
    if (!disk || !disk->session())
        return;
    disk->session()->state->backend->requestUnmount(disk->bsdName(), options, completion(disk, std::move(callback)));
}

} // namespace qsx::disk

// DiskArbitration as the host runs it: sessions, the events every change publishes to them, and the
// approvals a DiskArbitration mount or unmount asks for before it happens. Approvals run on the
// arbitration queue (or the caller's thread for addVolume) with no lock held, because an approver may
// call the host, even mount the volume itself.
#include "platform/services/disk/DiskArbitration.h"
#include "platform/services/disk/DiskHostTransaction.h"

#include <fstream>
#include <sstream>
#include <unistd.h>

namespace qsx::disk {

namespace {

DAReturn statusOf(const ErrorObject& e)
{
    if (isPosixError(e, DarwinErrno::kEBUSY))
        return kDAReturnBusy;
    if (isPosixError(e, DarwinErrno::kENOENT))
        return kDAReturnNotFound;
    if (isPosixError(e, DarwinErrno::kEINVAL))
        return kDAReturnNotMounted;
    if (isPosixError(e, DarwinErrno::kEPERM))
        return kDAReturnNotPermitted;
    return kDAReturnError;
}

using Sessions = std::map<std::uint64_t, std::shared_ptr<DiskSessionSink>>;

// The sinks as they are now, so that their callbacks run without the sessions lock.
std::vector<std::shared_ptr<DiskSessionSink>> sinksOf(std::mutex& mutex, const Sessions& sessions)
{
    std::vector<std::shared_ptr<DiskSessionSink>> sinks;
    std::lock_guard s(mutex);
    for (auto& [_, sink] : sessions)
        sinks.push_back(sink);
    return sinks;
}

std::optional<DADissenterInfo> dissentOf(const Result<void>& r)
{
    return r ? std::nullopt : std::optional<DADissenterInfo>(DADissenterInfo { statusOf(r.error()), std::nullopt });
}

// The process whose sessions are not asked about a request of `pid`: its parent (0 when it cannot be
// read, or when it is this process, which starts every job of the machine: then every session is
// asked).
pid_t parentOf(pid_t pid)
{
    if (pid <= 0)
        return 0;
    // /proc is the kernel's view of the process, not a file of the machine: read directly.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // "pid (comm) state ppid ...": the command may hold spaces and parentheses, the last ')' ends it.
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    long ppid = 0;
    if (!(rest >> state >> ppid) || ppid == ::getpid())
        return 0;
    return static_cast<pid_t>(ppid);
}

ErrorObject refusal(const DADissenterInfo& dissent, const std::string& what)
{
    const std::string by = dissent.statusString ? " by " + *dissent.statusString : std::string();
    diskLog().log("%{public}@ was refused%{public}@", what, by);
    ErrorObject refused = osStatusError(dissent.status);
    refused.userInfo[ErrorObject::kLocalizedDescriptionKey] = what + " was refused" + by;
    return refused;
}

} // namespace

Result<std::uint64_t> DiskHost::openSession(std::shared_ptr<DiskSessionSink> sink)
{
    QSX_TRY(transact([&](DiskState&) { return checkFault(kFaultSessionCreate, {}); }));
    std::lock_guard lock(m_sessionsMutex);
    const std::uint64_t id = m_nextSession++;
    m_sessions[id] = std::move(sink);
    return id;
}

void DiskHost::closeSession(std::uint64_t session)
{
    std::shared_ptr<DiskSessionSink> gone;
    std::lock_guard lock(m_sessionsMutex);
    if (auto it = m_sessions.find(session); it != m_sessions.end()) {
        gone = std::move(it->second);
        m_sessions.erase(it);
    }
}

void DiskHost::publish()
{
    std::lock_guard lock(m_publishMutex);
    auto w = world();
    if (!w)
        return;
    std::map<std::string, Dictionary> now;
    for (const auto& bsd : diskNames(*w))
        if (auto d = describeDisk(*w, bsd))
            now[bsd] = *d;
    std::vector<DiskEvent> events;
    for (const auto& [bsd, old] : m_published)
        if (!now.count(bsd))
            events.push_back(DiskEvent { DiskEvent::Kind::Disappeared, bsd, old, {} });
    for (const auto& bsd : diskNames(*w)) {
        const Dictionary& d = now[bsd];
        auto it = m_published.find(bsd);
        if (it == m_published.end()) {
            events.push_back(DiskEvent { DiskEvent::Kind::Appeared, bsd, d, {} });
            continue;
        }
        std::vector<std::string> changed;
        std::set<std::string> keys;
        for (const auto& [k, _] : d)
            keys.insert(k);
        for (const auto& [k, _] : it->second)
            keys.insert(k);
        for (const auto& k : keys) {
            const Value* a = find(d, k);
            const Value* b = find(it->second, k);
            if (!a || !b || !(*a == *b))
                changed.push_back(k);
        }
        if (!changed.empty())
            events.push_back(DiskEvent { DiskEvent::Kind::DescriptionChanged, bsd, d, changed });
    }
    m_published = std::move(now);
    if (events.empty())
        return;
    for (auto& sink : sinksOf(m_sessionsMutex, m_sessions))
        sink->diskEvents(events);
}

std::optional<DADissenterInfo> DiskHost::askApprovers(ApprovalKind kind, const std::string& bsdName, pid_t skipped)
{
    auto w = world();
    std::optional<Dictionary> desc = w ? describeDisk(*w, bsdName) : std::nullopt;
    if (!desc)
        return DADissenterInfo { kDAReturnNotFound, std::nullopt };
    // No lock is held here: approvers may mount the volume themselves.
    for (auto& sink : sinksOf(m_sessionsMutex, m_sessions))
        if (skipped <= 0 || sink->ownerPid() != skipped)
            if (auto dissent = sink->approve(kind, bsdName, *desc))
                return dissent;
    return std::nullopt;
}

bool DiskHost::knownDisk(const std::string& bsdName)
{
    auto w = world();
    return w && w->volumeByBSDName(bsdName);
}

Result<void> DiskHost::mountVolumeApproved(pid_t requester, const std::string& bsdName, std::optional<std::string> path, std::vector<std::string> options)
{
    // An unknown disk (or an unreadable world) fails as the call itself says, not as a dissent.
    if (!knownDisk(bsdName))
        return mountVolume(bsdName, std::move(path), std::move(options));
    if (auto dissent = askApprovers(ApprovalKind::Mount, bsdName, parentOf(requester)))
        return refusal(*dissent, "mounting " + bsdName);
    return mountVolume(bsdName, std::move(path), std::move(options));
}

Result<void> DiskHost::unmountVolumeApproved(pid_t requester, const std::string& bsdName, bool force)
{
    if (!knownDisk(bsdName))
        return unmountVolume(bsdName, force);
    if (auto dissent = askApprovers(ApprovalKind::Unmount, bsdName, parentOf(requester)))
        return refusal(*dissent, "unmounting " + bsdName);
    return unmountVolume(bsdName, force);
}

void DiskHost::requestMount(const std::string& bsdName, std::optional<std::string> path, std::uint32_t options, DARequestCompletion done)
{
    (void)options;
    auto self = shared_from_this();
    m_arbitration.async([self, bsdName, path, done = std::move(done)] {
        if (auto dissent = self->askApprovers(ApprovalKind::Mount, bsdName)) {
            done(dissent);
            return;
        }
        done(dissentOf(self->mountVolume(bsdName, path, {})));
    });
}

void DiskHost::requestUnmount(const std::string& bsdName, std::uint32_t options, DARequestCompletion done)
{
    auto self = shared_from_this();
    m_arbitration.async([self, bsdName, options, done = std::move(done)] {
        if (auto dissent = self->askApprovers(ApprovalKind::Unmount, bsdName)) {
            done(dissent);
            return;
        }
        const bool force = (options & kDADiskUnmountOptionForce) != 0;
        done(dissentOf(self->unmountVolume(bsdName, force)));
    });
}

} // namespace qsx::disk

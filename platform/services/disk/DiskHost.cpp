#include "platform/services/disk/DiskHost.h"

#include "platform/core/Clock.h"
#include "platform/core/Files.h"
#include "platform/core/Log.h"
#include "platform/core/PathMapper.h"
#include "platform/core/PropertyList.h"
#include "platform/core/Uuid.h"
#include "platform/services/disk/TreeOps.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qsx::disk {

struct DiskHost::State {
    World world;
    std::map<std::string, std::vector<SnapshotRecord>> snapshots;
    std::uint64_t nextSnapshot = 1;
    bool dirty = false;

    VolumeRecord* volume(const std::string& uuid)
    {
        for (auto& v : world.volumes)
            if (v.uuid == uuid)
                return &v;
        return nullptr;
    }
    VolumeRecord* volumeByBSDName(const std::string& bsd)
    {
        for (auto& v : world.volumes)
            if (v.bsdName() == bsd)
                return &v;
        return nullptr;
    }
    SnapshotRecord* snapshot(const std::string& uuid, const std::string& name)
    {
        for (auto& s : snapshots[uuid])
            if (s.name == name)
                return &s;
        return nullptr;
    }
};

namespace {

Logger& diskLog()
{
    static Logger log("com.qsx.platform.disk", "Disk");
    return log;
}

ErrorObject err(DarwinErrno e, const std::string& why) { return posixError(e, why); }

Result<void> ensureDir(const std::string& path, mode_t mode = 0755)
{
    if (::mkdir(path.c_str(), mode) == 0 || errno == EEXIST)
        return {};
    return posixErrorFromErrno("mkdir " + path);
}

Result<void> ensureDirs(const std::string& path)
{
    std::string cur;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        cur = path.substr(0, pos);
        if (!cur.empty())
            QSX_TRY(ensureDir(cur));
    }
    return {};
}

bool isEmptyDir(const std::string& path)
{
    DIR* d = ::opendir(path.c_str());
    if (!d)
        return false;
    bool empty = true;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") {
            empty = false;
            break;
        }
    }
    ::closedir(d);
    return empty;
}

bool bootSkipped(const VolumeRecord& v)
{
    for (const char* r : { "Preboot", "Recovery", "VM", "Update" })
        if (v.hasRole(r))
            return true;
    return !v.mountable;
}

// Whether any process has a file open (or its working folder) at or below `hostDir`.
bool busy(const std::string& hostDir)
{
    const std::string prefix = hostDir + "/";
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return false;
    bool found = false;
    while (!found) {
        dirent* e = ::readdir(proc);
        if (!e)
            break;
        std::string pid = e->d_name;
        if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit))
            continue;
        auto hits = [&](const std::string& link) {
            char buf[4096];
            ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
            if (n <= 0)
                return false;
            std::string target(buf, static_cast<std::size_t>(n));
            return target == hostDir || target.compare(0, prefix.size(), prefix) == 0;
        };
        if (hits("/proc/" + pid + "/cwd")) {
            found = true;
            break;
        }
        std::string fdDir = "/proc/" + pid + "/fd";
        DIR* fds = ::opendir(fdDir.c_str());
        if (!fds)
            continue;
        while (dirent* f = ::readdir(fds)) {
            if (f->d_name[0] == '.')
                continue;
            if (hits(fdDir + "/" + f->d_name)) {
                found = true;
                break;
            }
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return found;
}

class FileLock {
public:
    explicit FileLock(const std::string& path)
    {
        m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd >= 0)
            while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) { }
    }
    ~FileLock()
    {
        if (m_fd >= 0)
            ::close(m_fd); // releases the lock
    }
    bool ok() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

} // namespace

DiskHost::DiskHost(std::string machineDir)
    : m_machine(std::move(machineDir))
    , m_arbitration(dispatch::Queue::serial("com.qsx.platform.disk.arbitration"))
{
    while (m_machine.size() > 1 && m_machine.back() == '/')
        m_machine.pop_back();
    m_fs = m_machine + "/fs";
    m_volumes = m_machine + "/volumes";
    m_state = m_machine + "/state/disk";
    (void)ensureDirs(m_fs);
    (void)ensureDirs(m_volumes);
    (void)ensureDirs(m_state + "/snapshots");
}

DiskHost::~DiskHost()
{
    if (!m_arbitration.isCurrent())
        m_arbitration.sync([] { });
}

Result<std::string> DiskHost::hostPath(const std::string& macPath) const
{
    auto n = PathMapper::normalize(macPath);
    if (!n)
        return std::move(n).error();
    return *n == "/" ? m_fs : m_fs + *n;
}

template <typename F>
auto DiskHost::transact(F&& f) -> decltype(f(std::declval<State&>()))
{
    std::lock_guard guard(m_mutex);
    FileLock lock(m_state + "/lock");
    if (!lock.ok())
        return posixErrorFromErrno("lock " + m_state);
    State s;
    auto stored = readPropertyListFile(m_state + "/disk.plist");
    if (stored) {
        if (auto w = World::fromPlist(*stored))
            s.world = *w;
        if (const Value* snaps = stored->find("Snapshots"); snaps && snaps->dictionary())
            for (const auto& [uuid, list] : *snaps->dictionary())
                if (list.array())
                    for (const auto& e : *list.array())
                        if (auto r = SnapshotRecord::fromPlist(e))
                            s.snapshots[uuid].push_back(*r);
        if (const Value* n = stored->find("NextSnapshotID"); n && n->isNumber())
            s.nextSnapshot = std::max<std::uint64_t>(1, n->uint64Value());
    }
    auto save = [&]() -> Result<void> {
        Value plist = s.world.toPlist();
        Dictionary snaps;
        for (const auto& [uuid, list] : s.snapshots) {
            Array a;
            for (const auto& r : list)
                a.push_back(r.toPlist());
            snaps[uuid] = a;
        }
        (*plist.dictionary())["Snapshots"] = snaps;
        (*plist.dictionary())["NextSnapshotID"] = static_cast<std::uint64_t>(s.nextSnapshot);
        auto bytes = writePropertyList(plist, PropertyListFormat::Xml);
        if (!bytes)
            return std::move(bytes).error();
        return writeFileAtomically(m_state + "/disk.plist", *bytes, 0644);
    };
    m_save = save;
    auto result = f(s);
    m_save = nullptr;
    if (s.dirty)
        if (auto saved = save(); !saved) {
            diskLog().error("Cannot save the disk state: %{public}@", saved.error());
            if (result)
                return std::move(saved).error();
        }
    return result;
}

Result<void> DiskHost::saveNow(State& s)
{
    s.dirty = true;
    return m_save ? m_save() : Result<void>();
}

// ---- fault plan ----------------------------------------------------------------------------------

Result<void> DiskHost::setFault(const std::string& operation, int darwinErrno, const std::string& volumeUuid, int count)
{
    return transact([&](State&) -> Result<void> {
        auto stored = readPropertyListFile(m_state + "/faults.plist");
        Dictionary plan = stored && stored->dictionary() ? *stored->dictionary() : Dictionary {};
        plan[operation] = Dictionary { { "Errno", static_cast<std::int64_t>(darwinErrno) }, { "Volume", volumeUuid },
            { "Remaining", static_cast<std::int64_t>(count) } };
        auto bytes = writePropertyList(Value(plan), PropertyListFormat::Xml);
        if (!bytes)
            return std::move(bytes).error();
        return writeFileAtomically(m_state + "/faults.plist", *bytes, 0644);
    });
}

Result<void> DiskHost::clearFaults()
{
    return transact([&](State&) -> Result<void> {
        if (::unlink((m_state + "/faults.plist").c_str()) != 0 && errno != ENOENT)
            return posixErrorFromErrno("unlink faults");
        return {};
    });
}

// Called inside a transaction.
Result<void> DiskHost::checkFault(const std::string& op, const std::string& uuid)
{
    auto stored = readPropertyListFile(m_state + "/faults.plist");
    if (!stored || !stored->dictionary())
        return {};
    Dictionary plan = *stored->dictionary();
    auto it = plan.find(op);
    if (it == plan.end())
        return {};
    const Value& f = it->second;
    const Value* vol = f.find("Volume");
    if (vol && vol->string() && !vol->string()->empty() && *vol->string() != uuid)
        return {};
    const Value* e = f.find("Errno");
    const int code = e && e->isNumber() ? static_cast<int>(e->int64Value()) : static_cast<int>(DarwinErrno::kEIO);
    const Value* rem = f.find("Remaining");
    std::int64_t remaining = rem && rem->isNumber() ? rem->int64Value() : 0;
    if (remaining > 0) {
        if (remaining == 1)
            plan.erase(it);
        else
            (*it->second.dictionary())["Remaining"] = remaining - 1;
        if (auto bytes = writePropertyList(Value(plan), PropertyListFormat::Xml))
            (void)writeFileAtomically(m_state + "/faults.plist", *bytes, 0644);
    }
    return posixError(static_cast<DarwinErrno>(code), "fault plan: " + op);
}

// ---- world ---------------------------------------------------------------------------------------

Result<World> DiskHost::world()
{
    return transact([&](State& s) -> Result<World> { return s.world; });
}

Result<std::string> DiskHost::volumeFolder(const std::string& uuid)
{
    return transact([&](State& s) -> Result<std::string> {
        VolumeRecord* v = s.volume(uuid);
        if (!v)
            return err(DarwinErrno::kENOENT, "no volume " + uuid);
        if (v->isRoot)
            return m_fs;
        if (v->mountPoint)
            return hostPath(*v->mountPoint);
        return m_volumes + "/" + v->uuid;
    });
}

Result<std::string> DiskHost::createContainer(bool internal)
{
    auto r = transact([&](State& s) -> Result<std::string> {
        int n = 1;
        while (s.world.container("disk" + std::to_string(n)))
            ++n;
        ContainerRecord c;
        c.bsdName = "disk" + std::to_string(n);
        c.uuid = Uuid::generate().string();
        c.internal = internal;
        s.world.containers.push_back(c);
        s.dirty = true;
        return c.bsdName;
    });
    publish();
    return r;
}

Result<std::string> DiskHost::createRootVolume(const std::string& container, const std::string& name, const std::string& groupUuid)
{
    auto r = transact([&](State& s) -> Result<std::string> {
        ContainerRecord* c = nullptr;
        for (auto& e : s.world.containers)
            if (e.bsdName == container)
                c = &e;
        if (!c)
            return err(DarwinErrno::kENOENT, "no container " + container);
        for (const auto& v : s.world.volumes)
            if (v.isRoot)
                return err(DarwinErrno::kEEXIST, "the machine has a root volume");
        VolumeRecord v;
        v.uuid = Uuid::generate().string();
        v.name = name;
        v.roles = { "System" };
        v.groupUuid = groupUuid;
        v.container = container;
        v.index = c->nextIndex++;
        v.internal = c->internal;
        v.isRoot = true;
        v.mountPoint = "/";
        v.mountOptions = { "ro" };
        s.world.volumes.push_back(v);
        s.dirty = true;
        return v.bsdName();
    });
    publish();
    return r;
}

Result<std::string> DiskHost::addVolume(const NewVolume& spec)
{
    std::string bsd;
    auto r = transact([&](State& s) -> Result<std::string> {
        ContainerRecord* c = nullptr;
        for (auto& e : s.world.containers)
            if (e.bsdName == spec.container)
                c = &e;
        if (!c)
            return err(DarwinErrno::kENOENT, "no container " + spec.container);
        if (spec.name.empty() || spec.name.find('/') != std::string::npos)
            return err(DarwinErrno::kEINVAL, "bad volume name");
        VolumeRecord v;
        v.uuid = Uuid::generate().string();
        v.name = spec.name;
        v.roles = spec.roles;
        v.groupUuid = spec.groupUuid;
        v.container = c->bsdName;
        v.index = c->nextIndex++;
        v.internal = spec.internal && c->internal;
        v.snapshotCapable = spec.snapshotCapable;
        v.removable = c->removable;
        QSX_TRY(ensureDir(m_volumes + "/" + v.uuid));
        s.world.volumes.push_back(v);
        s.dirty = true;
        bsd = v.bsdName();
        if (spec.mount) {
            QSX_TRY(mountLocked(s, s.world.volumes.back(), spec.mountPoint, {}));
        }
        return bsd;
    });
    publish();
    return r;
}

Result<void> DiskHost::deleteVolume(const std::string& bsdName)
{
    auto r = transact([&](State& s) -> Result<void> {
        VolumeRecord* v = s.volumeByBSDName(bsdName);
        if (!v)
            return err(DarwinErrno::kENOENT, "no disk " + bsdName);
        if (v->isRoot)
            return err(DarwinErrno::kEPERM, "the root volume cannot be deleted");
        if (v->mounted())
            return err(DarwinErrno::kEBUSY, bsdName + " is mounted");
        const std::string uuid = v->uuid;
        QSX_TRY(tree::remove(m_volumes + "/" + uuid));
        QSX_TRY(tree::remove(m_state + "/snapshots/" + uuid));
        s.snapshots.erase(uuid);
        std::erase_if(s.world.volumes, [&](const VolumeRecord& e) { return e.uuid == uuid; });
        s.dirty = true;
        return {};
    });
    publish();
    return r;
}

Result<void> DiskHost::renameVolume(const std::string& bsdName, const std::string& name)
{
    auto r = transact([&](State& s) -> Result<void> {
        VolumeRecord* v = s.volumeByBSDName(bsdName);
        if (!v)
            return err(DarwinErrno::kENOENT, "no disk " + bsdName);
        if (name.empty() || name.find('/') != std::string::npos)
            return err(DarwinErrno::kEINVAL, "bad volume name");
        v->name = name;
        s.dirty = true;
        return {};
    });
    publish();
    return r;
}

// ---- mounting ------------------------------------------------------------------------------------

std::set<std::string> DiskHost::mountPointsInside(const State& s, const VolumeRecord& v) const
{
    std::set<std::string> out;
    for (const auto& o : s.world.volumes)
        if (o.uuid != v.uuid && o.mountPoint && !o.isRoot)
            if (auto p = hostPath(*o.mountPoint))
                out.insert(tree::canonical(*p));
    return out;
}

Result<void> DiskHost::mountLocked(State& s, VolumeRecord& v, std::optional<std::string> path, std::vector<std::string> options)
{
    if (v.mounted())
        return err(DarwinErrno::kEBUSY, v.bsdName() + " is already mounted");
    if (v.isRoot) {
        v.mountPoint = "/";
        s.dirty = true;
        return {};
    }
    std::string target;
    if (path) {
        auto n = PathMapper::normalize(*path);
        if (!n)
            return std::move(n).error();
        target = *n;
        if (target == "/")
            return err(DarwinErrno::kEBUSY, "\"/\" is the root volume");
    } else {
        QSX_TRY(ensureDirs(m_fs + "/Volumes"));
        target = "/Volumes/" + v.name;
        for (int i = 1;; ++i) {
            auto h = hostPath(target);
            if (!h)
                return std::move(h).error();
            if (!tree::exists(*h) || isEmptyDir(*h))
                break;
            target = "/Volumes/" + v.name + " " + std::to_string(i);
        }
    }
    auto host = hostPath(target);
    if (!host)
        return std::move(host).error();
    const std::string canonTarget = tree::canonical(*host);
    for (const auto& o : s.world.volumes)
        if (o.mountPoint && !o.isRoot)
            if (auto p = hostPath(*o.mountPoint); p && tree::canonical(*p) == canonTarget)
                return err(DarwinErrno::kEBUSY, target + " is a mount point");

    // The folder this volume's revert applies to is its stored folder: apply it before it moves.
    QSX_TRY(revertLocked(s, v));

    std::optional<struct stat> covered;
    struct stat st {};
    if (::stat(host->c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode))
            return err(DarwinErrno::kENOTDIR, target + " is not a folder");
        if (!isEmptyDir(*host))
            return err(DarwinErrno::kEBUSY, target + " is not empty");
        if (::rmdir(host->c_str()) != 0)
            return posixErrorFromErrno("rmdir " + target);
        covered = st;
    }
    if (::rename((m_volumes + "/" + v.uuid).c_str(), host->c_str()) != 0) {
        auto e = posixErrorFromErrno("mount " + v.bsdName() + " at " + target);
        if (covered) {
            (void)::mkdir(host->c_str(), covered->st_mode & 07777);
            (void)::chown(host->c_str(), covered->st_uid, covered->st_gid);
        }
        return e;
    }
    v.mountPoint = target;
    v.mountOptions = std::move(options);
    v.coveredMode.reset();
    if (covered) {
        v.coveredMode = covered->st_mode & 07777;
        v.coveredUid = covered->st_uid;
        v.coveredGid = covered->st_gid;
    }
    s.dirty = true;
    diskLog().info("mounted %{public}@ (%{public}@) at %{public}@", v.bsdName(), v.name, target);
    return {};
}

Result<void> DiskHost::unmountLocked(State& s, VolumeRecord& v, bool force)
{
    if (!v.mountPoint)
        return err(DarwinErrno::kEINVAL, v.bsdName() + " is not mounted");
    if (v.isRoot)
        return err(DarwinErrno::kEBUSY, "the root volume stays mounted");
    auto host = hostPath(*v.mountPoint);
    if (!host)
        return std::move(host).error();
    const std::string canon = tree::canonical(*host);
    // Volumes mounted inside this one go first, or they would travel with it.
    for (auto& o : s.world.volumes) {
        if (o.uuid == v.uuid || !o.mountPoint || o.isRoot)
            continue;
        auto p = hostPath(*o.mountPoint);
        if (!p)
            continue;
        const std::string oc = tree::canonical(*p);
        if (oc.compare(0, canon.size() + 1, canon + "/") == 0) {
            if (!force)
                return err(DarwinErrno::kEBUSY, o.name + " is mounted inside " + v.name);
            QSX_TRY(unmountLocked(s, o, true));
        }
    }
    if (!force && busy(canon))
        return err(DarwinErrno::kEBUSY, v.name + " has open files");
    if (::rename(host->c_str(), (m_volumes + "/" + v.uuid).c_str()) != 0)
        return posixErrorFromErrno("unmount " + v.bsdName());
    if (v.coveredMode) {
        (void)::mkdir(host->c_str(), *v.coveredMode);
        (void)::chmod(host->c_str(), *v.coveredMode);
        (void)::chown(host->c_str(), v.coveredUid, v.coveredGid);
    }
    diskLog().info("unmounted %{public}@ from %{public}@", v.bsdName(), *v.mountPoint);
    v.mountPoint.reset();
    v.mountOptions.clear();
    v.coveredMode.reset();
    s.dirty = true;
    return {};
}

Result<void> DiskHost::mountVolume(const std::string& bsdName, std::optional<std::string> path, std::vector<std::string> options)
{
    auto r = transact([&](State& s) -> Result<void> {
        VolumeRecord* v = s.volumeByBSDName(bsdName);
        if (!v)
            return err(DarwinErrno::kENOENT, "no volume " + bsdName);
        return mountLocked(s, *v, std::move(path), std::move(options));
    });
    publish();
    return r;
}

Result<void> DiskHost::unmountVolume(const std::string& bsdName, bool force)
{
    auto r = transact([&](State& s) -> Result<void> {
        VolumeRecord* v = s.volumeByBSDName(bsdName);
        if (!v)
            return err(DarwinErrno::kENOENT, "no volume " + bsdName);
        return unmountLocked(s, *v, force);
    });
    publish();
    return r;
}

// ---- reverts and restart -------------------------------------------------------------------------

Result<void> DiskHost::revertLocked(State& s, VolumeRecord& v)
{
    if (!v.armedSnapshot || v.mounted())
        return {};
    const std::uint64_t id = v.armedSnapshot;
    auto& list = s.snapshots[v.uuid];
    const bool known = std::any_of(list.begin(), list.end(), [&](const SnapshotRecord& r) { return r.id == id; });
    if (!known) {
        v.armedSnapshot = 0;
        s.dirty = true;
        return {};
    }
    const std::string folder = m_volumes + "/" + v.uuid;
    const std::string fresh = folder + ".revert-new", old = folder + ".revert-old";
    QSX_TRY(tree::remove(fresh));
    QSX_TRY(tree::remove(old));
    QSX_TRY(tree::copy(m_state + "/snapshots/" + v.uuid + "/" + std::to_string(id), fresh, {}));
    if (::rename(folder.c_str(), old.c_str()) != 0)
        return posixErrorFromErrno("revert: set aside " + folder);
    if (::rename(fresh.c_str(), folder.c_str()) != 0) {
        auto e = posixErrorFromErrno("revert: swap in " + fresh);
        (void)::rename(old.c_str(), folder.c_str());
        return e;
    }
    v.armedSnapshot = 0;
    QSX_TRY(saveNow(s));
    diskLog().info("reverted %{public}@ (%{public}@) to snapshot %llu", v.bsdName(), v.name, static_cast<unsigned long long>(id));
    return tree::remove(old);
}

Result<void> DiskHost::unmountAll()
{
    auto r = transact([&](State& s) -> Result<void> {
        std::vector<std::pair<std::size_t, std::size_t>> order; // (depth, index)
        for (std::size_t i = 0; i < s.world.volumes.size(); ++i)
            if (const auto& v = s.world.volumes[i]; v.mountPoint && !v.isRoot)
                if (auto p = hostPath(*v.mountPoint))
                    order.emplace_back(tree::canonical(*p).size(), i);
        std::sort(order.rbegin(), order.rend());
        std::optional<ErrorObject> first;
        for (auto [depth, i] : order)
            if (s.world.volumes[i].mountPoint)
                if (auto u = unmountLocked(s, s.world.volumes[i], true); !u && !first)
                    first = u.error();
        if (first)
            return *first;
        return {};
    });
    publish();
    return r;
}

Result<void> DiskHost::recoverInterruptedReverts()
{
    return transact([&](State& s) -> Result<void> {
        for (auto& v : s.world.volumes) {
            if (v.isRoot)
                continue;
            const std::string folder = m_volumes + "/" + v.uuid;
            const std::string fresh = folder + ".revert-new", old = folder + ".revert-old";
            if (tree::exists(old)) {
                if (!tree::exists(folder)) {
                    if (::rename(old.c_str(), folder.c_str()) != 0)
                        return posixErrorFromErrno("roll back " + folder);
                } else if (v.armedSnapshot && !v.mounted()) {
                    // The swap went through but was never recorded: undo it; the revert stays armed.
                    QSX_TRY(tree::remove(folder));
                    if (::rename(old.c_str(), folder.c_str()) != 0)
                        return posixErrorFromErrno("roll back " + folder);
                } else {
                    QSX_TRY(tree::remove(old));
                }
                diskLog().info("rolled back an interrupted revert of %{public}@", v.name);
            }
            QSX_TRY(tree::remove(fresh));
            // Snapshot trees without a record are half-made.
            const std::string dir = m_state + "/snapshots/" + v.uuid;
            if (DIR* d = ::opendir(dir.c_str())) {
                std::vector<std::string> stale;
                while (dirent* e = ::readdir(d)) {
                    std::string n = e->d_name;
                    if (n == "." || n == "..")
                        continue;
                    const auto& list = s.snapshots[v.uuid];
                    bool known = std::any_of(list.begin(), list.end(), [&](auto& r) { return std::to_string(r.id) == n; });
                    if (!known)
                        stale.push_back(dir + "/" + n);
                }
                ::closedir(d);
                for (const auto& p : stale)
                    QSX_TRY(tree::remove(p));
            }
        }
        return {};
    });
}

Result<void> DiskHost::applyArmedReverts()
{
    return transact([&](State& s) -> Result<void> {
        std::optional<ErrorObject> first;
        for (auto& v : s.world.volumes)
            if (v.armedSnapshot && !v.mounted())
                if (auto r = revertLocked(s, v); !r && !first) {
                    diskLog().error("revert of %{public}@ failed: %{public}@", v.name, r.error());
                    first = r.error();
                }
        if (first)
            return *first;
        return {};
    });
}

Result<void> DiskHost::mountAtBoot()
{
    auto r = transact([&](State& s) -> Result<void> {
        std::vector<VolumeRecord*> order;
        for (auto& v : s.world.volumes)
            order.push_back(&v);
        auto rank = [](const VolumeRecord* v) { return v->isRoot ? 0 : v->hasRole("Data") ? 1 : 2; };
        std::stable_sort(order.begin(), order.end(), [&](auto* a, auto* b) { return rank(a) < rank(b); });
        std::optional<ErrorObject> first;
        for (VolumeRecord* v : order) {
            if (v->mounted() || (!v->isRoot && bootSkipped(*v)))
                continue;
            std::optional<std::string> where;
            if (v->hasRole("Data") && !v->isRoot) {
                QSX_TRY(ensureDirs(m_fs + "/System/Volumes"));
                where = "/System/Volumes/Data";
            }
            if (auto m = mountLocked(s, *v, where, {}); !m && !first) {
                diskLog().error("boot mount of %{public}@ failed: %{public}@", v->name, m.error());
                first = m.error();
            }
        }
        if (first)
            return *first;
        return {};
    });
    publish();
    return r;
}

Result<void> DiskHost::bootVolumes()
{
    QSX_TRY(unmountAll());
    QSX_TRY(recoverInterruptedReverts());
    QSX_TRY(applyArmedReverts());
    return mountAtBoot();
}

// ---- snapshots -----------------------------------------------------------------------------------

namespace {

Result<void> checkName(const std::string& name)
{
    if (name.empty() || name.find('\0') != std::string::npos || name.find('/') != std::string::npos)
        return err(DarwinErrno::kEINVAL, "bad snapshot name");
    if (name.size() > 255)
        return err(DarwinErrno::kENAMETOOLONG, "snapshot name too long");
    return {};
}

} // namespace

// The volume a snapshot call names, with the checks every such call shares.
#define QSX_SNAPSHOT_VOLUME(s, uuid, op)                                                    \
    QSX_TRY(checkFault(op, uuid));                                                          \
    VolumeRecord* v = s.volume(uuid);                                                       \
    if (!v || !v->mounted())                                                                \
        return err(DarwinErrno::kENXIO, "volume " + uuid + " is not mounted");              \
    if (!v->snapshotCapable)                                                                \
        return err(DarwinErrno::kENOTSUP, v->name + " does not support snapshots");

Result<bool> DiskHost::snapshotSupport(const std::string& uuid)
{
    return transact([&](State& s) -> Result<bool> {
        QSX_TRY(checkFault(kFaultVolumeCapabilities, uuid));
        VolumeRecord* v = s.volume(uuid);
        if (!v || !v->mounted())
            return err(DarwinErrno::kENXIO, "volume " + uuid + " is not mounted");
        return v->snapshotCapable;
    });
}

Result<void> DiskHost::snapshotCreate(const std::string& uuid, const std::string& name)
{
    return transact([&](State& s) -> Result<void> {
        QSX_SNAPSHOT_VOLUME(s, uuid, kFaultSnapshotCreate);
        QSX_TRY(checkName(name));
        if (v->isRoot)
            return err(DarwinErrno::kEPERM, "the system volume is sealed");
        if (s.snapshot(uuid, name))
            return err(DarwinErrno::kEEXIST, "snapshot " + name + " exists");
        auto folder = hostPath(*v->mountPoint);
        if (!folder)
            return std::move(folder).error();
        const std::uint64_t id = s.nextSnapshot++;
        const std::string dir = m_state + "/snapshots/" + uuid;
        QSX_TRY(ensureDir(dir, 0700));
        const std::string partial = dir + "/" + std::to_string(id) + ".partial";
        (void)tree::remove(partial);
        if (auto c = tree::copy(*folder, partial, mountPointsInside(s, *v)); !c) {
            (void)tree::remove(partial);
            return c;
        }
        if (::rename(partial.c_str(), (dir + "/" + std::to_string(id)).c_str()) != 0)
            return posixErrorFromErrno("snapshot " + name);
        s.snapshots[uuid].push_back(SnapshotRecord { id, name, currentClock().now().unixSeconds() });
        s.dirty = true;
        return {};
    });
}

Result<void> DiskHost::snapshotRename(const std::string& uuid, const std::string& from, const std::string& to)
{
    return transact([&](State& s) -> Result<void> {
        QSX_SNAPSHOT_VOLUME(s, uuid, kFaultSnapshotRename);
        QSX_TRY(checkName(to));
        SnapshotRecord* r = s.snapshot(uuid, from);
        if (!r)
            return err(DarwinErrno::kENOENT, "no snapshot " + from);
        if (s.snapshot(uuid, to))
            return err(DarwinErrno::kEEXIST, "snapshot " + to + " exists");
        r->name = to;
        s.dirty = true;
        return {};
    });
}

Result<void> DiskHost::snapshotDelete(const std::string& uuid, const std::string& name)
{
    return transact([&](State& s) -> Result<void> {
        QSX_SNAPSHOT_VOLUME(s, uuid, kFaultSnapshotDelete);
        SnapshotRecord* r = s.snapshot(uuid, name);
        if (!r)
            return err(DarwinErrno::kENOENT, "no snapshot " + name);
        const std::uint64_t id = r->id;
        QSX_TRY(tree::remove(m_state + "/snapshots/" + uuid + "/" + std::to_string(id)));
        std::erase_if(s.snapshots[uuid], [&](const SnapshotRecord& e) { return e.id == id; });
        if (v->armedSnapshot == id)
            v->armedSnapshot = 0; // nothing left to revert to
        s.dirty = true;
        return {};
    });
}

Result<void> DiskHost::snapshotRevert(const std::string& uuid, const std::string& name)
{
    return transact([&](State& s) -> Result<void> {
        QSX_SNAPSHOT_VOLUME(s, uuid, kFaultSnapshotRevert);
        if (v->isRoot)
            return err(DarwinErrno::kEPERM, "the system volume is sealed");
        SnapshotRecord* r = s.snapshot(uuid, name);
        if (!r)
            return err(DarwinErrno::kENOENT, "no snapshot " + name);
        v->armedSnapshot = r->id;
        s.dirty = true;
        return {};
    });
}

Result<std::vector<SnapshotRecord>> DiskHost::snapshotList(const std::string& uuid)
{
    return transact([&](State& s) -> Result<std::vector<SnapshotRecord>> {
        QSX_SNAPSHOT_VOLUME(s, uuid, kFaultSnapshotList);
        (void)v;
        auto list = s.snapshots[uuid];
        std::sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.id < b.id; });
        return list;
    });
}

// ---- DiskArbitration -----------------------------------------------------------------------------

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

// Asks every session to approve `kind` on the disk; the first dissent wins. Not found when there is no
// such disk.
std::optional<DADissenterInfo> dissentOf(const Result<World>& w, std::mutex& mutex, const Sessions& sessions, ApprovalKind kind, const std::string& bsdName)
{
    std::optional<Dictionary> desc = w ? describeDisk(*w, bsdName) : std::nullopt;
    if (!desc)
        return DADissenterInfo { kDAReturnNotFound, std::nullopt };
    // No lock is held here: approvers may mount the volume themselves.
    for (auto& sink : sinksOf(mutex, sessions))
        if (auto dissent = sink->approve(kind, bsdName, *desc))
            return dissent;
    return std::nullopt;
}

std::optional<DADissenterInfo> dissentOf(const Result<void>& r)
{
    return r ? std::nullopt : std::optional<DADissenterInfo>(DADissenterInfo { statusOf(r.error()), std::nullopt });
}

} // namespace

Result<std::uint64_t> DiskHost::openSession(std::shared_ptr<DiskSessionSink> sink)
{
    QSX_TRY(transact([&](State&) { return checkFault(kFaultSessionCreate, {}); }));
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

void DiskHost::requestMount(const std::string& bsdName, std::optional<std::string> path, std::uint32_t options, DARequestCompletion done)
{
    (void)options;
    auto self = shared_from_this();
    m_arbitration.async([self, bsdName, path, done = std::move(done)] {
        if (auto dissent = dissentOf(self->world(), self->m_sessionsMutex, self->m_sessions, ApprovalKind::Mount, bsdName)) {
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
        if (auto dissent = dissentOf(self->world(), self->m_sessionsMutex, self->m_sessions, ApprovalKind::Unmount, bsdName)) {
            done(dissent);
            return;
        }
        const bool force = (options & 0x00080000u) != 0;
        done(dissentOf(self->unmountVolume(bsdName, force)));
    });
}

} // namespace qsx::disk

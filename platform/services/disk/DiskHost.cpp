/*
 * Opens one machine's disk world and answers where its files are. open() builds the object,
 * creates the folders and runs an empty transaction to prove that the stored state can be used.
 * The constructor derives the paths from the machine folder, without its trailing slashes. Lookups
 * such as world() and volumeFolder() go through transact, so they see the state as stored at that
 * moment.
 */
#include "platform/services/disk/DiskHost.h"

#include "platform/core/Files.h"
#include "platform/core/PathMapper.h"
#include "platform/services/disk/DiskHostTransaction.h"


namespace qsx::disk {

const Logger& diskLog()
{
    static const Logger log("com.qsx.platform.disk", "host");
    return log;
}

Result<void> ensureDir(const std::string& path, mode_t mode)
{
    auto made = files::makeFolder(files::HostPath { path }, mode);
    if (made)
        return {};
    if (!isPosixError(made.error(), DarwinErrno::kEEXIST))
        return made;
    // Something is there: only a folder (or a link to one) will do.
    QSX_TRY_ASSIGN(auto st, files::status(files::HostPath { path }));
    if (!st.isFolder())
        return err(DarwinErrno::kENOTDIR, path + " is not a folder");
    return {};
}

Result<void> ensureDirs(const std::string& path)
{
    // The search starts at index 1, past a leading slash: for "/a/b" it makes "/a", then, when no
    // slash is left, the whole path.
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        const std::string cur = path.substr(0, pos);
        if (!cur.empty())
            QSX_TRY(ensureDir(cur));
    }
    return {};
}

namespace {

std::string withoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

} // namespace

DiskHost::DiskHost(std::string machineDir)
    : m_machine(withoutTrailingSlashes(std::move(machineDir)))
    , m_fs(m_machine + "/fs")
    , m_volumes(m_machine + "/volumes")
    , m_state(m_machine + "/state/disk")
    , m_store(m_state)
    , m_arbitration(dispatch::Queue::serial("com.qsx.platform.disk.arbitration"))
{
}

Result<std::shared_ptr<DiskHost>> DiskHost::open(std::string machineDir)
{
    std::shared_ptr<DiskHost> host(new DiskHost(std::move(machineDir)));
    QSX_TRY(ensureDirs(host->m_fs));
    QSX_TRY(ensureDirs(host->m_volumes));
    // The state folder must exist before the first transaction, which locks a file inside it.
    QSX_TRY(ensureDirs(host->m_state + "/snapshots"));
    // Read once now, so that a state that cannot be used stops the machine here rather than at its
    // first disk call.
    QSX_TRY(host->transact([](DiskState&) -> Result<void> { return {}; }));
    return host;
}

DiskHost::~DiskHost()
{
    waitForSweep();
    // Queued requests hold a shared_ptr to the host, so the last one may destroy it on this queue,
    // where a sync would wait for itself forever.
    if (!m_arbitration.isCurrent())
        m_arbitration.sync([] { });
}

Result<std::string> DiskHost::hostPath(const std::string& macPath) const
{
    return PathMapper::mapBelow(m_fs, macPath);
}

Result<void> DiskHost::saveNow(DiskState& s)
{
    s.dirty = true;
    return m_store.save(s);
}

Result<World> DiskHost::world()
{
    return transact([&](DiskState& s) -> Result<World> { return s.world; });
}

Result<std::string> DiskHost::volumeFolder(const std::string& uuid)
{
    return transact([&](DiskState& s) -> Result<std::string> {
        VolumeRecord* v = s.volume(uuid);
        if (!v)
            return err(DarwinErrno::kENOENT, "no volume " + uuid);
        // Checked first: the root's files stay in fs/ whatever its record gives as mount point.
        if (v->isRoot)
            return m_fs;
        if (v->mountPoint)
            return hostPath(*v->mountPoint);
        return m_volumes + "/" + v->uuid;
    });
}

} // namespace qsx::disk

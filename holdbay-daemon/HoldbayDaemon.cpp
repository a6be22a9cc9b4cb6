/*
 * Keeps one APFS volume, the Holdbay, mounted at a fixed folder and creates it when it is missing.
 * Start-up reads the stored UUID and either watches for that volume or, on a thawed startup
 * volume, makes one, stores its UUID and then watches it. The Disk Arbitration callbacks refuse
 * the system's own mount, mount the volume themselves and hold a lock file open on it. Uninstall
 * has to release that file and the callbacks before the volume can be deleted. The UUID and the
 * callback tokens are shared between queues and guarded by m_mutex.
 */
#include "holdbay-daemon/HoldbayDaemon.h"

#include "apfs-common/QSXConstants.h"
#include "holdbay-daemon/HoldbayConnectionHandler.h"
#include "platform/core/Errors.h"
#include "platform/core/OSVersion.h"
#include "platform/core/PathMapper.h"
#include "platform/dispatch/Group.h"
#include "platform/dispatch/RunLoopDriver.h"
#include "platform/dispatch/SignalSource.h"
#include "platform/services/disk/DiskRegistry.h"
#include "platform/services/disk/Snapshots.h"
#include "platform/services/disk/VolumeResources.h"
#include "platform/services/launchd/Launchd.h"
#include "platform/services/preferences/Preferences.h"
#include "platform/xpc/XpcTransaction.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qsx::holdbay {

using namespace disk;
using namespace std::chrono_literals;

namespace {

// Counted from start-up. A volume that has not appeared by then is looked up in the registry
// before a new one is made.
constexpr auto kWaitForVolume = 20s;
// The time an appeared but unmounted volume gets to be mounted in the usual way before the daemon
// asks for the mount itself.
constexpr auto kExplicitMountDelay = 10s;
constexpr auto kUnmountRetryDelay = 5s;
constexpr auto kCreateWait = 5s;
// Counts the repeats after the first request: the values 3, 2, 1 and 0 make at most four requests,
// with three waits of 5 seconds between them.
constexpr int kUnmountRetries = 3;

const char* const kLockFileName = ".com.tessaril.holdbay";

// The log prints Darwin error numbers, while errno holds the host's. Call it straight after the
// failing call, since another call may change errno.
int darwinErrno() { return static_cast<int>(darwinErrnoFromLinux(errno)); }

// A path that cannot be mapped becomes an empty one, on which stat, rmdir and opendir fail.
std::string hostOf(const std::string& mac) { return PathMapper::map(mac).valueOr(std::string()); }

// mkdir without intermediate folders, then root:wheel and `mode` (not reduced by the umask).
Result<void> makeOwnedDirectory(const std::string& mac, mode_t mode)
{
    auto host = PathMapper::map(mac);
    if (!host)
        return std::move(host).error();
    // The folder starts closed to others and gets its final mode after the owner is set. An
    // existing folder is an error here (EEXIST), so callers look first.
    if (::mkdir(host->c_str(), 0700) != 0)
        return posixErrorFromErrno("mkdir " + mac);
    if (::chown(host->c_str(), 0, 0) != 0 || ::chmod(host->c_str(), mode) != 0)
        return posixErrorFromErrno("set attributes of " + mac);
    return {};
}

// Whether the host folder exists and holds nothing.
bool isEmptyDirectory(const std::string& host)
{
    DIR* dir = ::opendir(host.c_str());
    // A folder that is missing or cannot be read counts as not empty, so callers will not treat it
    // as free to use.
    if (!dir)
        return false;
    bool empty = true;
    while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") {
            empty = false;
            break;
        }
    }
    ::closedir(dir);
    return empty;
}

// Gives nothing for an unmounted volume, which has no path in its description. Callers rely on
// this to tell "mounted elsewhere" from "not mounted".
std::optional<std::string> volumePathOf(const Dictionary& description)
{
    const Value* p = find(description, kDADiskDescriptionVolumePathKey);
    if (!p || !p->url())
        return std::nullopt;
    return pathOfFileUrl(*p->url());
}

// Falls back to the text as given. Both sides of a comparison go through here, so two spellings of
// one path compare equal.
std::string normalized(const std::string& mac) { return PathMapper::normalize(mac).valueOr(mac); }

// The key is the UUID when guarding a known volume and the name while a new one is being made, as
// its UUID is not known yet. The other entries narrow the match to mountable, local, internal APFS
// volumes.
Dictionary holdbayMatch(const std::string& key, const std::string& value)
{
    return Dictionary { { key, value }, { kDADiskDescriptionVolumeMountableKey, true }, { kDADiskDescriptionVolumeNetworkKey, false },
        { kDADiskDescriptionDeviceInternalKey, true }, { kDADiskDescriptionVolumeKindKey, "apfs" } };
}

class SystemTools final : public HoldbayTools {
public:
    ToolRun run(const std::string& path, const std::vector<std::string>& arguments,
        const std::function<void(const std::string&)>& errorText) override
    {
        Task task(path);
        task.setArguments(arguments);
        task.setPipe(Task::Stream::StandardError);
        // Set before the launch, so that what the tool writes early on is passed to the callback
        // too.
        task.setReadabilityHandler(Task::Stream::StandardError, [errorText](const Data& chunk) {
            if (!chunk.empty() && errorText)
                errorText(std::string(chunk.begin(), chunk.end()));
        });
        ToolRun result;
        // With a launch error the reason and status are not filled in from a process, so callers
        // look at launchError first.
        if (auto launched = task.launch(); !launched) {
            result.launchError = launched.error();
            return result;
        }
        task.waitUntilExit();
        result.reason = task.terminationReason();
        result.status = task.terminationStatus();
        return result;
    }
};

} // namespace

std::shared_ptr<HoldbayTools> systemTools() { return std::make_shared<SystemTools>(); }

std::optional<Uuid> usableUUID(const std::string& text)
{
    auto u = Uuid::parse(text);
    // A null UUID parses without error but is refused just like text that does not parse.
    if (!u || u->isNull())
        return std::nullopt;
    return u;
}

// ---- the object ------------------------------------------------------------------------------------

HoldbayDaemon::HoldbayDaemon(std::shared_ptr<HoldbayTools> tools, std::string applicationSupport)
    : m_tools(std::move(tools))
{
    m_tessaril = applicationSupport + "/Tessaril";
    m_private = m_tessaril + "/Private";
    m_mountPoint = m_private + "/Holdbay";
    // Lies inside the mounted volume, so an open descriptor on it makes an ordinary unmount fail
    // as busy.
    m_lockFile = m_mountPoint + "/" + kLockFileName;
}

HoldbayDaemon::~HoldbayDaemon()
{
    m_handler.reset();
    closeLockFile();
}

std::shared_ptr<HoldbayDaemon> HoldbayDaemon::create(std::shared_ptr<HoldbayTools> tools)
{
    const std::string applicationSupport = "/Library/Application Support";
    if (!PathMapper::map(applicationSupport))
        return nullptr;
    // The callbacks and timers below use weak_from_this, which works only while a shared_ptr owns
    // the object.
    return std::shared_ptr<HoldbayDaemon>(new HoldbayDaemon(std::move(tools), applicationSupport));
}

std::shared_ptr<HoldbayDaemon> HoldbayDaemon::sharedDaemon()
{
    // Made on first use and then kept; if creation gives a null pointer, later calls get that same
    // null pointer.
    static std::shared_ptr<HoldbayDaemon> shared = create(systemTools());
    return shared;
}

// Serial, so the disk callbacks and the delayed checks run one at a time and a check sees the
// finished work of an earlier callback. The mount tool also runs on this queue, so a slow mount
// holds up what follows it.
dispatch::Queue HoldbayDaemon::diskArbitrationQueue()
{
    static dispatch::Queue queue = dispatch::Queue::serial("com.tessaril.diskarbitration");
    return queue;
}

Url HoldbayDaemon::mountPointURL() const { return directoryFileUrl(m_mountPoint); }

std::optional<std::string> HoldbayDaemon::uuid() const
{
    std::lock_guard l(m_mutex);
    if (!m_uuid)
        return std::nullopt;
    return m_uuid->string();
}

bool HoldbayDaemon::monitoring() const
{
    std::lock_guard l(m_mutex);
    return !m_tokens.empty();
}

// ---- run -------------------------------------------------------------------------------------------

int HoldbayDaemon::run()
{
    m_init.debug("Starting");
    // Signals are taken from a signalfd, so "ignoring" them means keeping them blocked in every thread.
    if (dispatch::blockSignalsAtStart({ SIGTERM }) != 0) {
        m_init.error("Failed to ignore SIGTERM");
        std::exit(71);
    }
    if (dispatch::blockSignalsAtStart({ SIGINT }) != 0) {
        m_init.error("Failed to ignore SIGINT");
        std::exit(71);
    }
    dispatch::RunLoopDriver driver;
    if (!driver.install()) {
        m_init.error("Failed to install the main run loop");
        return 1;
    }
    // Without a source the daemon still runs; launchd's SIGKILL ends it.
    std::unique_ptr<dispatch::SignalSource> term, interrupt;
    if (auto created = dispatch::SignalSource::create(SIGTERM, dispatch::Queue::main()); created) {
        term = std::move(*created);
        term->setEventHandler([this, &driver] {
            m_init.debug("Received SIGTERM");
            driver.stop();
        });
        term->resume();
    } else {
        m_init.error("Failed to watch SIGTERM: %{public}@", created.error());
    }
    if (auto created = dispatch::SignalSource::create(SIGINT, dispatch::Queue::main()); created) {
        interrupt = std::move(*created);
        interrupt->setEventHandler([&driver] { driver.stop(); });
        interrupt->resume();
    } else {
        m_init.error("Failed to watch SIGINT: %{public}@", created.error());
    }
    // Work that start-up sends to the main queue, such as the end of a creation, waits until the
    // run loop starts on the next line.
    startUp(true);
    driver.run();
    finish();
    // The handlers refer to the local driver, so the signal sources go before it does.
    term.reset();
    interrupt.reset();
    m_handler.reset();
    dispatch::uninstallMainQueueDriver(driver);
    return 0;
}

void HoldbayDaemon::startUp(bool serve)
{
    makeFolders();
    // Comes before the watch starts, so that a folder left from an earlier run is gone when the
    // first mount approval wants to create it.
    clearStaleMountPoint();
    readUUID();
    m_session = DASessionCreate();
    // With a UUID, a volume is expected and the delayed check decides about a missing one. Without
    // a UUID, a volume is made at once if the startup volume is thawed; otherwise nothing more is
    // tried in this run.
    if (uuid()) {
        startMonitoringHoldbay();
        std::weak_ptr<HoldbayDaemon> weak = weak_from_this();
        // The timer is not cancelled when the volume appears: the check still runs and returns at
        // once, because m_waitingForVolume is false by then.
        diskArbitrationQueue().after(kWaitForVolume, [weak] {
            if (auto self = weak.lock())
                self->waitForVolumeCheck();
        });
    } else if (thawed()) {
        beginCreation();
    } else {
        m_init.log("Startup volume not thawed. Can not create Holdbay.");
    }
    if (serve) {
        // Stays invalid when the check-in fails or does not list the service, in which case the
        // handler listens by service name.
        FileDescriptor socket;
        if (auto checkIn = launchd::checkIn(); checkIn) {
            auto it = checkIn->machServices.find(kHoldbayServiceName);
            if (it != checkIn->machServices.end())
                socket = it->second;
        }
        m_handler = HoldbayConnectionHandler::create(weak_from_this(), socket);
        if (m_handler) {
            // A plain pointer into m_handler, valid just as long as the handler is.
            m_listener = &m_handler->listener();
            if (auto r = m_listener->resume(); !r)
                m_init.error("Error resuming XPC listener: %{public}@", errorDescription(r.error()));
        }
    }
}

void HoldbayDaemon::finish()
{
    if (uuid())
        stopMonitoringHoldbay();
    m_init.debug("Terminating");
}

void HoldbayDaemon::makeFolders()
{
    auto exists = [](const std::string& mac) {
        struct stat st;
        return ::stat(hostOf(mac).c_str(), &st) == 0;
    };
    // If the inner folder exists, so does its parent, and neither is touched.
    if (exists(m_private))
        return;
    if (!exists(m_tessaril)) {
        if (auto r = makeOwnedDirectory(m_tessaril, 0755); !r) {
            m_init.error("Error creating \"Tessaril\" folder: %{public}@", errorDescription(r.error()));
            return;
        }
    }
    // Mode 0711 lets other users pass through to a path they know but not list the folder. The
    // parent's 0755 allows listing too.
    if (auto r = makeOwnedDirectory(m_private, 0711); !r)
        m_init.error("Error creating \"Private\" folder: %{public}@", errorDescription(r.error()));
}

void HoldbayDaemon::clearStaleMountPoint()
{
    // There are three outcomes: a mounted volume stays, a plain folder is removed if it is empty,
    // and a missing path is the normal case and is not logged.
    auto volume = isVolume(m_mountPoint);
    if (volume) {
        // Only an empty folder goes: anything inside it would be somebody's data.
        if (!*volume && ::rmdir(hostOf(m_mountPoint).c_str()) != 0)
            m_init.error("Error removing mount point: %{public}@", errorDescription(posixErrorFromErrno("rmdir " + m_mountPoint)));
    } else if (!isError(volume.error(), kCocoaErrorDomain, static_cast<std::int64_t>(CocoaError::FileReadNoSuchFile))) {
        m_init.error("Error checking mount point: %{public}@", errorDescription(volume.error()));
    }
}

void HoldbayDaemon::readUUID()
{
    // Domain, user and host must be the same as in creationFinished, or a stored UUID would not be
    // found and another volume would be made at the next start.
    Value value = prefs::CFPreferencesCopyValue(kHoldbayUUIDKey, kHoldbayPreferencesDomain, prefs::kCFPreferencesAnyUser,
        prefs::kCFPreferencesCurrentHost);
    const std::string* text = value.string();
    if (!text) {
        m_init.error("Missing Holdbay UUID");
        return;
    }
    (void)adoptUUID(*text);
}

// Takes both the stored text and the UUID of a new volume. Text that is refused leaves an earlier
// m_uuid as it was.
std::optional<Uuid> HoldbayDaemon::adoptUUID(const std::string& text)
{
    auto parsed = usableUUID(text);
    if (!parsed) {
        m_init.error("\"%{public}@\" is not a valid UUID", text);
        return std::nullopt;
    }
    std::lock_guard l(m_mutex);
    m_uuid = parsed;
    return parsed;
}

bool HoldbayDaemon::isHoldbayKnownToRegistry(const std::string& uuid)
{
    // Asks the I/O Registry rather than Disk Arbitration, so it also finds a volume that exists
    // but has not been reported to the callbacks.
    std::vector<IOMediaRef> found;
    Dictionary matching { { kIOProviderClassKey, "IOMedia" }, { kIOPropertyMatchKey, Dictionary { { "UUID", uuid } } } };
    return IOServiceGetMatchingServices(matching, found) == kIOReturnSuccess && !found.empty();
}

void HoldbayDaemon::waitForVolumeCheck()
{
    // Cleared by diskAppeared as soon as the volume shows up, mounted or not.
    if (!m_waitingForVolume)
        return;
    m_init.log("Timed out waiting for Holdbay");
    // A volume that is only slow to appear holds quiescord's settings: replacing it with an empty one
    // would lose them. Only a volume that no longer exists is replaced.
    if (auto known = uuid(); known && isHoldbayKnownToRegistry(*known)) {
        m_init.error("Holdbay %{public}@ exists but has not appeared; keeping it", *known);
        return;
    }
    if (thawed()) {
        // The old callbacks match the old UUID. startMonitoringHoldbay returns early while tokens
        // are left, so without this step the new volume would go unwatched.
        stopMonitoringHoldbay();
        beginCreation();
    } else {
        m_init.log("Startup volume not thawed. Can not create new Holdbay.");
    }
}

void HoldbayDaemon::beginCreation()
{
    // The open transaction keeps launchd from treating the daemon as idle while a volume is being
    // made. It is ended on the main queue after creationFinished has run, and also if the daemon
    // is gone by then.
    xpcTransactionBegin();
    std::weak_ptr<HoldbayDaemon> weak = weak_from_this();
    createHoldbayWithCompletionHandler([weak](std::optional<std::string> uuid, std::optional<ErrorObject>) {
        dispatch::Queue::main().async([weak, uuid] {
            if (auto self = weak.lock())
                self->creationFinished(uuid);
            xpcTransactionEnd();
        });
    });
}

void HoldbayDaemon::creationFinished(std::optional<std::string> text)
{
    // No text means that creation failed; the step that failed has already logged the reason.
    if (!text)
        return;
    auto parsed = adoptUUID(*text);
    if (!parsed)
        return;
    // Adopted in memory first, then written out, then watched. startMonitoringHoldbay reads the
    // UUID from memory, and the synchronised preference is what lets the next start find this
    // volume instead of making another.
    prefs::CFPreferencesSetValue(kHoldbayUUIDKey, parsed->string(), kHoldbayPreferencesDomain, prefs::kCFPreferencesAnyUser,
        prefs::kCFPreferencesCurrentHost);
    prefs::CFPreferencesSynchronize(kHoldbayPreferencesDomain, prefs::kCFPreferencesAnyUser, prefs::kCFPreferencesCurrentHost);
    startMonitoringHoldbay();
    m_init.log("Created new Holdbay");
}

bool HoldbayDaemon::thawed()
{
    std::string volumePath = "/";
    if (operatingSystemVersion() >= OperatingSystemVersion { 10, 15, 0 }) {
        auto session = DASessionCreate();
        if (!session) {
            m_init.error("Could not create disk arbitration session");
            return false;
        }
        auto root = DADiskCreateFromVolumePath(session, "/");
        if (!root) {
            m_init.error("Could not get DADiskRef for \"/\"");
            return false;
        }
        auto media = DADiskCopyIOMedia(root);
        // The System and Data volumes carry the same group UUID, which leads from "/" to its
        // partner.
        auto group = media ? IORegistryEntrySearchProperty(media, "VolGroupUUID", false) : std::nullopt;
        if (!group || !group->string()) {
            m_init.error("Could not find corresponding Data volume");
            return false;
        }
        std::vector<IOMediaRef> services;
        Dictionary matching { { kIOProviderClassKey, "IOService" }, { kIOPropertyMatchKey, Dictionary { { "VolGroupUUID", *group } } } };
        if (IOReturn kr = IOServiceGetMatchingServices(matching, services); kr != kIOReturnSuccess) {
            Logger().error("Could not get matching services: 0x%08X", static_cast<std::uint32_t>(kr));
            return false;
        }
        IOMediaRef dataMedia;
        for (const auto& entry : services) {
            auto roles = IORegistryEntrySearchProperty(entry, "Role", true);
            if (roles && roles->array())
                for (const Value& role : *roles->array())
                    if (role.string() && *role.string() == "Data")
                        dataMedia = entry;
            // The loop over the roles sets dataMedia but does not leave the outer loop, so this
            // test ends the search at the first entry with the Data role.
            if (dataMedia)
                break;
        }
        if (!dataMedia) {
            m_init.error("Could not find corresponding Data volume");
            return false;
        }
        auto description = DADiskCopyDescription(DADiskCreateFromIOMedia(session, dataMedia));
        if (!description) {
            m_init.error("Could not get description for corresponding Data volume");
            return false;
        }
        auto path = volumePathOf(*description);
        // A Data volume that is not mounted has no path to open, so its snapshots cannot be
        // listed.
        if (!path) {
            m_init.error("Corresponding Data volume not mounted");
            return false;
        }
        volumePath = *path;
    }
    int fd = openVolumeRoot(volumePath);
    if (fd < 0) {
        m_init.error("Error %{darwin.errno}d in open", errno);
        return false;
    }
    // Closes the descriptor on each of the returns below, the early ones included.
    struct Closer {
        int fd;
        ~Closer() { closeVolumeRoot(fd); }
    } closer { fd };
    AttrList capabilities;
    capabilities.volattr = ATTR_VOL_INFO | ATTR_VOL_CAPABILITIES;
    VolumeCapabilitiesBuffer buffer {};
    if (fgetattrlist(fd, &capabilities, &buffer, sizeof buffer, 0) != 0) {
        m_init.error("Error %{darwin.errno}d in fgetattrlist", errno);
        return false;
    }
    // A capability counts when its bit is set in both masks: valid says that the file system
    // reports on it, capabilities says that it has it. With valid 0 and capability 1 the result is
    // 0. Without snapshot support there can be no product snapshot, so the answer is thawed.
    if (!(buffer.valid[VOL_CAPABILITIES_INTERFACES] & buffer.capabilities[VOL_CAPABILITIES_INTERFACES] & VOL_CAP_INT_SNAPSHOT))
        return true;
    AttrList names;
    names.commonattr = ATTR_CMN_NAME;
    alignas(8) unsigned char batch[4096];
    bool productSnapshot = false;
    // One call may not return the whole list. The position is kept with the descriptor, so
    // repeated calls go on where the last one ended, until a count of 0 marks the end.
    for (;;) {
        int count = fs_snapshot_list(fd, &names, batch, sizeof batch, 0);
        if (count < 0) {
            m_init.error("Error %{darwin.errno}d getting volume state", errno);
            return false;
        }
        if (count == 0)
            break;
        for (const auto& entry : parseSnapshotList(names, batch, sizeof batch, count))
            if (entry.name && (*entry.name == kQSXFrozenSnapshotName || *entry.name == kQSXThawedSnapshotName))
                productSnapshot = true;
    }
    return !productSnapshot;
}

// ---- guarding --------------------------------------------------------------------------------------

void HoldbayDaemon::startMonitoringHoldbay()
{
    // Read before the lock below is taken, because uuid() locks m_mutex itself.
    auto known = uuid();
    if (!known || !m_session)
        return;
    std::lock_guard l(m_mutex);
    if (!m_tokens.empty())
        return; // already on: a second set of callbacks would mount and unmount twice
    const Dictionary match = holdbayMatch(kDADiskDescriptionVolumeUUIDKey, *known);
    const Array watch { kDADiskDescriptionVolumePathKey };
    std::weak_ptr<HoldbayDaemon> weak = weak_from_this();
    // If the daemon object is already gone, the mount is still refused: the system must not place
    // the volume at a folder of its own choosing.
    m_tokens.push_back(DARegisterDiskMountApprovalCallback(m_session, &match, [weak](DADiskRef disk) -> DADissenterRef {
        auto self = weak.lock();
        return self ? self->mountApproval(disk) : DADissenterCreate(kDAReturnExclusiveAccess, kHoldbayDissenterString);
    }));
    // Here a missing daemon means consent, since nobody is left who needs the volume to stay
    // mounted.
    m_tokens.push_back(DARegisterDiskUnmountApprovalCallback(m_session, &match, [weak](DADiskRef disk) -> DADissenterRef {
        auto self = weak.lock();
        return self ? self->unmountApproval(disk) : nullptr;
    }));
    m_tokens.push_back(DARegisterDiskAppearedCallback(m_session, &match, [weak](DADiskRef disk) {
        if (auto self = weak.lock())
            self->diskAppeared(disk);
    }));
    // The watch list holds the volume path alone, so a change of name or other properties does not
    // call back.
    m_tokens.push_back(DARegisterDiskDescriptionChangedCallback(m_session, &match, &watch, [weak](DADiskRef disk, const Array&) {
        if (auto self = weak.lock())
            self->volumePathChanged(disk);
    }));
    // Callbacks are delivered once the session has a queue. Setting it last means that the whole
    // set is registered before the first one runs.
    DASessionSetDispatchQueue(m_session, diskArbitrationQueue());
}

void HoldbayDaemon::stopMonitoringHoldbay()
{
    if (!m_session)
        return;
    // The reverse of starting: taking the queue away first stops deliveries, then the callbacks
    // are removed, newest first.
    DASessionSetDispatchQueue(m_session, dispatch::Queue());
    std::lock_guard l(m_mutex);
    for (auto it = m_tokens.rbegin(); it != m_tokens.rend(); ++it)
        DAUnregisterCallback(m_session, *it);
    m_tokens.clear();
}

bool HoldbayDaemon::isMountPoint(const std::optional<std::string>& volumePath) const
{
    return volumePath && normalized(*volumePath) == normalized(m_mountPoint);
}

Result<void> HoldbayDaemon::makeMountPoint()
{
    // An empty folder left behind (a forced unmount outside DiskArbitration, a failed removal) is used
    // as it is; otherwise it would block every mount until the next start.
    const std::string host = hostOf(m_mountPoint);
    struct stat st;
    // lstat keeps a symbolic link from passing as the folder. If the volume check fails,
    // valueOr(true) treats the folder as occupied; mkdir then fails with EEXIST and the mount is
    // given up. A folder with something in it ends the same way.
    if (::lstat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && isEmptyDirectory(host) && !isVolume(m_mountPoint).valueOr(true))
        return {};
    return makeOwnedDirectory(m_mountPoint, 0700);
}

void HoldbayDaemon::removeMountPoint()
{
    // When the state is unknown the folder is left alone, and rmdir refuses one that has contents.
    if (!isVolume(m_mountPoint).valueOr(true))
        (void)::rmdir(hostOf(m_mountPoint).c_str());
}

void HoldbayDaemon::closeLockFile()
{
    // The exchange takes the descriptor and leaves -1 in one step, so two callers cannot close the
    // same number twice.
    int fd = m_lockFd.exchange(-1);
    if (fd >= 0)
        ::close(fd);
}

// With onlyWhenClosed, a descriptor that is already open is kept, which suits reports about a
// volume still in place. After a remount the caller passes false. A failed open leaves -1, so a
// later report tries again.
void HoldbayDaemon::reopenLockFile(bool onlyWhenClosed, const char* failureFormat)
{
    if (onlyWhenClosed && m_lockFd >= 0)
        return;
    closeLockFile();
    int fd = openAndTouchLockFile(m_lockFile);
    if (fd < 0)
        m_da.error(failureFormat, darwinErrno());
    m_lockFd = fd;
}

int HoldbayDaemon::openAndTouchLockFile(const std::string& macPath)
{
    auto host = PathMapper::map(macPath);
    if (!host) {
        // The callers report failures through errno, so a path that cannot be mapped has to set it
        // as a failed open would.
        errno = EINVAL;
        return -1;
    }
    // Close-on-exec: the daemon starts mount and diskutil, which must not keep the volume busy.
    int fd = ::open(host->c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // A null argument sets both file times to now. If that fails, the descriptor is still
    // returned, since holding the file open matters more than its date.
    if (fd >= 0 && ::futimens(fd, nullptr) != 0)
        m_da.error("Error setting modification time: %{darwin.errno}d", darwinErrno());
    return fd;
}

// Returns 0 on success, otherwise -1 with a Darwin error in `error`. Exit status 77 gives EPERM,
// 64 and 65 give EINVAL, other statuses EIO, and a signal EINTR. The launch error is tested first
// because there is no status without a process. The nobrowse option keeps the volume out of the
// Finder.
int HoldbayDaemon::runMountCommand(const std::string& device, const std::string& mountPoint, int& error)
{
    ToolRun r = m_tools->run(kMountToolPath, { "-t", "apfs", "-o", "nobrowse", device, mountPoint }, {});
    error = 0;
    if (r.launchError)
        error = static_cast<int>(DarwinErrno::kEIO); // as a child that could not start the tool
    else if (r.reason == TaskTerminationReason::UncaughtSignal)
        error = static_cast<int>(DarwinErrno::kEINTR);
    else if (r.status == 0)
        return 0;
    else if (r.status == 64 || r.status == 65)
        error = static_cast<int>(DarwinErrno::kEINVAL);
    else if (r.status == 77)
        error = static_cast<int>(DarwinErrno::kEPERM);
    else
        error = static_cast<int>(DarwinErrno::kEIO);
    return -1;
}

// Does the mount itself, at the daemon's own folder, while Disk Arbitration waits for the answer,
// and then refuses the request. The refusal is right after a success too: the volume is in place
// by then and the system must not mount it a second time elsewhere.
DADissenterRef HoldbayDaemon::mountApproval(const DADiskRef& disk)
{
    const std::string bsd = disk ? disk->bsdName() : std::string();
    if (!bsd.empty()) {
        m_da.debug("Holdbay \"%{public}s\" wants mount approval", bsd);
        // Tells a pending explicitMountCheck that the mount has been handled, so it does not ask
        // for another.
        m_waitingForMount = false;
        if (auto made = makeMountPoint(); !made) {
            m_da.error("Error creating mount point: %{public}@", errorDescription(made.error()));
        } else {
            int error = 0;
            if (runMountCommand("/dev/" + bsd, m_mountPoint, error) != 0) {
                m_da.error("Holdbay mount failed");
                // Removes the folder just made for the mount, so that a failed attempt leaves no
                // plain folder behind.
                removeMountPoint();
            } else {
                m_da.log("Holdbay mount successfull");
                closeLockFile();
                int fd = openAndTouchLockFile(m_lockFile);
                if (fd < 0)
                    m_da.error("Error opening Holdbay lock file : %{darwin.errno}d", darwinErrno());
                m_lockFd = fd;
            }
        }
    }
    return DADissenterCreate(kDAReturnExclusiveAccess, kHoldbayDissenterString);
}

// A null result means no objection. The refusal applies just to a volume at the right folder: one
// mounted elsewhere may go, which requestUnmount depends on when it moves the volume.
DADissenterRef HoldbayDaemon::unmountApproval(const DADiskRef& disk)
{
    const std::string bsd = disk ? disk->bsdName() : std::string();
    auto description = disk ? DADiskCopyDescription(disk) : std::nullopt;
    if (bsd.empty() || !description)
        return nullptr;
    m_da.debug("Holdbay \"%{public}s\" wants unmount approval", bsd);
    if (isMountPoint(volumePathOf(*description))) {
        m_da.debug("Unmount NOT approved for \"%{public}s\"", bsd);
        return DADissenterCreate(kDAReturnNotPermitted, kHoldbayDissenterString);
    }
    m_da.debug("Unmount approved for \"%{public}s\"", bsd);
    return nullptr;
}

void HoldbayDaemon::diskAppeared(const DADiskRef& disk)
{
    const std::string bsd = disk ? disk->bsdName() : std::string();
    if (bsd.empty())
        return;
    // Set before the description is read: the volume exists even if it cannot be described, and
    // must not be replaced after the 20 seconds.
    m_waitingForVolume = false;
    auto description = DADiskCopyDescription(disk);
    if (!description)
        return;
    m_da.debug("Holdbay \"%{public}s\" appeared", bsd);
    // At the right folder the lock file is opened if need be. At another folder the volume is
    // unmounted, and unmountDone mounts it again in its place. With no path it gets 10 seconds to
    // be mounted in the usual way.
    if (auto path = volumePathOf(*description)) {
        if (isMountPoint(path)) {
            m_da.log("Holdbay already mounted");
            reopenLockFile(true, "Error opening lock file : %{darwin.errno}d");
        } else {
            m_da.log("Holdbay needs to be remounted");
            requestUnmount(disk, kUnmountRetries);
        }
        return;
    }
    m_da.log("Waiting for Holdbay to be mounted");
    // Set before the timer starts. mountApproval and volumePathChanged clear it, and the delayed
    // check then does nothing.
    m_waitingForMount = true;
    std::weak_ptr<HoldbayDaemon> weak = weak_from_this();
    diskArbitrationQueue().after(kExplicitMountDelay, [weak, disk] {
        if (auto self = weak.lock())
            self->explicitMountCheck(disk);
    });
}

void HoldbayDaemon::volumePathChanged(const DADiskRef& disk)
{
    const std::string bsd = disk ? disk->bsdName() : std::string();
    auto description = bsd.empty() ? std::nullopt : DADiskCopyDescription(disk);
    auto path = description ? volumePathOf(*description) : std::nullopt;
    // A change without a path means that the volume was unmounted; nothing is done about it here.
    if (!path)
        return;
    m_da.debug("Holdbay \"%{public}s\" volume path changed", bsd);
    m_waitingForMount = false;
    if (isMountPoint(path)) {
        m_da.debug("Holdbay \"%{public}s\" has correct volume path", bsd);
        reopenLockFile(true, "Error opening lock file : %{darwin.errno}d");
    } else {
        m_da.log("Holdbay needs to be remounted");
        requestUnmount(disk, kUnmountRetries);
    }
}

void HoldbayDaemon::requestUnmount(const DADiskRef& disk, int retries)
{
    std::weak_ptr<HoldbayDaemon> weak = weak_from_this();
    // An ordinary unmount, not a forced one, so a program using the volume can hold it up. The
    // remaining retries travel with the callback, which leaves no counter to share between
    // requests.
    DADiskUnmount(disk, kDADiskUnmountOptionDefault, [weak, retries](DADiskRef d, DADissenterRef dissenter) {
        if (auto self = weak.lock())
            self->unmountDone(d, dissenter, retries);
    });
}

void HoldbayDaemon::unmountDone(const DADiskRef& disk, const DADissenterRef& dissenter, int retries)
{
    const std::string bsd = disk ? disk->bsdName() : std::string();
    if (bsd.empty())
        return;
    // A dissenter means that the unmount was refused; without one the volume is free and is
    // mounted at once at the daemon's folder.
    if (dissenter) {
        m_da.error("Holdbay \"%{public}s\" NOT unmounted", bsd);
        const auto status = static_cast<std::uint32_t>(DADissenterGetStatus(dissenter));
        if (auto text = DADissenterGetStatusString(dissenter))
            m_da.error("Dissenter Status (0x%08X) \"%{public}@\"", status, *text);
        else
            m_da.error("Dissenter Status (0x%08X) (NULL)", status);
        if (retries > 0) {
            std::weak_ptr<HoldbayDaemon> weak = weak_from_this();
            diskArbitrationQueue().after(kUnmountRetryDelay, [weak, disk, retries] {
                if (auto self = weak.lock())
                    self->retryCheck(disk, retries);
            });
        }
        return;
    }
    m_da.debug("Holdbay \"%{public}s\" unmounted", bsd);
    if (auto made = makeMountPoint(); !made) {
        m_da.error("Error creating mount point: %{public}@", errorDescription(made.error()));
        return;
    }
    int error = 0;
    if (runMountCommand("/dev/" + bsd, m_mountPoint, error) != 0) {
        m_da.error("Holdbay remount failed");
        removeMountPoint();
        return;
    }
    m_da.log("Holdbay remount successfull");
    // Passes false because a descriptor opened before the remount would not hold the newly mounted
    // volume.
    reopenLockFile(false, "Error opening lock file : %{darwin.errno}d");
}

void HoldbayDaemon::retryCheck(const DADiskRef& disk, int retries)
{
    // Something else may have mounted the volume properly during the wait, which ends the retries.
    // Here an unknown state counts as not mounted, so another attempt is made.
    if (!isVolume(m_mountPoint).valueOr(false)) {
        m_da.log("Holdbay needs to be remounted");
        requestUnmount(disk, retries - 1);
    }
}

void HoldbayDaemon::explicitMountCheck(const DADiskRef& disk)
{
    auto volume = isVolume(m_mountPoint);
    // Stays false when the check fails for a reason other than a missing path, so no mount is
    // asked for on an unknown state.
    bool absent = false;
    if (volume) {
        if (*volume)
            return;
        // An empty folder is as good as none (the mount approval uses it).
        if (!isEmptyDirectory(hostOf(m_mountPoint))) {
            m_da.error("Holdbay mount point bad");
            return;
        }
        absent = true;
    } else if (isError(volume.error(), kCocoaErrorDomain, static_cast<std::int64_t>(CocoaError::FileReadNoSuchFile))) {
        absent = true;
    } else {
        m_da.error("Error checking mount point: %{public}@", errorDescription(volume.error()));
    }
    if (absent && m_waitingForMount) {
        m_da.log("Explicitly mounting Holdbay");
        // Goes through Disk Arbitration, which asks mountApproval first; the actual mount at the
        // right folder happens there. That is why no path is given.
        DADiskMount(disk, std::nullopt, kDADiskMountOptionDefault, {});
    }
}

// ---- creation --------------------------------------------------------------------------------------

void HoldbayDaemon::createHoldbayWithCompletionHandler(CreationCompletion completion)
{
    // The new volume goes into the container that holds the startup volume. For a root volume such
    // as disk1s5 the whole disk is disk1.
    std::string container;
    if (auto session = DASessionCreate())
        if (auto root = DADiskCreateFromVolumePath(session, "/"))
            if (auto whole = DADiskCopyWholeDisk(root))
                container = whole->bsdName();
    if (container.empty()) {
        completion(std::nullopt, posixError(DarwinErrno::kEIO));
        m_create.error("Could not find container device");
        return;
    }
    const char* tmp = std::getenv("TMPDIR");
    // A relative or empty TMPDIR is not used. Trailing slashes are dropped, so "/var/x//" becomes
    // "/var/x", and the fresh UUID gives a name that mkdir will not find taken.
    std::string temporary = tmp && *tmp == '/' ? tmp : "/tmp";
    while (temporary.size() > 1 && temporary.back() == '/')
        temporary.pop_back();
    temporary += "/" + Uuid::generate().string();
    if (auto made = makeOwnedDirectory(temporary, 0700); !made) {
        completion(std::nullopt, made.error());
        m_create.error("Temporary mountpoint creation failed: %{public}@", errorDescription(made.error()));
        return;
    }
    std::weak_ptr<HoldbayDaemon> weak = weak_from_this();
    // Moved to a global queue because the next step blocks, first on diskutil and then for up to 5
    // seconds on callbacks that arrive on the Disk Arbitration queue.
    dispatch::Queue::global().async([weak, container, temporary, completion = std::move(completion)] {
        if (auto self = weak.lock())
            self->createHoldbayContinue(container, temporary, completion);
    });
}

void HoldbayDaemon::createHoldbayContinue(std::string container, std::string temporary, CreationCompletion completion)
{
    Logger log = m_create;
    ToolRun r = m_tools->run(kDiskutilPath, { "apfs", "addVolume", container, "APFS", kHoldbayVolumeName, "-mountpoint", temporary },
        [log](const std::string& text) { log.error("%{public}@", text); });
    if (r.launchError) {
        (void)::rmdir(hostOf(temporary).c_str());
        completion(std::nullopt, *r.launchError);
        log.error("Add volume task for Holdbay failed: %{public}@", errorDescription(*r.launchError));
        return;
    }
    // A bad exit is logged but does not end the creation: whether a volume came up is decided
    // below by looking at the temporary folder.
    if (r.reason == TaskTerminationReason::UncaughtSignal)
        log.error("Add volume task for Holdbay exited with uncaught signal");
    else if (r.status != 0)
        log.error("Add volume task for Holdbay exited with non-zero (%d) status", r.status);

    const Dictionary match = holdbayMatch(kDADiskDescriptionVolumeNameKey, kHoldbayVolumeName);
    auto session = DASessionCreate();
    if (!session) {
        completion(std::nullopt, posixError(DarwinErrno::kENOMEM));
        log.error("Could not create disk arbitration session");
        return;
    }
    dispatch::Group group;
    // Entered before the callbacks are registered, so that the wait below has something to wait
    // for.
    group.enter();
    // Appeared and path-changed may both report the new volume; the group is left once.
    auto left = std::make_shared<std::atomic<bool>>(false);
    const std::string wanted = normalized(temporary);
    auto handler = [group, left, wanted, log](const DADiskRef& disk) mutable {
        auto description = DADiskCopyDescription(disk);
        auto path = description ? volumePathOf(*description) : std::nullopt;
        // The match is by name, so another volume with that name could be reported as well. The
        // path singles out the one mounted at the temporary folder.
        if (path && normalized(*path) == wanted) {
            log.debug("New Holdbay volume found");
            if (!left->exchange(true))
                group.leave();
        }
    };
    const Array watch { kDADiskDescriptionVolumePathKey };
    auto appeared = DARegisterDiskAppearedCallback(session, &match, [handler, log](DADiskRef disk) mutable {
        log.debug("Volume appeared");
        handler(disk);
    });
    auto changed = DARegisterDiskDescriptionChangedCallback(session, &match, &watch, [handler, log](DADiskRef disk, const Array&) mutable {
        log.debug("Volume path changed");
        handler(disk);
    });
    // Once scheduled, the session also reports volumes that are already present, so one that was
    // mounted before the registration is not missed.
    DASessionSetDispatchQueue(session, diskArbitrationQueue());
    // A timeout is not yet a failure, as the lookup that follows may still find the volume.
    if (group.wait(kCreateWait))
        log.debug("Holdbay volume mounted at temporary location");
    else
        log.log("Holdbay create timed out");
    DASessionSetDispatchQueue(session, dispatch::Queue());
    DAUnregisterCallback(session, changed);
    DAUnregisterCallback(session, appeared);

    // Only the volume mounted at the temporary folder itself counts: the folder lies on the startup
    // volume, whose UUID must never be taken for the Holdbay's.
    auto disk = DADiskCreateFromVolumePath(session, temporary);
    if (!disk) {
        completion(std::nullopt, posixError(DarwinErrno::kENOENT));
        log.error("Could not create disk arbitration reference");
        return;
    }
    auto whole = DADiskCopyWholeDisk(disk);
    auto description = DADiskCopyDescription(disk);
    const Value* uuidValue = description ? find(*description, kDADiskDescriptionVolumeUUIDKey) : nullptr;
    const Value* nameValue = description ? find(*description, kDADiskDescriptionVolumeNameKey) : nullptr;
    // The volume must lie in the chosen container and bear the expected name. Its UUID is stored
    // and steers the later matching, so a doubtful one ends in EIO rather than in the preferences.
    if (!whole || whole->bsdName() != container || !uuidValue || !uuidValue->string() || !nameValue || !nameValue->string()
        || *nameValue->string() != kHoldbayVolumeName) {
        completion(std::nullopt, posixError(DarwinErrno::kEIO));
        log.error("Could not get UUID for Holdbay");
        return;
    }
    const std::string uuid = *uuidValue->string();
    const std::string host = hostOf(temporary);
    // With the volume mounted, this path is the root of the new volume, so the owner and mode set
    // earlier on the folder beneath do not apply to it.
    if (::chown(host.c_str(), 0, 0) != 0 || ::chmod(host.c_str(), 0700) != 0)
        log.error("Error setting permissions for Holdbay: %{public}@", errorDescription(posixErrorFromErrno("set attributes of " + temporary)));
    // An empty file of this name at the root tells Spotlight not to index the volume. If it cannot
    // be made, the volume is still used.
    int fd = ::open((host + "/.metadata_never_index").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        log.error("Error creating never index file: %{darwin.errno}d", darwinErrno());
    else
        ::close(fd);
    // The volume is still mounted at the temporary folder. Once monitoring starts, diskAppeared
    // finds it at the wrong path and has it unmounted and mounted again in its proper place.
    completion(uuid, std::nullopt);
    log.debug("Holdbay UUID is %{public}@", uuid);
}

// ---- uninstall -------------------------------------------------------------------------------------

Result<void> HoldbayDaemon::uninstall()
{
    Logger log = m_uninstall;
    auto volume = isVolume(m_mountPoint);
    if (!volume) {
        log.error("Error checking mount point: (%ld) %{public}@", volume.error().code, errorDescription(volume.error()));
        return std::move(volume).error();
    }
    // The volume is deleted by its mount point, so it has to be mounted. Nothing has been changed
    // up to here, and the caller can try again later.
    if (!*volume) {
        log.error("Uninstall failed: Holdbay not mounted");
        return cocoaError(CocoaError::FileReadNoSuchFile);
    }
    // Let diskutil's unmount through: no lock file, no refusing approval callback.
    closeLockFile();
    stopMonitoringHoldbay();
    // Works because m_uuid is cleared at the very end. With the callbacks registered again, the
    // volume is reported as appeared and diskAppeared opens the lock file anew.
    auto fail = [this](ErrorObject error) -> Result<void> {
        // The volume stays: guard it again rather than leave it unguarded until the next start.
        startMonitoringHoldbay();
        return error;
    };
    ToolRun r = m_tools->run(kDiskutilPath, { "apfs", "deleteVolume", m_mountPoint },
        [log](const std::string& text) { log.error("%{public}@", text); });
    if (r.launchError) {
        log.error("Delete volume task failed: (%ld) %{public}@", r.launchError->code, errorDescription(*r.launchError));
        return fail(*r.launchError);
    }
    if (r.reason == TaskTerminationReason::UncaughtSignal) {
        log.error("Delete volume task exited with uncaught signal");
        return fail(posixError(DarwinErrno::kEINTR));
    }
    if (r.status != 0) {
        log.error("Delete volume task failed");
        return fail(posixError(DarwinErrno::kEIO));
    }
    log.log("Deleted Holdbay volume");
    // Reached once the volume is gone, so a file that cannot be removed is logged and the loop
    // goes on; the uninstall still counts as done. Removing the daemon's own file does not disturb
    // the running process.
    for (auto [path, format] : { std::pair { kHoldbayPreferencesPath, "Unable to delete Holdbay preference file: (%ld) %{public}@" },
             std::pair { kHoldbayLaunchdPlistPath, "Unable to delete Holdbay launchd plist: (%ld) %{public}@" },
             std::pair { kHoldbayDaemonPath, "Unable to delete Holdbay daemon: (%ld) %{public}@" } }) {
        auto host = PathMapper::map(path);
        if (!host) {
            log.error(format, host.error().code, errorDescription(host.error()));
        } else if (::unlink(host->c_str()) != 0) {
            ErrorObject e = posixErrorFromErrno(std::string("remove ") + path);
            log.error(format, e.code, errorDescription(e));
        }
    }
    // Makes the installer forget the package. A failure is logged and does not change the result.
    ToolRun p = m_tools->run(kPkgutilPath, { "--forget", kHoldbayPackageId, "--volume", "/" }, {});
    if (p.launchError)
        log.error("pkgutil --forget failed: (%ld) %{public}@", p.launchError->code, errorDescription(*p.launchError));
    else if (p.reason == TaskTerminationReason::UncaughtSignal)
        log.error("pkgutil --forget exited with uncaught signal");
    else if (p.status != 0)
        log.error("pkgutil --forget failed (error = %d)", p.status);
    {
        std::lock_guard l(m_mutex);
        // Without a UUID, startMonitoringHoldbay returns early and finish has no monitoring to
        // stop.
        m_uuid.reset();
    }
    log.log("Uninstall complete");
    return {};
}

} // namespace qsx::holdbay

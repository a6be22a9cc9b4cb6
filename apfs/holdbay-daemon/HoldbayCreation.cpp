// Creating a new Holdbay: diskutil adds the volume at a temporary folder, the wait for it to appear
// there, its root made private and never indexed, its UUID handed to the caller.
#include "apfs/holdbay-daemon/HoldbayDaemon.h"

#include "apfs/holdbay-daemon/HoldbayMatching.h"
#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/dispatch/Group.h"
#include "platform/services/disk/DiskRegistry.h"

#include <cstdlib>

namespace qsx::holdbay {

using namespace disk;
using namespace std::chrono_literals;

namespace {

// Longest wait for the new volume to be mounted. Running out is not itself a failure: the lookup
// after the wait decides.
constexpr auto kCreateWait = 5s;

} // namespace

// ---- creation --------------------------------------------------------------------------------------

std::optional<std::string> HoldbayDaemon::findUnrecordedHoldbay()
{
    // Finds the whole disk behind the startup volume, then searches the media directly under it.
    // If "/" is on disk3s1, for example, the whole disk is disk3 and only entries whose parent is
    // disk3 are considered.
    auto session = DASessionCreate();
    std::string container;
    if (session)
        if (auto root = DADiskCreateFromVolumePath(session, "/"))
            if (auto whole = DADiskCopyWholeDisk(root))
                container = whole->bsdName();
    std::vector<IOMediaRef> media;
    // An empty name must stop here, or it would equal the parent of any entry that has none. It
    // also covers a failed session, which the loop below would otherwise use.
    if (container.empty() || IOServiceGetMatchingServices(Dictionary { { kIOProviderClassKey, "IOMedia" } }, media) != kIOReturnSuccess)
        return std::nullopt;
    for (const auto& entry : media) {
        if (!entry || entry->parent != container)
            continue;
        auto disk = DADiskCreateFromIOMedia(session, entry);
        // A disk without a description leaves both values null, and the test below passes over it.
        auto description = disk ? DADiskCopyDescription(disk) : std::nullopt;
        const Value* name = description ? find(*description, kDADiskDescriptionVolumeNameKey) : nullptr;
        const Value* uuid = description ? find(*description, kDADiskDescriptionVolumeUUIDKey) : nullptr;
        // The name alone is not enough: the caller records this UUID, so a volume whose UUID is
        // missing or unusable is skipped. The first match wins.
        if (name && name->string() && *name->string() == kHoldbayVolumeName && uuid && uuid->string() && usableUUID(*uuid->string()))
            return *uuid->string();
    }
    return std::nullopt;
}

// Makes the quick preparations on the caller's thread and sends the slow part, the diskutil run
// and the wait, to a global queue. If the preparations fail, the completion is called before this
// method returns, so callers must allow for both timings.
void HoldbayDaemon::createHoldbayWithCompletionHandler(CreationCompletion completion)
{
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
    // Only an absolute TMPDIR is used, otherwise /tmp. Trailing slashes are cut, so "/var/tmp//"
    // becomes "/var/tmp"; the size test keeps a lone "/" from becoming empty.
    const char* tmp = std::getenv("TMPDIR");
    std::string temporary = tmp && *tmp == '/' ? tmp : "/tmp";
    while (temporary.size() > 1 && temporary.back() == '/')
        temporary.pop_back();
    temporary += "/" + Uuid::generate().string();
    // The fresh UUID in the name gives each attempt its own folder, so a volume seen at this path
    // can only come from this attempt.
    if (auto made = files::makeFolder(temporary, 0700); !made) {
        completion(std::nullopt, made.error());
        m_create.error("Temporary mountpoint creation failed: %{public}@", errorDescription(made.error()));
        return;
    }
    std::weak_ptr<HoldbayDaemon> weak = weak_from_this();
    dispatch::Queue::global().async([weak, container, temporary, completion = std::move(completion)] {
        if (auto self = weak.lock())
            self->createHoldbayContinue(container, temporary, completion);
    });
}

// Runs off the main queue and blocks through diskutil and the wait. Each way out calls the
// completion exactly once; a new early return must do so too, because the caller ends its XPC
// transaction from there.
void HoldbayDaemon::createHoldbayContinue(std::string container, std::string temporary, CreationCompletion completion)
{
    // A copy, so that the callbacks below can log without holding the daemon.
    Logger log = m_create;
    ToolRun r = m_tools->run(kDiskutilPath, { "apfs", "addVolume", container, "APFS", kHoldbayVolumeName, "-mountpoint", temporary },
        [log](const std::string& text) { log.error("%{public}@", text); });
    // The tool never started, so nothing is mounted on the folder and it can be removed.
    if (r.launchError) {
        (void)files::removeFolder(temporary);
        completion(std::nullopt, *r.launchError);
        log.error("Add volume task for Holdbay failed: %{public}@", errorDescription(*r.launchError));
        return;
    }
    // A bad exit is only logged. Whether there is a Holdbay is settled by looking at what is
    // mounted on the folder.
    if (r.reason == TaskTerminationReason::UncaughtSignal)
        log.error("Add volume task for Holdbay exited with uncaught signal");
    else if (r.status != 0)
        log.error("Add volume task for Holdbay exited with non-zero (%d) status", r.status);

    // Limits the callbacks to volumes with the Holdbay's name. Another volume may bear it too,
    // which is why the handler also compares paths.
    const Dictionary match = holdbayMatch(kDADiskDescriptionVolumeNameKey, kHoldbayVolumeName);
    auto session = DASessionCreate();
    if (!session) {
        completion(std::nullopt, posixError(DarwinErrno::kENOMEM));
        log.error("Could not create disk arbitration session");
        return;
    }
    dispatch::Group group;
    // Entered before any callback can run, so the wait below has something to wait for and the
    // handler's leave has its counterpart.
    group.enter();
    // Appeared and path-changed may both report the new volume; the group is left once.
    auto left = std::make_shared<std::atomic<bool>>(false);
    const std::string wanted = normalized(temporary);
    auto handler = [group, left, wanted, log](const DADiskRef& disk) mutable {
        auto description = DADiskCopyDescription(disk);
        auto path = description ? volumePathOf(*description) : std::nullopt;
        if (path && normalized(*path) == wanted) {
            log.debug("New Holdbay volume found");
            // exchange returns the old value: the first report sees false and leaves, a second
            // sees true and does nothing. A second leave would unbalance the group.
            if (!left->exchange(true))
                group.leave();
        }
    };
    // A volume can appear before it is mounted and then has no path yet; its mount is reported as
    // a change of this key.
    const Array watch { kDADiskDescriptionVolumePathKey };
    auto appeared = DARegisterDiskAppearedCallback(session, &match, [handler, log](DADiskRef disk) mutable {
        log.debug("Volume appeared");
        handler(disk);
    });
    auto changed = DARegisterDiskDescriptionChangedCallback(session, &match, &watch, [handler, log](DADiskRef disk, const Array&) mutable {
        log.debug("Volume path changed");
        handler(disk);
    });
    // Set after both registrations, so neither callback misses the start. They run on this serial
    // queue while the current thread blocks, so this method must never itself run on that queue.
    DASessionSetDispatchQueue(session, diskArbitrationQueue());
    if (group.wait(kCreateWait))
        log.debug("Holdbay volume mounted at temporary location");
    else
        log.log("Holdbay create timed out");
    // Delivery is detached first, then the callbacks are unregistered; the session itself stays in
    // use for the lookup below.
    DASessionSetDispatchQueue(session, dispatch::Queue());
    DAUnregisterCallback(session, changed);
    DAUnregisterCallback(session, appeared);

    // Only the volume mounted at the temporary folder itself counts: the folder lies on the startup
    // volume, whose UUID must never be taken for the Holdbay's.
    auto disk = DADiskCreateFromVolumePath(session, temporary);
    if (!disk && files::exists(temporary)) {
        // The folder is there but no volume is mounted on it: what the lookup would find is the
        // startup volume holding the folder, never the Holdbay.
        completion(std::nullopt, posixError(DarwinErrno::kEIO));
        log.error("Could not get UUID for Holdbay");
        return;
    }
    if (!disk) {
        completion(std::nullopt, posixError(DarwinErrno::kENOENT));
        log.error("Could not create disk arbitration reference");
        return;
    }
    // Last proof before the UUID is handed over: the volume must belong to the container that was
    // passed to diskutil and bear the Holdbay's name.
    auto whole = DADiskCopyWholeDisk(disk);
    auto description = DADiskCopyDescription(disk);
    const Value* uuidValue = description ? find(*description, kDADiskDescriptionVolumeUUIDKey) : nullptr;
    const Value* nameValue = description ? find(*description, kDADiskDescriptionVolumeNameKey) : nullptr;
    if (!whole || whole->bsdName() != container || !uuidValue || !uuidValue->string() || !nameValue || !nameValue->string()
        || *nameValue->string() != kHoldbayVolumeName) {
        completion(std::nullopt, posixError(DarwinErrno::kEIO));
        log.error("Could not get UUID for Holdbay");
        return;
    }
    const std::string uuid = *uuidValue->string();
    // With the volume mounted, this path is the volume's own root, so the mode and the marker file
    // are stored on the volume and go with it to its later mount point. Failures are only logged,
    // since the volume exists and its UUID must still reach the caller.
    if (auto set = files::setAttributes(temporary, files::Ownership {}, 0700); !set)
        log.error("Error setting permissions for Holdbay: %{public}@", errorDescription(set.error()));
    // Opened only to exist; the descriptor closes at once.
    if (auto marker = files::openFile(temporary + "/.metadata_never_index", files::Access::ReadWrite, files::Creation::CreateIfMissing, 0644);
        !marker)
        log.error("Error creating never index file: %{darwin.errno}d", marker.error().code);
    completion(uuid, std::nullopt);
    log.debug("Holdbay UUID is %{public}@", uuid);
}

} // namespace qsx::holdbay

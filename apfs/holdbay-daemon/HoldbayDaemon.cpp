// holdbayd's life cycle: the object, start-up, the wait for a known volume, the decision to create a
// new one, the run loop and its signals, the end.
#include "apfs/holdbay-daemon/HoldbayDaemon.h"

#include "QSXStartupVolume.h"
#include "apfs/holdbay-daemon/HoldbayConnectionHandler.h"
#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/PathMapper.h"
#include "platform/dispatch/RunLoopDriver.h"
#include "platform/dispatch/SignalSource.h"
#include "platform/services/disk/DiskRegistry.h"
#include "platform/services/disk/VolumeResources.h"
#include "platform/services/launchd/Launchd.h"
#include "platform/services/preferences/Preferences.h"
#include "platform/xpc/XpcTransaction.h"

#include <csignal>
#include <cstdlib>

namespace qsx::holdbay {

using namespace disk;
using namespace std::chrono_literals;

namespace {

// How long startUp gives a recorded volume to appear before waitForVolumeCheck considers replacing
// it.
constexpr auto kWaitForVolume = 20s;

const char* const kLockFileName = ".com.tessaril.holdbay";

} // namespace

// Gives nothing both for text that does not parse and for the null UUID, which parses but
// identifies no volume. Recorded values and volumes found on disk pass through the same test.
std::optional<Uuid> usableUUID(const std::string& text)
{
    auto u = Uuid::parse(text);
    if (!u || u->isNull())
        return std::nullopt;
    return u;
}

// ---- the object ------------------------------------------------------------------------------------

HoldbayDaemon::HoldbayDaemon(std::shared_ptr<HoldbayTools> tools, std::string applicationSupport)
    : m_tools(std::move(tools))
{
    // Only builds names, each inside the one before; nothing on disk is touched. From
    // "/Library/Application Support" the mount point becomes "/Library/Application
    // Support/Tessaril/Private/Holdbay", and the lock file lies inside it, thus on the volume
    // while that is mounted.
    m_tessaril = applicationSupport + "/Tessaril";
    m_private = m_tessaril + "/Private";
    m_mountPoint = m_private + "/Holdbay";
    m_lockFilePath = m_mountPoint + "/" + kLockFileName;
}

HoldbayDaemon::~HoldbayDaemon()
{
    // The listener goes first, so it is gone before the lock file is closed and the other members
    // are destroyed.
    m_handler.reset();
    closeLockFile();
}

std::shared_ptr<HoldbayDaemon> HoldbayDaemon::create(std::shared_ptr<HoldbayTools> tools)
{
    // Not created here: the daemon only needs the folder's name, and an unusable machine root is the
    // one way to not have it.
    const std::string applicationSupport = "/Library/Application Support";
    // Only asks whether the path can be mapped; the members keep the unmapped form.
    if (!PathMapper::map(applicationSupport))
        return nullptr;
    // The object must be owned by a shared_ptr, because start-up and creation call weak_from_this,
    // which would otherwise give an empty pointer. The private constructor rules out make_shared.
    return std::shared_ptr<HoldbayDaemon>(new HoldbayDaemon(std::move(tools), applicationSupport));
}

std::shared_ptr<HoldbayDaemon> HoldbayDaemon::sharedDaemon()
{
    // Created on first use and kept until the process ends; a null result is kept as well.
    static std::shared_ptr<HoldbayDaemon> shared = create(systemTools());
    return shared;
}

dispatch::Queue HoldbayDaemon::diskArbitrationQueue()
{
    // One serial queue for the process, so the callbacks of creation and the delayed check of
    // start-up do not overlap.
    static dispatch::Queue queue = dispatch::Queue::serial("com.tessaril.diskarbitration");
    return queue;
}

Url HoldbayDaemon::mountPointURL() const { return directoryFileUrl(m_mountPoint); }

std::optional<std::string> HoldbayDaemon::uuid() const
{
    // The UUID is set on the main queue and also read on the disk arbitration queue, hence the
    // lock. Callers get a copy as text.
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
    // The order below matters: signals are blocked before this method starts other work, the
    // driver is installed before anything is sent to the main queue, and the loop runs only once
    // start-up is done. Blocks queued for the main queue during start-up therefore wait for
    // driver.run.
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
        // Refers to the local driver, so the source must be gone before run returns. Stopping the
        // loop lets run go on to finish; the handler itself tears nothing down.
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
    startUp(true);
    driver.run();
    finish();
    term.reset();
    interrupt.reset();
    // An uninstall request runs its work on the main queue, so the listener is dropped before that
    // queue loses its driver.
    m_handler.reset();
    dispatch::uninstallMainQueueDriver(driver);
    return 0;
}

// Prepares the folders, then reads the recorded UUID, which decides what follows: with one, the
// volume is monitored and checked on after a delay; without one, a Holdbay is created if the
// startup volume is thawed. The XPC service comes last, and only when serve is set.
void HoldbayDaemon::startUp(bool serve)
{
    makeFolders();
    clearStaleMountPoint();
    readUUID();
    m_session = DASessionCreate();
    if (uuid()) {
        startMonitoringHoldbay();
        std::weak_ptr<HoldbayDaemon> weak = weak_from_this();
        // The pending block holds the daemon weakly, so it does not keep it alive for the length
        // of the delay.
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
        // Stays invalid if the check-in fails or does not list the service; the handler then binds
        // the service name itself.
        FileDescriptor socket;
        if (auto checkIn = launchd::checkIn(); checkIn) {
            auto it = checkIn->machServices.find(kHoldbayMachServiceName);
            if (it != checkIn->machServices.end())
                socket = it->second;
        }
        // Without a handler the daemon goes on guarding the volume, only without XPC; create has
        // already logged the reason.
        m_handler = HoldbayConnectionHandler::create(weak_from_this(), socket);
        if (m_handler) {
            if (auto r = m_handler->resume(); !r)
                m_init.error("Error resuming XPC listener: %{public}@", errorDescription(r.error()));
        }
    }
}

// Monitoring is started only after a UUID has been set, so without one there is nothing to stop.
void HoldbayDaemon::finish()
{
    if (uuid())
        stopMonitoringHoldbay();
    m_init.debug("Terminating");
}

// Makes the parent first and gives up if that fails, as the inner folder could not be made without
// it. Mode 0711 on the inner folder lets other users pass through to a name they know but not list
// what is there.
void HoldbayDaemon::makeFolders()
{
    auto exists = [](const std::string& mac) { return files::status(mac).ok(); };
    if (exists(m_private))
        return;
    if (!exists(m_tessaril)) {
        if (auto r = files::makeFolder(m_tessaril, 0755); !r) {
            m_init.error("Error creating \"Tessaril\" folder: %{public}@", errorDescription(r.error()));
            return;
        }
    }
    if (auto r = files::makeFolder(m_private, 0711); !r)
        m_init.error("Error creating \"Private\" folder: %{public}@", errorDescription(r.error()));
}

// Three outcomes: a mounted volume is left alone, a plain folder is removed, and a missing path is
// the normal case and not logged. Any other error is logged and start-up goes on.
void HoldbayDaemon::clearStaleMountPoint()
{
    auto volume = isVolume(m_mountPoint);
    if (volume) {
        // Only an empty folder goes: anything inside it would be somebody's data.
        if (!*volume)
            if (auto removed = files::removeFolder(m_mountPoint); !removed)
                m_init.error("Error removing mount point: %{public}@", errorDescription(removed.error()));
    } else if (!isError(volume.error(), kCocoaErrorDomain, static_cast<std::int64_t>(CocoaError::FileReadNoSuchFile))) {
        m_init.error("Error checking mount point: %{public}@", errorDescription(volume.error()));
    }
}

// Reads the same key, domain, user and host that creationFinished writes; the two must stay alike
// or a created volume would not be found at the next start. A missing or malformed value leaves
// the UUID unset, which sends startUp towards creation.
void HoldbayDaemon::readUUID()
{
    Value value = prefs::CFPreferencesCopyValue(kHoldbayUUIDKey, kHoldbayPreferencesDomain, prefs::kCFPreferencesAnyUser,
        prefs::kCFPreferencesCurrentHost);
    const std::string* text = value.string();
    if (!text) {
        m_init.error("Missing Holdbay UUID");
        return;
    }
    (void)adoptUUID(*text);
}

// Text that is not usable leaves any earlier UUID in place. The parsing is done before the lock is
// taken.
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

// Asks the I/O registry rather than looking at mounts, so a volume that is present but not mounted
// still counts.
bool HoldbayDaemon::isHoldbayKnownToRegistry(const std::string& uuid)
{
    std::vector<IOMediaRef> found;
    Dictionary matching { { kIOProviderClassKey, "IOMedia" }, { kIOPropertyMatchKey, Dictionary { { "UUID", uuid } } } };
    return IOServiceGetMatchingServices(matching, found) == kIOReturnSuccess && !found.empty();
}

void HoldbayDaemon::waitForVolumeCheck()
{
    // Cleared when there is no longer anything to wait for; the delayed block runs regardless and
    // ends here.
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
        // Ends the watch for the old UUID first, because creationFinished starts monitoring again
        // for the new one.
        stopMonitoringHoldbay();
        beginCreation();
    } else {
        m_init.log("Startup volume not thawed. Can not create new Holdbay.");
    }
}

// Holds an XPC transaction from here until the result has been handled on the main queue, so that
// launchd sees the daemon as busy meanwhile. An existing unrecorded volume is looked for before a
// new one is made.
void HoldbayDaemon::beginCreation()
{
    xpcTransactionBegin();
    std::weak_ptr<HoldbayDaemon> weak = weak_from_this();
    // A daemon stopped between creating a Holdbay and recording it left that volume: adopted, it is
    // guarded like any Holdbay, and no second one is made beside it at every start.
    if (auto orphan = findUnrecordedHoldbay()) {
        m_init.error("Adopting the unrecorded Holdbay %{public}@", *orphan);
        // Sent through the main queue although the answer is already known: this method may be
        // running on the disk arbitration queue, and creationFinished is meant to run on the main
        // one in both cases.
        dispatch::Queue::main().async([weak, orphan] {
            if (auto self = weak.lock())
                self->creationFinished(orphan, true);
            // Outside the test of the weak pointer, so the transaction ends even if the daemon is
            // gone by then.
            xpcTransactionEnd();
        });
        return;
    }
    // The error is not used here, since the creating code logs its own failures; a missing UUID is
    // enough to tell creationFinished that there is nothing to record.
    createHoldbayWithCompletionHandler([weak](std::optional<std::string> uuid, std::optional<ErrorObject>) {
        dispatch::Queue::main().async([weak, uuid] {
            if (auto self = weak.lock())
                self->creationFinished(uuid);
            xpcTransactionEnd();
        });
    });
}

// Takes the UUID into memory, writes it to the preferences and only then starts monitoring, which
// relies on the UUID being set. Without a usable UUID nothing is recorded or started.
void HoldbayDaemon::creationFinished(std::optional<std::string> text, bool adopted)
{
    if (!text)
        return;
    auto parsed = adoptUUID(*text);
    if (!parsed)
        return;
    prefs::CFPreferencesSetValue(kHoldbayUUIDKey, parsed->string(), kHoldbayPreferencesDomain, prefs::kCFPreferencesAnyUser,
        prefs::kCFPreferencesCurrentHost);
    // Pushes the value out to storage now, so that the next start finds this volume by its record
    // instead of having to search for it.
    prefs::CFPreferencesSynchronize(kHoldbayPreferencesDomain, prefs::kCFPreferencesAnyUser, prefs::kCFPreferencesCurrentHost);
    startMonitoringHoldbay();
    if (adopted)
        m_init.log("Adopted Holdbay %{public}@", parsed->string());
    else
        m_init.log("Created new Holdbay");
}

bool HoldbayDaemon::thawed() { return startupVolumeThawed(m_init); }

} // namespace qsx::holdbay

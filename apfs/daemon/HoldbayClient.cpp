// The Holdbay client: where holdbayd mounted the Holdbay, waiting for the mount, and the uninstall.
#include "apfs/daemon/QuiescorDaemon.h"

#include "HoldbayProtocol.h"
#include "platform/core/Errors.h"
#include "platform/xpc/XpcCall.h"
#include "platform/dispatch/Group.h"
#include "platform/services/disk/DiskTypes.h"
#include "platform/services/disk/VolumeResources.h"

namespace qsx::quiescord {

std::shared_ptr<XpcConnection> holdbayConnection()
{
    auto connection = std::make_shared<XpcConnection>(holdbay::kHoldbayMachServiceName, kXpcConnectionPrivileged);
    connection->setRemoteObjectInterface(holdbay::HoldbayConnectionProtocol::interface());
    return connection;
}

bool QuiescorDaemon::holdbayMounted()
{
    auto url = holdbayURL();
    if (!url)
        return false;
    auto path = disk::pathOfFileUrl(*url);
    auto result = path ? disk::isVolume(*path) : Result<bool>(posixError(DarwinErrno::kEINVAL, "not a file URL"));
    if (!result) {
        prefsLog().error("Error checking mount point: %{public}@", errorDescription(result.error()));
        return false;
    }
    return *result;
}

namespace {

// One wait for the Holdbay's mount. Its state is touched only on the wait's DiskArbitration queue.
struct HoldbayWait {
    dispatch::Queue queue = dispatch::Queue::serial("Holdbay Disk Arbitration Queue");
    dispatch::Group group;
    disk::DASessionRef session;
    disk::DACallbackToken appeared = 0;
    disk::DACallbackToken changed = 0;
    bool arrived = false;  // the first report has been handled
    bool timedOut = false; // the wait has given up
    std::function<void()> lateArrival;

    void finish()
    {
        if (!session)
            return;
        disk::DAUnregisterCallback(session, appeared);
        disk::DAUnregisterCallback(session, changed);
        disk::DASessionSetDispatchQueue(session, dispatch::Queue());
        session.reset();
    }

    // Runs on `queue`.
    void report(const disk::DADiskRef& disk)
    {
        if (arrived)
            return;
        auto description = disk::DADiskCopyDescription(disk);
        if (!description || !find(*description, disk::kDADiskDescriptionVolumePathKey))
            return;
        arrived = true;
        if (timedOut) {
            finish();
            if (lateArrival)
                lateArrival();
        } else {
            group.leave();
        }
    }
};

} // namespace

void QuiescorDaemon::waitForHoldbayWithTimeout(int seconds, HoldbayCompletion completion)
{
    auto connection = holdbayConnection();
    connection->setInterruptionHandler([] { startupLog().error("Holdbay Connection Interrupted"); });
    connection->resume();
    auto done = std::make_shared<HoldbayCompletion>(std::move(completion));
    auto proxy = connection->remoteObjectProxyWithErrorHandler([connection, done](const ErrorObject& error) {
        connection->invalidate();
        startupLog().error("Proxy error: (%ld) %{public}@", error.code, errorDescription(error));
        (*done)(error);
    });
    xpc::call<holdbay::HoldbayURLMethod>(proxy, [this, connection, done, seconds](Result<std::optional<Url>> reply) {
        connection->invalidate();
        if (!reply)
            return; // the proxy's error handler has completed the wait
        if (!*reply) {
            startupLog().error("Holdbay URL missing");
            (*done)(posixError(DarwinErrno::kENOENT));
            return;
        }
        Url url = **reply;
        setHoldbayURL(url);

        Dictionary match {
            { disk::kDADiskDescriptionVolumePathKey, url },
            { disk::kDADiskDescriptionVolumeMountableKey, true },
            { disk::kDADiskDescriptionVolumeNetworkKey, false },
            { disk::kDADiskDescriptionDeviceInternalKey, true },
            { disk::kDADiskDescriptionVolumeKindKey, "apfs" },
        };
        auto wait = std::make_shared<HoldbayWait>();
        wait->session = disk::DASessionCreate();
        if (!wait->session) {
            (*done)(posixError(DarwinErrno::kENOMEM));
            return;
        }
        // A Holdbay that mounts after the wait gave up still brings the preference start-up, so that
        // its settings are used instead of the daemon running without them until the next restart.
        wait->lateArrival = [this] {
            startupLog().info("Holdbay ready");
            prefsQueue().async([this] { preferenceStartup(); });
        };
        wait->group.enter();
        Array watch { Value(disk::kDADiskDescriptionVolumePathKey) };
        std::weak_ptr<HoldbayWait> weak = wait;
        wait->appeared = disk::DARegisterDiskAppearedCallback(wait->session, &match, [weak](disk::DADiskRef disk) {
            if (auto w = weak.lock())
                w->report(disk);
        });
        wait->changed = disk::DARegisterDiskDescriptionChangedCallback(wait->session, &match, &watch,
            [weak](disk::DADiskRef disk, const Array&) {
                if (auto w = weak.lock())
                    w->report(disk);
            });
        disk::DASessionSetDispatchQueue(wait->session, wait->queue);

        dispatch::Queue::global().async([this, wait, done, seconds] {
            bool ready = wait->group.wait(std::chrono::seconds(seconds));
            // Decided on the DiskArbitration queue, so a report racing the time-out is seen once.
            std::shared_ptr<HoldbayWait> keepWatching;
            wait->queue.sync([&] {
                ready = wait->arrived;
                if (ready) {
                    wait->finish();
                } else {
                    wait->timedOut = true;
                    keepWatching = wait;
                }
            });
            if (ready) {
                startupLog().info("Holdbay ready");
                (*done)(std::nullopt);
            } else {
                startupLog().info("Holdbay timed out");
                {
                // The session stays until the volume appears; the daemon holds the wait alive.
                std::lock_guard lock(m_mutex);
                m_lateHoldbayWait = keepWatching;
                }
                (*done)(posixError(DarwinErrno::kETIMEDOUT));
            }
        });
    });
}

// holdbayd answers only once diskutil has deleted the volume, which may take minutes on a full
// Holdbay: a slow deletion is no failure. The bound only keeps a hung holdbayd from holding the
// uninstall's barrier, and with it every daemon queue, for ever.
constexpr std::chrono::hours kHoldbayUninstallWait { 1 };

bool QuiescorDaemon::unistallHoldbayWithError(ErrorObject* error)
{
    Logger log(kLogSubsystem, "Uninstall");
    auto connection = holdbayConnection();
    connection->setInterruptionHandler([log] { log.error("Holdbay Connection Interrupted"); });
    connection->resume();
    bool ok = true;
    auto proxy = connection->synchronousRemoteObjectProxyWithErrorHandler([&](const ErrorObject& e) {
        log.error("Error uninstalling Holdbay: (%ld) %{public}@", e.code, errorDescription(e));
        if (error)
            *error = e;
        ok = false;
    }, kHoldbayUninstallWait);
    auto reply = xpc::callSync<holdbay::UninstallMethod>(proxy);
    if (reply && *reply) {
        const ErrorObject& e = **reply;
        log.error("Error uninstalling Holdbay: (%ld) %{public}@", e.code, errorDescription(e));
        if (error)
            *error = e;
        ok = false;
    } else if (!reply) {
        ok = false;
    }
    connection->invalidate();
    return ok;
}

} // namespace qsx::quiescord

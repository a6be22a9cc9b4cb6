// qsx-disk-probe VERB ARGS: the raw disk calls, run inside a booted machine by the end-to-end tests.
//   create|delete|revert MOUNTPOINT NAME     fs_snapshot_* on a descriptor of the volume's root
//   rename MOUNTPOINT OLD NEW
//   guard MOUNTPOINT   a DiskArbitration session that logs every disk it hears of ("probe appeared
//                      <bsd>"), refuses the first unmount of the volume, approves later ones, and ends
//                      once the volume is unmounted
//   describe BSD...    what DiskArbitration describes for each disk, one line each: "BSD name=NAME
//                      path=PATH internal=0|1 whole=0|1" (path "-" when unmounted), or "BSD unknown"
//   mounts             the mount table, one line per mounted volume: "PATH browsable=0|1"
// Exit 0 on success; 1 with "errno N" on stderr when a call fails; 2 for bad usage.
#include "platform/core/Log.h"
#include "platform/core/LogSinks.h"
#include "platform/services/disk/DiskArbitration.h"
#include "platform/services/disk/Snapshots.h"
#include "platform/services/disk/VolumeResources.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using namespace qsx;
using namespace qsx::disk;

namespace {

const Logger& probeLog()
{
    static const Logger log("com.qsx.test.disk-probe", "probe");
    return log;
}

int snapshotCall(const std::string& verb, int argc, char** argv)
{
    const int fd = openVolumeRoot(argv[2]);
    if (fd < 0) {
        std::fprintf(stderr, "open %s: errno %d\n", argv[2], errno);
        return 1;
    }
    int rc = -1;
    if (verb == "create" && argc == 4)
        rc = fs_snapshot_create(fd, argv[3], 0);
    else if (verb == "delete" && argc == 4)
        rc = fs_snapshot_delete(fd, argv[3], 0);
    else if (verb == "revert" && argc == 4)
        rc = fs_snapshot_revert(fd, argv[3], 0);
    else if (verb == "rename" && argc == 5)
        rc = fs_snapshot_rename(fd, argv[3], argv[4], 0);
    else {
        closeVolumeRoot(fd);
        return 2;
    }
    const int error = errno;
    closeVolumeRoot(fd);
    if (rc != 0) {
        std::fprintf(stderr, "%s: errno %d\n", verb.c_str(), error);
        return 1;
    }
    return 0;
}

int guard(const std::string& mountPoint)
{
    auto session = DASessionCreate();
    if (!session)
        return 1;
    auto disk = DADiskCreateFromVolumePath(session, mountPoint);
    auto description = DADiskCopyDescription(disk);
    const Value* uuid = description ? find(*description, kDADiskDescriptionVolumeUUIDKey) : nullptr;
    if (!uuid || !uuid->string()) {
        std::fprintf(stderr, "no volume at %s\n", mountPoint.c_str());
        return 1;
    }
    std::mutex m;
    std::condition_variable cv;
    bool unmounted = false;
    int asked = 0;
    const Dictionary match { { kDADiskDescriptionVolumeUUIDKey, *uuid->string() } };
    DARegisterDiskAppearedCallback(session, nullptr, [](DADiskRef d) { probeLog().log("probe appeared %{public}@", d->bsdName()); });
    DARegisterDiskUnmountApprovalCallback(session, &match, [&](DADiskRef d) -> DADissenterRef {
        std::lock_guard lock(m);
        probeLog().log("probe asked to unmount %{public}@", d->bsdName());
        return ++asked == 1 ? DADissenterCreate(kDAReturnNotPermitted, "Probe") : nullptr;
    });
    const Array watch { kDADiskDescriptionVolumePathKey };
    DARegisterDiskDescriptionChangedCallback(session, &match, &watch, [&](DADiskRef, const Array&) {
        std::lock_guard lock(m);
        unmounted = true;
        cv.notify_all();
    });
    DASessionSetDispatchQueue(session, dispatch::Queue::serial("com.qsx.test.disk-probe"));
    probeLog().log("probe guarding %{public}@", mountPoint);
    std::unique_lock lock(m);
    // Only a failing test gets here without the unmount.
    return cv.wait_for(lock, std::chrono::minutes(3), [&] { return unmounted; }) ? 0 : 1;
}

int describe(const std::vector<std::string>& names)
{
    auto session = DASessionCreate();
    if (!session)
        return 1;
    for (const auto& bsd : names) {
        auto description = DADiskCopyDescription(DADiskCreateFromBSDName(session, bsd));
        if (!description) {
            std::printf("%s unknown\n", bsd.c_str());
            continue;
        }
        auto text = [&](const char* key) {
            const Value* v = find(*description, key);
            return v && v->string() ? *v->string() : std::string("?");
        };
        auto flag = [&](const char* key) {
            const Value* v = find(*description, key);
            return v && v->boolValue() ? 1 : 0;
        };
        const Value* url = find(*description, kDADiskDescriptionVolumePathKey);
        std::optional<std::string> path = url && url->url() ? pathOfFileUrl(*url->url()) : std::nullopt;
        std::printf("%s name=%s path=%s internal=%d whole=%d\n", bsd.c_str(), text(kDADiskDescriptionVolumeNameKey).c_str(),
            path ? path->c_str() : "-", flag(kDADiskDescriptionDeviceInternalKey), flag(kDADiskDescriptionMediaWholeKey));
    }
    return 0;
}

int mounts()
{
    auto paths = mountedVolumePaths(false);
    if (!paths) {
        std::fprintf(stderr, "mounts: errno %d\n", static_cast<int>(paths.error().code));
        return 1;
    }
    for (const auto& path : *paths) {
        auto values = volumeValues(path);
        std::printf("%s browsable=%d\n", path.c_str(), values && values->browsable ? 1 : 0);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    chooseDefaultLogSinkFromEnvironment();
    if (argc == 2 && std::string(argv[1]) == "mounts")
        return mounts();
    if (argc < 3)
        return 2;
    const std::string verb = argv[1];
    if (verb == "describe")
        return describe(std::vector<std::string>(argv + 2, argv + argc));
    if (verb == "guard")
        return guard(argv[2]);
    return snapshotCall(verb, argc, argv);
}

// The diskutil forms the product uses:
//   diskutil apfs addVolume <container> APFS <name> [-role <role>] [-mountpoint <path>] [-nomount]
//   diskutil apfs deleteVolume <volume BSD name | mount point>
//   diskutil unmount [force] <mount point | BSD name>
// Unmounting goes through DiskArbitration, so approvers may refuse it.
#include "platform/core/Errors.h"
#include "platform/services/disk/DiskArbitration.h"
#include "platform/tools/common/ToolStandIn.h"

#include <chrono>
#include <cstdio>
#include <future>

namespace {

using namespace qsx::disk;

// The BSD name of a volume named by BSD name ("disk1s3", "/dev/disk1s3") or by mount point.
std::string resolve(const DASessionRef& session, const std::string& what)
{
    // Only a leading "/dev/" is cut off: "/dev/disk1s3" becomes "disk1s3", while "/Volumes/Work"
    // keeps its slash and is looked up as a mount point below.
    std::string name = what.rfind("/dev/", 0) == 0 ? what.substr(5) : what;
    if (!name.empty() && name[0] == '/') {
        auto disk = DADiskCreateFromVolumePath(session, name);
        return disk ? disk->bsdName() : std::string();
    }
    // The name is handed back only if DiskArbitration gives a disk for it. Both branches thus
    // return an empty string for a volume that isn't found, which the callers test for.
    return DADiskCreateFromBSDName(session, name) ? name : std::string();
}

// Unmounts through DiskArbitration; 0, or 1 after printing the dissent.
int unmountThroughDA(const DASessionRef& session, const std::string& bsd, bool force, const std::string& shown)
{
    // The callback shares ownership of the promise, so an answer arriving after the timeout below,
    // when this function has already returned, still has a live promise to set.
    auto done = std::make_shared<std::promise<DADissenterRef>>();
    auto answer = done->get_future();
    // The session needs its queue before the request is made, because the answer is delivered
    // there. This thread blocks in the wait and could not run the callback itself.
    DASessionSetDispatchQueue(session, qsx::dispatch::Queue::serial("com.qsx.diskutil"));
    DADiskUnmount(DADiskCreateFromBSDName(session, bsd), force ? kDADiskUnmountOptionForce : kDADiskUnmountOptionDefault,
        [done](DADiskRef, DADissenterRef d) { done->set_value(d); });
    if (answer.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
        std::fprintf(stderr, "Unmount of %s timed out\n", shown.c_str());
        return 1;
    }
    // A null dissenter means that the unmount went through.
    if (DADissenterRef d = answer.get()) {
        std::fprintf(stderr, "Volume %s on %s failed to unmount: dissented by %s (0x%08X)\n", shown.c_str(), bsd.c_str(),
            d->statusString.value_or("another process").c_str(), static_cast<unsigned>(d->status));
        return 1;
    }
    std::printf("Volume %s on %s unmounted\n", shown.c_str(), bsd.c_str());
    return 0;
}

int builtIn(const qsx::tools::StandInCall& call)
{
    const auto& a = call.arguments;
    auto session = DASessionCreate();
    if (!session) {
        std::fprintf(stderr, "Unable to create a DiskArbitration session\n");
        return 1;
    }
    // The size test guards a[2] to a[4]. A call with fewer arguments falls through to the
    // unsupported verb message at the end.
    if (a.size() >= 5 && a[0] == "apfs" && a[1] == "addVolume" && a[3] == "APFS") {
        NewVolume spec;
        spec.container = a[2].rfind("/dev/", 0) == 0 ? a[2].substr(5) : a[2];
        spec.name = a[4];
        // All options are read before the backend is called, so an unknown one creates nothing. A
        // -role or -mountpoint that comes last, with no value after it, also ends up as unknown.
        for (std::size_t i = 5; i < a.size(); ++i) {
            if (a[i] == "-role" && i + 1 < a.size()) {
                // The value is a string of role letters, added in the order given: "SD" pushes
                // System, then Data.
                for (char c : a[++i]) {
                    static const std::pair<char, const char*> roles[] = { { 'S', "System" }, { 'D', "Data" }, { 'B', "Preboot" },
                        { 'R', "Recovery" }, { 'V', "VM" }, { 'U', "User" } };
                    for (auto [letter, role] : roles)
                        if (c == letter)
                            spec.roles.push_back(role);
                }
            } else if (a[i] == "-mountpoint" && i + 1 < a.size()) {
                spec.mountPoint = a[++i];
            } else if (a[i] == "-nomount") {
                spec.mount = false;
            } else {
                std::fprintf(stderr, "Unknown option %s\n", a[i].c_str());
                return 1;
            }
        }
        auto r = backend()->addVolume(spec);
        if (!r) {
            std::fprintf(stderr, "Error: %s\n", qsx::errorDescription(r.error()).c_str());
            return 1;
        }
        std::printf("Created new APFS Volume %s\n", r->c_str());
        return 0;
    }
    if (a.size() == 3 && a[0] == "apfs" && a[1] == "deleteVolume") {
        const std::string bsd = resolve(session, a[2]);
        if (bsd.empty()) {
            std::fprintf(stderr, "Error: could not find volume %s\n", a[2].c_str());
            return 1;
        }
        // A mounted volume is first unmounted without force, so an approver's refusal or a timeout
        // ends the command here with the volume undeleted.
        auto w = backend()->world();
        if (w && w->volumeByBSDName(bsd) && w->volumeByBSDName(bsd)->mounted())
            if (int rc = unmountThroughDA(session, bsd, false, a[2]); rc != 0)
                return rc;
        auto r = backend()->deleteVolume(bsd);
        if (!r) {
            std::fprintf(stderr, "Error: %s\n", qsx::errorDescription(r.error()).c_str());
            return 1;
        }
        std::printf("Deleted APFS Volume %s\n", bsd.c_str());
        return 0;
    }
    if ((a.size() == 2 || a.size() == 3) && a[0] == "unmount") {
        // Three arguments are accepted only with "force" in the middle, so the target is the last
        // argument in both forms.
        const bool force = a.size() == 3;
        if (force && a[1] != "force") {
            std::fprintf(stderr, "Usage: diskutil unmount [force] MountPoint|DiskIdentifier|DeviceNode\n");
            return 1;
        }
        const std::string& target = a.back();
        const std::string bsd = resolve(session, target);
        if (bsd.empty()) {
            std::fprintf(stderr, "Unmount of %s failed: no such volume\n", target.c_str());
            return 1;
        }
        // The target is passed on as typed, so the messages show the user's own wording beside the
        // resolved BSD name.
        return unmountThroughDA(session, bsd, force, target);
    }
    // Known verbs with the wrong number of arguments get here too, such as "apfs deleteVolume"
    // without a volume.
    std::fprintf(stderr, "diskutil: unsupported verb\n");
    return 1;
}

} // namespace

int main(int argc, char** argv) { return qsx::tools::runStandIn("diskutil", argc, argv, builtIn); }

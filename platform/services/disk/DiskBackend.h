#pragma once
// The operations of the disk world that cross a process boundary. Unit tests install a DiskHost; with
// none installed, the process uses the client of platformd's "com.qsx.platform.disk" service.
//
// Errors are NSPOSIXErrorDomain with Darwin numbers (ENOENT, EEXIST, EBUSY, ENOTSUP, EPERM, EINVAL ...).
#include "platform/core/Errors.h"
#include "platform/core/Result.h"
#include "platform/services/disk/DiskTypes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace qsx::disk {

struct DiskEvent {
    enum class Kind { Appeared, Disappeared, DescriptionChanged };
    Kind kind = Kind::Appeared;
    std::string bsdName;
    Dictionary description;              // the new one (the last one for Disappeared)
    std::vector<std::string> changedKeys; // DescriptionChanged only
};

struct DADissenterInfo {
    DAReturn status = kDAReturnError;
    std::optional<std::string> statusString;
};

enum class ApprovalKind { Mount, Unmount };

// A DiskArbitration session as the host sees it.
class DiskSessionSink {
public:
    virtual ~DiskSessionSink() = default;
    // Must not block: the session queues its callbacks.
    virtual void diskEvents(const std::vector<DiskEvent>& events) = 0;
    // Runs the session's approval callbacks for the disk; may block until they answered.
    virtual std::optional<DADissenterInfo> approve(ApprovalKind kind, const std::string& bsdName, const Dictionary& description) = 0;
    // The process whose callbacks these are (this process unless the sink stands for another one).
    virtual pid_t ownerPid() const { return ::getpid(); }
};

using DARequestCompletion = std::function<void(std::optional<DADissenterInfo>)>;

// A disk image the kernel of an HFS+ machine attached, its volume mounted (the whole disk holds it).
struct AttachedImage {
    std::string bsdName;    // "disk3"
    std::string name;       // the volume's name
    std::string mountPoint; // Mac path
    std::vector<std::string> options; // "nobrowse" (hidden), "rdonly"
};

struct NewVolume {
    std::string container;           // BSD name of the container
    std::string name;
    std::vector<std::string> roles;
    std::string groupUuid;
    std::optional<std::string> mountPoint; // where to mount it now; auto (/Volumes/<name>) when absent
    bool mount = true;
    bool internal = true;
    bool snapshotCapable = true;
    bool removable = false;
    bool network = false;
    bool mountable = true;
};

class DiskBackend {
public:
    virtual ~DiskBackend() = default;

    virtual Result<World> world() = 0;

    // Snapshot calls on the volume `uuid` (what a descriptor of its root stands for).
    virtual Result<bool> snapshotSupport(const std::string& uuid) = 0;
    virtual Result<void> snapshotCreate(const std::string& uuid, const std::string& name) = 0;
    virtual Result<void> snapshotRename(const std::string& uuid, const std::string& from, const std::string& to) = 0;
    virtual Result<void> snapshotDelete(const std::string& uuid, const std::string& name) = 0;
    virtual Result<void> snapshotRevert(const std::string& uuid, const std::string& name) = 0;
    // Every snapshot in identity order.
    virtual Result<std::vector<SnapshotRecord>> snapshotList(const std::string& uuid) = 0;

    // The platform's own mounting, asking no one (another process's mount goes through the disk
    // service, which asks the approvers first): description changes only. `path` absent means
    // /Volumes/<name>. EBUSY when mounted already, ENOENT for an unknown disk or a missing parent folder.
    virtual Result<void> mountVolume(const std::string& bsdName, std::optional<std::string> path, std::vector<std::string> options) = 0;
    // EBUSY when files are open on it or another volume is mounted inside (unless `force`); EINVAL when
    // it is not mounted.
    virtual Result<void> unmountVolume(const std::string& bsdName, bool force) = 0;
    virtual Result<std::string> addVolume(const NewVolume& spec) = 0; // the new BSD name
    virtual Result<void> deleteVolume(const std::string& bsdName) = 0; // must be unmounted (EBUSY)
    virtual Result<void> renameVolume(const std::string& bsdName, const std::string& name) = 0;

    // DiskArbitration. openSession fails as the fault plan says.
    virtual Result<std::uint64_t> openSession(std::shared_ptr<DiskSessionSink> sink) = 0;
    virtual void closeSession(std::uint64_t session) = 0;
    // Ask every session's approval callbacks, then mount or unmount; `done` runs once, on any thread.
    virtual void requestMount(const std::string& bsdName, std::optional<std::string> path, std::uint32_t options, DARequestCompletion done) = 0;
    virtual void requestUnmount(const std::string& bsdName, std::uint32_t options, DARequestCompletion done) = 0;

    // The kernel's disk images (root only through the service): recorded as the kernel attached and
    // mounted one (external, not removable, mounted where it said; EEXIST for a BSD name known
    // already), and forgotten once it detached it (ENOENT when no such image is known). The kernel
    // serves them, so a DiskArbitration mount or unmount of one is refused (ENOTSUP).
    virtual Result<void> addAttachedImage(const AttachedImage& /*image*/)
    {
        return posixError(DarwinErrno::kENOTSUP, "this disk world has no kernel");
    }
    virtual Result<void> removeAttachedImage(const std::string& /*bsdName*/)
    {
        return posixError(DarwinErrno::kENOTSUP, "this disk world has no kernel");
    }

    // The fault plan's answer for a call that runs in the caller's process (registry matching, resource
    // reads): nothing, or a POSIX error whose code is the planned one. Only an in-process host plans such
    // faults; the platformd client answers nothing.
    virtual Result<void> plannedFault(const std::string& /*operation*/, const std::string& /*scope*/) { return {}; }
};

// The process's backend: the installed one, else the platformd client (created on first use).
std::shared_ptr<DiskBackend> backend();
// Installs `b` for the process (nullptr: back to the platformd client).
void setBackend(std::shared_ptr<DiskBackend> b);

} // namespace qsx::disk

#pragma once
// DiskArbitration: sessions, disk objects, callbacks and mount/unmount requests.
//
//     auto session = DASessionCreate();                 // nullptr when it cannot be created
//     DARegisterDiskAppearedCallback(session, &match, [](DADiskRef disk) { ... });
//     DASessionSetDispatchQueue(session, queue);        // present disks are reported as appeared
//
// Callbacks run on the session's queue, never before it is scheduled. Registering an appeared
// callback on a scheduled session reports the present disks to it. A description-changed callback
// hears only changes of its watched keys (all keys without a list). Approval callbacks return a
// dissenter to refuse; a DA mount or unmount asks every session's approvers first (no lock is held
// meanwhile, so an approver may mount the disk itself). Match dictionaries: every key must be equal
// to the description's; DAVolumePath compares as a path (trailing slash ignored).
#include "platform/core/Errors.h"
#include "platform/dispatch/Queue.h"
#include "platform/services/disk/DiskBackend.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qsx::disk {

class DASession;
class DADisk;
using DASessionRef = std::shared_ptr<DASession>;
using DADiskRef = std::shared_ptr<const DADisk>;

class DADisk {
public:
    DADisk(std::string bsdName, DASessionRef session) : m_bsd(std::move(bsdName)), m_session(std::move(session)) { }
    const std::string& bsdName() const { return m_bsd; }
    const DASessionRef& session() const { return m_session; }

private:
    std::string m_bsd;
    DASessionRef m_session;
};

struct DADissenter {
    DAReturn status = kDAReturnError;
    std::optional<std::string> statusString;
};
using DADissenterRef = std::shared_ptr<const DADissenter>;

DADissenterRef DADissenterCreate(DAReturn status, std::optional<std::string> statusString = std::nullopt);
inline DAReturn DADissenterGetStatus(const DADissenterRef& d) { return d ? d->status : kDAReturnSuccess; }
inline std::optional<std::string> DADissenterGetStatusString(const DADissenterRef& d) { return d ? d->statusString : std::nullopt; }

using DADiskAppearedCallback = std::function<void(DADiskRef disk)>;
using DADiskDisappearedCallback = std::function<void(DADiskRef disk)>;
using DADiskDescriptionChangedCallback = std::function<void(DADiskRef disk, const Array& keys)>;
using DADiskApprovalCallback = std::function<DADissenterRef(DADiskRef disk)>;
using DADiskRequestCallback = std::function<void(DADiskRef disk, DADissenterRef dissenter)>;

// Identifies a registered callback, for unregistering it.
using DACallbackToken = std::uint64_t;

inline constexpr std::uint32_t kDADiskMountOptionDefault = 0;
inline constexpr std::uint32_t kDADiskUnmountOptionDefault = 0;
inline constexpr std::uint32_t kDADiskUnmountOptionWhole = 0x00000001;
inline constexpr std::uint32_t kDADiskUnmountOptionForce = 0x00080000;

// nullptr when the backend refuses the session (the fault plan, or platformd unreachable).
DASessionRef DASessionCreate();
// An invalid queue unschedules.
void DASessionSetDispatchQueue(const DASessionRef& session, dispatch::Queue queue);

DACallbackToken DARegisterDiskAppearedCallback(const DASessionRef&, const Dictionary* match, DADiskAppearedCallback);
DACallbackToken DARegisterDiskDisappearedCallback(const DASessionRef&, const Dictionary* match, DADiskDisappearedCallback);
DACallbackToken DARegisterDiskDescriptionChangedCallback(
    const DASessionRef&, const Dictionary* match, const Array* watch, DADiskDescriptionChangedCallback);
DACallbackToken DARegisterDiskMountApprovalCallback(const DASessionRef&, const Dictionary* match, DADiskApprovalCallback);
DACallbackToken DARegisterDiskUnmountApprovalCallback(const DASessionRef&, const Dictionary* match, DADiskApprovalCallback);
void DAUnregisterCallback(const DASessionRef&, DACallbackToken token);

DADiskRef DADiskCreateFromBSDName(const DASessionRef&, const std::string& bsdName);
// The disk of the volume mounted exactly at `macPath` ("/" included); nullptr when none is.
DADiskRef DADiskCreateFromVolumePath(const DASessionRef&, const std::string& macPath);
std::optional<Dictionary> DADiskCopyDescription(const DADiskRef&);
DADiskRef DADiskCopyWholeDisk(const DADiskRef&);
const char* DADiskGetBSDName(const DADiskRef&);

// Completions run on the disk's session queue (or nowhere when the session is not scheduled).
void DADiskMount(const DADiskRef&, std::optional<std::string> path, std::uint32_t options, DADiskRequestCallback callback);
void DADiskUnmount(const DADiskRef&, std::uint32_t options, DADiskRequestCallback callback);

} // namespace qsx::disk

#pragma once
// The wire contract of platformd's disk service.
//
// The disk world's calls answer their results or an error of NSPOSIXErrorDomain with a Darwin errno,
// as the host gave it. Records travel as their property lists (World, SnapshotRecord); a new volume,
// an event, an approval ask and a dissent as DiskCodecs.h encodes them.
//
// DiskArbitration sessions live in the server, one per OpenSession. The server reaches the client by
// long polling (platform/xpc/LongPollMailbox.h): the client keeps one NextSessionMessages outstanding
// per session; the server answers it with the events and approval asks waiting for that session as
// soon as there are some, or with `ended` once the session is closed (or unknown). A poll that a newer
// poll replaced is answered with nothing.
//   ask    {"Request": id, "Kind": "mount" | "unmount", "BSDName", "Description"}
// The client runs its approval callbacks for an ask and answers with AnswerApproval (a dissent, or nil
// to approve). An ask not answered within kApprovalAnswerTimeout, dropped because the client stopped
// polling, or whose session ends, counts as approved.
// RequestMount and RequestUnmount answer once the request is decided: nothing when it was done, an
// error of kDiskArbitrationDomain whose code is the dissent's DAReturn (its status string under
// kDissentStatusStringKey) when it was refused or failed.
//
// Mount and Unmount ask every session's approvers first, as RequestMount and RequestUnmount do (except
// the sessions of the caller's parent: the mount tool an approver runs is that approver's act); a
// dissent answers an error of NSOSStatusErrorDomain whose code is its DAReturn.
//
// Callers other than root may read the world and the snapshot lists, use sessions and approvals, and
// mount (at the default place only) and unmount without force, except the running system's "/" and
// Data volume; the other calls answer EPERM (a request, kDAReturnNotPermitted).
#include "platform/core/Result.h"
#include "platform/services/disk/DiskBackend.h"
#include "platform/xpc/XpcProtocol.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qsx::disk {

inline constexpr const char* kDiskServiceName = "com.qsx.platform.disk";
inline constexpr const char* kDiskArbitrationDomain = "com.qsx.platform.disk.arbitration";
inline constexpr const char* kDissentStatusStringKey = "DAStatusString";
inline constexpr std::chrono::seconds kApprovalAnswerTimeout { 120 };
// Events and asks a session may have waiting for its poll; a client that stopped polling loses the
// oldest.
inline constexpr std::size_t kMaxWaitingSessionMessages = 4096;

// ---- the disk world ---------------------------------------------------------------------------------

// The World property list.
struct WorldMethod : xpc::Method<"worldWithReply:", xpc::Args<>, xpc::Returns<Dictionary>> { };
struct SnapshotSupportMethod : xpc::Method<"snapshotSupportForVolume:reply:", xpc::Args<std::string>, xpc::Returns<bool>> { };
// (volume UUID, name)
struct SnapshotCreateMethod : xpc::Method<"createSnapshotOfVolume:name:reply:", xpc::Args<std::string, std::string>, xpc::Returns<>> { };
// (volume UUID, from, to)
struct SnapshotRenameMethod
    : xpc::Method<"renameSnapshotOfVolume:from:to:reply:", xpc::Args<std::string, std::string, std::string>, xpc::Returns<>> { };
struct SnapshotDeleteMethod : xpc::Method<"deleteSnapshotOfVolume:name:reply:", xpc::Args<std::string, std::string>, xpc::Returns<>> { };
struct SnapshotRevertMethod : xpc::Method<"revertVolume:toSnapshot:reply:", xpc::Args<std::string, std::string>, xpc::Returns<>> { };
// SnapshotRecord property lists, in identity order.
struct SnapshotListMethod : xpc::Method<"snapshotsOfVolume:reply:", xpc::Args<std::string>, xpc::Returns<Array>> { };
// (BSD name, mount point or nil for the default place, option strings)
struct MountMethod
    : xpc::Method<"mountVolume:path:options:reply:", xpc::Args<std::string, std::optional<std::string>, Array>, xpc::Returns<>> { };
struct UnmountMethod : xpc::Method<"unmountVolume:force:reply:", xpc::Args<std::string, bool>, xpc::Returns<>> { };
// A new volume in, its BSD name out.
struct AddVolumeMethod : xpc::Method<"addVolume:reply:", xpc::Args<Dictionary>, xpc::Returns<std::string>> { };
struct DeleteVolumeMethod : xpc::Method<"deleteVolume:reply:", xpc::Args<std::string>, xpc::Returns<>> { };
struct RenameVolumeMethod : xpc::Method<"renameVolume:name:reply:", xpc::Args<std::string, std::string>, xpc::Returns<>> { };
// The kernel's disk images (root only): an AttachedImage as DiskCodecs.h encodes it; a BSD name.
struct AddAttachedImageMethod : xpc::Method<"addAttachedImage:reply:", xpc::Args<Dictionary>, xpc::Returns<>> { };
struct RemoveAttachedImageMethod : xpc::Method<"removeAttachedImage:reply:", xpc::Args<std::string>, xpc::Returns<>> { };

// ---- DiskArbitration --------------------------------------------------------------------------------

// The new session's id.
struct OpenSessionMethod : xpc::Method<"openSessionWithReply:", xpc::Args<>, xpc::Returns<std::uint64_t>> { };
// ENOENT for a session this connection does not have.
struct CloseSessionMethod : xpc::Method<"closeSession:reply:", xpc::Args<std::uint64_t>, xpc::Returns<>> { };
// (session) -> (events, asks, ended)
struct NextSessionMessagesMethod
    : xpc::Method<"nextSessionMessages:reply:", xpc::Args<std::uint64_t>, xpc::Returns<Array, Array, bool>> { };
// (session, request, dissent or nil); ENOENT when no such ask is waiting.
struct AnswerApprovalMethod : xpc::Method<"answerApproval:request:dissent:reply:",
                                  xpc::Args<std::uint64_t, std::uint64_t, std::optional<Dictionary>>, xpc::Returns<>> { };
// (BSD name, mount point or nil, options)
struct RequestMountMethod : xpc::Method<"requestMount:path:options:reply:",
                                xpc::Args<std::string, std::optional<std::string>, std::uint64_t>, xpc::Returns<>> { };
struct RequestUnmountMethod : xpc::Method<"requestUnmount:options:reply:", xpc::Args<std::string, std::uint64_t>, xpc::Returns<>> { };

using DiskProtocol = xpc::Protocol<"QSXDiskProtocol", WorldMethod, SnapshotSupportMethod, SnapshotCreateMethod,
    SnapshotRenameMethod, SnapshotDeleteMethod, SnapshotRevertMethod, SnapshotListMethod, MountMethod, UnmountMethod,
    AddVolumeMethod, DeleteVolumeMethod, RenameVolumeMethod, AddAttachedImageMethod, RemoveAttachedImageMethod, OpenSessionMethod, CloseSessionMethod,
    NextSessionMessagesMethod, AnswerApprovalMethod, RequestMountMethod, RequestUnmountMethod>;

// Success for no dissent, else the dissent as an error of kDiskArbitrationDomain.
Result<void> resultOfDissent(const std::optional<DADissenterInfo>& dissent);
// The dissent a request's reply stands for: none on success, the service's own dissent, and
// kDAReturnNotReady (with the error's description) when the service could not be reached or the
// request failed otherwise.
std::optional<DADissenterInfo> dissentOf(const Result<void>& reply);

// A client of the machine's disk service: what backend() gives when no backend is installed.
std::shared_ptr<DiskBackend> makeDiskClient();

} // namespace qsx::disk

#pragma once
// The wire contract of platformd's disk service. Every reply is [payload dictionary, error or nil].
//
// Records travel as their property lists (World, SnapshotRecord); a new volume as
// {"Container", "Name", "Roles", "Group", "MountPoint"?, "Mount", "Internal", "SnapshotCapable"}.
//
// DiskArbitration sessions live in the server, one per "openSessionWithReply:" ({"Session": id}).
// The server reaches the client by long polling: the client keeps one "nextSessionMessages:reply:"
// outstanding per session; the server answers it with {"Events": [event], "Approvals": [ask]} as soon
// as it has something, or with {"Ended": true} once the session is closed. A poll that a newer poll
// replaced is answered with empty lists.
//   event  {"Kind": "appeared" | "disappeared" | "changed", "BSDName", "Description", "Changed": [key]}
//   ask    {"Request": id, "Kind": "mount" | "unmount", "BSDName", "Description"}
// The client runs its approval callbacks for an ask and answers with "answerApproval:request:dissent:"
// (dissent {"Status": integer, "StatusString"?} or nil to approve). An ask not answered within
// kApprovalAnswerTimeout, or whose session ends, counts as approved.
// "requestMount:..." and "requestUnmount:..." answer once the request is decided: {"Dissent": dissent}
// when it was refused or failed, {} when it was done.
//
// Callers other than root may read the world and the snapshot lists, use sessions and approvals, and
// mount (at the default place only) and unmount; the other calls answer EPERM.
#include "platform/services/disk/DiskBackend.h"
#include "platform/xpc/XpcInterface.h"

#include <chrono>
#include <optional>

namespace qsx::disk {

inline constexpr const char* kDiskServiceName = "com.qsx.platform.disk";
inline constexpr std::chrono::seconds kApprovalAnswerTimeout { 120 };
// Events a session may have waiting for its poll; a client that stopped polling loses the oldest.
inline constexpr std::size_t kMaxWaitingDiskEvents = 4096;

inline constexpr const char* kDiskWorldSelector = "worldWithReply:";
inline constexpr const char* kDiskSnapshotSupportSelector = "snapshotSupportForVolume:reply:";
inline constexpr const char* kDiskSnapshotCreateSelector = "createSnapshotOfVolume:name:reply:";
inline constexpr const char* kDiskSnapshotRenameSelector = "renameSnapshotOfVolume:from:to:reply:";
inline constexpr const char* kDiskSnapshotDeleteSelector = "deleteSnapshotOfVolume:name:reply:";
inline constexpr const char* kDiskSnapshotRevertSelector = "revertVolume:toSnapshot:reply:";
inline constexpr const char* kDiskSnapshotListSelector = "snapshotsOfVolume:reply:";
inline constexpr const char* kDiskMountSelector = "mountVolume:path:options:reply:";
inline constexpr const char* kDiskUnmountSelector = "unmountVolume:force:reply:";
inline constexpr const char* kDiskAddVolumeSelector = "addVolume:reply:";
inline constexpr const char* kDiskDeleteVolumeSelector = "deleteVolume:reply:";
inline constexpr const char* kDiskRenameVolumeSelector = "renameVolume:name:reply:";
inline constexpr const char* kDiskOpenSessionSelector = "openSessionWithReply:";
inline constexpr const char* kDiskCloseSessionSelector = "closeSession:reply:";
inline constexpr const char* kDiskNextMessagesSelector = "nextSessionMessages:reply:";
inline constexpr const char* kDiskAnswerApprovalSelector = "answerApproval:request:dissent:reply:";
inline constexpr const char* kDiskRequestMountSelector = "requestMount:path:options:reply:";
inline constexpr const char* kDiskRequestUnmountSelector = "requestUnmount:options:reply:";

inline const XpcInterface& diskInterface()
{
    using K = Value::Kind;
    static const XpcInterface interface("QSXDiskProtocol", {
        { kDiskWorldSelector, {}, { K::Dictionary, K::Error } },
        { kDiskSnapshotSupportSelector, { K::String }, { K::Dictionary, K::Error } },
        { kDiskSnapshotCreateSelector, { K::String, K::String }, { K::Dictionary, K::Error } },
        { kDiskSnapshotRenameSelector, { K::String, K::String, K::String }, { K::Dictionary, K::Error } },
        { kDiskSnapshotDeleteSelector, { K::String, K::String }, { K::Dictionary, K::Error } },
        { kDiskSnapshotRevertSelector, { K::String, K::String }, { K::Dictionary, K::Error } },
        { kDiskSnapshotListSelector, { K::String }, { K::Dictionary, K::Error } },
        { kDiskMountSelector, { K::String, K::String, K::Array }, { K::Dictionary, K::Error } },
        { kDiskUnmountSelector, { K::String, K::Boolean }, { K::Dictionary, K::Error } },
        { kDiskAddVolumeSelector, { K::Dictionary }, { K::Dictionary, K::Error } },
        { kDiskDeleteVolumeSelector, { K::String }, { K::Dictionary, K::Error } },
        { kDiskRenameVolumeSelector, { K::String, K::String }, { K::Dictionary, K::Error } },
        { kDiskOpenSessionSelector, {}, { K::Dictionary, K::Error } },
        { kDiskCloseSessionSelector, { K::Unsigned }, { K::Dictionary, K::Error } },
        { kDiskNextMessagesSelector, { K::Unsigned }, { K::Dictionary, K::Error } },
        { kDiskAnswerApprovalSelector, { K::Unsigned, K::Unsigned, K::Dictionary }, { K::Dictionary, K::Error } },
        { kDiskRequestMountSelector, { K::String, K::String, K::Unsigned }, { K::Dictionary, K::Error } },
        { kDiskRequestUnmountSelector, { K::String, K::Unsigned }, { K::Dictionary, K::Error } },
    });
    return interface;
}

// ---- codecs of the payloads above (decoders give nothing for malformed input) ----

inline const char* diskEventKindName(DiskEvent::Kind k)
{
    switch (k) {
    case DiskEvent::Kind::Appeared:
        return "appeared";
    case DiskEvent::Kind::Disappeared:
        return "disappeared";
    case DiskEvent::Kind::DescriptionChanged:
        return "changed";
    }
    return "changed";
}

inline Value encodeDiskEvent(const DiskEvent& e)
{
    Array changed;
    for (const auto& k : e.changedKeys)
        changed.emplace_back(k);
    return Dictionary { { "Kind", diskEventKindName(e.kind) }, { "BSDName", e.bsdName }, { "Description", e.description },
        { "Changed", changed } };
}

inline std::optional<DiskEvent> decodeDiskEvent(const Value& v)
{
    const Value* kind = v.find("Kind");
    const Value* bsd = v.find("BSDName");
    const Value* description = v.find("Description");
    if (!kind || !kind->string() || !bsd || !bsd->string() || !description || !description->dictionary())
        return std::nullopt;
    DiskEvent e;
    if (*kind->string() == "appeared")
        e.kind = DiskEvent::Kind::Appeared;
    else if (*kind->string() == "disappeared")
        e.kind = DiskEvent::Kind::Disappeared;
    else if (*kind->string() == "changed")
        e.kind = DiskEvent::Kind::DescriptionChanged;
    else
        return std::nullopt;
    e.bsdName = *bsd->string();
    e.description = *description->dictionary();
    if (const Value* changed = v.find("Changed"); changed && changed->array())
        for (const auto& k : *changed->array())
            if (k.string())
                e.changedKeys.push_back(*k.string());
    return e;
}

inline Value encodeDissent(const std::optional<DADissenterInfo>& d)
{
    if (!d)
        return Value();
    Dictionary out { { "Status", static_cast<std::int64_t>(d->status) } };
    if (d->statusString)
        out["StatusString"] = *d->statusString;
    return out;
}

// Nothing for nil (approved); a malformed dissent still refuses, with kDAReturnError.
inline std::optional<DADissenterInfo> decodeDissent(const Value& v)
{
    if (v.isNil() || !v.dictionary())
        return std::nullopt;
    DADissenterInfo d;
    if (const Value* s = v.find("Status"); s && s->isNumber())
        d.status = static_cast<DAReturn>(s->int64Value());
    if (const Value* t = v.find("StatusString"); t && t->string())
        d.statusString = *t->string();
    return d;
}

inline Value encodeNewVolume(const NewVolume& n)
{
    Array roles;
    for (const auto& r : n.roles)
        roles.emplace_back(r);
    Dictionary d { { "Container", n.container }, { "Name", n.name }, { "Roles", roles }, { "Group", n.groupUuid },
        { "Mount", n.mount }, { "Internal", n.internal }, { "SnapshotCapable", n.snapshotCapable } };
    if (n.mountPoint)
        d["MountPoint"] = *n.mountPoint;
    return d;
}

inline std::optional<NewVolume> decodeNewVolume(const Value& v)
{
    const Value* container = v.find("Container");
    const Value* name = v.find("Name");
    if (!container || !container->string() || !name || !name->string())
        return std::nullopt;
    NewVolume n;
    n.container = *container->string();
    n.name = *name->string();
    if (const Value* roles = v.find("Roles"); roles && roles->array())
        for (const auto& r : *roles->array())
            if (r.string())
                n.roles.push_back(*r.string());
    if (const Value* g = v.find("Group"); g && g->string())
        n.groupUuid = *g->string();
    if (const Value* m = v.find("MountPoint"); m && m->string())
        n.mountPoint = *m->string();
    if (const Value* b = v.find("Mount"); b && b->kind() == Value::Kind::Boolean)
        n.mount = b->boolValue();
    if (const Value* b = v.find("Internal"); b && b->kind() == Value::Kind::Boolean)
        n.internal = b->boolValue();
    if (const Value* b = v.find("SnapshotCapable"); b && b->kind() == Value::Kind::Boolean)
        n.snapshotCapable = b->boolValue();
    return n;
}

} // namespace qsx::disk

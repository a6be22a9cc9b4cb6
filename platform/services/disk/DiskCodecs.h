/*
 * Converts disk events, dissents, new-volume specs and attached images between their C++ structs
 * and property-list values, so both ends of the disk service agree on one format. The client
 * encodes volumes, images and its approvers' dissents, and decodes the events it polls for. The
 * event, volume and image decoders check the required keys and their types first and give nothing
 * if one fails; an optional field that is missing or of the wrong type keeps its struct default,
 * and list items that are not strings are skipped. The functions hold no state, but the key names
 * must stay the same in each encoder and its decoder.
 */
#pragma once
// The payloads of the disk service's replies and arguments (DiskProtocol.h), as property lists.
// Decoders give nothing for malformed input.
//   event     {"Kind": "appeared" | "disappeared" | "changed", "BSDName", "Description", "Changed": [key]}
//   dissent   {"Status": integer, "StatusString"?}; nil approves
//   new volume {"Container", "Name", "Roles", "Group", "MountPoint"?, "Mount", "Internal", "SnapshotCapable"}
#include "platform/core/Value.h"
#include "platform/services/disk/DiskBackend.h"

#include <optional>

namespace qsx::disk {

// These strings are the wire format: decodeDiskEvent compares against the same three literals, so
// a changed or added kind has to be edited in both places.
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
    // Reached only by a value outside the enumerators; it keeps the function from running off its
    // end.
    return "changed";
}

// "Changed" is written for every kind, as an empty array when the event has no changed keys.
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
    // An unknown kind rejects the event instead of falling back to the default Appeared, which
    // would report a disk that did not appear.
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
    // Optional: without the list the event still decodes, with no changed keys.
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
    // The key is left out when there is no text, so the receiver can tell "no string" from an
    // empty one.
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
    // Without a numeric status the struct's default remains: {"StatusString": "busy"} decodes to
    // kDAReturnError with the text "busy".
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
        { "Mount", n.mount }, { "Internal", n.internal }, { "SnapshotCapable", n.snapshotCapable },
        { "Removable", n.removable }, { "Network", n.network }, { "Mountable", n.mountable } };
    // Leaving the key out is what carries "choose the mount point automatically": the decoder then
    // leaves mountPoint empty, which for a volume named "Data" means /Volumes/Data.
    if (n.mountPoint)
        d["MountPoint"] = *n.mountPoint;
    return d;
}

inline Value encodeAttachedImage(const AttachedImage& image)
{
    Array options;
    for (const auto& o : image.options)
        options.emplace_back(o);
    return Dictionary { { "BSDName", image.bsdName }, { "Name", image.name }, { "MountPoint", image.mountPoint },
        { "Options", options } };
}

// The BSD name, volume name and mount point are all required; an image without options decodes
// with an empty list.
inline std::optional<AttachedImage> decodeAttachedImage(const Value& v)
{
    const Value* bsd = v.find("BSDName");
    const Value* name = v.find("Name");
    const Value* mountPoint = v.find("MountPoint");
    if (!bsd || !bsd->string() || !name || !name->string() || !mountPoint || !mountPoint->string())
        return std::nullopt;
    // The initialisers follow the field order of AttachedImage. Three of them are strings, so
    // reordering the struct would still compile and silently swap their values.
    AttachedImage image { *bsd->string(), *name->string(), *mountPoint->string(), {} };
    if (const Value* options = v.find("Options"); options && options->array())
        for (const auto& o : *options->array())
            if (o.string())
                image.options.push_back(*o.string());
    return image;
}

// Only "Container" and "Name" are required. For example, {"Container": "disk1", "Name": "Data",
// "Removable": true} gives a removable volume that is otherwise at its defaults: mounted,
// internal, snapshot capable, mountable and not a network volume.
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
    // The flags accept real booleans only; a number such as 1 is ignored and the default stays.
    if (const Value* b = v.find("Mount"); b && b->kind() == Value::Kind::Boolean)
        n.mount = b->boolValue();
    if (const Value* b = v.find("Internal"); b && b->kind() == Value::Kind::Boolean)
        n.internal = b->boolValue();
    if (const Value* b = v.find("SnapshotCapable"); b && b->kind() == Value::Kind::Boolean)
        n.snapshotCapable = b->boolValue();
    if (const Value* b = v.find("Removable"); b && b->kind() == Value::Kind::Boolean)
        n.removable = b->boolValue();
    if (const Value* b = v.find("Network"); b && b->kind() == Value::Kind::Boolean)
        n.network = b->boolValue();
    if (const Value* b = v.find("Mountable"); b && b->kind() == Value::Kind::Boolean)
        n.mountable = b->boolValue();
    return n;
}

} // namespace qsx::disk

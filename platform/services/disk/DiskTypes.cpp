/*
 * Turns disk records into property lists and back, and derives from them what clients see: disk
 * descriptions, the list of disk names, file URLs and the volume that holds a path. The record
 * decoders share a few tolerant readers, so an absent or wrongly typed optional value falls back
 * to a default, while a record without its identifying fields yields nothing. Volumes refer to
 * their container by BSD name; an attached image has no container record and is reached through
 * its volume record instead. Lookups return pointers into the World they are given, so they last
 * only while its vectors stay unchanged.
 */
#include "platform/services/disk/DiskTypes.h"

#include "platform/core/PathMapper.h"
#include "platform/services/disk/TreeOps.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

namespace qsx::disk {
namespace {

// An absent key and a value of another type both give an empty string, so callers that need the
// field test for empty.
std::string str(const Value& d, const char* key)
{
    const Value* v = d.find(key);
    return v && v->string() ? *v->string() : std::string();
}

bool flag(const Value& d, const char* key, bool fallback)
{
    const Value* v = d.find(key);
    return v && v->isNumber() ? v->boolValue() : fallback;
}

std::int64_t integer(const Value& d, const char* key, std::int64_t fallback = 0)
{
    const Value* v = d.find(key);
    return v && v->isNumber() ? v->int64Value() : fallback;
}

Array strings(const std::vector<std::string>& list)
{
    Array a;
    for (const auto& s : list)
        a.emplace_back(s);
    return a;
}

std::vector<std::string> stringList(const Value& d, const char* key)
{
    std::vector<std::string> out;
    const Value* v = d.find(key);
    if (v && v->array())
        for (const auto& e : *v->array())
            if (e.string())
                out.push_back(*e.string());
    return out;
}

} // namespace

Value ContainerRecord::toPlist() const
{
    return Dictionary { { "BSDName", bsdName }, { "UUID", uuid }, { "Internal", internal }, { "Removable", removable },
        { "NextIndex", static_cast<std::int64_t>(nextIndex) } };
}

std::optional<ContainerRecord> ContainerRecord::fromPlist(const Value& v)
{
    ContainerRecord c;
    c.bsdName = str(v, "BSDName");
    // Volumes name their container by this string, so a record without it could not be linked to
    // anything.
    if (c.bsdName.empty())
        return std::nullopt;
    c.uuid = str(v, "UUID");
    c.internal = flag(v, "Internal", true);
    c.removable = flag(v, "Removable", false);
    c.nextIndex = static_cast<int>(integer(v, "NextIndex", 1));
    return c;
}

bool VolumeRecord::browsable() const
{
    return mounted() && std::find(mountOptions.begin(), mountOptions.end(), "nobrowse") == mountOptions.end();
}

bool VolumeRecord::hasRole(const std::string& role) const
{
    return std::find(roles.begin(), roles.end(), role) != roles.end();
}

Value VolumeRecord::toPlist() const
{
    Dictionary d { { "UUID", uuid }, { "Name", name }, { "Roles", strings(roles) }, { "VolumeGroup", groupUuid },
        { "Container", container }, { "Index", static_cast<std::int64_t>(index) }, { "Internal", internal },
        { "Removable", removable }, { "Mountable", mountable }, { "Network", network },
        { "SnapshotCapable", snapshotCapable }, { "Root", isRoot }, { "MountOptions", strings(mountOptions) },
        { "ArmedSnapshot", static_cast<std::uint64_t>(armedSnapshot) } };
    // Optional fields are written only when set, so that an absent key reads back as an unset
    // field rather than an empty string or zero.
    if (mountPoint)
        d["MountPoint"] = *mountPoint;
    // Only the exception is stored, so that the states written before volumes had a kind stay alike.
    if (kind != "apfs")
        d["Kind"] = kind;
    if (diskImage)
        d["DiskImage"] = true;
    if (kernelMountFailure)
        d["KernelMountFailure"] = *kernelMountFailure;
    // The owner is written only together with the mode; fromPlist likewise reads the two ids only
    // when CoveredMode is there.
    if (coveredMode) {
        d["CoveredMode"] = static_cast<std::int64_t>(*coveredMode);
        d["CoveredUID"] = static_cast<std::int64_t>(coveredUid);
        d["CoveredGID"] = static_cast<std::int64_t>(coveredGid);
    }
    return d;
}

std::optional<VolumeRecord> VolumeRecord::fromPlist(const Value& v)
{
    VolumeRecord r;
    r.uuid = str(v, "UUID");
    r.container = str(v, "Container");
    // The UUID identifies the volume and the container name is the base of its BSD name, so
    // neither has a usable default.
    if (r.uuid.empty() || r.container.empty())
        return std::nullopt;
    r.name = str(v, "Name");
    r.roles = stringList(v, "Roles");
    r.groupUuid = str(v, "VolumeGroup");
    r.index = static_cast<int>(integer(v, "Index"));
    r.internal = flag(v, "Internal", true);
    r.removable = flag(v, "Removable", false);
    r.mountable = flag(v, "Mountable", true);
    r.network = flag(v, "Network", false);
    r.snapshotCapable = flag(v, "SnapshotCapable", true);
    r.isRoot = flag(v, "Root", false);
    r.diskImage = flag(v, "DiskImage", false);
    r.mountOptions = stringList(v, "MountOptions");
    // An absent or empty Kind leaves the member's default "apfs", the counterpart of toPlist,
    // which omits that value.
    if (const Value* k = v.find("Kind"); k && k->string() && !k->string()->empty())
        r.kind = *k->string();
    if (const Value* mp = v.find("MountPoint"); mp && mp->string())
        r.mountPoint = *mp->string();
    if (const Value* f = v.find("KernelMountFailure"); f && f->string())
        r.kernelMountFailure = *f->string();
    if (const Value* m = v.find("CoveredMode"); m && m->isNumber()) {
        r.coveredMode = static_cast<std::uint32_t>(m->int64Value());
        r.coveredUid = static_cast<std::uint32_t>(integer(v, "CoveredUID"));
        r.coveredGid = static_cast<std::uint32_t>(integer(v, "CoveredGID"));
    }
    if (const Value* a = v.find("ArmedSnapshot"); a && a->isNumber())
        r.armedSnapshot = a->uint64Value();
    return r;
}

Value SnapshotRecord::toPlist() const
{
    return Dictionary { { "ID", static_cast<std::uint64_t>(id) }, { "Name", name }, { "Created", created } };
}

std::optional<SnapshotRecord> SnapshotRecord::fromPlist(const Value& v)
{
    SnapshotRecord s;
    const Value* id = v.find("ID");
    // Zero means "none" in armedSnapshot, so an ID is not defaulted; an absent name or creation
    // time is accepted as empty or 0.
    if (!id || !id->isNumber())
        return std::nullopt;
    s.id = id->uint64Value();
    s.name = str(v, "Name");
    if (const Value* c = v.find("Created"); c && c->isNumber())
        s.created = c->doubleValue();
    return s;
}

Value World::toPlist() const
{
    Array cs, vs;
    for (const auto& c : containers)
        cs.push_back(c.toPlist());
    for (const auto& v : volumes)
        vs.push_back(v.toPlist());
    return Dictionary { { "Containers", cs }, { "Volumes", vs } };
}

std::optional<World> World::fromPlist(const Value& v)
{
    if (!v.isDictionary())
        return std::nullopt;
    World w;
    // Lenient where DiskStateStore::load is strict: an absent list counts as empty and an
    // undecodable entry is skipped, so the result can hold fewer records than the input, and
    // saving it would lose the skipped ones.
    if (const Value* cs = v.find("Containers"); cs && cs->array())
        for (const auto& c : *cs->array())
            if (auto r = ContainerRecord::fromPlist(c))
                w.containers.push_back(*r);
    if (const Value* vs = v.find("Volumes"); vs && vs->array())
        for (const auto& e : *vs->array())
            if (auto r = VolumeRecord::fromPlist(e))
                w.volumes.push_back(*r);
    return w;
}

const VolumeRecord* World::volume(const std::string& uuid) const
{
    for (const auto& v : volumes)
        if (v.uuid == uuid)
            return &v;
    return nullptr;
}

const VolumeRecord* World::volumeByBSDName(const std::string& bsd) const
{
    for (const auto& v : volumes)
        if (v.bsdName() == bsd)
            return &v;
    return nullptr;
}

const ContainerRecord* World::container(const std::string& bsd) const
{
    for (const auto& c : containers)
        if (c.bsdName == bsd)
            return &c;
    return nullptr;
}

Url directoryFileUrl(const std::string& macPath)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out = "file://";
    // Bytes are taken as unsigned so that the shift and mask below give indexes 0 to 15 even above
    // 127: a space (0x20) becomes %20, and the UTF-8 bytes C3 A9 become %C3%A9.
    for (unsigned char c : macPath) {
        if (std::isalnum(c) || std::strchr("/-._~!$&'()*+,;=:@", c))
            out += static_cast<char>(c);
        else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    if (out.back() != '/')
        out += '/';
    return Url { out };
}

std::optional<std::string> pathOfFileUrl(const Url& url)
{
    static const std::string prefix = "file://";
    if (url.text.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    std::string path;
    const std::string& t = url.text;
    for (std::size_t i = prefix.size(); i < t.size(); ++i) {
        // A percent sign without two hex digits after it is copied literally, and the check keeps
        // std::stoi from throwing. For "%20" the digits parse to 32, a space, and i skips two
        // characters more than the loop's own step.
        if (t[i] == '%' && i + 2 < t.size() && std::isxdigit(static_cast<unsigned char>(t[i + 1]))
            && std::isxdigit(static_cast<unsigned char>(t[i + 2]))) {
            path += static_cast<char>(std::stoi(t.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else
            path += t[i];
    }
    if (path.empty() || path[0] != '/')
        return std::nullopt;
    // Stopping at one character keeps "/" from becoming empty.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::optional<Dictionary> describeDisk(const World& world, const std::string& bsdName)
{
    // A container's name is tried first and means the whole disk; an attached image has no
    // container record, so its name falls through to the volume lookup.
    if (const ContainerRecord* c = world.container(bsdName)) {
        return Dictionary { { kDADiskDescriptionMediaBSDNameKey, c->bsdName }, { kDADiskDescriptionMediaWholeKey, true },
            { kDADiskDescriptionMediaRemovableKey, c->removable }, { kDADiskDescriptionMediaWritableKey, true },
            { kDADiskDescriptionMediaUUIDKey, c->uuid }, { kDADiskDescriptionDeviceInternalKey, c->internal },
            { kDADiskDescriptionDeviceProtocolKey, c->internal ? "PCI-Express" : "USB" } };
    }
    const VolumeRecord* v = world.volumeByBSDName(bsdName);
    if (!v)
        return std::nullopt;
    // The sealed APFS System volume is read-only; an HFS+ boot volume is the whole machine, written to;
    // a disk image is what its attachment made it.
    const bool readOnly = std::find(v->mountOptions.begin(), v->mountOptions.end(), "rdonly") != v->mountOptions.end();
    // The "rdonly" option matters here only for images. For example, an "apfs" root gives false,
    // an "hfs" root true, an image with "rdonly" false, and any other volume that is not the root
    // true.
    const bool writable = v->diskImage ? !readOnly : !v->isRoot || v->kind == "hfs";
    const char* protocol = v->diskImage ? "Virtual Interface" : v->internal ? "PCI-Express" : "USB";
    Dictionary d { { kDADiskDescriptionMediaBSDNameKey, v->bsdName() }, { kDADiskDescriptionMediaWholeKey, v->index == 0 },
        { kDADiskDescriptionMediaRemovableKey, v->removable }, { kDADiskDescriptionMediaWritableKey, writable },
        { kDADiskDescriptionMediaUUIDKey, v->uuid }, { kDADiskDescriptionDeviceInternalKey, v->internal },
        { kDADiskDescriptionDeviceProtocolKey, protocol },
        { kDADiskDescriptionVolumeKindKey, v->kind }, { kDADiskDescriptionVolumeMountableKey, v->mountable },
        { kDADiskDescriptionVolumeNameKey, v->name }, { kDADiskDescriptionVolumeNetworkKey, v->network },
        { kDADiskDescriptionVolumeUUIDKey, v->uuid } };
    if (v->mountPoint)
        d[kDADiskDescriptionVolumePathKey] = directoryFileUrl(*v->mountPoint);
    return d;
}

std::vector<std::string> diskNames(const World& world)
{
    std::vector<std::string> out;
    for (const auto& c : world.containers) {
        out.push_back(c.bsdName);
        std::vector<const VolumeRecord*> vs;
        for (const auto& v : world.volumes)
            if (v.container == c.bsdName)
                vs.push_back(&v);
        // Indexes are compared as numbers, so disk1s2 comes before disk1s10, which a sort of the
        // names would reverse.
        std::sort(vs.begin(), vs.end(), [](auto* a, auto* b) { return a->index < b->index; });
        for (auto* v : vs)
            out.push_back(v->bsdName());
    }
    // An image is a volume with index 0 whose container has no record, so the loop above did not
    // reach it.
    for (const auto& v : world.volumes)
        if (v.index == 0 && !world.container(v.container))
            out.push_back(v.bsdName());
    return out;
}

VolumeAtPath volumeHolding(const World& world, const std::string& hostPath)
{
    // The file-system layer's volume rule, over the mount points of this world.
    std::map<std::string, const VolumeRecord*> byMountPoint;
    // A mount point the mapper cannot translate leaves its volume out. If two volumes resolve to
    // one canonical path, emplace keeps the first in world order.
    for (const auto& v : world.volumes)
        if (v.mountPoint)
            if (auto mp = PathMapper::map(*v.mountPoint))
                byMountPoint.emplace(tree::canonical(*mp), &v);
    std::set<std::string> boundaries;
    for (const auto& entry : byMountPoint)
        boundaries.insert(entry.first);
    // The query is canonicalised like the keys, because the `exact` test below compares the two as
    // text.
    const std::string canon = tree::canonical(hostPath);
    const std::string boundary = files::volumeBoundaryOf(canon, boundaries);
    if (boundary.empty())
        return {};
    // at() throws for an unknown key, so this relies on volumeBoundaryOf returning one of the
    // given boundaries. The pointer refers into `world`, which must outlive the result.
    return { byMountPoint.at(boundary), boundary == canon };
}

} // namespace qsx::disk

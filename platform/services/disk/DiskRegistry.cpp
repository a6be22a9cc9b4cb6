/*
 * Presents the disk world as I/O registry media entries and answers matching, name, parent and
 * property queries over them. Nothing is cached: a query reads the world from backend() and builds
 * a fresh entry list, so entries are snapshots and two lookups of one disk give distinct objects.
 * Entries refer to their parent by BSD name, not by pointer, so climbing the tree is another
 * lookup in the world as it is by then.
 */
#include "platform/services/disk/DiskRegistry.h"

#include "platform/hfs/PartitionMap.h"

#include <algorithm>

namespace qsx::disk {
namespace {

// What the media hold, as their "Content" names it: an APFS machine's container and its volumes; an
// HFS+ machine's one disk is partitioned with a GUID table whose HFS+ partitions carry the HFS+ type,
// and a disk image its kernel attached holds a bare HFS+ volume on the whole disk.
constexpr const char* kApfsContainerContent = "EF57347C-0000-11AA-AA11-00306543ECAC";
constexpr const char* kApfsVolumeContent = "41504653-0000-11AA-AA11-00306543ECAC";
constexpr const char* kGuidSchemeContent = "GUID_partition_scheme";

// One "hfs" volume is enough to make the whole disk a GUID-partitioned one. A container without
// volumes gives false and so is described as APFS.
bool holdsHfsVolumes(const World& w, const ContainerRecord& c)
{
    return std::any_of(w.volumes.begin(), w.volumes.end(),
        [&](const VolumeRecord& v) { return v.container == c.bsdName && v.kind == "hfs"; });
}

std::vector<IOMediaRef> entriesOf(const World& w)
{
    std::vector<IOMediaRef> out;
    for (const auto& bsd : diskNames(w)) {
        // A network volume is served by no media of this computer.
        if (const VolumeRecord* v = w.volumeByBSDName(bsd); v && v->network)
            continue;
        auto e = std::make_shared<IOMediaEntry>();
        e->bsdName = bsd;
        if (const ContainerRecord* c = w.container(bsd)) {
            e->properties = Dictionary { { "BSD Name", bsd }, { "Whole", true }, { "Removable", c->removable },
                { "UUID", c->uuid }, { "Content", holdsHfsVolumes(w, *c) ? kGuidSchemeContent : kApfsContainerContent } };
        } else if (const VolumeRecord* v = w.volumeByBSDName(bsd)) {
            // An attached image's volume is its whole disk, the child of nothing.
            if (v->index != 0)
                e->parent = v->container;
            // Index 0 marks a volume that is itself the whole disk. The APFS content set here is
            // only the default, replaced below for "hfs" volumes.
            e->properties = Dictionary { { "BSD Name", bsd }, { "Whole", v->index == 0 }, { "Removable", v->removable },
                { "UUID", v->uuid }, { "Content", kApfsVolumeContent } };
            if (v->kind == "hfs") {
                // As the kernel's media say it: the partition's type, or the bare volume's hint.
                const char* content = v->index == 0 ? hfs::kApmHfsType : hfs::kGptHfsPlusType;
                e->properties["Content"] = content;
                e->properties["Content Hint"] = content;
            }
            // Role and VolGroupUUID are left out rather than stored empty, so a match on them
            // fails and a property search goes on to the parent.
            if (!v->roles.empty()) {
                Array roles;
                for (const auto& r : v->roles)
                    roles.emplace_back(r);
                e->properties["Role"] = roles;
            }
            if (!v->groupUuid.empty())
                e->properties["VolGroupUUID"] = v->groupUuid;
        }
        out.push_back(e);
    }
    return out;
}

// The conditions are joined by "and", so an empty dictionary matches any entry. A property the
// entry lacks counts as a mismatch.
bool entryMatches(const IOMediaEntry& e, const Dictionary& matching)
{
    for (const auto& [key, want] : matching) {
        if (key == kIOProviderClassKey) {
            const std::string* cls = want.string();
            if (!cls || (*cls != "IOService" && *cls != e.className))
                return false;
        } else if (key == kIOPropertyMatchKey) {
            if (!want.dictionary())
                return false;
            for (const auto& [k, v] : *want.dictionary()) {
                const Value* have = find(e.properties, k);
                if (!have || !(*have == v))
                    return false;
            }
        } else {
            const Value* have = find(e.properties, key);
            if (!have || !(*have == want))
                return false;
        }
    }
    return true;
}

} // namespace

Result<std::vector<IOMediaRef>> registryEntries()
{
    QSX_TRY_ASSIGN(auto w, backend()->world());
    return entriesOf(w);
}

IOReturn IOServiceGetMatchingServices(const Dictionary& matching, std::vector<IOMediaRef>& out)
{
    // Cleared before anything can fail, so an error never leaves the caller with earlier results.
    out.clear();
    // A planned fault is answered before the world is read, its error code becoming the IOReturn.
    if (auto planned = backend()->plannedFault(kFaultRegistryMatch, {}); !planned)
        return static_cast<IOReturn>(planned.error().code);
    auto all = registryEntries();
    if (!all)
        return kIOReturnNotReady;
    for (auto& e : *all)
        if (entryMatches(*e, matching))
            out.push_back(e);
    return kIOReturnSuccess;
}

// Null means either that no entry has this name, as for a network volume, or that the world could
// not be read.
IOMediaRef IOMediaForBSDName(const std::string& bsdName)
{
    auto all = registryEntries();
    if (!all)
        return nullptr;
    for (auto& e : *all)
        if (e->bsdName == bsdName)
            return e;
    return nullptr;
}

IOMediaRef IORegistryEntryGetParent(const IOMediaRef& entry)
{
    if (!entry || entry->parent.empty())
        return nullptr;
    // Null as well when the parent has left the world since this entry was built.
    return IOMediaForBSDName(entry->parent);
}

std::optional<Value> IORegistryEntrySearchProperty(const IOMediaRef& entry, const std::string& key, bool searchParents)
{
    IOMediaRef e = entry;
    // Depth 0 is the entry itself, and the bound ends the climb even if parent names formed a
    // loop. Searching "Role" from a partition without roles misses at depth 0, misses on its
    // container at depth 1, then ends with nullopt because a container has no parent.
    for (int depth = 0; e && depth < 16; ++depth) {
        if (const Value* v = find(e->properties, key))
            return *v;
        if (!searchParents)
            break;
        e = IORegistryEntryGetParent(e);
    }
    return std::nullopt;
}

IOMediaRef DADiskCopyIOMedia(const DADiskRef& disk) { return disk ? IOMediaForBSDName(disk->bsdName()) : nullptr; }

DADiskRef DADiskCreateFromIOMedia(const DASessionRef& session, const IOMediaRef& media)
{
    return media ? DADiskCreateFromBSDName(session, media->bsdName) : nullptr;
}

} // namespace qsx::disk

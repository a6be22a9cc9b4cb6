/*
 * Reads the disk world from a property list into memory and writes it back, with a separate lock
 * file to serialise the processes that do so. A caller takes the lock, loads, edits the records
 * through the pointers the lookups return, and saves before the lock object is destroyed; nothing
 * here checks that the lock is held or looks at the dirty flag. Loading is strict: an absent file
 * gives a default state, but a record that does not decode fails the load with an error naming the
 * path and the reason.
 */
#include "platform/services/disk/DiskStateStore.h"

#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/PropertyList.h"

#include <algorithm>

namespace qsx::disk {

VolumeRecord* DiskState::volume(const std::string& uuid)
{
    // The pointer goes into the vector itself, so edits through it reach save(), but adding or
    // erasing volumes can leave it dangling.
    for (auto& v : world.volumes)
        if (v.uuid == uuid)
            return &v;
    return nullptr;
}

VolumeRecord* DiskState::volumeByBSDName(const std::string& bsd)
{
    for (auto& v : world.volumes)
        if (v.bsdName() == bsd)
            return &v;
    return nullptr;
}

ContainerRecord* DiskState::container(const std::string& bsd)
{
    for (auto& c : world.containers)
        if (c.bsdName == bsd)
            return &c;
    return nullptr;
}

SnapshotRecord* DiskState::snapshot(const std::string& uuid, const std::string& name)
{
    // operator[] adds an empty list for a UUID not seen before, so even a failed lookup can change
    // the map, and save() then writes that UUID with an empty array.
    for (auto& s : snapshots[uuid])
        if (s.name == name)
            return &s;
    return nullptr;
}

namespace {

// The file cannot be used: `error` with a description that names it and says why.
ErrorObject unusable(ErrorObject error, const std::string& path, const std::string& why)
{
    error.userInfo[ErrorObject::kLocalizedDescriptionKey] = "The disk state " + path + " cannot be used: " + why;
    error.userInfo[kFilePathErrorKey] = path;
    return error;
}

ErrorObject corrupt(const std::string& path, const std::string& why)
{
    return unusable(cocoaError(CocoaError::FileReadCorruptFile), path, why);
}

// Every element of the array under `key` decoded by `decode`; an error text for a missing key, a
// key that is no array, or an element that does not decode.
template <typename Record, typename Decode>
Result<std::vector<Record>> decodeAll(const Value& root, const char* key, Decode decode, const std::string& path)
{
    const Value* list = root.find(key);
    if (!list || !list->array())
        return corrupt(path, std::string(key) + " is missing or not an array");
    std::vector<Record> out;
    for (std::size_t i = 0; i < list->array()->size(); ++i) {
        auto r = decode((*list->array())[i]);
        // One bad entry fails the whole read instead of being skipped, since a later save would
        // drop it from the file for good; the index in the message counts from 0.
        if (!r)
            return corrupt(path, std::string(key) + " entry " + std::to_string(i) + " does not decode");
        out.push_back(std::move(*r));
    }
    return out;
}

} // namespace

DiskStateStore::DiskStateStore(std::string directory) : m_directory(std::move(directory)) { }

DiskStateStore::Lock::Lock(Lock&& other) noexcept = default;

DiskStateStore::Lock::~Lock() = default;

Result<DiskStateStore::Lock> DiskStateStore::lock() const
{
    // The lock is on its own file because save() replaces disk.plist by rename: a process holding
    // a lock on the old file would not exclude one that opens the new one.
    const std::string path = m_directory + "/lock";
    QSX_TRY_ASSIGN(auto file, files::openFile(files::HostPath { path }, files::Access::ReadWrite, files::Creation::CreateIfMissing, 0600));
    QSX_TRY(files::lock(file, files::Lock::Exclusive));
    return Lock(std::move(file));
}

Result<DiskState> DiskStateStore::load() const
{
    const std::string path = file();
    DiskState s;
    auto stored = readPropertyListFile(path);
    if (!stored) {
        if (isError(stored.error(), kCocoaErrorDomain, static_cast<std::int64_t>(CocoaError::FileReadNoSuchFile)))
            return s; // no disk world yet
        // A reference into `stored`, so the text must be complete before the error is moved out
        // below.
        const ErrorObject& e = stored.error();
        std::string why;
        if (e.domain == kCocoaErrorDomain
            && (e.code == static_cast<std::int64_t>(CocoaError::PropertyListReadCorrupt)
                || e.code == static_cast<std::int64_t>(CocoaError::PropertyListReadUnknownVersion)))
            why = "it is not a property list";
        else
            why = "it cannot be read" + (e.underlying() ? ": " + errorDescription(*e.underlying()) : std::string());
        return unusable(std::move(stored).error(), path, why);
    }
    if (!stored->dictionary())
        return corrupt(path, "it is not a dictionary");
    QSX_TRY_ASSIGN(auto containers, decodeAll<ContainerRecord>(*stored, "Containers", ContainerRecord::fromPlist, path));
    QSX_TRY_ASSIGN(auto volumes, decodeAll<VolumeRecord>(*stored, "Volumes", VolumeRecord::fromPlist, path));
    s.world.containers = std::move(containers);
    s.world.volumes = std::move(volumes);
    // Unlike the two arrays above, this key and NextSnapshotID may be absent; the defaults, no
    // snapshots and 1, then stand.
    if (const Value* snaps = stored->find("Snapshots")) {
        if (!snaps->dictionary())
            return corrupt(path, "Snapshots is not a dictionary");
        for (const auto& [uuid, list] : *snaps->dictionary()) {
            if (!list.array())
                return corrupt(path, "the snapshots of " + uuid + " are not an array");
            for (const auto& e : *list.array()) {
                auto r = SnapshotRecord::fromPlist(e);
                if (!r)
                    return corrupt(path, "a snapshot record of " + uuid + " does not decode");
                s.snapshots[uuid].push_back(*r);
            }
        }
    }
    if (const Value* n = stored->find("NextSnapshotID")) {
        if (!n->isNumber())
            return corrupt(path, "NextSnapshotID is not a number");
        // A stored 0 becomes 1, because an armedSnapshot of 0 means that none is armed and so 0
        // cannot be an identity.
        s.nextSnapshot = std::max<std::uint64_t>(1, n->uint64Value());
    }
    return s;
}

Result<void> DiskStateStore::save(const DiskState& s) const
{
    Value plist = s.world.toPlist();
    Dictionary snaps;
    for (const auto& [uuid, list] : s.snapshots) {
        Array a;
        for (const auto& r : list)
            a.push_back(r.toPlist());
        snaps[uuid] = a;
    }
    (*plist.dictionary())["Snapshots"] = snaps;
    (*plist.dictionary())["NextSnapshotID"] = static_cast<std::uint64_t>(s.nextSnapshot);
    QSX_TRY_ASSIGN(auto bytes, writePropertyList(plist, PropertyListFormat::Xml));
    return writeFileAtomically(file(), bytes, 0644);
}

} // namespace qsx::disk

#pragma once
// The disk world's records as a machine keeps them: <M>/state/disk/disk.plist holds the containers,
// the volumes (with the mount table and armed reverts) and every volume's snapshot records; the
// lock file beside it is flock'ed around every read-modify-write, so that every process serving the
// machine (platformd, the `machine` command) agrees on one world.
//
// Model. A DiskState is one reading of the file: the world, the snapshot records by volume UUID and
// the next snapshot identity, plus a dirty flag the writer sets. A transaction takes the lock, loads,
// changes the state in memory and saves it (atomically: temporary file, fsync, rename) before the lock
// goes. No state is cached between transactions.
//
// A missing file is a machine that has no disk world yet: an empty state, which the first change
// creates. Anything else that is not a complete record is an error and never an empty world, because
// the next change would save that empty world over the file and lose every volume and snapshot
// record: the file stays as it is for someone to look at.
//
// Error contract:
// - lock: the Darwin errno of opening or locking <M>/state/disk/lock.
// - load: for a file that cannot be read, the reading error (NSCocoaErrorDomain 256 / 257 / 263, the
//   POSIX error under NSUnderlyingError); for bytes that are no property list, or a property list that
//   is not a disk world (no dictionary, Containers or Volumes missing or not arrays, an entry that does
//   not decode, Snapshots not a dictionary of arrays of records), NSCocoaErrorDomain 259
//   (FileReadCorruptFile). Either way the localized description names the file and says why, and
//   the path is under NSFilePath.
// - save: the atomic writer's errors; the file is then unchanged.
#include "platform/core/Result.h"
#include "platform/services/disk/DiskTypes.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qsx::disk {

struct DiskState {
    World world;
    std::map<std::string, std::vector<SnapshotRecord>> snapshots; // by volume UUID
    std::uint64_t nextSnapshot = 1;
    bool dirty = false; // set by whoever changes the state; the transaction then saves it

    VolumeRecord* volume(const std::string& uuid);
    VolumeRecord* volumeByBSDName(const std::string& bsd);
    ContainerRecord* container(const std::string& bsd);
    SnapshotRecord* snapshot(const std::string& uuid, const std::string& name);
};

class DiskStateStore {
public:
    // `directory` is <M>/state/disk; it must exist before lock() is called.
    explicit DiskStateStore(std::string directory);

    // Holds the lock until destroyed.
    class Lock {
    public:
        Lock(Lock&& other) noexcept;
        Lock& operator=(Lock&&) = delete;
        Lock(const Lock&) = delete;
        ~Lock();

    private:
        friend class DiskStateStore;
        explicit Lock(FileDescriptor file) : m_file(std::move(file)) { }
        FileDescriptor m_file; // closing it releases the lock
    };

    Result<Lock> lock() const;
    // Call with the lock held.
    Result<DiskState> load() const;
    Result<void> save(const DiskState& state) const;

    const std::string& directory() const { return m_directory; }
    std::string file() const { return m_directory + "/disk.plist"; }

private:
    std::string m_directory;
};

} // namespace qsx::disk

#pragma once
// The disk images attached to the kernel of a booted HFS+ machine, each served as a mounted volume the
// way the boot volume is.
//
// Attaching an image (a path in the machine): the file is opened below ROOT/fs as a chrooted program
// would see it (symbolic links and ".." never leave the machine) and locked exclusively (flock; shared
// for a read-only attachment), so that hdiutil never resizes or replaces it while attached. A disk device
// over it (a virtual, non-removable disk) is attached to the service root and registered, so that the
// storage stack matches on it as on any disk, with whatever filter driver the machine loads; the whole
// disk's media ("diskN") is opened as its writer and must hold a bare HFS+ volume, which is mounted with
// the FUSE server at ROOT/fs/Volumes/<volume name>: through the top of the disk's driver chain, as "/"
// is. The mount point is made for the mount (a name already taken gets " 1", " 2", ... after it; an
// empty folder of the name is used as it is) and removed at the detach when it was made.
//
// The image file lives on the boot volume, which this process serves: were the disk to read the file
// through the mount, this process would be a client of its own FUSE server, and a kill arriving while a
// request of it is with a server thread would leave it waiting, unkillable, for an answer that never
// comes. So the disk's bytes are the file's data fork, read and written through the boot volume's
// Volume object directly (the file found by its inode number, which is its catalog node id), and only
// the lock's descriptor is held through the mount (a close there never waits: the server's files are
// opened without flush). An image on a volume this process does not serve (a host folder bound into the
// machine) is read through its file; one on an attached image's volume is refused.

// Detaching (by BSD name or mount point): unmounts (without force, a volume with files open is busy),
// writes the volume's headers, closes the media, terminates the disk device and unlocks the file.
//
// Attach and detach are serialised. Errors: NSPOSIXErrorDomain, Darwin numbers: ENOENT (no such image
// or attachment), EBUSY (the image is locked by another program, or the volume is busy), EINVAL (not a
// disk image: not a file, or not whole sectors), ENOTSUP (what the disk holds is no bare HFS+ volume, or
// the image lies on an attached image's volume),
// ETIMEDOUT (the disk's media did not appear), EIO and the errors of the FUSE mount.
#include "platform/core/Result.h"
#include "platform/kerneld/HDIXProtocol.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qsx::hfs {
class Volume;
}

namespace qsx::kerneld {

class DiskImages {
public:
    // `machineRoot`: ROOT, whose fs/ is the machine's "/", served from `bootVolume` (which must outlive
    // every attachment).
    DiskImages(std::string machineRoot, hfs::Volume& bootVolume);
    ~DiskImages(); // detachAll()
    DiskImages(const DiskImages&) = delete;
    DiskImages& operator=(const DiskImages&) = delete;

    // Told of every attachment once its volume is mounted, and of every detach a caller asked for (not
    // of detachAll: the machine is stopping), with the serialising lock held.
    struct Observer {
        // The new whole disk, its mount point, the volume's name and the kHDIXAttach* flags.
        std::function<void(const hdix::AttachReply&, const std::string& volumeName, std::uint64_t flags)> attached;
        std::function<void(const std::string& bsdName)> detached;
    };
    void setObserver(Observer observer);

    // `machinePath` is canonical (hdix::canonicalMachinePath); `flags` are kHDIXAttach* flags.
    Result<hdix::AttachReply> attach(const std::string& machinePath, std::uint64_t flags);
    // `target`: a whole disk's BSD name ("disk1") or a canonical mount point ("/Volumes/lab1"). Gives the
    // BSD name of the disk detached.
    Result<std::string> detach(const std::string& target, bool force);
    // Every attachment, forcibly (the machine is stopping).
    void detachAll();

    struct Attachment;

private:
    Result<void> tearDown(Attachment& attachment, bool force);
    void removeStaleMountPoints();

    std::mutex m_mutex;
    std::string m_root;
    hfs::Volume& m_bootVolume;
    std::vector<std::unique_ptr<Attachment>> m_attached;
    Observer m_observer;
};

} // namespace qsx::kerneld

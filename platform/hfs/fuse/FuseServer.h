#pragma once
// A Volume served to the host as a mounted file system, through the FUSE kernel module's low-level
// protocol: inode numbers are catalog node ids (programs see the root folder as inode 2, although FUSE
// itself calls it 1), and every request goes straight to the Volume, which writes through to its
// device before it answers, but for the dates of a write within a file's size (see Volume::write):
// those go out when the file is flushed, synced or closed, and at the unmount.
//
// Users and modes work as on a Mac: the mount uses allow_other and default_permissions, so the host
// kernel checks every access against the owners and modes the volume keeps; new items belong to the
// caller and take their group from the folder they are made in. A file removed or replaced while it is
// open stays readable and writable through its open descriptors until the last one closes (it waits in
// a private folder at the root that programs never see; a mount removes what an earlier session left
// there). Extended attributes, hard links and exchanging renames are not supported (EOPNOTSUPP). The
// host kernel may keep pages, attributes and names while the mount lives; when an entry goes or is
// replaced, it forgets every spelling of the entry's name it kept, not only the one the change used (a
// kernel that cannot be told so at once keeps no names, and asks for each name whenever a path uses it).
// Nothing survives an unmount, so the next mount reads the device afresh. Symbolic links show mode
// 0777, as every link does on the host.
//
// Mounting needs the rights to mount (root, as the tests and the machine's tools run).
//
// Error contract: NSPOSIXErrorDomain, Darwin numbers: ENOENT (no such mount point), ENOTDIR, EPERM
// (not allowed to mount), EIO (the FUSE session could not be set up or ended with an error).
#include "platform/core/Result.h"
#include "platform/hfs/Volume.h"

#include <memory>
#include <string>

namespace qsx::hfs {

struct FuseMountOptions {
    bool readOnly = false;
    // The mount's source as the host's mount table shows it; empty: the volume's name.
    std::string fsName;
    // Owners ignored (a Mac's "-owners off"): every item shows as owned by user and group 99
    // ("unknown") and the host kernel checks no access, so everyone may use every item. New items are
    // still stored as the caller's, so they have their real owners when the volume is mounted with
    // owners again.
    bool ignoreOwners = false;
    // For tests: false gives the host kernel no folder's name to keep either, so that it asks for every
    // name whenever a path uses it.
    bool keepFolderNames = true;
};

class FuseServer {
public:
    // Mounts `volume` at `mountPoint` and serves it on threads of its own until unmount() or
    // destruction. The volume must outlive the server.
    static Result<std::unique_ptr<FuseServer>> mount(Volume& volume, const std::string& mountPoint,
        const FuseMountOptions& options = {});
    // Mounts and serves in the calling thread until SIGINT, SIGTERM or SIGHUP arrives or the mount is
    // unmounted from outside; detaches the mount before it returns.
    static Result<void> run(Volume& volume, const std::string& mountPoint, const FuseMountOptions& options = {});

    ~FuseServer(); // unmounts
    FuseServer(const FuseServer&) = delete;
    FuseServer& operator=(const FuseServer&) = delete;

    // Detaches the mount and ends the session once its threads have finished. A mount unmounted from
    // outside in the meantime is not an error. Idempotent.
    Result<void> unmount();
    const std::string& mountPoint() const;

    struct Session; // internal
private:
    explicit FuseServer(std::unique_ptr<Session> session);
    std::unique_ptr<Session> m_session;
};

} // namespace qsx::hfs

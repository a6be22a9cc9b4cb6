// The session that carries the FUSE low-level operations over a Volume, the replies they share, and
// the table of operations (each served by FuseNameOperations.cpp, FuseFileOperations.cpp or
// FuseXattrOperations.cpp).
#include "platform/hfs/fuse/FuseServerInternal.h"

#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/hfs/fuse/LinuxErrno.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace qsx::hfs {

namespace detail {

namespace {

// With owners ignored every item shows as owned by the unknown user and group, whatever it stores.
constexpr uid_t kUnknownOwner = 99;
bool ownersIgnored(fuse_req_t req)
{
    return static_cast<FuseServer::Session*>(fuse_req_userdata(req))->options.ignoreOwners;
}

struct stat statOf(const Attributes& a, std::uint32_t blockSize, bool ignoreOwners)
{
    struct stat st { };
    st.st_ino = inodeNumberOf(a.id);
    // A link's own mode means nothing to the host kernel, which shows every link as 0777; the volume
    // keeps what it stored.
    st.st_mode = S_ISLNK(a.mode) ? (S_IFLNK | 0777) : a.mode;
    st.st_nlink = a.links;
    st.st_uid = ignoreOwners ? kUnknownOwner : a.uid;
    st.st_gid = ignoreOwners ? kUnknownOwner : a.gid;
    st.st_size = static_cast<off_t>(a.size);
    st.st_blocks = static_cast<blkcnt_t>(a.blocks);
    st.st_blksize = static_cast<blksize_t>(blockSize);
    st.st_atim.tv_sec = a.accessTime;
    st.st_mtim.tv_sec = a.modifyTime;
    st.st_ctim.tv_sec = a.changeTime;
    return st;
}

} // namespace

void replyError(fuse_req_t req, const ErrorObject& error) { fuse_reply_err(req, linuxErrnoFromError(error)); }

// The host kernel keeps each spelling it looked up as a name of its own, and when an entry goes or is
// replaced it forgets only the spelling the request used. A folder is kept under one name at a time (a
// lookup under another spelling moves the name it has), so its name may be kept. A file's other
// spellings would outlive its entry, and the kernel cannot be made to forget them before the request
// is answered: the notice for one name waits for the folder's lock, which the kernel holds until then,
// and the notice that makes every kept name stale at once also drops whatever is mounted over a name of
// this volume (a machine's /bin/sh, its /dev/null) as the kernel looks that name up again. So a file's
// name is given for no time at all: the kernel asks for it whenever a path uses it. Names that are not
// there are never kept either, as they are answered as errors. Attributes belong to the item, whatever
// spelling found it, and may be kept.
fuse_entry_param entryOf(const FuseServer::Session& s, const Attributes& a)
{
    fuse_entry_param e {};
    e.ino = nodeIdOf(a.id);
    e.attr = statOf(a, s.volume.statistics().blockSize, s.options.ignoreOwners);
    e.attr_timeout = kCacheSeconds;
    e.entry_timeout = s.options.keepFolderNames && S_ISDIR(a.mode) ? kCacheSeconds : 0.0;
    return e;
}

void replyEntry(fuse_req_t req, const Result<Attributes>& a)
{
    if (!a)
        return replyError(req, a.error());
    auto e = entryOf(sessionOf(req), *a);
    fuse_reply_entry(req, &e);
}

void replyAttributes(fuse_req_t req, const Result<Attributes>& a)
{
    if (!a)
        return replyError(req, a.error());
    auto st = statOf(*a, volumeOf(req).statistics().blockSize, ownersIgnored(req));
    fuse_reply_attr(req, &st, kCacheSeconds);
}

void replyResult(fuse_req_t req, const Result<void>& r)
{
    if (!r)
        return replyError(req, r.error());
    fuse_reply_err(req, 0);
}

} // namespace detail

namespace {

using namespace detail;

const fuse_lowlevel_ops& operations()
{
    static const fuse_lowlevel_ops ops = [] {
        fuse_lowlevel_ops o {};
        addNameOperations(o);
        addFileOperations(o);
        addXattrOperations(o);
        return o;
    }();
    return ops;
}

// ---- Sessions --------------------------------------------------------------------------------------

Result<void> checkMountPoint(const std::string& mountPoint)
{
    QSX_TRY_ASSIGN(auto st, files::status(files::HostPath { mountPoint }));
    if (!st.isFolder())
        return posixError(DarwinErrno::kENOTDIR, "mount point " + mountPoint + " is not a folder");
    return {};
}

Result<void> openSession(FuseServer::Session& s)
{
    QSX_TRY(checkMountPoint(s.mountPoint));
    std::string fsName = s.options.fsName.empty() ? s.volume.statistics().volumeName : s.options.fsName;
    if (fsName.empty())
        fsName = "hfs";
    fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    char* mountOptions = nullptr;
    bool built = fuse_opt_add_arg(&args, "hfsmount") == 0 && fuse_opt_add_arg(&args, "-o") == 0
        && fuse_opt_add_opt(&mountOptions, "allow_other,subtype=hfs") == 0
        // Owners ignored: the host kernel checks no access, so everyone may use every item.
        && (s.options.ignoreOwners || fuse_opt_add_opt(&mountOptions, "default_permissions") == 0)
        && fuse_opt_add_opt_escaped(&mountOptions, ("fsname=" + fsName).c_str()) == 0
        && (!s.options.readOnly || fuse_opt_add_opt(&mountOptions, "ro") == 0)
        && fuse_opt_add_arg(&args, mountOptions) == 0;
    if (built)
        s.session = fuse_session_new(&args, &operations(), sizeof(fuse_lowlevel_ops), &s);
    std::free(mountOptions);
    fuse_opt_free_args(&args);
    if (!s.session)
        return posixError(DarwinErrno::kEIO, "FUSE session could not be made");
    if (fuse_session_mount(s.session, s.mountPoint.c_str()) != 0) {
        fuse_session_destroy(s.session);
        s.session = nullptr;
        return posixError(
            ::geteuid() == 0 ? DarwinErrno::kEIO : DarwinErrno::kEPERM, "FUSE mount at " + s.mountPoint + " failed");
    }
    if (!takeOverSetIdBits(s)) {
        fuse_session_unmount(s.session);
        fuse_session_destroy(s.session);
        s.session = nullptr;
        return posixError(DarwinErrno::kEIO, "FUSE session could not take its requests");
    }
    if (!s.options.readOnly)
        removeLeftovers(s);
    return {};
}

int serve(fuse_session* session)
{
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(config, 16);
    const int result = fuse_session_loop_mt(session, config);
    fuse_loop_cfg_destroy(config);
    return result;
}

// Ends the session and writes the volume's headers; the session's threads have finished.
Result<void> closeSession(FuseServer::Session& s, int loopResult)
{
    // Closes the device's descriptor; detaches the mount if it is still there.
    fuse_session_unmount(s.session);
    fuse_session_destroy(s.session);
    s.session = nullptr;
    // The host kernel sends a file's last release without waiting for it, so an unmount can end the
    // session before it comes: with the mount gone nobody holds a file without a name any more.
    if (!s.options.readOnly)
        removeLeftovers(s);
    auto flushed = s.volume.flush();
    if (!flushed && !isPosixError(flushed.error(), DarwinErrno::kEROFS))
        return flushed;
    // A positive result is the signal that ended a served session: a clean end.
    if (loopResult < 0)
        return posixErrorFromLinux(-loopResult, "FUSE session ended with an error");
    return {};
}

// Takes the mount away so that the host kernel ends the connection and the session's threads see it.
Result<void> detach(const std::string& mountPoint)
{
    if (::geteuid() != 0) {
        // The helper that mounted for an unprivileged user is the one allowed to unmount.
        pid_t pid = 0;
        const char* argv[] = { "fusermount3", "-u", "-z", "-q", mountPoint.c_str(), nullptr };
        if (::posix_spawnp(&pid, "fusermount3", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
            return posixError(DarwinErrno::kEPERM, "fusermount3 could not be started");
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return posixError(DarwinErrno::kEPERM, "fusermount3 could not unmount " + mountPoint);
        return {};
    }
    if (::umount2(mountPoint.c_str(), 0) == 0)
        return {};
    // Unmounted from outside already; or the tree it was mounted in was detached, so that its path
    // leads nowhere now.
    if (errno == EINVAL || errno == ENOENT)
        return {};
    if (errno != EBUSY)
        return posixErrorFromErrno("unmount of " + mountPoint);
    // Files are still open on it: end the connection so that they fail instead of holding the
    // session's threads, and take the mount out of the tree.
    (void)::umount2(mountPoint.c_str(), MNT_FORCE);
    if (::umount2(mountPoint.c_str(), MNT_DETACH) != 0 && errno != EINVAL)
        return posixErrorFromErrno("unmount of " + mountPoint);
    return {};
}

} // namespace

FuseServer::FuseServer(std::unique_ptr<Session> session) : m_session(std::move(session)) { }

FuseServer::~FuseServer()
{
    (void)unmount();
    if (m_session->loop.joinable()) {
        // The mount could not be taken away: the threads cannot be stopped, so they and what they
        // use are left to the end of the process rather than freed under them.
        fuse_session_exit(m_session->session);
        m_session->loop.detach();
        (void)m_session.release();
    }
}

Result<std::unique_ptr<FuseServer>> FuseServer::mount(
    Volume& volume, const std::string& mountPoint, const FuseMountOptions& options)
{
    auto session = std::make_unique<Session>(volume, mountPoint, options);
    QSX_TRY(openSession(*session));
    Session* s = session.get();
    s->loop = std::thread([s] { s->loopResult = serve(s->session); });
    return std::unique_ptr<FuseServer>(new FuseServer(std::move(session)));
}

Result<void> FuseServer::unmount()
{
    Session& s = *m_session;
    std::lock_guard lock(s.unmountLock);
    if (s.ended)
        return {};
    QSX_TRY(detach(s.mountPoint));
    s.loop.join();
    s.ended = true;
    return closeSession(s, s.loopResult);
}

const std::string& FuseServer::mountPoint() const { return m_session->mountPoint; }

Result<void> FuseServer::run(Volume& volume, const std::string& mountPoint, const FuseMountOptions& options)
{
    Session s(volume, mountPoint, options);
    QSX_TRY(openSession(s));
    if (fuse_set_signal_handlers(s.session) != 0) {
        fuse_session_unmount(s.session);
        fuse_session_destroy(s.session);
        return posixError(DarwinErrno::kEIO, "signal handlers could not be set");
    }
    const int result = serve(s.session);
    fuse_remove_signal_handlers(s.session);
    return closeSession(s, result);
}

} // namespace qsx::hfs

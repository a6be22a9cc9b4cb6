#pragma once
// What the FUSE server's files share: the session, the replies, the ids FUSE and programs use, and
// the bookkeeping of open files. Not for use outside platform/hfs/fuse.
#define FUSE_USE_VERSION FUSE_MAKE_VERSION(3, 12)
#include <fuse_lowlevel.h>

#include "platform/hfs/fuse/FuseServer.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qsx::hfs {

struct FuseServer::Session {
    Volume& volume;
    std::string mountPoint;
    FuseMountOptions options;
    fuse_session* session = nullptr;
    std::thread loop;
    int loopResult = 0;
    std::mutex unmountLock;
    bool ended = false;

    // Files the host has open, and those among them whose last name went while they were open: those
    // wait in the private folder until their last close, as a Mac keeps them.
    std::mutex openLock;
    std::map<CatalogNodeID, int> openCounts;
    std::set<CatalogNodeID> unlinkedOpen;
    CatalogNodeID privateFolder = 0;

    // The kernel's INIT request while its answer is not written (its unique id; 0 when none), when the
    // kernel offered to leave set-ID bits to this server (FuseSetIdBits.cpp).
    std::atomic<std::uint64_t> initWaiting { 0 };

    Session(Volume& v, std::string mp, FuseMountOptions o) : volume(v), mountPoint(std::move(mp)), options(std::move(o))
    {
    }
};

namespace detail {

// Attributes and names may be kept by the host kernel for this long; every change goes through this
// mount, so they can only go stale when the mount does.
constexpr double kCacheSeconds = 1.0;

inline FuseServer::Session& sessionOf(fuse_req_t req)
{
    return *static_cast<FuseServer::Session*>(fuse_req_userdata(req));
}
inline Volume& volumeOf(fuse_req_t req) { return sessionOf(req).volume; }

// FUSE's node ids are catalog node ids, but for the root, which FUSE fixes at 1. What programs see as
// inode numbers (st_ino, d_ino) are the catalog node ids themselves, the root's 2 included, as on a Mac.
inline CatalogNodeID nodeOf(fuse_ino_t ino)
{
    return ino == FUSE_ROOT_ID ? kRootFolderID : static_cast<CatalogNodeID>(ino);
}
inline fuse_ino_t nodeIdOf(CatalogNodeID id) { return id == kRootFolderID ? FUSE_ROOT_ID : id; }
// The root folder's parent (id 1) is no item of the volume: the root is its own parent, as on a Mac.
inline ino_t inodeNumberOf(CatalogNodeID id) { return id == kRootParentID ? kRootFolderID : id; }

void replyError(fuse_req_t req, const ErrorObject& error);
fuse_entry_param entryOf(const FuseServer::Session& s, const Attributes& a);
void replyEntry(fuse_req_t req, const Result<Attributes>& a);
void replyAttributes(fuse_req_t req, const Result<Attributes>& a);
void replyResult(fuse_req_t req, const Result<void>& r);

#define QSX_REPLY_TRY(req, expr)                                                                                       \
    do {                                                                                                               \
        if (auto replyTry_ = (expr); !replyTry_)                                                                       \
            return replyError((req), replyTry_.error());                                                               \
    } while (0)

// ---- Files open while their names go (FuseNameOperations.cpp) ------------------------------------

bool isPrivateFolder(CatalogNodeID parent, std::string_view name);
// Removes what an earlier session left in the private folder (it ended without the last closes).
void removeLeftovers(FuseServer::Session& s);
// One close of a file; the last close of a file without a name removes it.
void releaseFile(FuseServer::Session& s, CatalogNodeID id);

// ---- The operations each file serves -----------------------------------------------------------------

// Lookups, making, removing and renaming items (FuseNameOperations.cpp).
void addNameOperations(fuse_lowlevel_ops& o);
// Attributes, file contents, folder listings and the volume's statistics (FuseFileOperations.cpp).
void addFileOperations(fuse_lowlevel_ops& o);
// Makes the session clear set-user-ID and set-group-ID bits itself, so that the host kernel needs no
// look at a file's security attributes before each write (FuseSetIdBits.cpp). Called once the session
// is mounted, before it serves anything; false when libfuse refuses.
bool takeOverSetIdBits(FuseServer::Session& s);
// Extended attributes (FuseXattrOperations.cpp).
void addXattrOperations(fuse_lowlevel_ops& o);

} // namespace detail

} // namespace qsx::hfs

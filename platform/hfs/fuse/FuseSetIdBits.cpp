// The server, not the host kernel, clears set-user-ID and set-group-ID bits where a write, a truncation
// or a change of owner must clear them (the protocol's "kill privileges" version 2). The kernel then
// marks a file without those bits as one whose writes need no check of its security attributes, and
// stops asking this server for "security.capability" before every write: a round trip that would
// otherwise cost about a third of a small write's time.
//
// The installed libfuse neither asks for that arrangement nor passes on the requests' flags that go
// with it, so both are done here, on the session's own reads and writes of the device: the answer to
// the kernel's first request (INIT) asks for it when the kernel offers it, and the requests that carry
// the flags are read before libfuse hands them on. The layouts are the kernel's FUSE protocol's.
#include "platform/hfs/fuse/FuseServerInternal.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

namespace qsx::hfs::detail {

namespace {

// Request opcodes, and the byte each request's own arguments start at (after the request header).
constexpr std::uint32_t kSetattr = 4, kOpen = 14, kWrite = 16, kInit = 26;
constexpr std::size_t kInHeaderSize = 40;
constexpr std::size_t kOutHeaderSize = 16;
// INIT's flags word: the kernel offers, and the server takes, "kill privileges" version 2.
constexpr std::uint32_t kHandleKillPrivV2 = 1u << 28;
// The flags that then ask the server to clear the bits: a write's, an open's with O_TRUNC, a setattr's.
constexpr std::uint32_t kWriteKillSetId = 1u << 2;
constexpr std::uint32_t kOpenKillSetId = 1u << 0;
constexpr std::uint32_t kSetattrKillSetId = 1u << 11;
constexpr std::uint32_t kSetattrMode = 1u << 0, kSetattrOwner = 1u << 1, kSetattrGroup = 1u << 2;

std::uint32_t u32At(const char* p)
{
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Clears the bits as the kernel would: set-user-ID always; set-group-ID when the group may execute, or
// when the caller is not of the file's group (as far as its request tells: its group, not the groups
// it is a member of). Folders keep theirs.
void clearSetIdBits(Volume& volume, CatalogNodeID id, gid_t callerGroup)
{
    auto a = volume.attributes(id);
    if (!a || !S_ISREG(a->mode))
        return;
    mode_t mode = a->mode & 07777;
    if (mode & S_ISUID)
        mode &= ~S_ISUID;
    if ((mode & S_ISGID) && ((mode & S_IXGRP) || callerGroup != a->gid))
        mode &= ~S_ISGID;
    if (mode == (a->mode & 07777))
        return;
    AttributeChanges changes;
    changes.mode = mode;
    // A failure here is the request's own to meet: it reaches the same volume next.
    (void)volume.change(id, changes);
}

ssize_t readRequest(int fd, void* buffer, size_t length, void* userdata)
{
    const ssize_t n = ::read(fd, buffer, length);
    if (n < static_cast<ssize_t>(kInHeaderSize))
        return n;
    const auto* p = static_cast<const char*>(buffer);
    const std::uint32_t opcode = u32At(p + 4);
    const auto size = static_cast<std::size_t>(n);
    auto& s = *static_cast<FuseServer::Session*>(userdata);
    std::uint64_t nodeid;
    std::memcpy(&nodeid, p + 16, sizeof nodeid);
    const CatalogNodeID id = nodeOf(nodeid);
    bool kill = false;
    if (opcode == kInit && size >= kInHeaderSize + 16) {
        if (u32At(p + kInHeaderSize + 12) & kHandleKillPrivV2) {
            std::uint64_t unique;
            std::memcpy(&unique, p + 8, sizeof unique);
            s.initWaiting = unique;
        }
    } else if (opcode == kWrite && size >= kInHeaderSize + 24) {
        kill = u32At(p + kInHeaderSize + 20) & kWriteKillSetId;
    } else if (opcode == kOpen && size >= kInHeaderSize + 8) {
        kill = u32At(p + kInHeaderSize + 4) & kOpenKillSetId;
    } else if (opcode == kSetattr && size >= kInHeaderSize + 4) {
        const std::uint32_t valid = u32At(p + kInHeaderSize);
        // A change of owner clears them whoever makes it, unless it sets the mode itself.
        kill = (valid & kSetattrKillSetId) || ((valid & (kSetattrOwner | kSetattrGroup)) && !(valid & kSetattrMode));
    }
    if (kill)
        clearSetIdBits(s.volume, id, static_cast<gid_t>(u32At(p + 28)));
    return n;
}

ssize_t writeReply(int fd, struct iovec* iov, int count, void* userdata)
{
    auto& s = *static_cast<FuseServer::Session*>(userdata);
    const std::uint64_t waiting = s.initWaiting.load(std::memory_order_relaxed);
    if (waiting && count >= 2 && iov[0].iov_len >= kOutHeaderSize && iov[1].iov_len >= 16) {
        std::uint64_t unique;
        std::memcpy(&unique, static_cast<const char*>(iov[0].iov_base) + 8, sizeof unique);
        if (unique == waiting) {
            auto* flags = static_cast<char*>(iov[1].iov_base) + 12;
            const std::uint32_t taken = u32At(flags) | kHandleKillPrivV2;
            std::memcpy(flags, &taken, sizeof taken);
            s.initWaiting = 0;
        }
    }
    return ::writev(fd, iov, count);
}

} // namespace

bool takeOverSetIdBits(FuseServer::Session& s)
{
    static const fuse_custom_io io {
        .writev = writeReply, .read = readRequest, .splice_receive = nullptr, .splice_send = nullptr
    };
    return fuse_session_custom_io(s.session, &io, fuse_session_fd(s.session)) == 0;
}

} // namespace qsx::hfs::detail

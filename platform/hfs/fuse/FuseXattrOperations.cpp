// The FUSE operations on extended attributes. Programs see the volume's attributes in the "user"
// namespace, by the names a Mac gives them ("user.com.apple.FinderInfo" is the Finder information of
// the item's record). The volume keeps nothing for other namespaces: the host kernel asks for a
// file's "security.capability" before every write to it, and is answered here at once, without the
// volume.
#include "platform/hfs/fuse/FuseServerInternal.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <span>

namespace qsx::hfs::detail {

namespace {

constexpr std::string_view kUserNamespace = "user.";

// The volume's name of a "user" attribute; nullopt for every other namespace.
std::optional<std::string_view> volumeName(const char* name)
{
    const std::string_view full(name);
    if (!full.starts_with(kUserNamespace))
        return std::nullopt;
    return full.substr(kUserNamespace.size());
}

// A value, or its size when the caller asks for the size (size 0), or ERANGE when it does not fit.
void replySized(fuse_req_t req, const void* data, std::size_t length, std::size_t size)
{
    if (size == 0)
        fuse_reply_xattr(req, length);
    else if (size < length)
        fuse_reply_err(req, ERANGE);
    else
        fuse_reply_buf(req, static_cast<const char*>(data), length);
}

void opGetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size)
{
    const auto stored = volumeName(name);
    if (!stored)
        return (void)fuse_reply_err(req, ENODATA);
    auto value = volumeOf(req).attribute(nodeOf(ino), *stored);
    if (!value)
        return replyError(req, value.error());
    replySized(req, value->data(), value->size(), size);
}

void opSetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size, int flags)
{
    const auto stored = volumeName(name);
    if (!stored)
        return (void)fuse_reply_err(req, EOPNOTSUPP);
    const AttributeSet how = (flags & XATTR_CREATE) ? AttributeSet::Create
        : (flags & XATTR_REPLACE)                   ? AttributeSet::Replace
                                                    : AttributeSet::Either;
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(value), size);
    replyResult(req, volumeOf(req).setAttribute(nodeOf(ino), *stored, bytes, how));
}

void opListxattr(fuse_req_t req, fuse_ino_t ino, size_t size)
{
    auto names = volumeOf(req).attributeNames(nodeOf(ino));
    if (!names)
        return replyError(req, names.error());
    std::string list;
    for (const auto& name : *names) {
        list += kUserNamespace;
        list += name;
        list += '\0';
    }
    replySized(req, list.data(), list.size(), size);
}

void opRemovexattr(fuse_req_t req, fuse_ino_t ino, const char* name)
{
    const auto stored = volumeName(name);
    if (!stored)
        return (void)fuse_reply_err(req, ENODATA);
    replyResult(req, volumeOf(req).removeAttribute(nodeOf(ino), *stored));
}

} // namespace

void addXattrOperations(fuse_lowlevel_ops& o)
{
    o.setxattr = opSetxattr;
    o.getxattr = opGetxattr;
    o.listxattr = opListxattr;
    o.removexattr = opRemovexattr;
}

} // namespace qsx::hfs::detail

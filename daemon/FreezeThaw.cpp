// Whole-computer freeze and thaw by snapshots, the list of internal volumes and the volume role.
#include "daemon/QuiescorDaemon.h"

#include "platform/core/Errors.h"

namespace qsx::quiescord {

void QuiescorDaemon::freezeWithReply(ErrorReply reply)
{
    if (reply)
        reply(posixError(DarwinErrno::kENOTSUP));
}

void QuiescorDaemon::thawLockOutUser(bool, ErrorReply reply)
{
    if (reply)
        reply(posixError(DarwinErrno::kENOTSUP));
}

std::vector<Url> QuiescorDaemon::mountedInternalVolumeURLs() { return {}; }
std::optional<Array> QuiescorDaemon::copyVolumeRole(const disk::DADiskRef&) { return std::nullopt; }
std::optional<Array> QuiescorDaemon::volumeRoleForURL(const Url&) { return std::nullopt; }

} // namespace qsx::quiescord

/*
 * Turns an optional dissent into a Result and back, so that a refusal can travel as an error: its
 * status becomes the code in kDiskArbitrationDomain, its text an entry in userInfo. No dissent is
 * success in both directions.
 */
#include "platform/services/disk/DiskProtocol.h"

#include "platform/core/Errors.h"

namespace qsx::disk {

Result<void> resultOfDissent(const std::optional<DADissenterInfo>& dissent)
{
    if (!dissent)
        return {};
    ErrorObject e { kDiskArbitrationDomain, static_cast<std::int64_t>(dissent->status), {} };
    if (dissent->statusString)
        e.userInfo[kDissentStatusStringKey] = *dissent->statusString;
    return e;
}

std::optional<DADissenterInfo> dissentOf(const Result<void>& reply)
{
    if (reply)
        return std::nullopt;
    const ErrorObject& e = reply.error();
    if (e.domain != kDiskArbitrationDomain)
        // The connection's own errors (interrupted, invalid, refused) and anything else that kept the
        // request from being decided.
        return DADissenterInfo { kDAReturnNotReady, errorDescription(e) };
    DADissenterInfo d { static_cast<DAReturn>(e.code), std::nullopt };
    // A missing or non-string entry leaves the text unset; the refusal still stands.
    if (const Value* s = find(e.userInfo, kDissentStatusStringKey); s && s->string())
        d.statusString = *s->string();
    return d;
}

} // namespace qsx::disk

/*
 * Routes the public notify calls to the process's one backend, held in a function-local static
 * slot, and supplies the checks and status conversions used around it. Null names are turned away
 * here, before they become a string_view; the backend does the remaining checks. resultOfStatus()
 * and statusOf() are the two directions between a status and an error in a reply.
 */
#include "platform/services/notify/NotifyBackend.h"

#include "platform/core/BackendSlot.h"
#include "platform/core/Errors.h"
#include "platform/services/notify/NotifyProtocol.h"

namespace qsx::notify {

namespace {

BackendSlot<NotifyBackend>& slot()
{
    static BackendSlot<NotifyBackend> s([] { return makeNotifyClient(); });
    return s;
}

} // namespace

Result<void> resultOfStatus(std::uint32_t status)
{
    if (status == NOTIFY_STATUS_OK)
        return {};
    return ErrorObject { kNotifyStatusDomain, static_cast<std::int64_t>(status), {} };
}

// Undoes resultOfStatus(): status 7 travels as code 7 in kNotifyStatusDomain and comes back as 7.
// Codes of other domains mean something else, so they are mapped by kind and never passed on as a
// status.
std::uint32_t statusOf(const Result<void>& reply)
{
    if (reply)
        return NOTIFY_STATUS_OK;
    const ErrorObject& e = reply.error();
    if (e.domain == kNotifyStatusDomain)
        return static_cast<std::uint32_t>(e.code);
    if (isError(e, kCocoaErrorDomain, static_cast<std::int64_t>(CocoaError::XPCConnectionInvalid)))
        return NOTIFY_STATUS_SERVER_NOT_FOUND;
    return NOTIFY_STATUS_FAILED;
}

bool isValidName(std::string_view name)
{
    return !name.empty() && name.size() <= kMaxNameLength && name.find('\0') == std::string_view::npos;
}

// The order decides which status wins: a null token pointer together with an empty name gives
// NOTIFY_STATUS_NULL_INPUT.
std::uint32_t checkRegistration(std::string_view name, const int* outToken, const dispatch::Queue& queue, const NotifyHandler& handler)
{
    if (!outToken)
        return NOTIFY_STATUS_NULL_INPUT;
    if (!isValidName(name))
        return NOTIFY_STATUS_INVALID_NAME;
    if (!queue || !handler)
        return NOTIFY_STATUS_INVALID_REQUEST;
    return NOTIFY_STATUS_OK;
}

void setBackend(std::shared_ptr<NotifyBackend> b)
{
    slot().set(std::move(b));
}

std::shared_ptr<NotifyBackend> backend()
{
    return slot().get();
}

std::uint32_t notify_post(const char* name)
{
    if (!name)
        return NOTIFY_STATUS_NULL_INPUT;
    return backend()->post(name);
}

std::uint32_t notify_register_dispatch(const char* name, int* outToken, const dispatch::Queue& queue, NotifyHandler handler)
{
    if (!name || !outToken)
        return NOTIFY_STATUS_NULL_INPUT;
    return backend()->registerDispatch(name, outToken, queue, std::move(handler));
}

std::uint32_t notify_cancel(int token)
{
    return backend()->cancel(token);
}

} // namespace qsx::notify

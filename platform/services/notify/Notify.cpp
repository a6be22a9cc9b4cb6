#include "platform/services/notify/NotifyBackend.h"

#include <cstring>
#include <mutex>

namespace qsx::notify {

namespace {

std::mutex g_backendMutex;
std::shared_ptr<NotifyBackend> g_backend;

} // namespace

bool isValidName(std::string_view name)
{
    return !name.empty() && name.size() <= kMaxNameLength && name.find('\0') == std::string_view::npos;
}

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
    std::lock_guard lock(g_backendMutex);
    g_backend = std::move(b);
}

std::shared_ptr<NotifyBackend> backend()
{
    std::lock_guard lock(g_backendMutex);
    if (!g_backend)
        g_backend = makeNotifyClient();
    return g_backend;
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

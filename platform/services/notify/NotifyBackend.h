#pragma once
// What the notify functions of Notify.h call: one backend per process.
//
// With none installed, the first call installs the client of the machine's notify service
// (makeNotifyClient()). Unit tests install an in-process NotifyHost with setBackend().
#include "platform/services/notify/Notify.h"

#include <memory>
#include <string>
#include <string_view>

namespace qsx::notify {

class NotifyBackend {
public:
    virtual ~NotifyBackend() = default;
    virtual std::uint32_t post(std::string_view name) = 0;
    virtual std::uint32_t registerDispatch(std::string_view name, int* outToken, dispatch::Queue queue, NotifyHandler handler) = 0;
    virtual std::uint32_t cancel(int token) = 0;
};

// What a backend answers a registration with before registering anything: NOTIFY_STATUS_OK when the
// arguments are usable, else the status that rejects them.
std::uint32_t checkRegistration(std::string_view name, const int* outToken, const dispatch::Queue& queue, const NotifyHandler& handler);

// Installs `backend` for the process (nullptr: back to the default client on the next call).
void setBackend(std::shared_ptr<NotifyBackend> backend);
// The installed backend, installing the default client first if there is none.
std::shared_ptr<NotifyBackend> backend();

// A backend that talks to the notify service `serviceName` in the system domain (QSX_RUN_DIR decides
// where its socket is). Registrations are sent when made; if the service restarts they are sent again.
std::shared_ptr<NotifyBackend> makeNotifyClient(std::string serviceName = {});

} // namespace qsx::notify

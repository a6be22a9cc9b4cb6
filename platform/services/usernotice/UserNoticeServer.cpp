/*
 * Receives notice requests over XPC, normalises and logs them, and passes them to the owner's
 * callback on the main queue. Both constructors build the same Listener, which gives each
 * connecting program a Peer holding its name for the log. The reply is sent after the callback
 * returns, so a client waiting in displayNotice() also waits for the main queue.
 */
#include "platform/services/usernotice/UserNoticeServer.h"

#include "platform/core/Log.h"
#include "platform/dispatch/Queue.h"
#include "platform/xpc/XpcService.h"

#include <cstdio>

namespace qsx::usernotice {

namespace {

const Logger& serverLog()
{
    static const Logger logger("com.qsx.platform.usernotice", "server");
    return logger;
}

struct Peer {
    std::string name;
};

} // namespace

struct UserNoticeServer::Listener {
    using Service = xpc::ServiceListener<UserNoticeProtocol, Peer>;
    std::unique_ptr<Service> service;

    // Where is either the connection options or an already listening socket; the handlers are the
    // same for both.
    template<typename Where>
    Listener(Show show, std::string name, Where where)
    {
        // Shared by the exported handlers and the blocks they queue, so the callback stays alive
        // for a block that runs after the listener is gone.
        auto shared = std::make_shared<Show>(std::move(show));
        service = std::make_unique<Service>(
            name.empty() ? std::string(kUserNoticeServiceName) : std::move(name), std::move(where),
            [](const xpc::PeerAudit& audit) {
                const std::string pid = "pid " + std::to_string(audit.pid);
                return std::make_shared<Peer>(
                    Peer { audit.identity.identifier.empty() ? pid : audit.identity.identifier + " (" + pid + ")" });
            },
            [shared](xpc::Exports<UserNoticeProtocol>& exports, const std::shared_ptr<Peer>& peer) {
                exports.on<DisplayNoticeMethod>([shared, peer](double timeout, std::int64_t flags, std::string header,
                                                    std::string message, std::string button,
                                                    xpc::Responder<DisplayNoticeMethod> reply) {
                    // Callback and log both see the final values: a time-out of -5 becomes 0 and
                    // flags of 0x12 become level 2.
                    Notice notice { timeout < 0 ? 0 : timeout, static_cast<std::uint64_t>(flags) & 3, std::move(header),
                        std::move(message), button.empty() ? std::string("OK") : std::move(button) };
                    char seconds[32];
                    // %g drops trailing zeros, so 30.0 is logged as "30" and 0.5 as "0.5".
                    std::snprintf(seconds, sizeof seconds, "%g", notice.timeout);
                    serverLog().log(
                        "notice from %{public}s: %{public}s: %{public}s (level %{public}s, time-out %{public}s s, "
                        "button %{public}s)",
                        peer->name, notice.header, notice.message, alertLevelName(notice.level), std::string(seconds),
                        notice.defaultButton);
                    // Behind a shared_ptr the responder can be called from a block that is not
                    // mutable, and the block stays copyable.
                    auto responder = std::make_shared<xpc::Responder<DisplayNoticeMethod>>(std::move(reply));
                    dispatch::Queue::main().async([shared, notice = std::move(notice), responder] {
                        (*shared)(notice);
                        (*responder)();
                    });
                });
            });
    }
};

UserNoticeServer::UserNoticeServer(Show show, std::string serviceName)
    : m_listener(
        std::make_unique<Listener>(std::move(show), std::move(serviceName), std::uint64_t(kXpcConnectionNoOptions)))
{
}

UserNoticeServer::UserNoticeServer(Show show, std::string serviceName, FileDescriptor listeningSocket)
    : m_listener(std::make_unique<Listener>(std::move(show), std::move(serviceName), std::move(listeningSocket)))
{
}

// Defaulted here because the unique_ptr can delete a Listener only where that type is complete.
UserNoticeServer::~UserNoticeServer() = default;

// Neither constructor calls this; the owner has to, and learns from the result whether serving
// began.
Result<void> UserNoticeServer::resume() { return m_listener->service->resume(); }

} // namespace qsx::usernotice

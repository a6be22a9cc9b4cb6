// The two uninstall requests of the connection handler. Both run the uninstall inside one barrier block
// of the concurrent queue, which the freeze and preferences queues target: no freeze, thaw, mount-time
// check, Keepvault or preference work runs while the product is being removed.
#include "apfs/daemon/DaemonConnectionHandler.h"

#include "QSXConstants.h"

namespace qsx::quiescord {

using namespace daemonproto;

void DaemonConnectionHandler::uninstallKeepKeepvaults(bool keepKeepvaults, ErrorReply reply)
{
    auto self = shared_from_this();
    QuiescorDaemon::concurrentQueue().barrierAsync([self, keepKeepvaults, reply = std::move(reply)] {
        ErrorObject error;
        const bool done = self->m_daemon.uninstallKeepKeepvaults(keepKeepvaults, &error);
        if (reply)
            reply(done ? std::nullopt : std::optional<ErrorObject>(std::move(error)));
    });
}

void DaemonConnectionHandler::uninstallWithStoredChoice(ErrorReply reply)
{
    auto self = shared_from_this();
    QuiescorDaemon::concurrentQueue().barrierAsync([self, reply = std::move(reply)] {
        // The stored choice is read here, inside the barrier: a hop to the preferences queue would run the
        // uninstall outside it.
        ErrorObject error;
        auto preferences = self->m_daemon.readPreferencesWithError(&error);
        if (!preferences) {
            if (reply)
                reply(std::move(error));
            return;
        }
        const Value* keep = find(*preferences, kPreferenceUninstallKeepKeepvaultsKey);
        const bool done = self->m_daemon.uninstallKeepKeepvaults(keep && keep->isNumber() && keep->boolValue(), &error);
        if (reply)
            reply(done ? std::nullopt : std::optional<ErrorObject>(std::move(error)));
    });
}

void DaemonConnectionHandler::bindUninstall(xpc::Exports<QSXDaemonConnectionProtocol>& exports, const std::shared_ptr<DaemonPeer>&)
{
    onRight<UninstallKeepKeepvaultsAuthorizationMethod, bool>(exports, kUninstallRight, "uninstallKeepKeepvaults:reply:",
        [this](bool keep, ErrorReply reply) { uninstallKeepKeepvaults(keep, std::move(reply)); });
    onRight<UninstallWithAuthorizationMethod>(exports, kUninstallRight, "uninstallWithReply:",
        [this](ErrorReply reply) { uninstallWithStoredChoice(std::move(reply)); });
}

} // namespace qsx::quiescord

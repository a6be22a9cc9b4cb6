// The maintenance schedules service.
#include "daemon/DaemonConnectionHandler.h"

#include "QSXConstants.h"

namespace qsx::quiescord {

using namespace daemonproto;

// Registers the schedule methods on the connection's exports. Reading the schedules needs no
// credential, while each change is exported twice, once gated by an authorization right and once
// by a password. Only the password form needs the peer.
void DaemonConnectionHandler::bindSchedules(xpc::Exports<QSXDaemonConnectionProtocol>& exports, const std::shared_ptr<DaemonPeer>& peer)
{
    // Gated as they will be, so that a client learns of a refused credential first; past the gate, the
    // one "not available" error.
    auto gated = [&]<typename Auth, typename... A>(const char* right, bool preferenceDomain = false) {
        // The handler ignores the decoded arguments and just replies. The method's own selector
        // goes both to the gate and into the error, so the client's error names the call it made.
        onRight<Auth, A...>(exports, right, Auth::selector, [](A..., ErrorReply reply) { reply(notAvailableError(Auth::selector)); }, preferenceDomain);
    };
    auto gatedPassword = [&]<typename Pw, typename... A>() {
        onPassword<Pw, A...>(exports, peer, Pw::selector, [](A..., ErrorReply reply) { reply(notAvailableError(Pw::selector)); });
    };

    // Schedules
    exports.on<GetSchedulesMethod>([](xpc::Responder<GetSchedulesMethod> reply) { reply(std::nullopt, notAvailableError(GetSchedulesMethod::selector)); });
    // The template arguments are spelled out because nothing in the call lets them be deduced.
    // After the method type come the types of its arguments in order, without the reply, so they
    // must follow the method's signature.
    gated.operator()<AddScheduleAuthorizationMethod, OptDictionary>(kSchedulingRight);
    gatedPassword.operator()<AddSchedulePasswordMethod, OptDictionary>();
    gated.operator()<EditScheduleAuthorizationMethod, OptDictionary>(kSchedulingRight);
    gatedPassword.operator()<EditSchedulePasswordMethod, OptDictionary>();
    gated.operator()<DeleteSchedulesAuthorizationMethod, OptArray>(kSchedulingRight);
    gatedPassword.operator()<DeleteSchedulesPasswordMethod, OptArray>();
    gated.operator()<SetScheduleActiveAuthorizationMethod, OptDictionary, bool>(kSchedulingRight);
    gatedPassword.operator()<SetScheduleActivePasswordMethod, OptDictionary, bool>();
    gated.operator()<ReplaceSchedulesAuthorizationMethod, OptArray>(kSchedulingRight);
    gatedPassword.operator()<ReplaceSchedulesPasswordMethod, OptArray>();
}

} // namespace qsx::quiescord

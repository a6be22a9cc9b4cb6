// The maintenance scripts service.
#include "daemon/DaemonConnectionHandler.h"

#include "QSXConstants.h"

namespace qsx::quiescord {

using namespace daemonproto;

void DaemonConnectionHandler::bindScripts(xpc::Exports<QSXDaemonConnectionProtocol>& exports, const std::shared_ptr<DaemonPeer>& peer)
{
    // Gated as they will be, so that a client learns of a refused credential first; past the gate, the
    // one "not available" error.
    auto gated = [&]<typename Auth, typename... A>(const char* right, bool preferenceDomain = false) {
        onRight<Auth, A...>(exports, right, Auth::selector, [](A..., ErrorReply reply) { reply(notAvailableError(Auth::selector)); }, preferenceDomain);
    };

    // Scripts
    exports.on<GetScriptsMethod>([](xpc::Responder<GetScriptsMethod> reply) { reply(std::nullopt, notAvailableError(GetScriptsMethod::selector)); });
    gated.operator()<AddScriptAuthorizationMethod, OptFile, OptString>(kSchedulingRight);
    gated.operator()<DeleteScriptsAuthorizationMethod, OptArray>(kSchedulingRight);
}

} // namespace qsx::quiescord

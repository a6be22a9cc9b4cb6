// The Keepvault methods of the connection handler: create and remove behind the Keepvaults right, and the
// list. The work is the daemon's (Keepvaults.cpp).
#include "apfs/daemon/DaemonConnectionHandler.h"

namespace qsx::quiescord {

using namespace daemonproto;

// Connects the Keepvault requests to the daemon, which does the work and answers through the
// reply. Creating and removing first have to pass the Keepvaults right, while the list is answered
// without that step.
void DaemonConnectionHandler::bindKeepvaults(xpc::Exports<QSXDaemonConnectionProtocol>& exports, const std::shared_ptr<DaemonPeer>&)
{
    exports.on<CreateKeepvaultMethod>([this](OptDictionary request, OptData form, xpc::Responder<CreateKeepvaultMethod> reply) {
        auto r = hold(std::move(reply));
        // A refusal is answered with no UUID and the error. The request is captured by reference
        // and moved out on success, so that closure can use it only once and only while this
        // handler is still running.
        withRight(kKeepvaultsRight, form, [r](std::optional<ErrorObject> e) { (*r)(std::nullopt, std::move(e)); }, [this, r, &request] {
            workerStarts(CreateKeepvaultMethod::selector);
            m_daemon.createKeepvault(std::move(request),
                [r](std::optional<std::string> uuid, std::optional<ErrorObject> e) { (*r)(std::move(uuid), std::move(e)); });
        });
    });
    // Removal answers with nothing but an error, so the general onRight binding fits; creation
    // also returns a UUID and is bound by hand.
    onRight<RemoveKeepvaultMethod, OptUrl>(exports, kKeepvaultsRight, RemoveKeepvaultMethod::selector,
        [this](OptUrl volume, ErrorReply reply) { m_daemon.removeKeepvault(std::move(volume), std::move(reply)); });
    exports.on<GetKeepvaultsMethod>([this](xpc::Responder<GetKeepvaultsMethod> reply) {
        auto r = hold(std::move(reply));
        m_daemon.getKeepvaults([r](std::optional<Array> list, std::optional<ErrorObject> e) { (*r)(std::move(list), std::move(e)); });
    });
}

} // namespace qsx::quiescord

#include "platform/core/Errors.h"
#include "platform/services/launchd/Launchd.h"
#include "platform/services/launchd/LaunchdProtocol.h"
#include "platform/xpc/XpcConnection.h"

#include <chrono>

namespace qsx::launchd {

namespace {

Result<Array> call(const char* selector, Array args, std::chrono::seconds timeout)
{
    auto connection = std::make_shared<XpcConnection>(kLaunchdServiceName, kXpcConnectionPrivileged);
    connection->setRemoteObjectInterface(launchdInterface());
    connection->resume();
    auto reply = connection->synchronousRemoteObjectProxyWithErrorHandler({}, timeout).send(selector, std::move(args));
    connection->invalidate();
    return reply;
}

} // namespace

Result<std::int64_t> requestRestart(bool waitUntilBooted)
{
    // Stopping jobs may take their whole ExitTimeOut before the new boot starts.
    auto reply = call(kRestartSelector, { Value(waitUntilBooted) }, std::chrono::seconds(waitUntilBooted ? 300 : 30));
    if (!reply)
        return std::move(reply).error();
    // A negative generation is the service's refusal: only root may restart the machine.
    if (reply->at(0).int64Value() < 0)
        return posixError(DarwinErrno::kEPERM, "only root may restart the machine");
    return reply->at(0).int64Value();
}

Result<void> requestShutdown()
{
    auto reply = call(kShutdownSelector, {}, std::chrono::seconds(30));
    if (!reply)
        return std::move(reply).error();
    return {};
}

Result<Dictionary> machineStatus()
{
    auto reply = call(kStatusSelector, {}, std::chrono::seconds(30));
    if (!reply)
        return std::move(reply).error();
    return *reply->at(0).dictionary();
}

} // namespace qsx::launchd

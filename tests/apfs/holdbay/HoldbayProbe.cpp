// Runs inside a booted machine and speaks to holdbayd as its client would; says what happened in the
// machine's log ("holdbay probe ...").
//   url                 asks for the Holdbay's mount point
//   uninstall           asks holdbayd to remove the Holdbay
//   mount <mount point> asks DiskArbitration to mount the volume mounted there
//   values <path>       the values of the volume mounted exactly there
#include "HoldbayProtocol.h"
#include "platform/xpc/XpcCall.h"
#include "platform/core/Log.h"
#include "platform/core/Process.h"
#include "platform/services/disk/DiskArbitration.h"
#include "platform/services/disk/VolumeResources.h"
#include "platform/xpc/XpcConnection.h"

#include <future>
#include <string>

using namespace qsx;

int main(int argc, char** argv)
{
    qsx::makeProcessNonDumpable();
    Logger log("com.qsx.test.holdbay-probe", "probe");
    const std::string verb = argc > 1 ? argv[1] : "";
    if (verb == "url" || verb == "uninstall") {
        XpcConnection connection(holdbay::kHoldbayMachServiceName, kXpcConnectionPrivileged);
        connection.setRemoteObjectInterface(holdbay::HoldbayConnectionProtocol::interface());
        connection.resume();
        auto failed = [&](const ErrorObject& e) {
            log.log("holdbay probe %s failed %s %lld", verb, e.domain, static_cast<long long>(e.code));
            return 1;
        };
        if (verb == "url") {
            auto reply = xpc::callSync<holdbay::HoldbayURLMethod>(connection);
            connection.invalidate();
            if (!reply)
                return failed(reply.error());
            if (*reply)
                log.log("holdbay probe url %s", (*reply)->text);
            else
                log.log("holdbay probe url ok");
            return 0;
        }
        auto reply = xpc::callSync<holdbay::UninstallMethod>(connection);
        connection.invalidate();
        if (!reply)
            return failed(reply.error());
        if (*reply)
            log.log("holdbay probe uninstall error %s %lld", (*reply)->domain, static_cast<long long>((*reply)->code));
        else
            log.log("holdbay probe uninstall ok");
        return 0;
    }
    if (verb == "mount" && argc == 3) {
        auto session = disk::DASessionCreate();
        auto diskRef = session ? disk::DADiskCreateFromVolumePath(session, argv[2]) : nullptr;
        if (!diskRef)
            return 2;
        disk::DASessionSetDispatchQueue(session, dispatch::Queue::serial("probe"));
        std::promise<disk::DADissenterRef> done;
        disk::DADiskMount(diskRef, std::nullopt, disk::kDADiskMountOptionDefault,
            [&](disk::DADiskRef, disk::DADissenterRef d) { done.set_value(d); });
        auto d = done.get_future().get();
        log.log("holdbay probe mount status 0x%08X", static_cast<unsigned>(disk::DADissenterGetStatus(d)));
        return d ? 1 : 0;
    }
    if (verb == "values" && argc == 3) {
        auto values = disk::volumeValues(argv[2]);
        if (!values || values->mountPoint != argv[2])
            return 1;
        log.log("holdbay probe values %s %s browsable=%d", values->uuid, values->mountPoint, values->browsable ? 1 : 0);
        return 0;
    }
    return 64;
}

/*
 * Asks the driver for its data block about once a second until an answer other than "no device"
 * comes, turns the named user slots into task dictionaries, and hands them as one array to the
 * mount routine. Failures go to syslog and leave the exit status at 0.
 */
#include "hfsplus/Deliverables/QSXHelperTool/Source/QSXMountKeepvaults.h"

#include "hfsplus/Deliverables/Common/Headers/QSXClientLib.h"
#include "hfsplus/Deliverables/Common/Headers/QSXKeepvaultTasks.h"

#include "platform/core/Log.h"
#include "platform/dispatch/Queue.h"

#include <syslog.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>

namespace qsx::helperd {

int QSXMountKeepvaultsAtBoot()
{
    // The job starts with the machine; the driver's start-up may not have finished yet.
    constexpr int kAttempts = 120;
    QSXData data {};
    kern_return_t read = kIOReturnNoDevice;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // Only kIOReturnNoDevice earns another try. After 120 misses it is still the value of
        // read, so the check below logs it.
        read = QSXClientPDBRead(&data);
        if (read != kIOReturnNoDevice)
            break;
        std::promise<void> elapsed;
        dispatch::Queue::global().after(std::chrono::seconds(1), [&elapsed] { elapsed.set_value(); });
        elapsed.get_future().wait();
    }
    if (read != kIOReturnSuccess) {
        logSyslog(LOG_DAEMON | LOG_ERR, "Could not read the Keepvaults of the data block: " + std::to_string(read));
        return 0;
    }
    Array keepvaults;
    for (const UsrKvSpc& slot : data.userKeepvault) {
        // A name that fills its whole array has no closing NUL, so strnlen bounds the read.
        const std::string name(slot.name, strnlen(slot.name, sizeof slot.name));
        if (!name.empty())
            keepvaults.push_back(Value(Dictionary { { kKeepvaultTaskNameKey, Value(name) } }));
    }
    const int global = mountAllKeepvaultsFUNC(keepvaults);
    if (global != 0)
        logSyslog(LOG_DAEMON | LOG_ERR, "Could not mount the global Keepvault: " + std::to_string(global));
    logSyslog(LOG_DAEMON | LOG_NOTICE, "Mounted the Keepvaults at boot: " + std::to_string(keepvaults.size()) + " of users");
    return 0;
}

} // namespace qsx::helperd

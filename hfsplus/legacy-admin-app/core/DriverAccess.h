#pragma once
// What QSXControl asks of the freeze driver, as one interface: the real one goes through the client
// library (one connection per call), the logic tests give a fake. The master service is named by the
// properties the application reads of it, read once when it is found.
#include "QSXData.h"
#include "QSXDataObject.h"

#include "platform/core/Value.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qsx::control {

// The registry properties of the master driver service that decide the start-up; absent: nullopt.
struct MasterServiceProperties {
    std::optional<Value> cloud; // "com.tessaril.quiescor.cloud"
    std::optional<Value> pbd; // "com.tessaril.quiescor.pbd"
    std::optional<Value> firstRun; // "com.tessaril.quiescor.firstrun"
};

class DriverAccess {
public:
    virtual ~DriverAccess() = default;

    // The master service's properties now; nullopt when there is no master service.
    virtual std::optional<MasterServiceProperties> masterService() = 0;
    // Whether the computer is frozen; nullopt when there is no master service.
    virtual std::optional<bool> masterIsFrozen() = 0;

    virtual int authenticate(const std::string& user, const std::string& password, bool* isAdmin) = 0;
    // The stored data block (selector 6), in host order.
    virtual int readData(QSXData* data) = 0;
    // Authenticates, then writes the whole block.
    virtual int writeData(const std::string& user, const std::string& password, const QSXDataObject& object) = 0;
    // Value ids 17 and 23; the flag is false when the call failed.
    virtual int isPolicyInUse(bool* flag) = 0;
    virtual int isPolicyEnforced(bool* flag) = 0;
};

// Through the client library.
std::shared_ptr<DriverAccess> makeClientLibraryDriverAccess();

// Follows the registry for the master driver service ("IOServiceMatched" of the master matching), on
// the main queue. `found` runs once, with the service's properties, for the service present when
// started or the first that appears later.
class MasterServiceWatch {
public:
    virtual ~MasterServiceWatch() = default;
    // False when the notification could not be registered (the code is in *error).
    virtual bool start(std::function<void(MasterServiceProperties)> found, int* error) = 0;
    // Ends the watch; `found` does not run after it.
    virtual void stop() = 0;
};

std::unique_ptr<MasterServiceWatch> makeRegistryMasterServiceWatch();

} // namespace qsx::control

#pragma once
// Serves a PowerHost as "com.qsx.platform.power" in the system domain. Each connection is a peer of
// the host with the connection's uid and pid; when it ends, everything the peer held ends with it
// (registrations, assertions, activities), as when a process exits.
//
// Bad input never reaches the host: missing strings or values out of range are answered with
// kIOReturnBadArgument (or an empty / ended reply), never a crash.
//
// Error contract: resume() returns the listener's binding error.
#include "platform/core/Result.h"
#include "platform/services/power/PowerHost.h"

#include <memory>

namespace qsx::power {

class PowerServer {
public:
    explicit PowerServer(std::shared_ptr<PowerHost> host);
    ~PowerServer();
    PowerServer(const PowerServer&) = delete;
    PowerServer& operator=(const PowerServer&) = delete;

    Result<void> resume();
    const std::shared_ptr<PowerHost>& host() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace qsx::power

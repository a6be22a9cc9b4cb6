#pragma once
// Serves a PowerHost as "com.qsx.platform.power" in the system domain. Each connection is a peer of
// the host with the connection's uid and pid; when it ends, everything the peer held ends with it
// (registrations, assertions, activities), as when a process exits.
//
// Bad input never reaches the host: missing strings or values out of range are answered with
// kIOReturnBadArgument (or an empty / ended reply), never a crash.
#include "platform/core/Result.h"
#include "platform/services/power/PowerHost.h"
#include "platform/xpc/XpcListener.h"

#include <atomic>
#include <memory>

namespace qsx::power {

class PowerServer final : private XpcListenerDelegate {
public:
    explicit PowerServer(std::shared_ptr<PowerHost> host);
    ~PowerServer() override;
    PowerServer(const PowerServer&) = delete;
    PowerServer& operator=(const PowerServer&) = delete;

    // The listener's binding error, if any.
    Result<void> resume();
    const std::shared_ptr<PowerHost>& host() const { return m_host; }

private:
    bool shouldAcceptNewConnection(XpcConnection& connection) override;

    std::shared_ptr<PowerHost> m_host;
    std::atomic<std::uint64_t> m_nextPeer { 1 };
    XpcListener m_listener;
};

} // namespace qsx::power

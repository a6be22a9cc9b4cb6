#pragma once
// The agent's driver side on the I/O Kit: the master and data-block services found through matching
// notifications on the main queue, the records read through the client library.
#include "AgentController.h"

#include "platform/iokit/IOKitLib.h"

namespace qsx::agent {

class IOKitAgentDriver final : public AgentDriver {
public:
    IOKitAgentDriver();
    ~IOKitAgentDriver() override;
    IOKitAgentDriver(const IOKitAgentDriver&) = delete;
    IOKitAgentDriver& operator=(const IOKitAgentDriver&) = delete;

    std::optional<DriverService> watchMaster(Found found) override;
    std::optional<DriverService> watchDataBlock(Found found) override;
    bool rootIsCoreStorage() override;
    std::optional<QSXSchedule> readSchedule() override;
    std::optional<QSXMaintenance> readMaintenance() override;

    // The service as the agent reads it.
    static DriverService read(io_service_t service);

private:
    struct Watch {
        IONotificationPortRef port = nullptr;
        io_iterator_t iterator = 0;
        Found found;
    };
    std::optional<DriverService> arm(Watch& watch, qsx::Dictionary matching, Found found);
    static void matched(void* refcon, io_iterator_t iterator);
    static void stop(Watch& watch);

    Watch m_master;
    Watch m_dataBlock;
};

} // namespace qsx::agent

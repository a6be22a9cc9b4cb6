#pragma once
// A kernel with the freeze driver, served from the test process for user-space tests: the client
// library's own and those of the programs built on it (which reach it from child processes with
// QSX_KERNEL_SOCKET set to socketPath()).
//
// It boots the simulated kernel on the virtual kernel clock with one GPT disk ("disk0": an EFI
// partition and the HFS+ boot volume "disk0s2") whose root holds "/.qsxdata.dat" with the records the
// test gives, waits until the master driver has published "com.tessaril.quiescor.pbd" (its data block
// is loaded and its user client can be reached) and serves the user-client bridge at a socket in a
// folder of its own.
//
// The interface names no kernel type: kernel and user-side names clash, so the kernel lives in its own
// translation unit and a test holds this next to the user side.
#include "QSXData.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qsx::testing {

class QSXDriverKernel {
public:
    // `data` and `schedules` in host order, as the driver keeps them in memory.
    QSXDriverKernel(const QSXData& data, const QSXSchedule& schedules);
    ~QSXDriverKernel();
    QSXDriverKernel(const QSXDriverKernel&) = delete;
    QSXDriverKernel& operator=(const QSXDriverKernel&) = delete;

    // The kernel booted, the master published its data block and the bridge listens.
    bool ok() const;
    // Where the bridge listens; the folder it lies in is open to every user.
    const std::string& socketPath() const;
    // The BSD name of the boot volume that holds the data file ("disk0s2").
    std::string volumeBSDName() const;

    // The records as they stand in the data file now, unscrambled and in host order.
    QSXData storedData() const;
    QSXSchedule storedSchedules() const;
    // The data file's bytes as they stand on the disk (scrambled, big-endian words).
    std::vector<std::uint8_t> dataFileBytes() const;

    // One method call as it reached the driver's user client, and the answer it got.
    struct MethodCall {
        std::uint32_t selector = 0;
        std::uint32_t scalarInputCount = 0;
        std::uint32_t structureInputSize = 0;
        std::uint32_t scalarOutputCount = 0;
        std::uint32_t structureOutputSize = 0; // the room the caller gave
        int status = 0;                        // an IOReturn
    };
    // The calls the driver's user clients received since the kernel booted or since the last take.
    std::vector<MethodCall> takeCalls();

    // An entry of the driver's own method table (its user client's sMethods) in numbers: whether a
    // handler serves the selector, the scalar counts the table checks, and for each direction whether a
    // structure is taken (its handler then tests the exact size) or refused.
    struct MethodEntry {
        bool served = false;
        std::uint32_t scalarInputCount = 0;
        bool takesStructureIn = false;
        std::uint32_t scalarOutputCount = 0;
        bool givesStructureOut = false;
    };
    static std::uint32_t methodTableSize();
    static MethodEntry methodTableEntry(std::uint32_t selector);

    // The driver's answer to one call of that shape (zeroed scalars and structures) on a new connection
    // of a root task that has not opened the driver: kIOReturnBadArgument when the shape is refused,
    // kIOReturnNotOpen when it passes the argument checks. The call is not kept in takeCalls().
    int callUnopened(const MethodCall& shape);

    // Sets the kernel's calendar clock (seconds since 1970, UTC); uptime does not move.
    void setCalendar(std::uint32_t secondsSince1970);

    // A record in the shape the driver writes when the product is set up: version 12, frozen, one
    // restart count; no users, no window. Tests change what they need.
    static QSXData freshData();
    static QSXSchedule freshSchedules();

    struct State;

private:
    std::unique_ptr<State> m_state;
};

} // namespace qsx::testing

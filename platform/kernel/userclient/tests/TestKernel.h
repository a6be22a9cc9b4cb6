#pragma once
// A small kernel for the bridge's tests, behind an interface that names no kernel type, so a test can
// hold it next to the user side (whose names clash with the kernel's).
//
// It boots the simulated kernel (on the virtual kernel clock) with no disks, publishes one "BridgeTestService" under the service root
// (its user clients are "BridgeTestUserClient", with the method table below) and serves the bridge at
// the given socket path.
//
// Method table of BridgeTestUserClient (scalars in/out, structure in/out):
//   0 kExactStruct    0/0, 16/16: the input bytes reversed
//   1 kEchoStruct     0/0, variable/variable: the input bytes (kIOReturnNoSpace when they do not fit)
//   2 kCallerUid      0/1: the effective uid of the task that opened the connection
//   3 kRootOnly       1/1: input + 1, for a task with the administrator privilege only
//   4 kClientSerial   0/1: a number unique to this user client
//   5 kSendAsync      0/0, variable/0: sends the input bytes to the process as an async event's data
#include "platform/core/Value.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qsx::testing {

enum BridgeTestSelector : std::uint32_t {
    kExactStruct = 0,
    kEchoStruct = 1,
    kCallerUid = 2,
    kRootOnly = 3,
    kClientSerial = 4,
    kSendAsync = 5,
};

// What happened to a BridgeTestUserClient: "init", "close" or "died", with its task's pid and serial.
struct UserClientEvent {
    std::string kind;
    int pid = -1;
    std::uint64_t serial = 0;
};

class TestKernel {
public:
    explicit TestKernel(const std::string& socketPath);
    ~TestKernel();
    TestKernel(const TestKernel&) = delete;
    TestKernel& operator=(const TestKernel&) = delete;

    bool ok() const;
    std::uint64_t serviceID() const;
    // Publishes another BridgeTestService with these properties (as kernel objects); its entry id.
    std::uint64_t publishService(const Dictionary& properties);
    // Sets a 32-bit number property on a service published here.
    void setNumber32(std::uint64_t entryID, const std::string& key, std::uint32_t value);
    std::vector<UserClientEvent> events() const;
    std::size_t count(const std::string& kind, int pid) const;
    // BridgeTestUserClient objects alive.
    unsigned liveUserClients() const;

    struct State;

private:
    std::unique_ptr<State> m_state;
};

} // namespace qsx::testing

#pragma once
// A HID device's interface as a program uses it (the device interface of IOHIDLib): opened on a
// device service found by matching, it hands each input report to a callback on the caller's queue,
// and tells the caller once when the device went away. Built on the device's user client
// (platform/kernel/userclient/IOHIDKeyboards.h) and its async events.
#include "platform/iokit/IOKitLib.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

inline constexpr std::uint32_t kIOMessageServiceIsTerminated = 0xe0000010;

class IOHIDDeviceInterface {
public:
    // The report was written into the buffer given; `size` bytes of it are the report's (a longer
    // report is cut to the buffer).
    using ReportCallback = std::function<void(IOReturn result, std::size_t size)>;
    using MessageCallback = std::function<void(std::uint32_t messageType)>;

    // A connection to the device's user client; null when the service cannot be opened.
    static std::unique_ptr<IOHIDDeviceInterface> create(io_service_t service);
    ~IOHIDDeviceInterface(); // closes the connection; no callback runs after it returns on `queue`
    IOHIDDeviceInterface(const IOHIDDeviceInterface&) = delete;
    IOHIDDeviceInterface& operator=(const IOHIDDeviceInterface&) = delete;

    IOReturn open();
    IOReturn close();
    // Both callbacks run on `queue`. The buffer must stay valid until the callbacks are removed.
    IOReturn setCallbacks(qsx::dispatch::Queue queue, std::uint8_t* buffer, std::size_t capacity, ReportCallback report,
        MessageCallback message);
    void removeCallbacks();

private:
    struct State;
    explicit IOHIDDeviceInterface(io_connect_t connection);
    io_connect_t m_connection = 0;
    std::shared_ptr<State> m_state;
};

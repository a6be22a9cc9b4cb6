#pragma once
// Keyboards of the simulated kernel: HID devices of the generic desktop page, usage keyboard, that a
// program finds by matching ("IOHIDDevice", "PrimaryUsagePage" 1, "PrimaryUsage" 6), opens through its
// user client and reads input reports from as they come.
//
// IOHIDDevice: one keyboard. Its user client (IOHIDLibUserClient, one per connection) has two methods:
// 0 open and 1 close (no arguments). While a connection has it open, each input report reaches that
// process as an async event {"report": data} (IOUserClient::sendAsyncEvent). When the keyboard goes
// away (terminated), every connection gets {"message": kIOMessageServiceIsTerminated} once.
//
// IOHIDKeyboardController: the service `machine keyboard` opens to plug keyboards in and out (root
// only; others get kIOReturnNotPrivileged). Methods: 0 attach (out: the new keyboard's registry entry
// id), 1 report (in: that id, the report's bytes, 1 to 256 of them), 2 detach (in: the id). An id that
// names no keyboard of the controller is kIOReturnNotFound. kerneld publishes one at boot.
#include "platform/kernel/iokit/IOService.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

inline constexpr std::uint32_t kIOMessageServiceIsTerminated = 0xe0000010;
inline constexpr std::size_t kIOHIDMaxReportSize = 256;

enum IOHIDLibUserClientSelector : std::uint32_t { kIOHIDLibOpen = 0, kIOHIDLibClose = 1 };
enum IOHIDKeyboardControllerSelector : std::uint32_t {
    kIOHIDKeyboardAttach = 0,
    kIOHIDKeyboardReport = 1,
    kIOHIDKeyboardDetach = 2
};

class IOHIDDevice : public IOService {
    OSDeclareDefaultStructors(IOHIDDevice);

public:
    // A keyboard with its usage properties and user-client class; not attached.
    static IOHIDDevice* keyboard();
    // Hands the report to every connection that has the keyboard open.
    void handleReport(const std::uint8_t* bytes, std::size_t size);
    // Every connection hears kIOMessageServiceIsTerminated first.
    bool terminate(IOOptionBits options = 0) override;
};

class IOHIDKeyboardController : public IOService {
    OSDeclareDefaultStructors(IOHIDKeyboardController);

public:
    static IOHIDKeyboardController* controller();

    // The keyboard's registry entry id, or 0.
    std::uint64_t attachKeyboard();
    IOReturn report(std::uint64_t keyboard, const std::uint8_t* bytes, std::size_t size);
    IOReturn detachKeyboard(std::uint64_t keyboard);
    // Every keyboard goes (the kernel shuts down).
    void detachAll();

private:
    std::mutex m_mutex;
    std::map<std::uint64_t, IOHIDDevice*> m_keyboards; // retained
};

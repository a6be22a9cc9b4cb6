#pragma once
// Watching every keyboard for the shortcut: each keyboard (an IOHIDDevice service of the generic
// desktop page, usage keyboard) that appears is opened and its input reports are read as they come;
// one that goes away is closed and its report source taken off the main queue.
#include "platform/iokit/IOKitLib.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace qsx::agent {

// One keyboard's device interface, as the watch uses it.
class HIDKeyboard {
public:
    using Report = std::function<void(std::size_t size)>;
    virtual ~HIDKeyboard() = default;
    virtual bool open() = 0;
    virtual void close() = 0;
    // Reports are written into `buffer` (at most `capacity` bytes) and announced with their size, on
    // the main queue, until the source is removed.
    virtual bool addReportSource(std::uint8_t* buffer, std::size_t capacity, Report report) = 0;
    virtual void removeReportSource() = 0;
    // `terminated` runs on the main queue once the keyboard's service went away.
    virtual void setTerminationHandler(std::function<void()> terminated) = 0;
};

// A keyboard service's device interface (IOHIDDeviceInterface); null when it cannot be opened.
std::unique_ptr<HIDKeyboard> openHIDKeyboard(io_service_t service);

class KeyboardWatch {
public:
    // The device interface of a keyboard service; null when it cannot be made (the keyboard is skipped).
    using Opener = std::function<std::unique_ptr<HIDKeyboard>(io_service_t)>;

    explicit KeyboardWatch(std::function<void()> launch, Opener opener = openHIDKeyboard);
    ~KeyboardWatch();
    KeyboardWatch(const KeyboardWatch&) = delete;
    KeyboardWatch& operator=(const KeyboardWatch&) = delete;

    // Takes the keyboards present and arms the notification for later ones; silent on every failure.
    void start();

    // A keyboard appeared (the notification's work, also called by tests).
    void keyboardAdded(std::uint64_t id, std::unique_ptr<HIDKeyboard> keyboard);
    // The keyboard's service was terminated: closed, and its source off the loop.
    void keyboardTerminated(std::uint64_t id);
    std::size_t keyboardCount() const { return m_keyboards.size(); }

private:
    struct Context {
        std::unique_ptr<HIDKeyboard> device;
        std::array<std::uint8_t, 256> buffer {};
    };
    static void matched(void* refcon, io_iterator_t iterator);
    void report(Context& context, std::size_t size);

    std::function<void()> m_launch;
    Opener m_opener;
    IONotificationPortRef m_port = nullptr;
    io_iterator_t m_added = 0;
    std::map<std::uint64_t, std::unique_ptr<Context>> m_keyboards;
};

// The matching dictionary of keyboards: IOHIDDevice, PrimaryUsagePage 1, PrimaryUsage 6.
qsx::Dictionary keyboardMatching();

} // namespace qsx::agent

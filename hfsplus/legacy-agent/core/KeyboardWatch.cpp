/*
 * Listens to the input reports of keyboards and runs the launch callback when one holds the
 * shortcut. Keyboards already present and later arrivals both pass through matched() to
 * keyboardAdded(), which keeps one Context per registry ID; the device writes its reports into
 * that Context's buffer. keyboardTerminated() undoes this, whether the service ended, an ID is
 * replaced or the watch is destroyed. Device callbacks and notifications arrive on the main queue.
 */
#include "KeyboardWatch.h"

#include "Shortcut.h"

#include "platform/core/Log.h"
#include "platform/dispatch/Queue.h"
#include "platform/iokit/IOHIDDeviceInterface.h"

namespace qsx::agent {

namespace {

void note(const std::string& text)
{
    qsx::Logger("com.tessaril.QuiescorAgent", "keyboard").emit(qsx::LogLevel::Default, text);
}

class IOKitHIDKeyboard final : public HIDKeyboard {
public:
    explicit IOKitHIDKeyboard(std::unique_ptr<IOHIDDeviceInterface> device) : m_device(std::move(device)) { }
    bool open() override { return m_device->open() == kIOReturnSuccess; }
    void close() override { m_device->close(); }
    bool addReportSource(std::uint8_t* buffer, std::size_t capacity, Report report) override
    {
        m_report = std::move(report);
        return install(buffer, capacity);
    }
    void removeReportSource() override
    {
        m_report = nullptr;
        // Without a buffer, a later setTerminationHandler() only stores its handler and does not
        // install the callbacks again.
        m_buffer = nullptr;
        m_device->removeCallbacks();
    }
    // The device takes the report and termination callbacks in one call, so a handler set after
    // the report source means installing both again over the same buffer.
    void setTerminationHandler(std::function<void()> terminated) override
    {
        m_terminated = std::move(terminated);
        if (m_buffer)
            install(m_buffer, m_capacity);
    }

private:
    bool install(std::uint8_t* buffer, std::size_t capacity)
    {
        m_buffer = buffer;
        m_capacity = capacity;
        // The callbacks capture copies and not this object, because the termination handler leads
        // to keyboardTerminated(), which destroys this object while the callback is still running.
        auto report = m_report;
        auto terminated = m_terminated;
        return m_device->setCallbacks(
                   qsx::dispatch::Queue::main(), buffer, capacity,
                   [report](IOReturn result, std::size_t size) {
                       if (result == kIOReturnSuccess && report)
                           report(size);
                   },
                   [terminated](std::uint32_t message) {
                       if (message == kIOMessageServiceIsTerminated && terminated)
                           terminated();
                   })
            == kIOReturnSuccess;
    }

    std::unique_ptr<IOHIDDeviceInterface> m_device;
    Report m_report;
    std::function<void()> m_terminated;
    std::uint8_t* m_buffer = nullptr;
    std::size_t m_capacity = 0;
};

} // namespace

std::unique_ptr<HIDKeyboard> openHIDKeyboard(io_service_t service)
{
    auto device = IOHIDDeviceInterface::create(service);
    if (!device)
        return nullptr;
    return std::make_unique<IOKitHIDKeyboard>(std::move(device));
}

qsx::Dictionary keyboardMatching()
{
    qsx::Dictionary matching = IOServiceMatching("IOHIDDevice");
    matching["PrimaryUsagePage"] = static_cast<std::int64_t>(1);
    matching["PrimaryUsage"] = static_cast<std::int64_t>(6);
    return matching;
}

KeyboardWatch::KeyboardWatch(std::function<void()> launch, Opener opener)
    : m_launch(std::move(launch)), m_opener(std::move(opener))
{
}

KeyboardWatch::~KeyboardWatch()
{
    // The port goes first, so that no notification reaches matched() with this object as its
    // refcon. Each call in the loop below erases its entry, which ends the loop.
    if (m_port)
        IONotificationPortDestroy(m_port);
    if (m_added)
        IOObjectRelease(m_added);
    while (!m_keyboards.empty())
        keyboardTerminated(m_keyboards.begin()->first);
}

void KeyboardWatch::start()
{
    m_port = IONotificationPortCreate(kIOMainPortDefault);
    if (!m_port)
        return;
    IONotificationPortSetDispatchQueue(m_port, qsx::dispatch::Queue::main());
    // The first call to matched() is made by hand: it takes the keyboards already present, and
    // emptying the iterator is what arms the notification for later ones.
    if (IOServiceAddMatchingNotification(
            m_port, kIOFirstMatchNotification, keyboardMatching(), &matched, this, &m_added)
        == KERN_SUCCESS)
        matched(this, m_added);
}

void KeyboardWatch::matched(void* refcon, io_iterator_t iterator)
{
    auto* self = static_cast<KeyboardWatch*>(refcon);
    // The loop runs to the end even when a keyboard is skipped, since an iterator that is not
    // emptied brings no further notifications. Each service it returns is owned here and released
    // below.
    while (const io_service_t service = IOIteratorNext(iterator)) {
        std::uint64_t id = 0;
        IORegistryEntryGetRegistryEntryID(service, &id);
        auto device = self->m_opener ? self->m_opener(service) : nullptr;
        if (device)
            self->keyboardAdded(id, std::move(device));
        IOObjectRelease(service);
    }
}

void KeyboardWatch::keyboardAdded(std::uint64_t id, std::unique_ptr<HIDKeyboard> keyboard)
{
    if (!keyboard || !keyboard->open())
        return;
    auto context = std::make_unique<Context>();
    context->device = std::move(keyboard);
    // The Context lives on the heap, so this pointer and the buffer address stay valid when the
    // unique_ptr moves into the map.
    Context* raw = context.get();
    if (!raw->device->addReportSource(
            raw->buffer.data(), raw->buffer.size(), [this, raw](std::size_t size) { report(*raw, size); })) {
        raw->device->close();
        return;
    }
    raw->device->setTerminationHandler([this, id] { keyboardTerminated(id); });
    // An earlier entry with this ID is properly closed and its callbacks removed before the new
    // one takes its place; for a new ID this does nothing.
    keyboardTerminated(id);
    m_keyboards[id] = std::move(context);
    note("keyboard " + std::to_string(id) + " watched");
}

void KeyboardWatch::report(Context& context, std::size_t size)
{
    // The announced size is capped at the buffer: a size of 300 is read as 256 bytes.
    if (size > context.buffer.size())
        size = context.buffer.size();
    if (isLaunchShortcut(context.buffer.data(), size) && m_launch)
        m_launch();
}

void KeyboardWatch::keyboardTerminated(std::uint64_t id)
{
    auto it = m_keyboards.find(id);
    if (it == m_keyboards.end())
        return;
    // The source first: no report of a closed keyboard reaches a context that is gone.
    it->second->device->removeReportSource();
    it->second->device->close();
    m_keyboards.erase(it);
    note("keyboard " + std::to_string(id) + " let go");
}

} // namespace qsx::agent

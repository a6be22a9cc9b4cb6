#include "KeyboardWatch.h"

#include "Shortcut.h"

#include "platform/dispatch/Queue.h"

namespace qsx::agent {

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
    if (IOServiceAddMatchingNotification(
            m_port, kIOFirstMatchNotification, keyboardMatching(), &matched, this, &m_added)
        == KERN_SUCCESS)
        matched(this, m_added);
}

void KeyboardWatch::matched(void* refcon, io_iterator_t iterator)
{
    auto* self = static_cast<KeyboardWatch*>(refcon);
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
    Context* raw = context.get();
    if (!raw->device->addReportSource(
            raw->buffer.data(), raw->buffer.size(), [this, raw](std::size_t size) { report(*raw, size); })) {
        raw->device->close();
        return;
    }
    keyboardTerminated(id);
    m_keyboards[id] = std::move(context);
}

void KeyboardWatch::report(Context& context, std::size_t size)
{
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
}

} // namespace qsx::agent

/*
 * Turns one connection to a device's user client into scalar open and close calls and a stream of
 * reports and messages. The caller's buffer and callbacks sit in a shared State behind a mutex;
 * the event handler holds only a weak reference to it, so an event that arrives after the
 * interface is gone does nothing. Callbacks are removed before the connection closes.
 */
#include "platform/iokit/IOHIDDeviceInterface.h"

#include <algorithm>
#include <cstring>
#include <mutex>

using namespace qsx;

struct IOHIDDeviceInterface::State {
    std::mutex mutex;
    std::uint8_t* buffer = nullptr;
    std::size_t capacity = 0;
    ReportCallback report;
    MessageCallback message;
};

std::unique_ptr<IOHIDDeviceInterface> IOHIDDeviceInterface::create(io_service_t service)
{
    io_connect_t connection = 0;
    if (IOServiceOpen(service, mach_task_self(), 0, &connection) != kIOReturnSuccess)
        return nullptr;
    return std::unique_ptr<IOHIDDeviceInterface>(new IOHIDDeviceInterface(connection));
}

IOHIDDeviceInterface::IOHIDDeviceInterface(io_connect_t connection)
    : m_connection(connection), m_state(std::make_shared<State>())
{
}

IOHIDDeviceInterface::~IOHIDDeviceInterface()
{
    removeCallbacks();
    IOServiceClose(m_connection);
}

IOReturn IOHIDDeviceInterface::open()
{
    return IOConnectCallScalarMethod(m_connection, 0, nullptr, 0, nullptr, nullptr);
}

IOReturn IOHIDDeviceInterface::close()
{
    return IOConnectCallScalarMethod(m_connection, 1, nullptr, 0, nullptr, nullptr);
}

IOReturn IOHIDDeviceInterface::setCallbacks(
    dispatch::Queue queue, std::uint8_t* buffer, std::size_t capacity, ReportCallback report, MessageCallback message)
{
    {
        // Filled in before the handler is registered, so that the first event already finds its
        // buffer and callbacks.
        std::lock_guard lock(m_state->mutex);
        m_state->buffer = buffer;
        m_state->capacity = capacity;
        m_state->report = std::move(report);
        m_state->message = std::move(message);
    }
    std::weak_ptr<State> weak = m_state;
    return IOConnectSetAsyncCallback(m_connection, queue, [weak](const Value& payload) {
        auto state = weak.lock();
        if (!state)
            return;
        ReportCallback report;
        MessageCallback message;
        std::size_t size = 0;
        {
            std::lock_guard lock(state->mutex);
            // The copy happens under the lock, so once removeCallbacks has returned nothing more
            // is written into the caller's buffer. A 100-byte report with a capacity of 64 gives
            // size 64.
            if (const Value* bytes = payload.find("report"); bytes && bytes->data() && state->buffer && state->report) {
                size = std::min(bytes->data()->size(), state->capacity);
                std::memcpy(state->buffer, bytes->data()->data(), size);
                report = state->report;
            } else if (const Value* type = payload.find("message"); type && type->isNumber() && state->message) {
                message = state->message;
                size = static_cast<std::size_t>(type->uint64Value());
            }
        }
        // Outside the lock: a callback may remove the callbacks or destroy the interface.
        if (report)
            report(kIOReturnSuccess, size);
        else if (message)
            message(static_cast<std::uint32_t>(size));
    });
}

void IOHIDDeviceInterface::removeCallbacks()
{
    // An event already on the queue may still run its handler after this; it then finds the fields
    // below cleared and calls nothing.
    IOConnectSetAsyncCallback(m_connection, {}, nullptr);
    std::lock_guard lock(m_state->mutex);
    m_state->buffer = nullptr;
    m_state->report = nullptr;
    m_state->message = nullptr;
}

/*
 * Registers for system power messages on construction and deregisters on destruction, answering
 * sleep messages from a fixed script in between. Messages arrive on the caller's queue, where the
 * callback answers first and then records the type and any answer under the mutex. Test threads
 * read copies of both lists or block in waitForMessages.
 */
#pragma once
// A registered client of the root power domain that answers by script and records what it heard.
#include "platform/services/power/Power.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace qsx::power::test {

// Silent still records the message but sends no answer. CancelQuestion cancels on both sleep
// messages, not only on the question.
enum class Answer { Allow, Silent, CancelQuestion };

class ScriptedClient {
public:
    explicit ScriptedClient(Answer answer, const dispatch::Queue& queue) : m_answer(answer)
    {
        m_root = IORegisterForSystemPower(this, &m_port, &ScriptedClient::callback, &m_notifier);
        // Delivery is attached only after m_root is set, because the callback passes m_root along
        // when it answers.
        if (m_root && m_port)
            IONotificationPortSetDispatchQueue(m_port, queue);
    }
    ~ScriptedClient()
    {
        if (m_notifier)
            (void)IODeregisterForSystemPower(&m_notifier);
        if (m_port)
            IONotificationPortDestroy(m_port);
    }

    io_connect_t root() const { return m_root; }
    std::vector<natural_t> messages() const
    {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }
    std::vector<IOReturn> answers() const
    {
        std::lock_guard lock(m_mutex);
        return m_answers;
    }
    // Waits (real time, generous) until `count` messages arrived; false on the deadline.
    bool waitForMessages(std::size_t count) const
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_messages.size() >= count; });
    }

private:
    static void callback(void* refcon, io_service_t, natural_t type, void* argument)
    {
        auto* self = static_cast<ScriptedClient*>(refcon);
        const auto id = reinterpret_cast<std::intptr_t>(argument);
        std::optional<IOReturn> answered;
        if (type == kIOMessageCanSystemSleep || type == kIOMessageSystemWillSleep) {
            if (self->m_answer == Answer::Allow)
                answered = IOAllowPowerChange(self->m_root, id);
            else if (self->m_answer == Answer::CancelQuestion)
                answered = IOCancelPowerChange(self->m_root, id);
        }
        // Locked only after the answer was sent, so the mutex is not held during that call, and a
        // counted message has already been answered.
        std::lock_guard lock(self->m_mutex);
        self->m_messages.push_back(type);
        if (answered)
            self->m_answers.push_back(*answered);
        self->m_changed.notify_all();
    }

    Answer m_answer;
    io_connect_t m_root = 0;
    IONotificationPortRef m_port = nullptr;
    io_object_t m_notifier = 0;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<natural_t> m_messages;
    std::vector<IOReturn> m_answers;
};

} // namespace qsx::power::test

#pragma once
// A scripted stand-in for the person at the console, for tests: it records every request and answers
// from a script.
//
//     auto agent = std::make_shared<ScriptedAgent>();
//     agent->script(AgentAnswer::credentials("ada", "secret"));
//     host.setAgent(agent);                                   // in-process
//     AuthorizationAgentLink link(agent);                     // or as the agent program, over XPC
//
// Answers are taken in order; when the script is used up the fallback answers (a cancel unless set).
// hold() makes every ask() wait until release() (a person slow to answer); destroying the agent, or
// release(), lets waiting asks go on. waitForRequests() waits, with a deadline that only detects
// failure, until at least n requests have arrived.
#include "platform/services/authorization/AuthorizationAgent.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace qsx::authorization {

class ScriptedAgent final : public AuthorizationAgent {
public:
    ~ScriptedAgent() override { release(); }

    void script(AgentAnswer answer)
    {
        std::lock_guard lock(m_mutex);
        m_script.push_back(std::move(answer));
    }
    void setFallback(AgentAnswer answer)
    {
        std::lock_guard lock(m_mutex);
        m_fallback = std::move(answer);
    }
    void hold()
    {
        std::lock_guard lock(m_mutex);
        m_held = true;
    }
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_held = false;
        m_changed.notify_all();
    }

    std::vector<AgentRequest> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    std::size_t requestCount() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests.size();
    }
    bool waitForRequests(std::size_t n, std::chrono::seconds deadline = std::chrono::seconds(30)) const
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, deadline, [&] { return m_requests.size() >= n; });
    }

    std::optional<AgentAnswer> ask(const AgentRequest& request) override
    {
        std::unique_lock lock(m_mutex);
        m_requests.push_back(request);
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return !m_held; });
        if (m_script.empty())
            return m_fallback;
        AgentAnswer answer = std::move(m_script.front());
        m_script.pop_front();
        return answer;
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::deque<AgentAnswer> m_script;
    AgentAnswer m_fallback = AgentAnswer::cancel();
    std::vector<AgentRequest> m_requests;
    bool m_held = false;
};

} // namespace qsx::authorization

#pragma once
// Test helpers of the agent: a fake of authd's link to the agent, and a request as authd sends it.
#include "platform/services/authorization/AuthorizationAgent.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace qsx::authorization::test {

// Plays authd's link: each ask() blocks a thread of its own until the agent answers.
class FakeAgentLink {
public:
    explicit FakeAgentLink(std::shared_ptr<AuthorizationAgent> agent) : m_agent(std::move(agent)) { }
    ~FakeAgentLink()
    {
        for (auto& t : m_threads)
            t.join();
    }

    void ask(AgentRequest request)
    {
        m_threads.emplace_back([this, request] {
            auto answer = m_agent->ask(request);
            std::lock_guard lock(m_mutex);
            m_answers[request.id] = answer;
            m_changed.notify_all();
        });
    }
    // The agent's answer to request `id` (nullopt inside: the agent went away); outer nullopt: no answer
    // within a deadline that only catches hangs.
    std::optional<std::optional<AgentAnswer>> waitForAnswer(std::uint64_t id)
    {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_answers.count(id) > 0; }))
            return std::nullopt;
        return m_answers[id];
    }
    bool answered(std::uint64_t id)
    {
        std::lock_guard lock(m_mutex);
        return m_answers.count(id) > 0;
    }

private:
    std::shared_ptr<AuthorizationAgent> m_agent;
    std::vector<std::thread> m_threads;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::uint64_t, std::optional<AgentAnswer>> m_answers;
};

inline AgentRequest request(std::uint64_t id, int attempt = 1)
{
    AgentRequest r;
    r.id = id;
    r.right = "system.preferences";
    r.prompt = "An installer wants to make changes.";
    r.requesterUid = 501;
    r.requesterPid = 4242;
    r.attempt = attempt;
    return r;
}

} // namespace qsx::authorization::test

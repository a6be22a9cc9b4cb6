#pragma once
// The one backend of a service in a process: what the service's C-style functions call.
//
//     BackendSlot<NotifyBackend>& slot() { static BackendSlot<NotifyBackend> s([] { return makeNotifyClient(); }); return s; }
//     slot().set(host);          // a unit test serves the process from an in-process host
//     slot().get()->post(name);  // the installed backend; the default (the machine's service) if none
//
// set(nullptr) goes back to the default, made again on the next get(). Thread-safe.
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace qsx {

template <typename Backend>
class BackendSlot {
public:
    explicit BackendSlot(std::function<std::shared_ptr<Backend>()> makeDefault) : m_makeDefault(std::move(makeDefault)) { }

    void set(std::shared_ptr<Backend> backend)
    {
        std::lock_guard lock(m_mutex);
        m_backend = std::move(backend);
    }

    std::shared_ptr<Backend> get()
    {
        std::lock_guard lock(m_mutex);
        if (!m_backend)
            m_backend = m_makeDefault();
        return m_backend;
    }

private:
    std::function<std::shared_ptr<Backend>()> m_makeDefault;
    std::mutex m_mutex;
    std::shared_ptr<Backend> m_backend;
};

} // namespace qsx

/*
 * Keeps logged records in a Store that the log's sink list and the CaptureSink share. Logging
 * threads append under the Store's mutex and signal its condition variable; readers filter copies
 * under the same mutex, and waitFor sleeps on the variable. Uninstalling only detaches the Store,
 * so its records remain readable.
 */
#include "platform/core/LogCapture.h"

#include "platform/core/LogSinks.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace qsx {

bool CaptureSink::Filter::matches(const LogRecord& r) const
{
    // An unset field matches every record, so a default Filter selects all of them.
    return (!subsystem || r.subsystem == *subsystem) && (!category || r.category == *category) && (!level || r.level == *level)
        && (!text || r.message.find(*text) != std::string::npos);
}

class CaptureSink::Store final : public LogSink {
public:
    void write(const LogRecord& record) override
    {
        {
            std::lock_guard lock(mutex);
            records.push_back(record);
        }
        // Notified after the lock is released, so a woken waiter need not block on the mutex at
        // once.
        changed.notify_all();
    }

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<LogRecord> records;
};

CaptureSink::CaptureSink() : m_store(std::make_shared<Store>()) { }

CaptureSink::~CaptureSink()
{
    uninstall();
}

void CaptureSink::install()
{
    if (m_installed)
        return;
    addLogSink(m_store);
    m_installed = true;
}

void CaptureSink::uninstall()
{
    if (!m_installed)
        return;
    removeLogSink(m_store.get());
    m_installed = false;
}

std::vector<LogRecord> CaptureSink::records(const Filter& filter) const
{
    std::lock_guard lock(m_store->mutex);
    std::vector<LogRecord> out;
    for (const auto& r : m_store->records) {
        if (filter.matches(r))
            out.push_back(r);
    }
    return out;
}

std::vector<std::string> CaptureSink::messages(const Filter& filter) const
{
    std::vector<std::string> out;
    // Moving is fine here: records() returned copies, so the Store keeps its messages.
    for (auto& r : records(filter))
        out.push_back(std::move(r.message));
    return out;
}

bool CaptureSink::contains(std::string_view text) const
{
    Filter f;
    f.text = std::string(text);
    return !records(f).empty();
}

void CaptureSink::clear()
{
    std::lock_guard lock(m_store->mutex);
    m_store->records.clear();
}

bool CaptureSink::waitFor(const Filter& filter, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_store->mutex);
    // The predicate scans everything held, so a record captured before the call counts too; call
    // clear() first to wait for a new one.
    return m_store->changed.wait_for(lock, timeout, [&] {
        return std::any_of(m_store->records.begin(), m_store->records.end(), [&](const LogRecord& r) { return filter.matches(r); });
    });
}

} // namespace qsx

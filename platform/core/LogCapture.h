#pragma once
// In-memory capture of this process's log records, for tests.
//
// A CaptureSink is a sink of the log store (LogSinks.h) while installed: it keeps every record logged
// meanwhile, from any thread, in order of arrival. Tests read them back through a filter (subsystem,
// category, level, a substring of the message) and wait for one to arrive instead of sleeping.
// Several captures may be installed at once; each sees every record.
//
// Error contract: none of these fail.
#include "platform/core/Log.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qsx {

class CaptureSink {
public:
    struct Filter {
        std::optional<std::string> subsystem;
        std::optional<std::string> category;
        std::optional<LogLevel> level;
        std::optional<std::string> text; // a substring of the message
        bool matches(const LogRecord&) const;
    };

    CaptureSink();
    ~CaptureSink(); // uninstalls
    CaptureSink(const CaptureSink&) = delete;
    CaptureSink& operator=(const CaptureSink&) = delete;

    void install();   // starts capturing this process's records (idempotent)
    void uninstall(); // stops; what was captured stays readable

    std::vector<LogRecord> records(const Filter& filter = {}) const;
    std::vector<std::string> messages(const Filter& filter = {}) const;
    bool contains(std::string_view text) const;
    void clear();
    // Waits until a matching record has been captured; false when `timeout` passed first. The time-out
    // only detects failures: use a generous one.
    bool waitFor(const Filter& filter, std::chrono::milliseconds timeout) const;

private:
    class Store;
    std::shared_ptr<Store> m_store;
    bool m_installed = false;
};

} // namespace qsx

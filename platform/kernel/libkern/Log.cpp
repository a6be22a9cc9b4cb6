/*
 * Formats printf-style kernel messages and hands each one first to the registered captures, then
 * to one of two loggers picked by its sink. A capture registers a shared store in one process-wide
 * list for its lifetime. Emitting locks that list and then each store in turn, so code that needs
 * both mutexes must take them in that order. Readers lock only their own store and wait on its
 * condition variable for new lines.
 */
#include "platform/kernel/libkern/Log.h"

#include "platform/core/Log.h"

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace qsx::kernel {

struct KernelLogCapture::Store {
    mutable std::mutex mutex;
    std::condition_variable arrived;
    std::vector<KernelLogLine> lines;
};

namespace {

struct Captures {
    std::mutex mutex;
    std::vector<std::shared_ptr<KernelLogCapture::Store>> stores;
};

Captures& captures()
{
    // Never destroyed, so a thread that still logs during process exit finds a valid list and
    // mutex.
    static auto* instance = new Captures;
    return *instance;
}

// Runs vsnprintf twice, first to measure and then to write. The measuring pass uses a copy because
// a va_list cannot be reused once consumed.
std::string formatArguments(const char* format, va_list arguments)
{
    va_list copy;
    va_copy(copy, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // A formatting error and an empty result both give an empty string, which emit still delivers
    // as a line.
    if (length <= 0)
        return {};
    // One extra byte holds the terminator: "abc" measures 3, gets a buffer of 4 and is trimmed
    // back to 3.
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, arguments);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

void emit(KernelLogSink sink, std::string text)
{
    {
        auto& c = captures();
        std::lock_guard lock(c.mutex);
        for (auto& store : c.stores) {
            std::lock_guard storeLock(store->mutex);
            // Copies the text, since further stores and the logger below still need it.
            store->lines.push_back({ sink, text });
            store->arrived.notify_all();
        }
    }
    // Both capture locks are released by here, so the loggers run without them.
    static const qsx::Logger ioLog(kKernelLogSubsystem, kIOLogCategory);
    static const qsx::Logger debugLog(kKernelLogSubsystem, kKprintfCategory);
    if (sink == KernelLogSink::IOLog)
        ioLog.emit(qsx::LogLevel::Default, std::move(text));
    else
        debugLog.emit(qsx::LogLevel::Debug, std::move(text));
}

} // namespace

KernelLogCapture::KernelLogCapture() : m_store(std::make_shared<Store>())
{
    auto& c = captures();
    std::lock_guard lock(c.mutex);
    c.stores.push_back(m_store);
}

KernelLogCapture::~KernelLogCapture()
{
    auto& c = captures();
    std::lock_guard lock(c.mutex);
    // Once this has the list's mutex, no emit is midway through the stores, and later messages
    // skip this one.
    c.stores.erase(std::remove(c.stores.begin(), c.stores.end(), m_store), c.stores.end());
}

std::vector<KernelLogLine> KernelLogCapture::lines() const
{
    std::lock_guard lock(m_store->mutex);
    return m_store->lines;
}

std::vector<std::string> KernelLogCapture::texts(KernelLogSink sink) const
{
    std::lock_guard lock(m_store->mutex);
    std::vector<std::string> result;
    for (const auto& line : m_store->lines) {
        if (line.sink == sink)
            result.push_back(line.text);
    }
    return result;
}

bool KernelLogCapture::contains(std::string_view fragment) const
{
    std::lock_guard lock(m_store->mutex);
    return std::any_of(m_store->lines.begin(), m_store->lines.end(),
        [&](const KernelLogLine& line) { return line.text.find(fragment) != std::string::npos; });
}

// Lines already captured count, so a match that came before the call returns at once. A clear()
// that runs before the waiter wakes can remove the match, and the wait then goes on.
bool KernelLogCapture::waitFor(std::string_view fragment, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_store->mutex);
    return m_store->arrived.wait_for(lock, limit, [&] {
        return std::any_of(m_store->lines.begin(), m_store->lines.end(),
            [&](const KernelLogLine& line) { return line.text.find(fragment) != std::string::npos; });
    });
}

void KernelLogCapture::clear()
{
    std::lock_guard lock(m_store->mutex);
    m_store->lines.clear();
}

} // namespace qsx::kernel

void IOLog(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::string text = qsx::kernel::formatArguments(format, arguments);
    va_end(arguments);
    qsx::kernel::emit(qsx::kernel::KernelLogSink::IOLog, std::move(text));
}

void kprintf(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::string text = qsx::kernel::formatArguments(format, arguments);
    va_end(arguments);
    qsx::kernel::emit(qsx::kernel::KernelLogSink::Kprintf, std::move(text));
}

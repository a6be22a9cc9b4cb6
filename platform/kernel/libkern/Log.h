#pragma once
// The kernel's two output sinks.
//
// IOLog writes to the system log: a record of subsystem "com.qsx.platform.kernel", category "iolog",
// default level. kprintf writes to the kernel debug output: a record of subsystem "com.qsx.platform.kernel",
// category "kprintf", debug level. Both take printf formats; the message is the formatted text byte for byte
// (a trailing newline included), one record per call.
//
// KernelLogCapture lets a test see every call of either sink, in order, from every thread.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

void IOLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void kprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

namespace qsx::kernel {

inline constexpr const char* kKernelLogSubsystem = "com.qsx.platform.kernel";
inline constexpr const char* kIOLogCategory = "iolog";
inline constexpr const char* kKprintfCategory = "kprintf";

enum class KernelLogSink { IOLog, Kprintf };

struct KernelLogLine {
    KernelLogSink sink;
    std::string text; // as formatted, newline included
};

// Captures while it lives (several may live at once; each sees every call).
class KernelLogCapture {
public:
    KernelLogCapture();
    ~KernelLogCapture();
    KernelLogCapture(const KernelLogCapture&) = delete;
    KernelLogCapture& operator=(const KernelLogCapture&) = delete;

    std::vector<KernelLogLine> lines() const;
    // The texts of one sink.
    std::vector<std::string> texts(KernelLogSink sink) const;
    // True when a captured text of either sink contains `fragment`.
    bool contains(std::string_view fragment) const;
    // Waits in real time, at most `limit`, for a text containing `fragment`; the limit only detects
    // failures.
    bool waitFor(std::string_view fragment, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    void clear();

    struct Store;

private:
    std::shared_ptr<Store> m_store;
};

} // namespace qsx::kernel

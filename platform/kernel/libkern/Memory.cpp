/*
 * Serves kernel-style allocation from the C heap and lets a test force chosen requests to fail.
 * The three allocating functions ask shouldFail() before touching the heap, and it counts attempts
 * only while a control is installed. The plan and counters live in one process-wide record behind
 * a mutex, so the control affects allocations from every thread.
 */
#include "platform/kernel/libkern/Memory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace qsx::kernel {
namespace {

struct FailureControl {
    std::mutex mutex;
    bool installed = false;
    FailAllocations::Plan plan;
    std::uint64_t attempts = 0;
    std::uint64_t failures = 0;
};

FailureControl& control()
{
    // Never deleted, so allocations made during static destruction still find a live mutex.
    static auto* instance = new FailureControl;
    return *instance;
}

// Counts the attempt and says whether the test control makes it fail.
bool shouldFail(std::size_t size)
{
    auto& c = control();
    std::lock_guard lock(c.mutex);
    if (!c.installed)
        return false;
    // Counted before the comparison, so failNth = 1 hits the first attempt. With failAboveBytes =
    // 100, a request of 100 passes and 101 fails.
    const std::uint64_t n = ++c.attempts;
    const bool fail = (c.plan.failNth && *c.plan.failNth == n) || (c.plan.failAboveBytes && size > *c.plan.failAboveBytes);
    if (fail)
        ++c.failures;
    return fail;
}

} // namespace

FailAllocations::FailAllocations(Plan plan)
{
    auto& c = control();
    std::lock_guard lock(c.mutex);
    if (c.installed) {
        std::fputs("FailAllocations: a control is already installed\n", stderr);
        std::abort();
    }
    c.installed = true;
    c.plan = plan;
    c.attempts = 0;
    c.failures = 0;
}

FailAllocations::~FailAllocations()
{
    auto& c = control();
    std::lock_guard lock(c.mutex);
    c.installed = false;
}

std::uint64_t FailAllocations::attempts() const
{
    auto& c = control();
    std::lock_guard lock(c.mutex);
    return c.attempts;
}

std::uint64_t FailAllocations::failures() const
{
    auto& c = control();
    std::lock_guard lock(c.mutex);
    return c.failures;
}

} // namespace qsx::kernel

void* IOMalloc(vm_size_t size)
{
    if (qsx::kernel::shouldFail(size))
        return nullptr;
    // A zero size asks for one byte, because malloc(0) may return null, which callers read as
    // failure.
    return std::malloc(size ? size : 1);
}

void* IOMallocZero(vm_size_t size)
{
    if (qsx::kernel::shouldFail(size))
        return nullptr;
    return std::calloc(1, size ? size : 1);
}

void IOFree(void* address, vm_size_t)
{
    std::free(address);
}

void* IOMallocAligned(vm_size_t size, vm_size_t alignment)
{
    if (qsx::kernel::shouldFail(size))
        return nullptr;
    // posix_memalign needs a power of two that is a multiple of the pointer size. Doubling from 8,
    // a request for 24 gives 32.
    vm_size_t align = sizeof(void*);
    while (align < alignment)
        align <<= 1;
    void* memory = nullptr;
    if (::posix_memalign(&memory, align, size ? size : 1) != 0)
        return nullptr;
    return memory;
}

void IOFreeAligned(void* address, vm_size_t)
{
    std::free(address);
}

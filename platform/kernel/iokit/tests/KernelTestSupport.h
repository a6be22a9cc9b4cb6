#pragma once
// A booted kernel on the virtual kernel clock, and small helpers the kernel tests share.
#include "platform/kernel/iokit/IOMatching.h"
#include "platform/kernel/iokit/IOService.h"
#include "platform/kernel/iokit/SimKernel.h"
#include "platform/kernel/libkern/KernelClock.h"
#include "platform/kernel/libkern/OSContainers.h"
#include "platform/kernel/libkern/Threads.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace qsx::kernel::testing {

// Holds one reference and drops it at the end of the scope.
template <typename T>
class Ref {
public:
    Ref(T* object = nullptr)
        : m_object(object)
    {
    }
    ~Ref()
    {
        if (m_object)
            m_object->release();
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    T* get() const { return m_object; }
    T* operator->() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }

private:
    T* m_object;
};

class KernelTest : public ::testing::Test {
protected:
    void SetUp() override { boot({}); }
    void TearDown() override
    {
        if (m_kernel)
            m_kernel->shutdown();
    }

    void boot(const SimKernelDescription& description)
    {
        if (m_kernel)
            m_kernel->shutdown();
        m_kernel.reset();
        auto booted = SimKernel::boot(description);
        ASSERT_TRUE(booted.ok()) << booted.error().localizedDescription();
        m_kernel = std::move(booted).value();
    }

    // Runs `work` on a kernel thread and waits for it. Choreography that races with drivers waiting on
    // deadlines runs there: the test's own thread does not hold the virtual clock back.
    static void inKernel(std::function<void()> work) { startKernelThread("test", std::move(work)).join(); }

    // Lets every kernel thread run until nothing more happens (notifications delivered, drivers
    // matched and started, deadlines of the virtual clock passed).
    void settle() { ASSERT_TRUE(m_clock.waitUntilIdle()) << registryDump(); }

    // A new service named `name` below `provider` (the service root when null), registered unless
    // told otherwise; the registry holds it, the pointer stays valid until it is terminated.
    IOService* publish(const char* name, IOService* provider = nullptr, bool registered = true)
    {
        auto* service = OSTypeAlloc(IOService);
        service->init();
        service->setName(name);
        service->attach(provider ? provider : IOService::getServiceRoot());
        service->release();
        if (registered)
            service->registerService();
        return service;
    }

    KernelTestClock m_clock; // first in, last out: the kernel runs on it
    std::unique_ptr<SimKernel> m_kernel;
};

inline uint64_t numberOf(IORegistryEntry* entry, const char* key)
{
    auto* number = OSDynamicCast(OSNumber, entry->getProperty(key));
    return number ? number->unsigned64BitValue() : ~0ull;
}

inline std::string textOf(IORegistryEntry* entry, const char* key)
{
    OSObject* value = entry->getProperty(key);
    if (auto* string = OSDynamicCast(OSString, value))
        return string->getCStringNoCopy();
    if (auto* data = OSDynamicCast(OSData, value))
        return std::string(static_cast<const char*>(data->getBytesNoCopy()), data->getLength());
    return "<none>";
}

} // namespace qsx::kernel::testing

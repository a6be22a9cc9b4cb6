#pragma once
// Kernel threads. Every thread the simulated kernel runs is made here, so that the virtual kernel
// clock (KernelClock.h) knows which threads are alive and whether each is running or blocked in a
// kernel wait (Locks.h).
//
// A thread is counted as live from the moment startKernelThread() returns until its function has
// returned. An exception escaping a kernel thread ends the process, as a panic would.
#include "platform/kernel/libkern/IOReturn.h"

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace qsx::kernel {

// The handle of a kernel thread. Dropping a handle that was not joined lets the thread run on by
// itself (kernel threads end when their work is done, not when someone waits for them).
class KernelThread {
public:
    KernelThread() = default;
    KernelThread(KernelThread&&) noexcept = default;
    KernelThread& operator=(KernelThread&& other) noexcept;
    ~KernelThread();

    const std::string& name() const { return m_name; }
    bool joinable() const { return m_thread.joinable(); }
    // Waits for the thread's function to return. Joining from a kernel thread counts as a blocked
    // kernel wait for the virtual clock.
    void join();
    void detach();
    std::thread::id id() const { return m_thread.get_id(); }

private:
    friend KernelThread startKernelThread(std::string name, std::function<void()> function);
    std::string m_name;
    std::thread m_thread;
    std::shared_ptr<struct KernelThreadState> m_state;
};

KernelThread startKernelThread(std::string name, std::function<void()> function);

// Makes the calling thread count as a kernel thread while the scope lives: it holds the virtual clock
// back while it runs, and its kernel waits count as blocked. A test or a boot harness that starts
// several kernel threads from its own thread does so inside one scope, so that the first thread to
// block cannot make the clock jump before the others exist. Scopes may nest.
class KernelThreadScope {
public:
    KernelThreadScope();
    ~KernelThreadScope();
    KernelThreadScope(const KernelThreadScope&) = delete;
    KernelThreadScope& operator=(const KernelThreadScope&) = delete;

private:
    bool m_adopted = false;
};

// How many kernel threads are live.
std::size_t liveKernelThreadCount();
// True on a thread made by startKernelThread.
bool isKernelThread();
// The name given to the calling kernel thread ("" on other threads).
std::string currentKernelThreadName();

} // namespace qsx::kernel

// The kernel's own thread calls, over startKernelThread.
typedef struct thread* thread_t;
typedef void (*thread_continue_t)(void* parameter, int waitResult);
// Starts `continuation(parameter, THREAD_AWAKENED)` on a new kernel thread; *newThread receives a
// reference that the caller drops with thread_deallocate.
kern_return_t kernel_thread_start(thread_continue_t continuation, void* parameter, thread_t* newThread);
void thread_deallocate(thread_t thread);

typedef void (*IOThreadFunc)(void* argument);
typedef thread_t IOThread;
// Starts `function(argument)` on a new kernel thread (the thread is not waited for).
IOThread IOCreateThread(IOThreadFunc function, void* argument);

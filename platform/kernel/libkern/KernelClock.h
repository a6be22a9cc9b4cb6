#pragma once
// The kernel's two time lines: uptime (absolute time, monotonic, used for deadlines) and the calendar
// (wall-clock time since 1970). Absolute time is counted in nanoseconds, so the conversion functions
// are the identity; kernel code calls them all the same.
//
// Both time lines come from qsx::kernel::KernelClock, which has two modes:
//  - machine (the default): uptime is qsx::currentClock().monotonicNanos() and the calendar is
//    qsx::currentClock().now(), so a booted machine's clock page drives the kernel, and a change of
//    that clock (an advance, a set) re-evaluates every kernel deadline;
//  - test: a KernelTestClock is installed. Time is virtual and moves only
//      * by KernelTestClock::advance(), or
//      * by itself when every live kernel thread (Threads.h) is blocked in a kernel wait and at least
//        one waiter (kernel thread or not) has a deadline: it jumps straight to the earliest deadline
//        and wakes the waiters that are due.
//    A thread that is not a kernel thread (a test's own thread) counts as blocked while it is inside
//    a kernel wait and is not counted otherwise, so a test thread doing its own work never holds the
//    clock back, while a kernel thread that is busy for real seconds does: a deadline never fires
//    early because the machine is loaded. A kernel thread waiting to take a lock counts as blocked
//    only while the lock's holder is itself blocked in a kernel wait (or the holders wait for each
//    other in a ring): a holder that runs, kernel thread or not, will let go, and the clock waits.
#include "platform/core/Date.h"
#include "platform/kernel/libkern/IOReturn.h"

#include <chrono>
#include <cstdint>

enum {
    kNanosecondScale = 1,
    kMicrosecondScale = 1000,
    kMillisecondScale = 1000 * 1000,
    kSecondScale = 1000 * 1000 * 1000,
    kTickScale = kSecondScale / 100,
};

typedef unsigned long clock_sec_t;
typedef unsigned int clock_usec_t;
typedef unsigned int clock_nsec_t;

void clock_get_uptime(uint64_t* result);
uint64_t mach_absolute_time();
void absolutetime_to_nanoseconds(uint64_t abstime, uint64_t* result);
void nanoseconds_to_absolutetime(uint64_t nanoseconds, uint64_t* result);
// Now plus interval × scale_factor nanoseconds.
void clock_interval_to_deadline(uint32_t interval, uint32_t scale_factor, uint64_t* result);
void clock_interval_to_absolutetime_interval(uint32_t interval, uint32_t scale_factor, uint64_t* result);
void clock_absolutetime_interval_to_deadline(uint64_t abstime, uint64_t* result);
void clock_get_calendar_microtime(clock_sec_t* secs, clock_usec_t* microsecs);
void clock_get_calendar_nanotime(clock_sec_t* secs, clock_nsec_t* nanosecs);

namespace qsx::kernel {

class KernelClock {
public:
    // Uptime in nanoseconds.
    static std::uint64_t uptimeNanos();
    static qsx::Date calendar();
    // True while a KernelTestClock is installed.
    static bool isVirtual();
};

// The virtual kernel clock of a unit test; installed for its lifetime (one at a time; a second one
// is a programming error and aborts).
class KernelTestClock {
public:
    // Uptime starts at `startUptimeNanos`, the calendar at `startCalendar`; both then move together.
    explicit KernelTestClock(std::uint64_t startUptimeNanos = 1'000'000'000ull,
        qsx::Date startCalendar = qsx::Date::fromUnix(1'700'000'000));
    ~KernelTestClock();
    KernelTestClock(const KernelTestClock&) = delete;
    KernelTestClock& operator=(const KernelTestClock&) = delete;

    std::uint64_t uptimeNanos() const;
    qsx::Date calendar() const;
    // Moves both time lines forward and wakes every waiter whose deadline has come.
    void advance(std::uint64_t nanoseconds);
    // Sets the calendar (uptime does not move).
    void setCalendar(qsx::Date date);

    // Waits (in real time, at most `limit`) until every live kernel thread is blocked in a kernel wait
    // without a deadline, or has ended: nothing more will happen until someone wakes it. False when
    // the limit passed first.
    bool waitUntilIdle(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
};

} // namespace qsx::kernel

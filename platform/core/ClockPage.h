#pragma once
// The machine-wide clock of a simulated Mac.
//
// A booted machine has one clock page: a small shared file ("/.qsx/clock" inside the machine, named by
// the environment variable QSX_CLOCK_PAGE) holding a monotonic offset, a wall-clock offset and a 32-bit
// generation word. Every process of the machine reads its time as the host's clocks plus those
// offsets, so `machine clock advance 900` moves every process's time by 900 s at once, and
// `machine clock set` moves every wall clock.
//
// Writers (advanceClock, setWallClock) change the offsets, then bump the generation and wake every
// futex waiter on it (FUTEX_WAKE on the shared mapping). Each process that observes the clock has ONE
// thread that sleeps on the generation word (FUTEX_WAIT) and calls the process's observers when it
// changes, so timers, group waits and delays re-evaluate at once.
//
// Installation. When QSX_CLOCK_PAGE is set as qsxcore is loaded, currentClock() is the MachineClock of
// that page from the first instruction of main() on (done by a static initializer, before any thread
// of the program exists). A page that cannot be opened leaves the real clock installed and logs an
// error. A test may still install another clock with setCurrentClock().
//
// Paths here are host paths (as the calling process sees the file system), not Mac paths.
//
// Error contract: every failure is a NSPOSIXErrorDomain error with a Darwin errno: the errno of the
// failing open/mmap/rename; EINVAL for a file that is not a clock page, or for an amount of time that is
// negative, not finite or beyond the page's range (about 292 years).
#include "platform/core/Clock.h"
#include "platform/core/Date.h"
#include "platform/core/Result.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qsx {

// Creates the clock page at `path` with both offsets at zero (mode 0644, created whole by a rename, so
// no reader ever maps a half-written page). A valid page already there is kept with its offsets, so a
// machine keeps its time across restarts; anything else at `path` is replaced.
Result<void> createClockPage(const std::string& path);

// Moves the monotonic and the wall clock of the page forward by `seconds` (as time passing does) and
// wakes every observer on the machine. Zero changes nothing and wakes nobody; negative fails (EINVAL).
Result<void> advanceClock(const std::string& path, double seconds);

// Sets the page's wall clock to `date` (forward or back); the monotonic clock stays. Wakes every
// observer, then calls the clock-change notice (see setClockChangeNotice) when one is installed.
Result<void> setWallClock(const std::string& path, Date date);

// What a page holds now.
struct ClockPageState {
    std::int64_t monotonicOffsetNanos = 0;
    std::int64_t wallOffsetNanos = 0;
    std::uint32_t generation = 0; // bumped by every change
};
Result<ClockPageState> readClockPage(const std::string& path);

// The notice a Mac posts when someone sets the clock. The machine CLI installs a callback that posts the
// Darwin notification; setWallClock calls it after the page has changed (on the calling thread).
// nullptr removes it.
void setClockChangeNotice(std::function<void()> notice);

// The clock of one page: host CLOCK_MONOTONIC / CLOCK_REALTIME plus the page's offsets.
//
// Observers run on the page's watcher thread (one per page per process, started by the first observe()
// and kept for the life of the process, as is the page's mapping). Registrations behave as
// VirtualClock's: one may be destroyed from any thread, also from inside its own observer; once its
// destructor returns (from another thread) the observer is not running and will not run again.
class MachineClock final : public Clock {
public:
    static Result<std::unique_ptr<MachineClock>> open(const std::string& path);
    ~MachineClock() override;

    Date now() const override;
    std::uint64_t monotonicNanos() const override;
    std::unique_ptr<Registration> observe(Observer) override;

    struct Page;

private:
    explicit MachineClock(std::shared_ptr<Page> page);
    std::shared_ptr<Page> m_page;
};

} // namespace qsx

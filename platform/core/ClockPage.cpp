#include "platform/core/ClockPage.h"

#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/Log.h"

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/futex.h>
#include <map>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qsx {

namespace {

constexpr std::uint64_t kMagic = 0x4b434f4c43585351ull; // "QSXCLOCK" little-endian
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kPageSize = 4096;

// The shared layout. Every field is read and written through std::atomic_ref, since other processes
// change it under our feet.
struct Layout {
    std::uint64_t magic;
    std::uint32_t version;
    std::uint32_t generation; // the futex word
    std::int64_t monotonicOffsetNanos;
    std::int64_t wallOffsetNanos;
};
static_assert(sizeof(Layout) <= kPageSize);
static_assert(std::atomic_ref<std::int64_t>::is_always_lock_free && std::atomic_ref<std::uint32_t>::is_always_lock_free,
              "the clock page needs address-free atomics");

std::int64_t hostNanos(clockid_t id)
{
    timespec ts {};
    clock_gettime(id, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

long futex(std::uint32_t* word, int op, std::uint32_t value)
{
    // Shared (not FUTEX_PRIVATE_FLAG): waiters and wakers are in different processes.
    return ::syscall(SYS_futex, word, op, value, nullptr, nullptr, 0);
}

bool isValidLayout(const Layout* l)
{
    return std::atomic_ref<const std::uint64_t>(l->magic).load() == kMagic
        && std::atomic_ref<const std::uint32_t>(l->version).load() == kVersion;
}

// A mapping of a page file, unmapped and closed on destruction.
class Mapping {
public:
    static Result<Mapping> open(const std::string& path, bool writable)
    {
        QSX_TRY_ASSIGN(auto file, files::openFile(files::HostPath { path }, writable ? files::Access::ReadWrite : files::Access::Read,
            files::Creation::OpenExisting));
        QSX_TRY_ASSIGN(auto st, files::status(file));
        if (st.type != files::FileType::Regular || st.size < kPageSize)
            return posixError(DarwinErrno::kEINVAL, path + " is not a clock page");
        void* p = ::mmap(nullptr, kPageSize, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, file.fd(), 0);
        if (p == MAP_FAILED)
            return posixErrorFromErrno("map clock page " + path);
        Mapping m(std::move(file), p, static_cast<dev_t>(st.device), static_cast<ino_t>(st.inode));
        if (!isValidLayout(m.layout()))
            return posixError(DarwinErrno::kEINVAL, path + " is not a clock page");
        return m;
    }

    Mapping(Mapping&& o) noexcept
        : m_file(std::move(o.m_file)), m_map(std::exchange(o.m_map, nullptr)), m_dev(o.m_dev), m_ino(o.m_ino)
    {
    }
    Mapping& operator=(Mapping&&) = delete;
    ~Mapping()
    {
        if (m_map)
            ::munmap(m_map, kPageSize);
    }

    Layout* layout() const { return static_cast<Layout*>(m_map); }
    std::pair<dev_t, ino_t> identity() const { return { m_dev, m_ino }; }

private:
    Mapping(FileDescriptor file, void* map, dev_t dev, ino_t ino) : m_file(std::move(file)), m_map(map), m_dev(dev), m_ino(ino) { }
    FileDescriptor m_file;
    void* m_map;
    dev_t m_dev;
    ino_t m_ino;
};

void publishChange(Layout* l)
{
    std::atomic_ref<std::uint32_t>(l->generation).fetch_add(1, std::memory_order_seq_cst);
    futex(&l->generation, FUTEX_WAKE, INT_MAX);
}

// Seconds → nanoseconds, refusing what an int64 of nanoseconds cannot hold.
Result<std::int64_t> toNanos(double seconds, const char* what)
{
    if (!std::isfinite(seconds) || std::fabs(seconds) >= 9.2e9)
        return posixError(DarwinErrno::kEINVAL, std::string(what) + ": time out of range");
    return static_cast<std::int64_t>(std::llround(seconds * 1e9));
}

bool addOverflows(std::int64_t a, std::int64_t b)
{
    std::int64_t r;
    return __builtin_add_overflow(a, b, &r);
}

std::mutex& noticeMutex()
{
    static auto* m = new std::mutex;
    return *m;
}

std::function<void()>& noticeSlot()
{
    static auto* f = new std::function<void()>;
    return *f;
}

// ---- Observers -----------------------------------------------------------------------------------

struct Entry {
    Clock::Observer observer;
    // Held while the observer runs; recursive so that an observer may drop its own registration.
    std::recursive_mutex callMutex;
    bool active = true;
};

} // namespace

// One mapped page per process and page file, with its observers and its watcher thread. Kept for the
// life of the process once its watcher runs: the thread sleeps in the kernel on the mapping, and there is
// no way to wake it for good without touching the generation every process watches.
struct MachineClock::Page {
    explicit Page(Mapping m) : mapping(std::move(m)) { }

    Mapping mapping;
    std::mutex mutex;
    std::vector<std::shared_ptr<Entry>> entries;
    bool watching = false;

    Layout* layout() const { return mapping.layout(); }

    void startWatcherLocked()
    {
        if (watching)
            return;
        watching = true;
        // The generation as of now: every change after the first observe() returns is reported.
        const std::uint32_t seen = std::atomic_ref<std::uint32_t>(layout()->generation).load();
        std::thread([this, seen] { watch(seen); }).detach();
    }

    void watch(std::uint32_t last)
    {
        std::uint32_t* word = &layout()->generation;
        for (;;) {
            const std::uint32_t current = std::atomic_ref<std::uint32_t>(*word).load(std::memory_order_acquire);
            if (current != last) {
                last = current;
                notify();
                continue;
            }
            // Returns at once (EAGAIN) when the word no longer holds `current`; EINTR and spurious
            // wake-ups simply loop.
            futex(word, FUTEX_WAIT, current);
        }
    }

    void notify()
    {
        std::vector<std::shared_ptr<Entry>> snapshot;
        {
            std::lock_guard lock(mutex);
            snapshot = entries;
        }
        for (auto& entry : snapshot) {
            std::lock_guard call(entry->callMutex);
            if (entry->active && entry->observer)
                entry->observer();
        }
    }
};

namespace {

class PageRegistration final : public Clock::Registration {
public:
    PageRegistration(std::shared_ptr<MachineClock::Page> page, std::shared_ptr<Entry> entry)
        : m_page(std::move(page)), m_entry(std::move(entry))
    {
    }

    ~PageRegistration() override
    {
        {
            std::lock_guard lock(m_page->mutex);
            std::erase(m_page->entries, m_entry);
        }
        // The watcher may have copied the entry before the erase: wait for a running call, stop later ones.
        std::lock_guard call(m_entry->callMutex);
        m_entry->active = false;
    }

private:
    std::shared_ptr<MachineClock::Page> m_page;
    std::shared_ptr<Entry> m_entry;
};

// Pages by file identity, so that every MachineClock of one page in a process shares one watcher.
struct PageRegistry {
    std::mutex mutex;
    std::map<std::pair<dev_t, ino_t>, std::shared_ptr<MachineClock::Page>> pages;
};

PageRegistry& registry()
{
    static auto* r = new PageRegistry; // never destroyed: watcher threads outlive static destruction
    return *r;
}

} // namespace

// ---- Writers ------------------------------------------------------------------------------------

Result<void> createClockPage(const std::string& path)
{
    if (auto existing = Mapping::open(path, false); existing.ok())
        return {};

    std::vector<std::uint8_t> bytes(kPageSize, 0);
    Layout layout {};
    layout.magic = kMagic;
    layout.version = kVersion;
    std::memcpy(bytes.data(), &layout, sizeof layout);
    // Whole or not at all, and readable by every user of the machine; only root (the machine's tools)
    // moves the clock.
    return writeFileAtomically(path, std::span<const std::uint8_t>(bytes), 0644);
}

Result<void> advanceClock(const std::string& path, double seconds)
{
    if (!(seconds >= 0))
        return posixError(DarwinErrno::kEINVAL, "the clock does not run backwards");
    QSX_TRY_ASSIGN(auto nanos, toNanos(seconds, "advance"));
    if (nanos == 0)
        return {};
    QSX_TRY_ASSIGN(auto mapping, Mapping::open(path, true));
    Layout* l = mapping.layout();
    std::atomic_ref<std::int64_t> mono(l->monotonicOffsetNanos);
    std::atomic_ref<std::int64_t> wall(l->wallOffsetNanos);
    // Refuse before changing anything, so a failed advance leaves both time lines as they were. (Two
    // racing advances near the limit could both pass this check; 292 years of advancing is no use case.)
    if (addOverflows(mono.load(), nanos) || addOverflows(wall.load(), nanos) || addOverflows(hostNanos(CLOCK_MONOTONIC), mono.load() + nanos))
        return posixError(DarwinErrno::kEINVAL, "advance: time out of range");
    mono.fetch_add(nanos);
    wall.fetch_add(nanos);
    publishChange(l);
    return {};
}

Result<void> setWallClock(const std::string& path, Date date)
{
    QSX_TRY_ASSIGN(auto target, toNanos(date.unixSeconds(), "set"));
    QSX_TRY_ASSIGN(auto mapping, Mapping::open(path, true));
    Layout* l = mapping.layout();
    std::atomic_ref<std::int64_t>(l->wallOffsetNanos).store(target - hostNanos(CLOCK_REALTIME));
    publishChange(l);

    std::function<void()> notice;
    {
        std::lock_guard lock(noticeMutex());
        notice = noticeSlot();
    }
    if (notice)
        notice();
    return {};
}

Result<ClockPageState> readClockPage(const std::string& path)
{
    QSX_TRY_ASSIGN(auto mapping, Mapping::open(path, false));
    Layout* l = mapping.layout();
    ClockPageState state;
    state.generation = std::atomic_ref<std::uint32_t>(l->generation).load();
    state.monotonicOffsetNanos = std::atomic_ref<std::int64_t>(l->monotonicOffsetNanos).load();
    state.wallOffsetNanos = std::atomic_ref<std::int64_t>(l->wallOffsetNanos).load();
    return state;
}

void setClockChangeNotice(std::function<void()> notice)
{
    std::lock_guard lock(noticeMutex());
    noticeSlot() = std::move(notice);
}

// ---- MachineClock ---------------------------------------------------------------------------------

Result<std::unique_ptr<MachineClock>> MachineClock::open(const std::string& path)
{
    QSX_TRY_ASSIGN(auto mapping, Mapping::open(path, false));
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto& slot = r.pages[mapping.identity()];
    if (!slot)
        slot = std::make_shared<Page>(std::move(mapping));
    return std::unique_ptr<MachineClock>(new MachineClock(slot));
}

MachineClock::MachineClock(std::shared_ptr<Page> page) : m_page(std::move(page)) { }

MachineClock::~MachineClock() = default;

Date MachineClock::now() const
{
    const std::int64_t offset = std::atomic_ref<std::int64_t>(m_page->layout()->wallOffsetNanos).load(std::memory_order_acquire);
    const std::int64_t nanos = hostNanos(CLOCK_REALTIME) + offset;
    const std::int64_t whole = nanos / 1'000'000'000;
    const std::int64_t rest = nanos % 1'000'000'000;
    return Date::fromUnix(static_cast<double>(whole) + static_cast<double>(rest) / 1e9);
}

std::uint64_t MachineClock::monotonicNanos() const
{
    const std::int64_t offset = std::atomic_ref<std::int64_t>(m_page->layout()->monotonicOffsetNanos).load(std::memory_order_acquire);
    const std::int64_t nanos = hostNanos(CLOCK_MONOTONIC) + offset;
    return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

std::unique_ptr<Clock::Registration> MachineClock::observe(Observer observer)
{
    auto entry = std::make_shared<Entry>();
    entry->observer = std::move(observer);
    {
        std::lock_guard lock(m_page->mutex);
        m_page->entries.push_back(entry);
        m_page->startWatcherLocked();
    }
    return std::make_unique<PageRegistration>(m_page, std::move(entry));
}

// ---- Installation from the environment -------------------------------------------------------------

namespace {

Clock* installFromEnvironment()
{
    const char* path = std::getenv("QSX_CLOCK_PAGE");
    if (!path || !*path)
        return nullptr;
    auto clock = MachineClock::open(path);
    if (!clock) {
        Logger("com.qsx.platform.core", "clock").error("Cannot use the clock page %{public}s: %{public}@", path, clock.error());
        return nullptr;
    }
    // Kept for the life of the process: any thread may read the time while it exits.
    Clock* installed = clock->release();
    setCurrentClock(installed);
    return installed;
}

// Runs while qsxcore is loaded, before main() and before any thread of the program starts.
[[maybe_unused]] Clock* const s_environmentClock = installFromEnvironment();

} // namespace

} // namespace qsx

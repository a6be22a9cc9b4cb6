#include "platform/dispatch/ReadinessSource.h"

#include "platform/core/Errors.h"
#include "platform/dispatch/Internal.h"
#include "platform/dispatch/SourceCore.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/epoll.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace qsx::dispatch {

namespace detail {

// The life cycle plus the watch: a duplicate of the descriptor registered one-shot with the watcher's
// epoll, so that each readiness is reported once and the source looks again only after its handler
// has run. The duplicate also lets a read and a write source watch one descriptor (epoll keeps one
// registration per descriptor number).
struct ReadinessState final : SourceCore {
    ReadinessState(Queue queue, std::uint32_t events) : SourceCore(std::move(queue), "readiness source"), events(events)
    {
    }

    // Arms the watch unless it is armed, a delivery is on its way or the source is not running.
    void armLocked();
    // The watcher saw the descriptor ready.
    void fired()
    {
        {
            std::lock_guard lock(mutex());
            armed = false;
        }
        post();
    }
    // Stops watching and closes the duplicate; the second call finds nothing to do.
    void unwatch();

    void delivered() override
    {
        std::lock_guard lock(mutex());
        armLocked();
    }

    const std::uint32_t events;
    std::uint64_t id = 0;
    // Guarded by mutex().
    int watched = -1;
    bool armed = false;
};

namespace {

// One epoll and one thread for every source of the process; never destroyed, as sources may live in
// objects that outlive static destruction.
class Watcher {
public:
    static Result<Watcher*> shared()
    {
        static std::mutex made;
        static Watcher* watcher = nullptr;
        std::lock_guard lock(made);
        if (watcher)
            return watcher;
        const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll < 0)
            return posixErrorFromErrno("readiness source: epoll_create1");
        auto* candidate = new Watcher(epoll);
        try {
            std::thread(&Watcher::loop, candidate).detach();
        } catch (const std::system_error& e) {
            ::close(epoll);
            delete candidate;
            return posixErrorFromLinux(e.code().value(), "readiness source: start its watcher");
        }
        watcher = candidate;
        return watcher;
    }

    int epoll() const { return m_epoll; }

    std::uint64_t add(const std::shared_ptr<ReadinessState>& state)
    {
        std::lock_guard lock(m_mutex);
        const std::uint64_t id = ++m_lastId;
        m_states.emplace(id, state);
        return id;
    }
    void remove(std::uint64_t id)
    {
        std::lock_guard lock(m_mutex);
        m_states.erase(id);
    }

private:
    explicit Watcher(int epoll) : m_epoll(epoll) { }

    void loop()
    {
        epoll_event events[64];
        for (;;) {
            const int n = ::epoll_wait(m_epoll, events, 64, -1);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                dispatchLog().error("readiness source: %{public}@", posixErrorFromErrno("epoll_wait"));
                return;
            }
            for (int i = 0; i < n; ++i) {
                std::shared_ptr<ReadinessState> state;
                {
                    std::lock_guard lock(m_mutex);
                    if (auto it = m_states.find(events[i].data.u64); it != m_states.end())
                        state = it->second.lock();
                }
                if (state)
                    state->fired();
            }
        }
    }

    const int m_epoll;
    std::mutex m_mutex;
    std::uint64_t m_lastId = 0;
    std::unordered_map<std::uint64_t, std::weak_ptr<ReadinessState>> m_states;
};

Watcher& watcher()
{
    // create() made it before any state exists.
    return *Watcher::shared().value();
}

} // namespace

void ReadinessState::armLocked()
{
    if (armed || watched < 0 || cancelledLocked() || suspendedLocked() || deliveryPendingLocked())
        return;
    epoll_event event {};
    event.events = events | EPOLLONESHOT;
    event.data.u64 = id;
    if (::epoll_ctl(watcher().epoll(), EPOLL_CTL_MOD, watched, &event) != 0) {
        dispatchLog().error("readiness source: %{public}@", posixErrorFromErrno("epoll_ctl"));
        return;
    }
    armed = true;
}

void ReadinessState::unwatch()
{
    int descriptor;
    {
        std::lock_guard lock(mutex());
        descriptor = watched;
        watched = -1;
        armed = false;
    }
    if (descriptor < 0)
        return;
    (void)::epoll_ctl(watcher().epoll(), EPOLL_CTL_DEL, descriptor, nullptr);
    ::close(descriptor);
    watcher().remove(id);
}

} // namespace detail

Result<std::unique_ptr<ReadinessSource>> ReadinessSource::create(int descriptor, Kind kind, Queue queue)
{
    const std::uint32_t events = kind == Kind::Read ? EPOLLIN | EPOLLRDHUP : EPOLLOUT;
    auto state = std::make_shared<detail::ReadinessState>(std::move(queue), events);
    QSX_TRY_ASSIGN(detail::Watcher * watcher, detail::Watcher::shared());
    const int watched = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (watched < 0)
        return posixErrorFromErrno("readiness source: dup");
    state->id = watcher->add(state);
    // Registered disarmed: a one-shot watch with no events reports nothing, not even errors, until
    // it is armed.
    epoll_event event {};
    event.events = EPOLLONESHOT;
    event.data.u64 = state->id;
    if (::epoll_ctl(watcher->epoll(), EPOLL_CTL_ADD, watched, &event) != 0) {
        auto error = posixErrorFromErrno("readiness source: watch descriptor " + std::to_string(descriptor));
        ::close(watched);
        watcher->remove(state->id);
        return error;
    }
    state->watched = watched;
    return std::unique_ptr<ReadinessSource>(new ReadinessSource(descriptor, kind, std::move(state)));
}

ReadinessSource::ReadinessSource(int descriptor, Kind kind, std::shared_ptr<detail::ReadinessState> state)
    : m_descriptor(descriptor), m_kind(kind), m_state(std::move(state))
{
}

ReadinessSource::~ReadinessSource()
{
    m_state->shutDown();
    m_state->unwatch();
}

void ReadinessSource::setEventHandler(Block handler) { m_state->setEventHandler(std::move(handler)); }
void ReadinessSource::setCancelHandler(Block handler) { m_state->setCancelHandler(std::move(handler)); }
void ReadinessSource::suspend() { m_state->suspend(); }

void ReadinessSource::resume()
{
    if (m_state->resume()) {
        std::lock_guard lock(m_state->mutex());
        m_state->armLocked();
    }
}

void ReadinessSource::cancel()
{
    if (m_state->cancel())
        m_state->unwatch();
}

} // namespace qsx::dispatch

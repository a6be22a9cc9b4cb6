#pragma once
// How a service reaches a client that has no listener of its own: the client keeps one fetch request
// outstanding, and the service answers it as soon as it has something for that client.
//
//     LongPollMailbox<std::string> box(kLimit);
//     box.post("com.example.changed");                       // from any thread
//     box.poll([](std::vector<std::string> items, bool ended) { reply(...); });   // the client's fetch
//     box.end();                                             // the subscription is gone
//
// Rules, the same for every service:
//   - A poll is answered at once when items are waiting (at most `batch` of them, oldest first) or the
//     mailbox has ended; otherwise it waits for the next post or for end().
//   - One poll waits at a time: a new poll replaces the waiting one, which is answered with nothing
//     (no items, not ended), so a client that lost track of its request never hangs a request forever.
//   - At most `limit` items wait; a client that stopped polling loses the oldest (`onDrop` hears of each
//     one, for a log line), so it cannot make the service grow without bound.
//   - After end(), the waiting poll and every later one are answered with ended = true and no items;
//     later posts are ignored.
// Answers are called outside the mailbox's lock, on the thread that posted, polled or ended. All
// functions are thread-safe.
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace qsx::xpc {

template <typename T>
class LongPollMailbox {
public:
    using Answer = std::function<void(std::vector<T> items, bool ended)>;

    explicit LongPollMailbox(std::size_t limit, std::size_t batch = std::numeric_limits<std::size_t>::max(),
        std::function<void(const T& dropped)> onDrop = {})
        : m_limit(limit), m_batch(batch), m_onDrop(std::move(onDrop))
    {
    }

    void post(T item)
    {
        std::unique_lock lock(m_mutex);
        if (m_ended)
            return;
        if (m_items.size() >= m_limit) {
            if (m_onDrop)
                m_onDrop(m_items.front());
            m_items.pop_front();
        }
        m_items.push_back(std::move(item));
        if (m_waiting)
            answerLocked(lock, std::exchange(m_waiting, {}));
    }

    void poll(Answer answer)
    {
        std::unique_lock lock(m_mutex);
        if (m_ended || !m_items.empty())
            return answerLocked(lock, std::move(answer));
        Answer replaced = std::exchange(m_waiting, std::move(answer));
        lock.unlock();
        if (replaced)
            replaced({}, false);
    }

    void end()
    {
        std::unique_lock lock(m_mutex);
        if (m_ended)
            return;
        m_ended = true;
        m_items.clear();
        Answer waiting = std::exchange(m_waiting, {});
        lock.unlock();
        if (waiting)
            waiting({}, true);
    }

    std::size_t waitingItems() const
    {
        std::lock_guard lock(m_mutex);
        return m_items.size();
    }

private:
    void answerLocked(std::unique_lock<std::mutex>& lock, Answer answer)
    {
        std::vector<T> items;
        while (!m_items.empty() && items.size() < m_batch) {
            items.push_back(std::move(m_items.front()));
            m_items.pop_front();
        }
        const bool ended = m_ended;
        lock.unlock();
        answer(std::move(items), ended);
    }

    const std::size_t m_limit;
    const std::size_t m_batch;
    std::function<void(const T&)> m_onDrop;
    mutable std::mutex m_mutex;
    std::deque<T> m_items;
    Answer m_waiting;
    bool m_ended = false;
};

} // namespace qsx::xpc

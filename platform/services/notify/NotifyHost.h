#pragma once
// The notification centre: which names are registered where, and the fan-out of posts.
//
// Two kinds of receivers:
//   - local registrations (registerDispatch): a handler run on a dispatch queue, as in any process;
//   - subscribers: a delivery function per remote process (the server adds one per connection), which
//     is called with the name of every post the subscriber subscribed to, in posting order, on the
//     posting thread, outside the host's lock. It must not block.
//
// post() is the machine's own posting (platformd, the session host) and may post any name;
// postAs() is a peer's posting, checked against the reserved names (Notify.h).
//
// The host keeps the last kHistoryLimit posted names (posted()) so tests can observe posts.
// All functions are thread-safe.
#include "platform/services/notify/NotifyBackend.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <sys/types.h>
#include <vector>

namespace qsx::notify {

class NotifyHost : public NotifyBackend {
public:
    static constexpr std::size_t kHistoryLimit = 4096;
    using Delivery = std::function<void(const std::string& name)>;

    std::uint32_t post(std::string_view name) override;
    std::uint32_t registerDispatch(std::string_view name, int* outToken, dispatch::Queue queue, NotifyHandler handler) override;
    std::uint32_t cancel(int token) override;

    // A post by a process running as `uid`.
    std::uint32_t postAs(std::string_view name, uid_t uid);

    std::uint64_t addSubscriber(Delivery delivery);
    // Counted: a name subscribed twice needs two unsubscribes.
    std::uint32_t subscribe(std::uint64_t subscriber, std::string_view name);
    std::uint32_t unsubscribe(std::uint64_t subscriber, std::string_view name);
    void removeSubscriber(std::uint64_t subscriber);

    // Names posted so far (oldest first, at most kHistoryLimit).
    std::vector<std::string> posted() const;
    void clearPosted();

private:
    struct Registration {
        std::string name;
        dispatch::Queue queue;
        std::shared_ptr<NotifyHandler> handler;
        std::shared_ptr<std::atomic<bool>> active; // cleared by cancel, checked before each run
    };
    struct Subscriber {
        Delivery delivery;
        std::map<std::string, int, std::less<>> names;
    };
    std::mutex m_postMutex; // held across a whole post, outside m_mutex
    mutable std::mutex m_mutex;
    int m_nextToken = 1;
    std::uint64_t m_nextSubscriber = 1;
    std::map<int, Registration> m_registrations;
    std::map<std::uint64_t, Subscriber> m_subscribers;
    std::vector<std::string> m_posted;
};

} // namespace qsx::notify

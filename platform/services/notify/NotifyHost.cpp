/*
 * Keeps the table of local handlers and remote subscribers and fans each post out to both. post()
 * picks the receivers under m_mutex, then queues handlers and calls deliveries with that lock
 * released. m_postMutex stays held throughout and is taken before m_mutex. A delivery may
 * therefore call functions that take only m_mutex, such as subscribe(), but posting from inside
 * one would deadlock.
 */
#include "platform/services/notify/NotifyHost.h"

#include <atomic>

namespace qsx::notify {

namespace {

bool reserved(std::string_view name)
{
    return name.starts_with(kReservedNamePrefix);
}

} // namespace

std::uint32_t NotifyHost::postAs(std::string_view name, uid_t uid)
{
    if (!isValidName(name))
        return NOTIFY_STATUS_INVALID_NAME;
    // Only uid 0 gets past this for a reserved name. post() has no such check, so a peer's request
    // must come through here.
    if (uid != 0 && reserved(name))
        return NOTIFY_STATUS_NOT_AUTHORIZED;
    return post(name);
}

std::uint32_t NotifyHost::post(std::string_view name)
{
    if (!isValidName(name))
        return NOTIFY_STATUS_INVALID_NAME;
    const std::string n(name);
    // One post at a time, so every receiver sees posts in the same order as the history.
    std::lock_guard order(m_postMutex);
    // Copies, because a registration or subscriber may be removed once m_mutex is released. A
    // delivery copied here can still be called after removeSubscriber() has returned.
    std::vector<std::pair<int, Registration>> locals;
    std::vector<Delivery> remotes;
    {
        std::lock_guard lock(m_mutex);
        // Drops a quarter at once, so the vector is not shifted on every post: at 4096 names the
        // oldest 1024 go, leaving 3073 after the new one is added.
        if (m_posted.size() >= kHistoryLimit)
            m_posted.erase(m_posted.begin(), m_posted.begin() + static_cast<std::ptrdiff_t>(kHistoryLimit / 4));
        m_posted.push_back(n);
        for (auto& [token, reg] : m_registrations)
            if (reg.name == n)
                locals.emplace_back(token, reg);
        for (auto& [id, sub] : m_subscribers)
            if (sub.names.count(n))
                remotes.push_back(sub.delivery);
    }
    // The copied registration shares its flag with the table, so a cancel made after the copy
    // still suppresses a run that has not passed the check.
    for (auto& [token, reg] : locals)
        reg.queue.async([token = token, handler = reg.handler, active = reg.active] {
            if (active->load())
                (*handler)(token);
        });
    for (auto& deliver : remotes)
        deliver(n);
    return NOTIFY_STATUS_OK;
}

std::uint32_t NotifyHost::registerDispatch(std::string_view name, int* outToken, dispatch::Queue queue, NotifyHandler handler)
{
    if (const std::uint32_t rejected = checkRegistration(name, outToken, queue, handler); rejected != NOTIFY_STATUS_OK)
        return rejected;
    std::lock_guard lock(m_mutex);
    // The token is stored before m_mutex is released, and post() needs that lock to find the
    // entry, so no run can be queued before the caller has its token.
    const int token = m_nextToken++;
    m_registrations.emplace(token,
        Registration { std::string(name), std::move(queue), std::make_shared<NotifyHandler>(std::move(handler)),
                       std::make_shared<std::atomic<bool>>(true) });
    *outToken = token;
    return NOTIFY_STATUS_OK;
}

std::uint32_t NotifyHost::cancel(int token)
{
    std::lock_guard lock(m_mutex);
    auto it = m_registrations.find(token);
    if (it == m_registrations.end())
        return NOTIFY_STATUS_INVALID_TOKEN;
    it->second.active->store(false);
    m_registrations.erase(it);
    return NOTIFY_STATUS_OK;
}

// A new subscriber has no names and receives nothing until subscribe(). Ids start at 1, so 0 never
// matches one.
std::uint64_t NotifyHost::addSubscriber(Delivery delivery)
{
    std::lock_guard lock(m_mutex);
    const std::uint64_t id = m_nextSubscriber++;
    m_subscribers.emplace(id, Subscriber { std::move(delivery), {} });
    return id;
}

std::uint32_t NotifyHost::subscribe(std::uint64_t subscriber, std::string_view name)
{
    if (!isValidName(name))
        return NOTIFY_STATUS_INVALID_NAME;
    std::lock_guard lock(m_mutex);
    auto it = m_subscribers.find(subscriber);
    if (it == m_subscribers.end())
        return NOTIFY_STATUS_INVALID_REQUEST;
    // A new name starts at 0 and becomes 1; subscribing again makes it 2.
    ++it->second.names[std::string(name)];
    return NOTIFY_STATUS_OK;
}

std::uint32_t NotifyHost::unsubscribe(std::uint64_t subscriber, std::string_view name)
{
    std::lock_guard lock(m_mutex);
    auto it = m_subscribers.find(subscriber);
    if (it == m_subscribers.end())
        return NOTIFY_STATUS_INVALID_REQUEST;
    auto n = it->second.names.find(name);
    if (n == it->second.names.end())
        return NOTIFY_STATUS_INVALID_TOKEN;
    // The entry must go at zero, because post() tests only whether the name is present. After two
    // subscribes the first cancel leaves 1, the second erases, and a third gets
    // NOTIFY_STATUS_INVALID_TOKEN.
    if (--n->second == 0)
        it->second.names.erase(n);
    return NOTIFY_STATUS_OK;
}

void NotifyHost::removeSubscriber(std::uint64_t subscriber)
{
    std::lock_guard lock(m_mutex);
    m_subscribers.erase(subscriber);
}

std::vector<std::string> NotifyHost::posted() const
{
    std::lock_guard lock(m_mutex);
    return m_posted;
}

void NotifyHost::clearPosted()
{
    std::lock_guard lock(m_mutex);
    m_posted.clear();
}

} // namespace qsx::notify

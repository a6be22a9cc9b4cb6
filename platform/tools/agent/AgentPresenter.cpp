/*
 * Carries authorization requests from blocking caller threads to a user interface on the main
 * queue and brings the answers back. Bridge::ask() registers a Pending, posts it to the main queue
 * and sleeps; enqueue() adds it to the waiting list, and submit() or cancel() finishes the front
 * entry, which wakes the caller. The waiting list and message belong to the main queue, while the
 * Bridge's mutex guards what both sides touch. Destroying the presenter closes the Bridge and
 * releases every caller.
 */
#include "platform/tools/agent/AgentPresenter.h"

#include "platform/dispatch/Queue.h"
#include "platform/services/authorization/AuthorizationProtocol.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

namespace qsx::authorization {

// Shared by the asking thread and the main queue. The request is filled in before sharing and then
// only read; answer and done change under the Bridge's mutex.
struct AgentPresenter::Pending {
    AgentRequest request;
    std::optional<AgentAnswer> answer;
    // Kept apart from answer because an empty answer is also a final result, as after close().
    bool done = false;
};

// The thread-safe half: authd's link calls ask() on its threads; the presenter, on the main queue,
// finishes what it asked. Outlives the presenter as long as the link holds it.
class AgentPresenter::Bridge final : public AuthorizationAgent, public std::enable_shared_from_this<Bridge> {
public:
    explicit Bridge(AgentPresenter* presenter) : m_presenter(presenter) { }

    std::optional<AgentAnswer> ask(const AgentRequest& request) override
    {
        // Blocking the main queue would deadlock, since the answer can only be produced there.
        if (dispatch::Queue::main().isCurrent())
            return std::nullopt;
        auto pending = std::make_shared<Pending>();
        pending->request = request;
        {
            std::lock_guard lock(m_mutex);
            if (!m_presenter)
                return std::nullopt;
            // Registered under the same lock as the presenter check and before posting, so close()
            // also ends a request whose block has not run yet.
            m_outstanding.insert(pending);
        }
        dispatch::Queue::main().async([weak = weak_from_this(), pending] {
            auto self = weak.lock();
            if (!self)
                return;
            // The pointer is used after the lock is released, so the presenter must be destroyed
            // on the main queue as well, where it cannot overlap this block.
            AgentPresenter* presenter = self->presenter();
            if (presenter && !self->isDone(*pending))
                presenter->enqueue(pending);
        });
        std::unique_lock lock(m_mutex);
        // The condition also covers an answer that came before the wait began, and wake-ups meant
        // for other callers.
        m_changed.wait(lock, [&] { return pending->done; });
        return pending->answer;
    }

    void finish(const std::shared_ptr<Pending>& pending, std::optional<AgentAnswer> answer)
    {
        std::lock_guard lock(m_mutex);
        // The first outcome stands; an answer arriving after close() changes nothing.
        if (pending->done)
            return;
        pending->answer = std::move(answer);
        pending->done = true;
        m_outstanding.erase(pending);
        // All callers share one condition variable, so waking just one could pick a thread whose
        // request is still open.
        m_changed.notify_all();
    }

    // The presenter is going: every ask, waiting or still on its way, ends with nullopt.
    void close()
    {
        std::lock_guard lock(m_mutex);
        m_presenter = nullptr;
        for (const auto& pending : m_outstanding)
            pending->done = true; // answer stays nullopt
        m_outstanding.clear();
        m_changed.notify_all();
    }

private:
    AgentPresenter* presenter()
    {
        std::lock_guard lock(m_mutex);
        return m_presenter;
    }
    bool isDone(const Pending& pending)
    {
        std::lock_guard lock(m_mutex);
        return pending.done;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    AgentPresenter* m_presenter;
    std::set<std::shared_ptr<Pending>> m_outstanding;
};

AgentPresenter::AgentPresenter(QString sessionUser, QObject* parent)
    : QObject(parent), m_sessionUser(std::move(sessionUser)), m_bridge(std::make_shared<Bridge>(this))
{
}

AgentPresenter::~AgentPresenter()
{
    // The link may keep the Bridge alive longer, so its pointer back to this object has to be
    // cleared here.
    m_bridge->close();
}

std::shared_ptr<AuthorizationAgent> AgentPresenter::agent() const
{
    return m_bridge;
}

const AgentRequest& AgentPresenter::current() const
{
    if (m_waiting.empty())
        throw std::logic_error("AgentPresenter::current() without a request");
    return m_waiting.front()->request;
}

QString AgentPresenter::promptText() const
{
    return hasRequest() ? QString::fromStdString(current().prompt) : QString();
}

QString AgentPresenter::rightName() const
{
    return hasRequest() ? QString::fromStdString(current().right) : QString();
}

bool AgentPresenter::submit(const QString& user, const QString& password)
{
    if (!hasRequest())
        return false;
    std::string name = user.toStdString();
    std::string secret = password.toStdString();
    // The limit counts UTF-8 bytes, not characters: an "é" uses two. The request stays at the
    // front, so the user can try again.
    if (name.size() > kMaxCredentialLength || secret.size() > kMaxCredentialLength) {
        m_message = tr("The name or password is too long.");
        return false;
    }
    finishCurrent(AgentAnswer::credentials(std::move(name), std::move(secret)));
    return true;
}

bool AgentPresenter::cancel()
{
    if (!hasRequest())
        return false;
    finishCurrent(AgentAnswer::cancel());
    return true;
}

void AgentPresenter::enqueue(std::shared_ptr<Pending> pending)
{
    m_waiting.push_back(std::move(pending));
    // Only a new front request is announced. Signalling for one that queues behind it would make
    // the dialog refresh and wipe a half-typed password.
    if (m_waiting.size() == 1) {
        updateMessage();
        emit requestChanged();
    }
}

void AgentPresenter::finishCurrent(AgentAnswer answer)
{
    auto pending = std::move(m_waiting.front());
    // Removed before the signal, so that listeners already see the next request or none.
    m_waiting.pop_front();
    m_bridge->finish(pending, std::move(answer));
    updateMessage();
    emit requestChanged();
}

void AgentPresenter::updateMessage()
{
    // Attempt 1 gives an empty text, attempt 2 the retry text. Callers run this before emitting
    // requestChanged, because the dialog reads the message in response.
    m_message = hasRequest() && current().attempt > 1 ? tr("The name or password was not correct. Try again.") : QString();
}

} // namespace qsx::authorization

#pragma once
// What the authorization agent shows and answers, without widgets.
//
// authd's prompts reach the presenter through agent() (hand it to AuthorizationAgentLink): each ask()
// blocks its caller's thread, moves the request to the main queue and waits there for the person. The
// presenter keeps the waiting requests in arrival order and shows one at a time: current() is the
// oldest; submit() answers it with a name and password, cancel() with a cancel, and the next one (or
// none) becomes current, announced by requestChanged().
//
// Threads: the presenter lives on the thread that drains the main queue (the GUI thread under the Qt
// driver, the test thread under a ManualExecutor); its methods and signal belong to that thread. ask()
// may be called from any other thread; called on the main queue itself it would wait for its own thread,
// so it answers nullopt at once.
//
// Lifetime: destroying the presenter answers every waiting and later ask() with nullopt (the agent went
// away), which authd reports as errAuthorizationInternal.
//
// Limits: authd refuses an answer whose name or password is longer than kMaxCredentialLength bytes of
// UTF-8 and the prompt would wait on forever, so submit() refuses such credentials (returns false, keeps
// the request current, sets message()).
#include "platform/services/authorization/AuthorizationAgent.h"

#include <QObject>
#include <QString>

#include <cstddef>
#include <deque>
#include <memory>
#include <string>

namespace qsx::authorization {

class AgentPresenter final : public QObject {
    Q_OBJECT
public:
    // `sessionUser` pre-fills the name of every prompt (the console session's user).
    explicit AgentPresenter(QString sessionUser, QObject* parent = nullptr);
    ~AgentPresenter() override;

    std::shared_ptr<AuthorizationAgent> agent() const;

    bool hasRequest() const { return !m_waiting.empty(); }
    // Requests waiting for the person, the current one included.
    std::size_t waitingCount() const { return m_waiting.size(); }
    // The request shown now; only while hasRequest().
    const AgentRequest& current() const;

    // Texts for the view of the current request (empty without one).
    QString promptText() const;
    QString rightName() const;
    QString sessionUser() const { return m_sessionUser; }
    // Why the person is asked again (a later attempt, or credentials refused here), or empty.
    QString message() const { return m_message; }

    // Answers the current request; false (nothing answered) without one or for over-long credentials.
    bool submit(const QString& user, const QString& password);
    // Answers the current request with a cancel; false without one.
    bool cancel();

    class Bridge;
    struct Pending;

signals:
    // The current request changed: a new one is shown, or none is left.
    void requestChanged();

private:
    void enqueue(std::shared_ptr<Pending> pending);
    void finishCurrent(AgentAnswer answer);
    void updateMessage();

    QString m_sessionUser;
    QString m_message;
    std::shared_ptr<Bridge> m_bridge;
    std::deque<std::shared_ptr<Pending>> m_waiting;
};

} // namespace qsx::authorization

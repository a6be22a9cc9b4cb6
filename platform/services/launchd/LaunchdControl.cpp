#include "platform/services/launchd/LaunchdControl.h"

#include "platform/core/Errors.h"
#include "platform/core/Log.h"
#include "platform/dispatch/Queue.h"
#include "platform/services/directory/Directory.h"
#include "platform/services/sessions/Utmpx.h"

#include <unistd.h>

#include <future>
#include <optional>

namespace qsx::launchd {

namespace {

const Logger& log()
{
    static const Logger logger("com.qsx.platform.launchd", "control");
    return logger;
}

ErrorObject onlyRoot(const char* what)
{
    return posixError(DarwinErrno::kEPERM, std::string("only root may ") + what + " the machine");
}

// The name of `uid` when it is root or a user logged in at the console; nullopt for anyone else. The
// console records name users, so each is looked up: a record of a user since deleted counts for nobody.
std::optional<std::string> rootOrConsoleUser(uid_t uid)
{
    if (uid == 0)
        return std::string("root");
    for (const sessions::Utmpx& entry : sessions::consoleUsers()) {
        auto user = directory::Directory::user(entry.user);
        if (user && user->uid == uid)
            return user->name;
    }
    return std::nullopt;
}

} // namespace

struct ControlHost::State {
    std::shared_ptr<ControlledMachine> machine;
    dispatch::Queue work = dispatch::Queue::serial("com.qsx.platform.machine");
};

ControlHost::ControlHost(std::shared_ptr<ControlledMachine> machine) : m_state(std::make_shared<State>())
{
    m_state->machine = std::move(machine);
}

ControlHost::~ControlHost() = default;

void ControlHost::restartAs(uid_t caller, bool waitUntilBooted, std::function<void(Result<std::int64_t>)> done)
{
    if (caller != 0)
        return done(onlyRoot("restart"));
    const std::int64_t ending = m_state->machine->generation();
    // Queued before a caller that does not wait hears the answer: the next request it sends must find
    // this one ahead of it.
    std::function<void(Result<std::int64_t>)> whenBooted = waitUntilBooted ? std::move(done) : nullptr;
    m_state->work.async([machine = m_state->machine, ending, done = std::move(whenBooted)] {
        auto booted = machine->restart();
        if (done)
            done(booted ? Result<std::int64_t>(ending) : Result<std::int64_t>(booted.error()));
        if (!booted)
            machine->shutdown();
    });
    if (!waitUntilBooted)
        done(ending);
}

Result<void> ControlHost::shutdownAs(uid_t caller)
{
    if (caller != 0)
        return onlyRoot("shut down");
    m_state->work.async([machine = m_state->machine] { machine->shutdown(); });
    return {};
}

Result<void> ControlHost::restartFromConsoleUserAs(uid_t caller)
{
    auto name = rootOrConsoleUser(caller);
    if (!name)
        return posixError(DarwinErrno::kEPERM, "only root or the user at the console may restart the machine");
    log().log("restart requested by %{public}s (uid %u)", *name, static_cast<unsigned>(caller));
    // As root's restart that does not wait: queued before the caller hears that it is under way.
    restartAs(0, false, [](Result<std::int64_t>) { });
    return {};
}

Result<void> ControlHost::restartFromConsoleUser()
{
    return restartFromConsoleUserAs(::geteuid());
}

Result<std::int64_t> ControlHost::restart(bool waitUntilBooted)
{
    auto answered = std::make_shared<std::promise<Result<std::int64_t>>>();
    auto answer = answered->get_future();
    restartAs(::geteuid(), waitUntilBooted, [answered](Result<std::int64_t> r) { answered->set_value(std::move(r)); });
    return answer.get();
}

Result<void> ControlHost::shutdown()
{
    return shutdownAs(::geteuid());
}

Result<Dictionary> ControlHost::status()
{
    return m_state->machine->status();
}

} // namespace qsx::launchd

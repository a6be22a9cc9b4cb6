#include "platform/services/launchd/LaunchdControl.h"

#include "platform/core/Errors.h"
#include "platform/dispatch/Queue.h"

#include <unistd.h>

#include <future>

namespace qsx::launchd {

namespace {

ErrorObject onlyRoot(const char* what)
{
    return posixError(DarwinErrno::kEPERM, std::string("only root may ") + what + " the machine");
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

// The person at an HFS+ machine's console, for QSXControl's end-to-end tests: registered with authd as
// the agent of the console session, it cancels the first CANCELS prompts and answers every later one
// with USER and PASSWORD. It records each prompt it was shown in the machine's log.
//
//   console-agent USER PASSWORD CANCELS      (a launchd agent of the console session; ends at SIGTERM)
#include "platform/core/Log.h"
#include "platform/services/authorization/AuthorizationServer.h"
#include "platform/services/authorization/ScriptedAgent.h"

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

using namespace qsx;

namespace {

const Logger log("com.qsx.test.qsxcontrol", "agent");

// The scripted agent, with each prompt logged as it is answered.
class LoggingAgent final : public authorization::AuthorizationAgent {
public:
    explicit LoggingAgent(std::shared_ptr<authorization::ScriptedAgent> script) : m_script(std::move(script)) { }
    std::optional<authorization::AgentAnswer> ask(const authorization::AgentRequest& request) override
    {
        auto answer = m_script->ask(request);
        log.log("console agent answered a prompt for %{public}s: %{public}s", request.right,
            answer && answer->cancelled ? "cancel" : "credentials");
        return answer;
    }

private:
    std::shared_ptr<authorization::ScriptedAgent> m_script;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: console-agent USER PASSWORD CANCELS\n");
        return 64;
    }
    auto script = std::make_shared<authorization::ScriptedAgent>();
    for (int i = std::stoi(argv[3]); i > 0; --i)
        script->script(authorization::AgentAnswer::cancel());
    script->setFallback(authorization::AgentAnswer::credentials(argv[1], argv[2]));
    authorization::AuthorizationAgentLink link(std::make_shared<LoggingAgent>(script));
    log.log("console agent for %{public}s registered", std::string(argv[1]));
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int signal = 0;
    sigwait(&set, &signal);
    return 0;
}

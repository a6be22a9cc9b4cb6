// A client program the end-to-end tests run inside a machine (machine exec). Modes:
//   observe OUT COUNT NAME...          register for every NAME, log "testclient observing", and once
//                                      COUNT notifications have arrived write their names, one a line
//                                      in arrival order, to OUT; exit 0 (2 when they do not all come)
//   post NAME                          post NAME; exit with the notify status
//   ping NAME                          ask the test daemon serving NAME in this user's domain for its
//                                      pid; exit 0 when it answers
//   auth-set RIGHT                     as this process's own reference, define RIGHT as class user,
//                                      group admin, allow-root, timeout 300
//   auth-copy RIGHT FLAGS EXPECTED     copy RIGHT with FLAGS on a new reference
//   auth-get RIGHT EXPECTED            read RIGHT's definition
//   power-schedule EXPECTED            schedule a wake event an hour from now and cancel it again
//   auth-agent                         offer authd an agent that cancels every prompt; log
//                                      "testclient auth-agent refused" and exit 1 when authd refuses it,
//                                      log "testclient auth-agent asked" and exit 0 at its first prompt
//   app-state BUNDLE-ID EXPECTED       what the machine's workspace knows of the application: 0 not
//                                      installed, 1 installed, 2 installed and running
//   app-quit NAME EXPECTED             run the script that quits the application NAME: 0 when it quit,
//                                      else the script's error number
// The auth, power and app modes log "testclient <mode> ... status S" and exit 0 exactly when S is EXPECTED
// (auth-set expects success).
#include "platform/core/Clock.h"
#include "platform/core/Log.h"
#include "platform/services/authorization/Authorization.h"
#include "platform/services/authorization/AuthorizationServer.h"
#include "platform/services/authorization/ScriptedAgent.h"
#include "platform/services/notify/Notify.h"
#include "platform/services/power/Power.h"
#include "platform/services/workspace/Workspace.h"
#include "platform/xpc/XpcConnection.h"
#include "tests/daemon/TestDaemonProtocol.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

using namespace qsx;

namespace {

const Logger log("com.qsx.test.client", "testclient");

// Only detects a failure: the notifications a test expects arrive long before.
constexpr std::chrono::seconds kObserveDeadline { 120 };

int observe(const std::string& out, std::size_t count, const std::vector<std::string>& names)
{
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> seen;
    std::map<int, std::string> byToken;
    auto queue = dispatch::Queue::serial("com.qsx.test.client.observe");
    for (const auto& name : names) {
        int token = 0;
        std::uint32_t status = notify::notify_register_dispatch(name.c_str(), &token, queue, [&](int t) {
            std::lock_guard lock(mutex);
            seen.push_back(byToken.at(t));
            arrived.notify_all();
        });
        if (status != notify::NOTIFY_STATUS_OK) {
            log.error("testclient cannot register for %{public}s: %u", name, status);
            return 1;
        }
        std::lock_guard lock(mutex);
        byToken[token] = name;
    }
    log.log("testclient observing %zu names", names.size());
    std::unique_lock lock(mutex);
    bool all = arrived.wait_for(lock, kObserveDeadline, [&] { return seen.size() >= count; });
    std::ofstream file(out, std::ios::trunc);
    for (const auto& name : seen)
        file << name << "\n";
    file.close();
    // Stop the queue's handlers from touching what goes out of scope.
    lock.unlock();
    for (const auto& [token, name] : byToken)
        notify::notify_cancel(token);
    queue.sync([] { });
    return all && file ? 0 : 2;
}

int ping(const std::string& name)
{
    auto connection = std::make_shared<XpcConnection>(name, 0);
    connection->setRemoteObjectInterface(test::testDaemonInterface());
    connection->resume();
    auto reply = connection->synchronousRemoteObjectProxyWithErrorHandler({}, std::chrono::seconds(60)).send(test::kPingSelector, {});
    connection->invalidate();
    if (!reply) {
        log.error("testclient ping %{public}s failed: %{public}@", name, reply.error());
        return 1;
    }
    log.log("testclient ping %{public}s answered by %lld", name, static_cast<long long>(reply->at(0).int64Value()));
    return 0;
}

int report(const std::string& what, long long status, long long expected)
{
    log.log("testclient %{public}s status %lld", what, status);
    if (status != expected)
        std::fprintf(stderr, "testclient %s: status %lld, expected %lld\n", what.c_str(), status, expected);
    return status == expected ? 0 : 1;
}

// authd refuses the agent (1), or asks it (0); 2 when neither happens.
int offerAgent()
{
    auto agent = std::make_shared<authorization::ScriptedAgent>();
    authorization::AuthorizationAgentLink link(agent);
    const auto deadline = std::chrono::steady_clock::now() + kObserveDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
        if (link.refused()) {
            log.log("testclient auth-agent refused");
            return 1;
        }
        if (agent->waitForRequests(1, std::chrono::seconds(1))) {
            // Its cancel goes out after the prompt arrived: the process ends once authd has it.
            if (!link.waitForAnswersTaken(1, std::chrono::seconds(30)))
                return 2;
            log.log("testclient auth-agent asked");
            return 0;
        }
    }
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return 64;
    const std::string& mode = args[0];
    if (mode == "observe" && args.size() >= 4)
        return observe(args[1], std::stoul(args[2]), std::vector<std::string>(args.begin() + 3, args.end()));
    if (mode == "post" && args.size() == 2)
        return static_cast<int>(notify::notify_post(args[1].c_str()));
    if (mode == "ping" && args.size() == 2)
        return ping(args[1]);
    if (mode == "auth-set" && args.size() == 2) {
        AuthorizationRef ref = nullptr;
        OSStatus status = AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &ref);
        if (status == errAuthorizationSuccess) {
            Dictionary rule { { "class", "user" }, { "group", "admin" }, { "allow-root", true },
                { "timeout", std::int64_t(300) } };
            status = AuthorizationRightSet(ref, args[1].c_str(), Value(rule));
            AuthorizationFree(ref, kAuthorizationFlagDefaults);
        }
        return report("auth-set " + args[1], status, errAuthorizationSuccess);
    }
    if (mode == "auth-copy" && args.size() == 4) {
        AuthorizationRef ref = nullptr;
        OSStatus status = AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &ref);
        if (status == errAuthorizationSuccess) {
            AuthorizationRights rights { { args[1] } };
            status = AuthorizationCopyRights(ref, &rights, nullptr, static_cast<AuthorizationFlags>(std::stoul(args[2])), nullptr);
            AuthorizationFree(ref, kAuthorizationFlagDefaults);
        }
        return report("auth-copy " + args[1] + " flags " + args[2], status, std::stoll(args[3]));
    }
    if (mode == "auth-get" && args.size() == 3)
        return report("auth-get " + args[1], AuthorizationRightGet(args[1].c_str(), nullptr), std::stoll(args[2]));
    if (mode == "power-schedule" && args.size() == 2) {
        Date when = Date::fromUnix(std::floor(currentClock().now().unixSeconds()) + 3600);
        IOReturn status = power::IOPMSchedulePowerEvent(when, "com.qsx.test.client", "wake");
        if (status == 0)
            status = power::IOPMCancelScheduledPowerEvent(when, "com.qsx.test.client", "wake");
        return report("power-schedule", status, std::stoll(args[1]));
    }
    if (mode == "auth-agent" && args.size() == 1)
        return offerAgent();
    if (mode == "app-state" && args.size() == 3) {
        long long state = 0;
        if (workspace::applicationWithBundleIdentifier(args[1])) {
            const auto running = workspace::runningApplications();
            state = std::any_of(running.begin(), running.end(), [&](const workspace::Application& a) { return a.bundleIdentifier == args[1]; }) ? 2 : 1;
        }
        return report("app-state " + args[1], state, std::stoll(args[2]));
    }
    if (mode == "app-quit" && args.size() == 3) {
        auto error = workspace::executeAppleScript("tell application \"" + args[1] + "\" to quit");
        const Value* number = error ? qsx::find(*error, "NSAppleScriptErrorNumber") : nullptr;
        return report("app-quit " + args[1], error ? (number ? number->int64Value() : -1) : 0, std::stoll(args[2]));
    }
    return 64;
}

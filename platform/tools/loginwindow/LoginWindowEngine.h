#pragma once
// The login window's authorization engine: it evaluates a right of class "evaluate-mechanisms" (the
// console login right "system.login.console") by running its mechanisms in order.
//
//     LoginWindowEngine engine;                      // on the main thread
//     engine.evaluate("system.login.console", "alice", [](const Outcome& o) { ... });
//
// Mechanisms:
// - "builtin:*", "loginwindow:*" and "HomeDirMechanism:*" are the system's own steps, performed here:
//   "loginwindow:login" starts the user's console session (sessions::login); the others succeed at once.
// - "<Plugin>:<mechanism>" (a ",privileged" suffix is dropped) is run by the plug-in <Plugin>, loaded
//   once per evaluation from pluginPath(<Plugin>) (AuthorizationPlugin.h gives the contract). The engine
//   creates and invokes the mechanism, then waits for its result while the main queue keeps turning.
//   Allow goes on to the next mechanism; any other result ends the evaluation with that result.
// At the end (every mechanism allowed, one did not, a step failed, or cancel()) each mechanism that was
// invoked is deactivated and the engine waits for its DidDeactivate; then the mechanisms are destroyed,
// then the plug-ins, then the plug-ins are closed. A login made by "loginwindow:login" is undone (the
// user logged out again) when a later mechanism does not allow.
//
// Plug-ins may call SetResult and DidDeactivate from any thread, at any time. Every call is recorded
// and logged where it is made; its effect is handed to the main queue, where a result for a mechanism
// the evaluation is not waiting for (a second result, or one after the evaluation ended) is logged and
// ignored. Engine handles are numbers looked up in a table, never pointers into the engine, so a call
// with a stale handle finds nothing and is refused. Plug-ins are opened with RTLD_NODELETE: a thread a
// plug-in left running keeps its code after the engine closed it.
//
// Failures all refuse the login: a plug-in that cannot be loaded or has no AuthorizationPluginCreate, a
// mechanism that cannot be created or invoked, a session that cannot start. A right that is not defined
// or not of class "evaluate-mechanisms" cannot be evaluated (Outcome::rightUnusable).
//
// Log (subsystem "com.qsx.platform.loginwindow", category "engine"): a line per step; in particular, per
// SetResult call "mechanism <name>: result <allow|deny|undefined|user canceled> (main thread)" or
// "(other thread)", "mechanism <name>: result after the evaluation ended (ignored)", and at the end
// "login of <user> allowed" or "login of <user> refused (<reason>)".
//
// Threads: construct the engine, evaluate, cancel and destroy it on the thread that drains the main
// queue; that thread is what "main thread" means in the log.
#include "platform/core/Result.h"
#include "platform/services/authorization/AuthorizationPlugin.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qsx::loginwindow {

inline constexpr const char* kLogSubsystem = "com.qsx.platform.loginwindow";
inline constexpr const char* kLogCategory = "engine";
inline constexpr const char* kPluginsFolder = "/Library/Security/SecurityAgentPlugins";
inline constexpr const char* kConsoleLoginRight = "system.login.console";
inline constexpr const char* kEvaluateMechanismsClass = "evaluate-mechanisms";

// The Mac path of plug-in `plugin`'s shared object:
// "/Library/Security/SecurityAgentPlugins/<plugin>.bundle/Contents/MacOS/<plugin>".
std::string pluginPath(std::string_view plugin);

// "allow", "deny", "undefined", "user canceled", or "result <n>" for a value outside the enumeration.
std::string resultName(std::uint32_t result);

struct EngineOptions {
    // The version field of the callbacks table handed to plug-ins (tests give older ones).
    std::uint32_t callbacksVersion = kAuthorizationCallbacksVersion;
    // The session steps; sessions::login / sessions::logout when empty.
    std::function<Result<void>(const std::string& user)> login;
    std::function<Result<void>(const std::string& user)> logout;
};

struct Outcome {
    // The evaluation's result: allow only when every mechanism allowed.
    std::uint32_t result = kAuthorizationResultDeny;
    bool loggedIn = false;      // the user's session started and stays
    bool rightUnusable = false; // the right is not defined or not of class "evaluate-mechanisms"
    std::string reason;         // why not, when the login was refused
};

// One SetResult call as the engine received it.
struct ResultCall {
    std::uint32_t result = 0;
    bool onMainThread = false;
};

// What the engine saw of one plug-in mechanism of the current or last evaluation.
struct MechanismRecord {
    std::string name;
    std::vector<ResultCall> calls; // every SetResult, in order of arrival
    int taken = 0;                 // results that decided the step (at most one)
    int didDeactivateCalls = 0;
};

class LoginWindowEngine {
public:
    explicit LoginWindowEngine(EngineOptions options = {});
    // Cancels a running evaluation; its mechanisms are torn down without waiting for DidDeactivate.
    ~LoginWindowEngine();
    LoginWindowEngine(const LoginWindowEngine&) = delete;
    LoginWindowEngine& operator=(const LoginWindowEngine&) = delete;

    // Starts evaluating `right` for `user`. `done` runs once, on the main queue, after the teardown. A
    // second evaluation while one runs is refused at once (done with rightUnusable false, deny).
    void evaluate(const std::string& right, const std::string& user, std::function<void(const Outcome&)> done);
    // Ends the running evaluation with kAuthorizationResultUserCanceled (nothing when none runs).
    void cancel();
    bool evaluating() const;
    std::vector<MechanismRecord> mechanisms() const;

    class Evaluation;

private:
    EngineOptions m_options;
    std::shared_ptr<Evaluation> m_evaluation;
};

} // namespace qsx::loginwindow

/*
 * Runs the mechanism list of an authorization right as a login: steps are taken in order, some
 * performed in place, the others by plug-ins loaded from disk that answer through C callbacks.
 * LoginWindowEngine holds one Evaluation at a time, which moves from Running to Ending to Ended
 * and reports an Outcome. Plug-in callbacks may come from any thread, so they look up their
 * MechanismSlot by handle, record the call under its mutex and post the rest to the main queue.
 * Evaluation's own fields have no lock and rely on being used there. An end to the run deactivates
 * the invoked mechanisms, waits for their confirmations, then destroys mechanisms and plug-ins
 * before the outcome is delivered.
 */
#include "platform/tools/loginwindow/LoginWindowEngine.h"

#include "platform/core/Errors.h"
#include "platform/core/Log.h"
#include "platform/core/PathMapper.h"
#include "platform/dispatch/Queue.h"
#include "platform/services/authorization/Authorization.h"
#include "platform/services/sessions/Sessions.h"

#include <dlfcn.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace qsx::loginwindow {

namespace {

const Logger& engineLog()
{
    static const Logger log(kLogSubsystem, kLogCategory);
    return log;
}

// A plug-in mechanism as the callbacks see it. Callbacks arrive on any thread, with nothing but the
// engine handle, so the handle is a key into a table of these rather than a pointer that could dangle.
struct MechanismSlot {
    std::string name;
    std::thread::id mainThread;
    // Weak, so that a late callback holding the slot does not keep a finished evaluation alive;
    // the queued blocks lock it and drop the call when that fails.
    std::weak_ptr<LoginWindowEngine::Evaluation> evaluation;
    // Position in Evaluation::m_mechanisms, not in the right's list. With steps builtin:x, A:one,
    // loginwindow:login, B:two, the slot of A:one has index 0 and that of B:two has index 1.
    std::size_t index = 0;

    // Guards the three fields below, which plug-in threads change while records() reads them. The
    // fields above are set before registerSlot publishes the slot and are not written again, so
    // they are read without it.
    mutable std::mutex mutex;
    std::vector<ResultCall> calls;
    // Counts the results that drove the evaluation, while `calls` keeps those that were ignored
    // too. It reaches 1 at most, because resultArrived accepts a single answer per mechanism.
    int taken = 0;
    int didDeactivateCalls = 0;
};

// Guards both the table and the handle counter.
std::mutex gSlotsMutex;
std::map<std::uintptr_t, std::weak_ptr<MechanismSlot>> gSlots;
// Starts at 1 and is not reused after unregisterSlot, so a null engine finds nothing and a stale
// handle does not reach a newer mechanism's slot.
std::uintptr_t gNextHandle = 1;

AuthorizationEngineRef registerSlot(const std::shared_ptr<MechanismSlot>& slot)
{
    std::lock_guard lock(gSlotsMutex);
    const std::uintptr_t handle = gNextHandle++;
    gSlots[handle] = slot;
    return reinterpret_cast<AuthorizationEngineRef>(handle);
}

void unregisterSlot(AuthorizationEngineRef engine)
{
    std::lock_guard lock(gSlotsMutex);
    gSlots.erase(reinterpret_cast<std::uintptr_t>(engine));
}

// Returns null for an unknown handle or an expired slot. The shared pointer is taken under the
// lock, so the slot stays valid for the caller even if the evaluation unregisters it right
// afterwards.
std::shared_ptr<MechanismSlot> lookUpSlot(AuthorizationEngineRef engine)
{
    std::lock_guard lock(gSlotsMutex);
    auto it = gSlots.find(reinterpret_cast<std::uintptr_t>(engine));
    return it == gSlots.end() ? nullptr : it->second.lock();
}

OSStatus engineSetResult(AuthorizationEngineRef engine, AuthorizationResult result);
OSStatus engineRequestInterrupt(AuthorizationEngineRef engine);
OSStatus engineDidDeactivate(AuthorizationEngineRef engine);

// The callbacks tables, one per version, never freed: a plug-in thread may still read its table after
// the engine that handed it out is gone.
const AuthorizationCallbacks* callbacksTable(std::uint32_t version)
{
    static std::mutex mutex;
    static std::map<std::uint32_t, std::unique_ptr<AuthorizationCallbacks>> tables;
    std::lock_guard lock(mutex);
    // The first request for a version creates an empty entry that is filled below; later ones get
    // the same table. The tables sit behind unique_ptr, so their addresses hold as the map grows.
    auto& table = tables[version];
    if (!table)
        table = std::make_unique<AuthorizationCallbacks>(
            AuthorizationCallbacks { version, engineSetResult, engineRequestInterrupt, engineDidDeactivate });
    return table.get();
}

// One opened library with the plug-in instance it created, shared by the mechanisms of an
// evaluation that name it.
struct LoadedPlugin {
    std::string name;
    void* library = nullptr;
    AuthorizationPluginRef plugin = nullptr;
    const AuthorizationPluginInterface* interface = nullptr;
};

struct Mechanism {
    std::shared_ptr<MechanismSlot> slot;
    // Borrowed from Evaluation::m_plugins. It dangles once tearDown has cleared that vector, so it
    // must not be followed in the Ended phase.
    LoadedPlugin* plugin = nullptr;
    AuthorizationEngineRef engine = nullptr;
    AuthorizationMechanismRef ref = nullptr;
    // MechanismCreate returned 0, so tearDown owes this mechanism a MechanismDestroy, even when
    // invoking it failed.
    bool created = false;
    bool invoked = false; // MechanismInvoke returned 0: it is running and must be deactivated
    bool answered = false;
    // True from the call of MechanismDeactivate until its DidDeactivate has been handled; one such
    // mechanism is enough to hold back the teardown.
    bool deactivating = false;
};

struct Step {
    std::string name;
    std::string plugin;
    std::string mechanism; // the identifier handed to the plug-in
    bool system = false;   // performed by the login window itself
};

// An exact, case-sensitive match on the part before the colon. Any other name is taken as a
// plug-in to load.
bool isSystemStep(std::string_view plugin)
{
    return plugin == "builtin" || plugin == "loginwindow" || plugin == "HomeDirMechanism";
}

// Splits at the first colon. "Sample:check,privileged" gives plug-in "Sample" and mechanism
// "check", while the name keeps the whole entry for logs and records. An entry without a colon is
// all plug-in name, with an empty mechanism.
Step parseStep(const std::string& entry)
{
    const std::size_t colon = entry.find(':');
    std::string plugin = colon == std::string::npos ? entry : entry.substr(0, colon);
    std::string mechanism = colon == std::string::npos ? std::string() : entry.substr(colon + 1);
    // The suffix ",privileged" has 11 characters, so "check,privileged" shrinks from 16 to 5. The
    // test is "more than 11" so that a mechanism consisting of the suffix alone is left as it is
    // rather than becoming empty.
    if (mechanism.size() > 11 && mechanism.ends_with(",privileged"))
        mechanism.resize(mechanism.size() - 11);
    const bool system = isSystemStep(plugin);
    return Step { entry, std::move(plugin), std::move(mechanism), system };
}

} // namespace

// "Sample" gives Sample.bundle/Contents/MacOS/Sample below the plug-ins folder: the executable
// must bear the bundle's name. The path is still unmapped; load() passes it through PathMapper.
std::string pluginPath(std::string_view plugin)
{
    const std::string name(plugin);
    return std::string(kPluginsFolder) + "/" + name + ".bundle/Contents/MacOS/" + name;
}

std::string resultName(std::uint32_t result)
{
    switch (result) {
    case kAuthorizationResultAllow:
        return "allow";
    case kAuthorizationResultDeny:
        return "deny";
    case kAuthorizationResultUndefined:
        return "undefined";
    case kAuthorizationResultUserCanceled:
        return "user canceled";
    }
    // The value comes straight from a plug-in, so it may be none of the known ones; 7 prints as
    // "result 7".
    return "result " + std::to_string(result);
}

class LoginWindowEngine::Evaluation : public std::enable_shared_from_this<LoginWindowEngine::Evaluation> {
public:
    enum class Phase { Running, Ending, Ended };

    Evaluation(const EngineOptions& options, std::string right, std::string user, std::function<void(const Outcome&)> done)
        : m_options(options), m_right(std::move(right)), m_user(std::move(user)), m_done(std::move(done))
    {
    }

    // Kept apart from the constructor because startMechanism uses weak_from_this(), which needs a
    // shared_ptr to own the object already. Failures here go through finish() as well, so the
    // caller still gets an outcome.
    void start()
    {
        engineLog().log("evaluating %s for %s", m_right, m_user);
        Value definition;
        const OSStatus status = AuthorizationRightGet(m_right.c_str(), &definition);
        if (status != errAuthorizationSuccess) {
            m_outcome.rightUnusable = true;
            return finish(kAuthorizationResultDeny, "right " + m_right + " cannot be read (" + std::to_string(status) + ")");
        }
        const Value* kind = definition.find("class");
        const Value* mechanisms = definition.find("mechanisms");
        if (!kind || !kind->string() || *kind->string() != kEvaluateMechanismsClass || !mechanisms || !mechanisms->array()) {
            m_outcome.rightUnusable = true;
            return finish(kAuthorizationResultDeny, "right " + m_right + " is not of class " + kEvaluateMechanismsClass);
        }
        // The whole list is parsed before anything runs, so a malformed last entry refuses the
        // right without a single mechanism having started.
        for (const Value& entry : *mechanisms->array()) {
            if (!entry.string()) {
                m_outcome.rightUnusable = true;
                return finish(kAuthorizationResultDeny, "right " + m_right + " lists a mechanism that is not a string");
            }
            m_steps.push_back(parseStep(*entry.string()));
        }
        runSteps();
    }

    Phase phase() const { return m_phase; }

    // Slots outlive the teardown, so this also works in the Ended phase. Each is copied under its
    // own mutex, since a plug-in thread may be adding a call at that moment.
    std::vector<MechanismRecord> records() const
    {
        std::vector<MechanismRecord> records;
        for (const auto& m : m_mechanisms) {
            std::lock_guard lock(m.slot->mutex);
            records.push_back(MechanismRecord { m.slot->name, m.slot->calls, m.slot->taken, m.slot->didDeactivateCalls });
        }
        return records;
    }

    // Main queue: a SetResult call of mechanism `index`.
    void resultArrived(std::size_t index, std::uint32_t result)
    {
        Mechanism& m = m_mechanisms[index];
        if (m_phase != Phase::Running) {
            engineLog().log("mechanism %s: result after the evaluation ended (ignored)", m.slot->name);
            return;
        }
        // Only the newest mechanism may answer, and only once. A second result from an earlier
        // one, even a deny, must not advance or end the run on behalf of the mechanism now in
        // progress.
        if (m.answered || index + 1 != m_mechanisms.size()) {
            engineLog().log("mechanism %s: result after its first one (ignored)", m.slot->name);
            return;
        }
        m.answered = true;
        {
            std::lock_guard lock(m.slot->mutex);
            ++m.slot->taken;
        }
        if (result != kAuthorizationResultAllow)
            return finish(result, "mechanism " + m.slot->name + ": " + resultName(result));
        // m_next still pointed at the step that has just answered; an allow moves past it, and
        // runSteps goes on from there.
        ++m_next;
        runSteps();
    }

    // Main queue: a DidDeactivate call of mechanism `index`.
    void deactivated(std::size_t index)
    {
        Mechanism& m = m_mechanisms[index];
        if (!m.deactivating) {
            engineLog().log("mechanism %s: DidDeactivate without a deactivation (ignored)", m.slot->name);
            return;
        }
        m.deactivating = false;
        engineLog().log("mechanism %s: deactivated", m.slot->name);
        tearDownWhenDeactivated();
    }

    void cancel()
    {
        if (m_phase == Phase::Running)
            finish(kAuthorizationResultUserCanceled, "cancelled");
    }

    // The engine goes away: whatever still runs is destroyed now, without waiting for plug-ins.
    void abandon()
    {
        if (m_phase == Phase::Ended)
            return;
        // Dropped first, so that neither finish() nor tearDown() reports to a caller whose engine
        // is going away.
        m_done = nullptr;
        if (m_phase == Phase::Running)
            finish(kAuthorizationResultUserCanceled, "the login window ended");
        // finish() has already reached Ended when no deactivation was pending; the check prevents
        // a second teardown. Otherwise mechanisms still owing a DidDeactivate are destroyed now.
        if (m_phase != Phase::Ended)
            tearDown();
    }

private:
    // Performs system steps in a loop and returns as soon as a plug-in mechanism is started, so
    // one mechanism is awaited at a time. resultArrived calls it again after an allow.
    void runSteps()
    {
        while (m_phase == Phase::Running && m_next < m_steps.size()) {
            const Step& step = m_steps[m_next];
            if (step.system) {
                if (!runSystemStep(step))
                    return;
                ++m_next;
                continue;
            }
            startMechanism(step);
            return; // its result comes through SetResult
        }
        // Reached when the list is used up. A right listing only "builtin:x" gets here without a
        // login, and finish() turns this allow into a deny with the reason given here. An empty
        // list ends the same way.
        if (m_phase == Phase::Running)
            finish(kAuthorizationResultAllow, m_loggedIn ? std::string() : "the right has no login step");
    }

    // Returns false only after finish() has been called, so runSteps must stop at once. Just
    // loginwindow:login does any work; the other system steps are logged and count as passed.
    bool runSystemStep(const Step& step)
    {
        if (step.plugin != "loginwindow" || step.mechanism != "login") {
            engineLog().log("mechanism %s: done", step.name);
            return true;
        }
        engineLog().log("mechanism %s: starting the session of %s", step.name, m_user);
        auto login = m_options.login ? m_options.login(m_user) : sessions::login(m_user);
        if (!login) {
            finish(kAuthorizationResultDeny, "the session cannot start: " + errorObjectDescription(login.error()));
            return false;
        }
        m_loggedIn = true;
        return true;
    }

    void startMechanism(const Step& step)
    {
        // On null, load() has already ended the evaluation with a deny, so there is nothing left
        // to do here.
        LoadedPlugin* plugin = load(step.plugin);
        if (!plugin)
            return;
        auto slot = std::make_shared<MechanismSlot>();
        slot->name = step.name;
        slot->mainThread = std::this_thread::get_id();
        slot->evaluation = weak_from_this();
        // Must be read before emplace_back below, while the size is still the new element's index.
        slot->index = m_mechanisms.size();
        Mechanism& m = m_mechanisms.emplace_back();
        m.slot = slot;
        m.plugin = plugin;
        // The handle has to be registered before MechanismCreate, since the plug-in may call back
        // with it from inside that function.
        m.engine = registerSlot(slot);
        OSStatus status = plugin->interface->MechanismCreate
            ? plugin->interface->MechanismCreate(plugin->plugin, m.engine, step.mechanism.c_str(), &m.ref)
            : errAuthorizationInternal;
        if (status != 0)
            return finish(kAuthorizationResultDeny, "mechanism " + step.name + " cannot be created (" + std::to_string(status) + ")");
        m.created = true;
        engineLog().log("mechanism %s: invoked", step.name);
        status = plugin->interface->MechanismInvoke ? plugin->interface->MechanismInvoke(m.ref) : errAuthorizationInternal;
        if (status != 0)
            return finish(kAuthorizationResultDeny, "mechanism " + step.name + " cannot be invoked (" + std::to_string(status) + ")");
        m_mechanisms.back().invoked = true;
    }

    // Returns the plug-in already opened by this evaluation, or opens it, so two mechanisms of one
    // plug-in share an instance. On failure it ends the evaluation through `refuse` and returns
    // null.
    LoadedPlugin* load(const std::string& name)
    {
        for (auto& p : m_plugins)
            if (p->name == name)
                return p.get();
        auto refuse = [&](const std::string& why) -> LoadedPlugin* {
            engineLog().error("plug-in %s cannot be loaded: %s", name, why);
            finish(kAuthorizationResultDeny, "plug-in " + name + " cannot be loaded");
            return nullptr;
        };
        auto path = PathMapper::map(pluginPath(name));
        if (!path)
            return refuse(errorObjectDescription(path.error()));
        // NODELETE: a plug-in's threads and queued blocks may outlive its destruction.
        void* library = ::dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (!library) {
            // dlerror may return null, which must not be turned into a std::string.
            const char* error = ::dlerror();
            return refuse(error ? error : "dlopen failed");
        }
        auto create = reinterpret_cast<AuthorizationPluginCreateFunction>(::dlsym(library, kAuthorizationPluginCreateSymbol));
        if (!create) {
            ::dlclose(library);
            return refuse(std::string("no ") + kAuthorizationPluginCreateSymbol);
        }
        auto loaded = std::make_unique<LoadedPlugin>();
        loaded->name = name;
        loaded->library = library;
        const OSStatus status = create(callbacksTable(m_options.callbacksVersion), &loaded->plugin, &loaded->interface);
        if (status != 0 || !loaded->interface) {
            ::dlclose(library);
            return refuse(std::string(kAuthorizationPluginCreateSymbol) + " returned " + std::to_string(status));
        }
        engineLog().log("plug-in %s: loaded from %s", name, pluginPath(name));
        // Added only once creation has succeeded, because tearDown calls through the interface of
        // each entry without checking that pointer.
        m_plugins.push_back(std::move(loaded));
        return m_plugins.back().get();
    }

    // The single way out of Running: the first call fixes the outcome and later ones return at
    // once. It may complete the teardown before returning, so callers return straight after it.
    void finish(std::uint32_t result, std::string reason)
    {
        if (m_phase != Phase::Running)
            return;
        m_phase = Phase::Ending;
        m_outcome.result = result;
        // An allow stands only if a session was started.
        if (result == kAuthorizationResultAllow && !m_loggedIn)
            m_outcome.result = kAuthorizationResultDeny;
        m_outcome.reason = std::move(reason);
        // A mechanism listed after the login step can still refuse, so the session is taken back.
        // If the logout fails, m_loggedIn stays true and the outcome reports a refusal with a
        // session still open.
        if (m_loggedIn && m_outcome.result != kAuthorizationResultAllow) {
            auto logout = m_options.logout ? m_options.logout(m_user) : sessions::logout(m_user);
            if (logout)
                m_loggedIn = false;
            else
                engineLog().error("the session of %s cannot be ended: %s", m_user, errorObjectDescription(logout.error()));
        }
        m_outcome.loggedIn = m_loggedIn;
        // Mechanisms that answered long ago are included: they stay invoked while later ones run
        // and are deactivated together here. One that was created but failed to invoke is skipped
        // and goes straight to destruction.
        for (auto& m : m_mechanisms) {
            if (!m.invoked)
                continue;
            m.deactivating = true;
            const OSStatus status = m.plugin->interface->MechanismDeactivate ? m.plugin->interface->MechanismDeactivate(m.ref)
                                                                             : errAuthorizationInternal;
            if (status != 0) {
                // It said it failed: no DidDeactivate will come.
                engineLog().error("mechanism %s: deactivation failed (%d)", m.slot->name, status);
                m.deactivating = false;
            }
        }
        // Needed even when nothing was deactivated, as after an unreadable right: no DidDeactivate
        // would come to trigger the teardown.
        tearDownWhenDeactivated();
    }

    void tearDownWhenDeactivated()
    {
        if (m_phase != Phase::Ending)
            return;
        for (const auto& m : m_mechanisms)
            if (m.deactivating)
                return;
        tearDown();
    }

    // Order matters: mechanisms are destroyed before the plug-in instances they belong to, and
    // `done` is called last, when no plug-in of this evaluation remains.
    void tearDown()
    {
        m_phase = Phase::Ended;
        for (auto& m : m_mechanisms) {
            if (m.created && m.plugin->interface->MechanismDestroy)
                if (OSStatus status = m.plugin->interface->MechanismDestroy(m.ref); status != 0)
                    engineLog().error("mechanism %s: destroy failed (%d)", m.slot->name, status);
            m.created = false;
        }
        for (auto& p : m_plugins) {
            if (p->interface->PluginDestroy)
                if (OSStatus status = p->interface->PluginDestroy(p->plugin); status != 0)
                    engineLog().error("plug-in %s: destroy failed (%d)", p->name, status);
            ::dlclose(p->library);
            engineLog().log("plug-in %s: unloaded", p->name);
        }
        m_plugins.clear();
        if (m_outcome.result == kAuthorizationResultAllow)
            engineLog().log("login of %s allowed", m_user);
        else
            engineLog().log("login of %s refused (%s)", m_user, m_outcome.reason);
        if (auto done = std::move(m_done)) {
            // A moved-from std::function has an unspecified value, so it is emptied explicitly to
            // keep `done` from being called twice.
            m_done = nullptr;
            done(m_outcome);
        }
    }

public:
    // Handles stay registered until here rather than until the teardown, so calls made after the
    // end still show up in records() while the evaluation is kept.
    ~Evaluation()
    {
        for (const auto& m : m_mechanisms)
            unregisterSlot(m.engine);
    }

private:
    const EngineOptions m_options;
    std::string m_right;
    std::string m_user;
    std::function<void(const Outcome&)> m_done;
    Phase m_phase = Phase::Running;
    Outcome m_outcome;
    std::vector<Step> m_steps;
    // Index into m_steps of the step in progress or next to run.
    std::size_t m_next = 0;
    bool m_loggedIn = false;
    // Held by unique_ptr so that the Mechanism::plugin pointers survive growth of the vector.
    std::vector<std::unique_ptr<LoadedPlugin>> m_plugins;
    // In starting order, and never shortened, because the slots refer to their mechanism by index.
    std::vector<Mechanism> m_mechanisms;
};

namespace {

// "Main" means the thread that started the mechanism, as noted by startMechanism.
bool onMainThread(const MechanismSlot& slot) { return std::this_thread::get_id() == slot.mainThread; }

OSStatus engineSetResult(AuthorizationEngineRef engine, AuthorizationResult result)
{
    auto slot = lookUpSlot(engine);
    if (!slot) {
        engineLog().log("result %s for engine handle %p after the evaluation ended (ignored)", resultName(result),
            static_cast<const void*>(engine));
        return errAuthorizationInvalidRef;
    }
    const bool main = onMainThread(*slot);
    {
        std::lock_guard lock(slot->mutex);
        slot->calls.push_back(ResultCall { static_cast<std::uint32_t>(result), main });
    }
    engineLog().log("mechanism %s: result %s (%s)", slot->name, resultName(result), main ? "main thread" : "other thread");
    // Queued even when already on the main thread: a plug-in may answer from inside
    // MechanismInvoke, before startMechanism has marked it invoked, and finish() would then skip
    // its deactivation.
    dispatch::Queue::main().async([slot, result] {
        if (auto evaluation = slot->evaluation.lock())
            evaluation->resultArrived(slot->index, result);
        else
            engineLog().log("mechanism %s: result after the evaluation ended (ignored)", slot->name);
    });
    return errAuthorizationSuccess;
}

// Changes nothing and reports failure, so the plug-in learns that its request was not taken up.
OSStatus engineRequestInterrupt(AuthorizationEngineRef engine)
{
    auto slot = lookUpSlot(engine);
    engineLog().log("mechanism %s: interrupt requested; this login window does not re-run mechanisms",
        slot ? slot->name : std::string("(unknown)"));
    return errAuthorizationInternal;
}

OSStatus engineDidDeactivate(AuthorizationEngineRef engine)
{
    auto slot = lookUpSlot(engine);
    if (!slot) {
        engineLog().log("DidDeactivate for engine handle %p after the evaluation ended (ignored)", static_cast<const void*>(engine));
        return errAuthorizationInvalidRef;
    }
    {
        std::lock_guard lock(slot->mutex);
        ++slot->didDeactivateCalls;
    }
    // Often called from inside MechanismDeactivate: the engine goes on once that has returned.
    dispatch::Queue::main().async([slot] {
        if (auto evaluation = slot->evaluation.lock())
            evaluation->deactivated(slot->index);
    });
    return errAuthorizationSuccess;
}

} // namespace

LoginWindowEngine::LoginWindowEngine(EngineOptions options) : m_options(std::move(options)) { }

LoginWindowEngine::~LoginWindowEngine()
{
    if (m_evaluation)
        m_evaluation->abandon();
}

// `done` must hold a function, as it is called unchecked. It arrives through the main queue, not
// from inside this call, even for a refusal or an immediate failure. It is not called if the
// engine is destroyed before the evaluation has ended.
void LoginWindowEngine::evaluate(const std::string& right, const std::string& user, std::function<void(const Outcome&)> done)
{
    if (evaluating()) {
        engineLog().error("evaluating %s for %s refused: another evaluation is running", right, user);
        dispatch::Queue::main().async([done = std::move(done)] {
            Outcome outcome;
            outcome.reason = "another evaluation is running";
            done(outcome);
        });
        return;
    }
    if (m_evaluation)
        m_evaluation->abandon();
    // Replaced only when the next one starts: its records stay readable after it ended.
    m_evaluation = std::make_shared<Evaluation>(m_options, right, user, [done = std::move(done)](const Outcome& outcome) {
        // After the teardown, and outside it, so that `done` may start the next evaluation.
        dispatch::Queue::main().async([done, outcome] { done(outcome); });
    });
    // Started only once m_evaluation is set, so that evaluating() and cancel() already see this
    // run if they are called while it executes its first steps.
    m_evaluation->start();
}

// Has an effect only in the Running phase; once the outcome is fixed, a cancel does not change it.
void LoginWindowEngine::cancel()
{
    if (m_evaluation)
        m_evaluation->cancel();
}

// Stays true during Ending, so a new evaluation is refused until the previous one's plug-ins have
// been torn down.
bool LoginWindowEngine::evaluating() const { return m_evaluation && m_evaluation->phase() != Evaluation::Phase::Ended; }

std::vector<MechanismRecord> LoginWindowEngine::mechanisms() const
{
    return m_evaluation ? m_evaluation->records() : std::vector<MechanismRecord> {};
}

} // namespace qsx::loginwindow

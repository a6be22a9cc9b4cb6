// An authorization plug-in for the login window's tests. Its mechanism identifier is its script:
//   allow         SetResult(allow) from inside MechanismInvoke
//   deny          SetResult(deny) from inside MechanismInvoke
//   allow-twice   SetResult(allow) twice from inside MechanismInvoke
//   allow-later   SetResult(allow) from a thread of its own; DidDeactivate from another thread too
//   never         no result until deactivated; then DidDeactivate, and SetResult(allow) from a thread
//   wait-for-go   SetResult(allow) from a thread once kGoFile exists (refused if it cannot be watched)
// Every other identifier: MechanismCreate fails. Like a real plug-in it requires engine callbacks of
// version 3 or later. Each entry point logs what it was called for (subsystem
// "com.qsx.test.loginplugin"), so tests see the engine's order of calls.
#include "platform/core/Errors.h"
#include "platform/core/Log.h"
#include "platform/core/PathMapper.h"
#include "platform/services/authorization/AuthorizationPlugin.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace {

constexpr std::uint32_t kMagic = 0x54737450; // 'TstP'
constexpr const char* kGoFile = "/private/tmp/login-test-plugin.go";

const qsx::Logger& pluginLog()
{
    static const qsx::Logger log("com.qsx.test.loginplugin", "plugin");
    return log;
}

struct Plugin {
    std::uint32_t magic = kMagic;
    const AuthorizationCallbacks* callbacks = nullptr;
};

struct Mechanism {
    std::string script;
    AuthorizationEngineRef engine = nullptr;
    const AuthorizationCallbacks* callbacks = nullptr;
    std::thread worker;
    std::thread late;
    int stop = -1; // eventfd that ends a wait

    void allow() const { callbacks->SetResult(engine, kAuthorizationResultAllow); }
};

bool usable(const Plugin* p) { return p && p->magic == kMagic && p->callbacks && p->callbacks->version >= kAuthorizationCallbacksVersion; }

// Waits for kGoFile or for `stop`; true when the file is there.
bool waitForGo(int stop)
{
    auto path = qsx::PathMapper::map(kGoFile);
    if (!path)
        return false;
    const std::string folder = path->substr(0, path->rfind('/'));
    const int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
        pluginLog().error("cannot watch %s", folder);
        if (watch >= 0)
            ::close(watch);
        return false;
    }
    bool go = false;
    for (;;) {
        // Looked at after the watch exists, so a file made in between is not missed.
        if (::access(path->c_str(), F_OK) == 0) {
            go = true;
            break;
        }
        pollfd fds[2] = { { watch, POLLIN, 0 }, { stop, POLLIN, 0 } };
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        if (fds[1].revents)
            break;
        if (fds[0].revents) {
            char events[4096];
            [[maybe_unused]] auto n = ::read(watch, events, sizeof events);
        }
    }
    ::close(watch);
    return go;
}

OSStatus pluginDestroy(AuthorizationPluginRef inPlugin)
{
    auto* plugin = static_cast<Plugin*>(inPlugin);
    if (!usable(plugin))
        return qsx::paramErr;
    pluginLog().log("plugin destroy");
    delete plugin;
    return 0;
}

OSStatus mechanismCreate(AuthorizationPluginRef inPlugin, AuthorizationEngineRef inEngine, AuthorizationMechanismId mechanismId,
    AuthorizationMechanismRef* outMechanism)
{
    auto* plugin = static_cast<Plugin*>(inPlugin);
    if (!usable(plugin) || !inEngine || !mechanismId || !outMechanism)
        return qsx::errAuthorizationInternal;
    const std::string script = mechanismId;
    if (script != "allow" && script != "deny" && script != "allow-twice" && script != "allow-later" && script != "never"
        && script != "wait-for-go")
        return qsx::errAuthorizationInternal;
    auto* m = new Mechanism { script, inEngine, plugin->callbacks, {}, {}, ::eventfd(0, EFD_CLOEXEC) };
    pluginLog().log("create %s", script);
    *outMechanism = m;
    return 0;
}

OSStatus mechanismInvoke(AuthorizationMechanismRef inMechanism)
{
    auto* m = static_cast<Mechanism*>(inMechanism);
    pluginLog().log("invoke %s", m->script);
    if (m->script == "allow") {
        m->allow();
    } else if (m->script == "deny") {
        m->callbacks->SetResult(m->engine, kAuthorizationResultDeny);
    } else if (m->script == "allow-twice") {
        m->allow();
        m->allow();
    } else if (m->script == "allow-later") {
        m->worker = std::thread([m] { m->allow(); });
    } else if (m->script == "wait-for-go") {
        m->worker = std::thread([m] {
            if (waitForGo(m->stop))
                m->allow();
            else
                pluginLog().log("wait-for-go stopped");
        });
    }
    return 0;
}

OSStatus mechanismDeactivate(AuthorizationMechanismRef inMechanism)
{
    auto* m = static_cast<Mechanism*>(inMechanism);
    pluginLog().log("deactivate %s", m->script);
    if (m->script == "wait-for-go") {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto w = ::write(m->stop, &one, sizeof one);
    }
    if (m->script == "allow-later") {
        m->late = std::thread([m] { m->callbacks->DidDeactivate(m->engine); });
        return 0;
    }
    const OSStatus status = m->callbacks->DidDeactivate(m->engine);
    if (m->script == "never")
        m->late = std::thread([m] { m->allow(); });
    return status;
}

OSStatus mechanismDestroy(AuthorizationMechanismRef inMechanism)
{
    auto* m = static_cast<Mechanism*>(inMechanism);
    pluginLog().log("destroy %s", m->script);
    if (m->worker.joinable())
        m->worker.join();
    if (m->late.joinable())
        m->late.join();
    ::close(m->stop);
    delete m;
    return 0;
}

const AuthorizationPluginInterface kInterface = {
    kAuthorizationPluginInterfaceVersion, pluginDestroy, mechanismCreate, mechanismInvoke, mechanismDeactivate, mechanismDestroy,
};

} // namespace

extern "C" __attribute__((visibility("default"))) OSStatus AuthorizationPluginCreate(const AuthorizationCallbacks* callbacks,
    AuthorizationPluginRef* outPlugin, const AuthorizationPluginInterface** outPluginInterface)
{
    if (!callbacks || !outPlugin || !outPluginInterface)
        return qsx::paramErr;
    *outPlugin = new Plugin { kMagic, callbacks };
    *outPluginInterface = &kInterface;
    return 0;
}

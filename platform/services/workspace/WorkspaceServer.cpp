/*
 * Publishes a WorkspaceHost over XPC. The listener makes a Peer from each connection's audit data,
 * and bind then installs the handlers that unpack arguments, call the host and reply. Registering,
 * scripting a quit and setting the running mark first check the peer's uid; lookups, launches and
 * quits do not. The state shared between connections is in the host, which does its own locking.
 * The listener starts with resume, not with construction.
 */
#include "platform/services/workspace/WorkspaceServer.h"

#include "platform/core/Errors.h"
#include "platform/services/workspace/WorkspaceProtocol.h"
#include "platform/xpc/XpcService.h"

#include <unistd.h>

namespace qsx::workspace {

namespace {

// The identity behind one connection, shared by its handlers. The -1 defaults name no account, so
// a Peer that was never filled in cannot pass for root, whose uid is 0.
struct Peer {
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    // Lets in root and the account this server runs as. With the server at uid 501, peers 0 and
    // 501 pass and 502 is refused.
    bool mayDriveMachine() const { return uid == 0 || uid == ::geteuid(); }
};

Result<void> refused(const Peer& peer)
{
    return posixError(DarwinErrno::kEPERM, "uid " + std::to_string(peer.uid) + " may not set the machine's applications");
}

std::optional<Dictionary> dictionaryOf(const std::optional<Application>& app)
{
    if (!app)
        return std::nullopt;
    return applicationDictionary(*app);
}

// The order is kept, so the path order of the host's applications() reaches the client.
Array arrayOf(const std::vector<Application>& apps)
{
    Array out;
    for (const Application& app : apps)
        out.push_back(Value(applicationDictionary(app)));
    return out;
}

} // namespace

struct WorkspaceServer::State {
    std::shared_ptr<WorkspaceHost> host;
    // Declared after host, so it is built after it and destroyed before it. Its second callback
    // captures this, which relies on State staying at one address; WorkspaceServer holds it
    // through a unique_ptr.
    xpc::ServiceListener<WorkspaceProtocol, Peer> listener;

    explicit State(std::shared_ptr<WorkspaceHost> h)
        : host(std::move(h))
        , listener(kWorkspaceServiceName, kXpcConnectionPrivileged,
              [](const xpc::PeerAudit& audit) { return std::make_shared<Peer>(Peer { audit.pid, audit.uid, audit.gid }); },
              [this](xpc::Exports<WorkspaceProtocol>& exports, const std::shared_ptr<Peer>& peer) { bind(exports, peer); })
    {
    }

    void bind(xpc::Exports<WorkspaceProtocol>& exports, const std::shared_ptr<Peer>& peer)
    {
        // The handlers hold the host and the peer by shared pointer instead of capturing this, so
        // one that is still running when State goes away keeps both alive.
        auto host = this->host;
        exports.on<RegisterApplicationMethod>(
            [host, peer](std::string path, std::string bundleIdentifier, std::string name, xpc::Responder<RegisterApplicationMethod> reply) {
                // The registry is the machine's: a user naming an application under another's bundle
                // identifier would send other processes' lookups, launches and quits to it.
                if (!peer->mayDriveMachine())
                    return reply.send(refused(*peer));
                // send takes the host's Result whole, so its EINVAL for a bad path or identifier
                // reaches the client as an error.
                reply.send(host->registerApplication({ std::move(path), std::move(bundleIdentifier), std::move(name) }));
            });
        exports.on<ApplicationAtPathMethod>([host](std::string path, xpc::Responder<ApplicationAtPathMethod> reply) {
            reply(dictionaryOf(host->applicationAtPath(path)));
        });
        exports.on<ApplicationWithBundleIdentifierMethod>(
            [host](std::string bundleIdentifier, xpc::Responder<ApplicationWithBundleIdentifierMethod> reply) {
                reply(dictionaryOf(host->applicationWithBundleIdentifier(bundleIdentifier)));
            });
        exports.on<ApplicationNamedMethod>([host](std::string name, xpc::Responder<ApplicationNamedMethod> reply) {
            reply(dictionaryOf(host->applicationNamed(name)));
        });
        exports.on<RunningApplicationsMethod>([host](xpc::Responder<RunningApplicationsMethod> reply) { reply(arrayOf(host->runningApplications())); });
        exports.on<ApplicationsMethod>([host](xpc::Responder<ApplicationsMethod> reply) { reply(arrayOf(host->applications())); });
        exports.on<LaunchApplicationMethod>([host, peer](std::string pathOrName, Dictionary display, xpc::Responder<LaunchApplicationMethod> reply) {
            // Whoever asks gets the application as themselves: the account is the one the kernel gave
            // for the connection; the message chooses only the display, of the caller's own session.
            LaunchCaller caller { peer->pid, peer->uid, peer->gid, {} };
            // Only the names in kDisplayVariables are taken over, so a "PATH" entry in the message
            // is ignored. A value that is not a string is skipped, and so is one with a NUL
            // inside, because an environment string ends at its first NUL.
            for (const char* name : kDisplayVariables)
                if (auto it = display.find(name); it != display.end() && it->second.string()
                    && it->second.string()->find('\0') == std::string::npos)
                    caller.display[name] = *it->second.string();
            auto pid = host->launchApplication(pathOrName, caller);
            // Only a missing value is a failure; a pid of 0 is a valid reply.
            if (!pid)
                return reply.fail(std::move(pid).error());
            reply(static_cast<std::int64_t>(*pid));
        });
        exports.on<OpenURLMethod>([host](std::string url, xpc::Responder<OpenURLMethod> reply) { reply(host->openURL(Url { std::move(url) })); });
        exports.on<BeepMethod>([host](xpc::Responder<BeepMethod> reply) {
            host->beep();
            reply();
        });
        exports.on<QuitApplicationMethod>([host](std::string bundleIdentifier, xpc::Responder<QuitApplicationMethod> reply) {
            // A refused quit goes back as a normal reply with its number and message, not through
            // fail, so the client can tell it from a call that was not answered.
            QuitResult quit = host->quitApplication(bundleIdentifier);
            reply(static_cast<std::int64_t>(quit.errorNumber), std::move(quit.message));
        });
        exports.on<NoteFileSystemChangedMethod>([host](std::string path, xpc::Responder<NoteFileSystemChangedMethod> reply) {
            host->noteFileSystemChanged(path);
            reply();
        });
        exports.on<ScriptQuitMethod>(
            [host, peer](std::string bundleIdentifier, std::int64_t number, std::string message, xpc::Responder<ScriptQuitMethod> reply) {
                if (!peer->mayDriveMachine())
                    return reply.send(refused(*peer));
                // The wire carries 64 bits but QuitResult holds an int. Without this check
                // 4294967296 would narrow to 0, and so clear the scripted answer instead of
                // setting one.
                if (number < INT32_MIN || number > INT32_MAX)
                    return reply.fail(posixError(DarwinErrno::kEINVAL, "error number out of range: " + std::to_string(number)));
                host->scriptQuit(std::move(bundleIdentifier), QuitResult { static_cast<int>(number), std::move(message) });
                reply();
            });
        exports.on<SetRunningMethod>([host, peer](std::string bundleIdentifier, bool running, xpc::Responder<SetRunningMethod> reply) {
            if (!peer->mayDriveMachine())
                return reply.send(refused(*peer));
            // An identifier that is not registered comes back to the client as the host's ENOENT.
            reply.send(host->setRunning(bundleIdentifier, running));
        });
    }
};

WorkspaceServer::WorkspaceServer(std::shared_ptr<WorkspaceHost> host) : m_state(std::make_unique<State>(std::move(host))) { }

// Defined here, where State is a complete type, because destroying the unique_ptr needs its full
// definition.
WorkspaceServer::~WorkspaceServer() = default;

Result<void> WorkspaceServer::resume()
{
    // Starting is separate from construction, so a failure to start can be returned as a Result.
    return m_state->listener.resume();
}

} // namespace qsx::workspace

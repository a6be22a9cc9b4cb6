/*
 * Forwards workspace calls as synchronous XPC messages over one privileged connection, which is
 * opened in the constructor and invalidated in the destructor. Lookup and list replies arrive as
 * dictionaries and pass through two helpers that turn them into Application values and drop what
 * does not decode. Methods that return a Result hand a failed call's error to their caller; the
 * others log it and answer with an empty or failing value. No registry data is cached here, so
 * each lookup is a round trip.
 */
#include "platform/services/workspace/WorkspaceClient.h"

#include "platform/core/Log.h"
#include "platform/services/workspace/WorkspaceProtocol.h"
#include "platform/xpc/XpcCall.h"
#include "platform/xpc/XpcConnection.h"

namespace qsx::workspace {

namespace {

const Logger& clientLog()
{
    static const Logger log("com.qsx.platform.workspace", "client");
    return log;
}

// A failed call is logged and gives nullopt; a nil reply, or a dictionary lacking one of the three
// strings, gives nullopt without a log line. The caller can tell these cases apart only through
// the log.
std::optional<Application> lookedUp(const char* what, Result<std::optional<Dictionary>> reply)
{
    if (!reply) {
        clientLog().error("%{public}s: the workspace did not answer: %{public}@", what, reply.error());
        return std::nullopt;
    }
    if (!*reply)
        return std::nullopt;
    return applicationFromValue(Value(std::move(**reply)));
}

// An element that does not decode is skipped instead of failing the whole list, so the result can
// be shorter than the reply. The order of the rest is kept.
Result<std::vector<Application>> listOf(Result<Array> reply)
{
    if (!reply)
        return std::move(reply).error();
    std::vector<Application> out;
    for (const Value& v : *reply)
        if (auto app = applicationFromValue(v))
            out.push_back(std::move(*app));
    return out;
}

} // namespace

WorkspaceClient::WorkspaceClient() : m_connection(std::make_shared<XpcConnection>(kWorkspaceServiceName, kXpcConnectionPrivileged))
{
    // The interface is set before resume, so the protocol is in place before the connection
    // carries messages.
    m_connection->setRemoteObjectInterface(WorkspaceProtocol::interface());
    m_connection->resume();
}

WorkspaceClient::~WorkspaceClient()
{
    m_connection->invalidate();
}

Result<void> WorkspaceClient::registerApplication(const Application& app)
{
    return xpc::callSync<RegisterApplicationMethod>(*m_connection, app.path, app.bundleIdentifier, app.name);
}

std::optional<Application> WorkspaceClient::applicationAtPath(std::string_view path)
{
    return lookedUp("applicationAtPath", xpc::callSync<ApplicationAtPathMethod>(*m_connection, std::string(path)));
}

std::optional<Application> WorkspaceClient::applicationWithBundleIdentifier(std::string_view bundleIdentifier)
{
    return lookedUp("applicationWithBundleIdentifier",
        xpc::callSync<ApplicationWithBundleIdentifierMethod>(*m_connection, std::string(bundleIdentifier)));
}

std::optional<Application> WorkspaceClient::applicationNamed(std::string_view name)
{
    return lookedUp("applicationNamed", xpc::callSync<ApplicationNamedMethod>(*m_connection, std::string(name)));
}

std::vector<Application> WorkspaceClient::runningApplications()
{
    auto running = listOf(xpc::callSync<RunningApplicationsMethod>(*m_connection));
    if (!running) {
        clientLog().error("runningApplications: the workspace did not answer: %{public}@", running.error());
        return {};
    }
    return std::move(*running);
}

Result<pid_t> WorkspaceClient::launchApplication(std::string_view pathOrName)
{
    // Only display variables that are set in this process travel. The pid, uid and gid are not
    // sent, because the server takes them from the connection.
    Dictionary display;
    for (auto& [name, value] : displayOfThisProcess())
        display[name] = Value(std::move(value));
    // A failed call returns its error from here, so the narrowing to pid_t below is reached only
    // with a real reply, which may be 0.
    QSX_TRY_ASSIGN(auto pid, xpc::callSync<LaunchApplicationMethod>(*m_connection, std::string(pathOrName), std::move(display)));
    return static_cast<pid_t>(pid);
}

bool WorkspaceClient::openURL(const Url& url)
{
    auto opened = xpc::callSync<OpenURLMethod>(*m_connection, url.text);
    if (!opened)
        clientLog().error("openURL %{public}s: the workspace did not answer: %{public}@", url.text, opened.error());
    // False covers both a URL the server turned down and a call that got no answer; only the
    // second is logged.
    return opened.valueOr(false);
}

void WorkspaceClient::beep()
{
    if (auto r = xpc::callSync<BeepMethod>(*m_connection); !r)
        clientLog().error("beep: the workspace did not answer: %{public}@", r.error());
}

QuitResult WorkspaceClient::quitApplication(std::string_view bundleIdentifier)
{
    // A nonzero error number inside the reply is an ordinary answer from the server, so it is
    // returned without logging. Only a call that failed takes the branch below.
    auto quit = xpc::callSync<QuitApplicationMethod>(*m_connection, std::string(bundleIdentifier));
    if (!quit) {
        clientLog().error("quit %{public}s: the workspace did not answer: %{public}@", bundleIdentifier, quit.error());
        return QuitResult { kQuitConnectionInvalid, "Connection is invalid." };
    }
    auto& [number, message] = *quit;
    return QuitResult { static_cast<int>(number), std::move(message) };
}

void WorkspaceClient::noteFileSystemChanged(std::string_view path)
{
    if (auto r = xpc::callSync<NoteFileSystemChangedMethod>(*m_connection, std::string(path)); !r)
        clientLog().error("noteFileSystemChanged %{public}s: the workspace did not answer: %{public}@", path, r.error());
}

Result<void> WorkspaceClient::scriptQuit(const std::string& bundleIdentifier, const QuitResult& result)
{
    // The number is widened to 64 bits for the wire, and the server checks that it fits an int
    // before it stores it.
    return xpc::callSync<ScriptQuitMethod>(*m_connection, bundleIdentifier, static_cast<std::int64_t>(result.errorNumber), result.message);
}

Result<void> WorkspaceClient::setRunning(const std::string& bundleIdentifier, bool running)
{
    return xpc::callSync<SetRunningMethod>(*m_connection, bundleIdentifier, running);
}

Result<std::vector<Application>> WorkspaceClient::applications()
{
    // Unlike runningApplications, this passes the error on, so a failed call can be told from an
    // empty list.
    return listOf(xpc::callSync<ApplicationsMethod>(*m_connection));
}

} // namespace qsx::workspace

/*
 * Sends one root task to the daemon and collects its answer. A request method obtains the right,
 * builds a property list and hands it to the framing code, which connects and watches the socket
 * on the main queue. Write events drain the request, read events gather the reply until the daemon
 * closes its end, and the parsed dictionary then supplies the return code. The two stream pointers
 * carry the state: the task counts as finished when both are null, whether through success, an
 * error, the time-out or never having connected.
 */
#include "hfsplus/legacy-admin-app/core/PrivilegedTask.h"

#include "hfsplus/legacy-admin-app/core/Strings.h"

#include "platform/core/LocalSocket.h"
#include "platform/core/PropertyList.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/ReadinessSource.h"
#include "platform/dispatch/TimerSource.h"
#include "platform/services/authorization/Authorization.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>

namespace qsx::control {

namespace {

// Guards the two settings below, which the static setters can change while tasks read them.
std::mutex gSettingsMutex;
std::string gSocketPath = kQSXHelperSocketPath;
QSXPrivilegedTask::MainLoopRunner gRunner;

// The application's event loop, one pass at a time: the main queue is bound to it, so the socket's
// readiness and the reply timer arrive as events.
void runApplicationLoopUntil(const std::function<bool()>& done)
{
    // The condition is tested before each pass, so a finished task returns without sleeping.
    // WaitForMoreEvents blocks until something arrives; the reply timer makes sure that something
    // does, even when the daemon stays silent.
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

// Replaces just the first occurrence: "folder \"%@\"." with "%@" and "/a" gives "folder \"/a\".".
// Text without the placeholder comes back unchanged, as with a translation that lacks it.
std::string replaceFirst(std::string text, std::string_view placeholder, const std::string& value)
{
    if (const auto at = text.find(placeholder); at != std::string::npos)
        text.replace(at, placeholder.size(), value);
    return text;
}

} // namespace

// The shared cell holds a plain pointer back to this task and does not own it. Handlers reach the
// task through the cell, which is why the object must stay at one address and is not copyable.
QSXPrivilegedTask::QSXPrivilegedTask() : m_self(std::make_shared<QSXPrivilegedTask*>(this)) { }

// The cell is cleared before the streams go, so a handler that has already locked it finds null
// and leaves the dying task alone. Closing the second stream also releases the timer and the
// socket.
QSXPrivilegedTask::~QSXPrivilegedTask()
{
    *m_self = nullptr;
    closeOutput();
    closeInput();
}

void QSXPrivilegedTask::setMainLoopRunner(MainLoopRunner runner)
{
    std::lock_guard lock(gSettingsMutex);
    gRunner = std::move(runner);
}

void QSXPrivilegedTask::setSocketPath(std::string path)
{
    std::lock_guard lock(gSettingsMutex);
    // An empty path restores the default. The path is read when a task connects, so a change does
    // not touch a task already under way.
    gSocketPath = path.empty() ? std::string(kQSXHelperSocketPath) : std::move(path);
}

std::string QSXPrivilegedTask::socketPath()
{
    std::lock_guard lock(gSettingsMutex);
    return gSocketPath;
}

// Also true for a task that has not sent anything yet; its returnCode() is then the no-reply code,
// 7, and not 2.
bool QSXPrivilegedTask::isFinished() const { return !m_inputStream && !m_outputStream; }

void QSXPrivilegedTask::waitUntilFinished()
{
    if (isFinished())
        return;
    if (dispatch::Queue::main().isCurrent()) {
        // The reply arrives on the main queue, which this block holds: waiting could only hang.
        logLine("QSXControl: a root task was waited for inside a main-queue block; it is given up");
        // Closing both streams makes isFinished() true, so the caller goes on to read code 7 as it
        // would after a lost connection.
        closeOutput();
        closeInput();
        m_writeData.reset();
        return;
    }
    // The runner is copied and the lock released before the loop turns. Events served by the loop
    // may start another task, whose socketPath() takes the same non-recursive mutex and would
    // deadlock if it were still held here.
    MainLoopRunner runner;
    {
        std::lock_guard lock(gSettingsMutex);
        runner = gRunner;
    }
    const std::function<bool()> done = [this] { return isFinished(); };
    if (runner)
        runner(done);
    else
        runApplicationLoopUntil(done);
}

std::uint32_t QSXPrivilegedTask::returnCode() const
{
    // The order of the tests matters: a missing dictionary means no reply only once the streams
    // have ended, and before that it means the task is still running.
    if (!isFinished())
        return kQSXPrivilegeReturnStillRunning;
    if (!m_resultDictionary)
        return kQSXPrivilegeReturnNoReply;
    return QSXPrivilegeReturnCodeOf(*m_resultDictionary);
}

const Dictionary* QSXPrivilegedTask::resultDictionary() const
{
    return m_resultDictionary ? &*m_resultDictionary : nullptr;
}

// Builds the frame, connects, then arms both directions and the timer. Each early return leaves
// the stream pointers null, so the task is finished at once and a following wait does not block.
void QSXPrivilegedTask::performTaskWithData(const Data& body)
{
    const auto length = static_cast<std::uint32_t>(body.size());
    // The prefix counts the body alone: a body of 300 bytes gives a frame of 304, beginning 2C 01
    // 00 00 on a little-endian machine.
    Data framed(sizeof length);
    std::memcpy(framed.data(), &length, sizeof length);
    framed.insert(framed.end(), body.begin(), body.end());
    m_writeData = std::move(framed);
    m_alreadyWritten = 0;

    auto connected = local::connect(socketPath(), kPrivilegedTaskConnectTimeout);
    if (!connected) {
        logLine("QSXControl: cannot reach quiescorhelperd: " + connected.error().localizedDescription());
        m_writeData.reset();
        return;
    }
    m_socket = std::move(*connected);

    // The handlers capture a weak reference and not `this`, because an event can still be queued
    // on the main queue when the task is destroyed.
    const std::weak_ptr<QSXPrivilegedTask*> weak = m_self;
    auto output = dispatch::ReadinessSource::create(
        m_socket.fd(), dispatch::ReadinessSource::Kind::Write, dispatch::Queue::main());
    auto input = dispatch::ReadinessSource::create(
        m_socket.fd(), dispatch::ReadinessSource::Kind::Read, dispatch::Queue::main());
    if (!output || !input) {
        logLine("QSXControl: cannot watch the socket of quiescorhelperd");
        m_writeData.reset();
        m_socket = {};
        return;
    }
    m_outputStream = std::move(*output);
    m_inputStream = std::move(*input);
    m_outputStream->setEventHandler([weak] {
        if (auto self = weak.lock(); self && *self)
            (*self)->writeAvailable();
    });
    m_inputStream->setEventHandler([weak] {
        if (auto self = weak.lock(); self && *self)
            (*self)->readAvailable();
    });
    // One timer spans the whole exchange, sending included. It is not restarted when bytes arrive,
    // so a reply that trickles in is cut off at the same limit.
    m_replyTimer = std::make_unique<dispatch::TimerSource>(dispatch::Queue::main());
    m_replyTimer->setEventHandler([weak] {
        if (auto self = weak.lock(); self && *self)
            (*self)->replyTimedOut();
    });
    m_replyTimer->setTimer(dispatch::TimerStart::afterDelay(kPrivilegedTaskReplyTimeout));
    // Resumed last, when the members and handlers are all in place, since an event may be
    // delivered from here on.
    m_outputStream->resume();
    m_inputStream->resume();
    m_replyTimer->resume();
}

void QSXPrivilegedTask::writeAvailable()
{
    if (!m_outputStream)
        return;
    if (!m_writeData || m_alreadyWritten >= m_writeData->size()) {
        // Everything is sent: the daemon knows the request's end from its length, so the socket is
        // not shut down; the output side simply ends here.
        closeOutput();
        return;
    }
    // The socket may take less than is offered. If 100 bytes of a 304-byte frame go out, the next
    // event offers the remaining 204 starting at offset 100.
    auto written = local::writeSome(m_socket,
        std::span<const std::uint8_t>(m_writeData->data() + m_alreadyWritten, m_writeData->size() - m_alreadyWritten));
    if (!written) {
        // EAGAIN means the socket has no room just now; the source stays armed and the same bytes
        // are offered at the next event.
        if (written.error().code == static_cast<std::int64_t>(DarwinErrno::kEAGAIN))
            return;
        streamError(false, written.error());
        return;
    }
    m_alreadyWritten += *written;
    if (m_alreadyWritten >= m_writeData->size()) {
        m_writeData.reset();
        // Ends the sending side only. The socket stays open for as long as the input stream
        // exists, because the reply is still to come.
        closeOutput();
    }
}

void QSXPrivilegedTask::readAvailable()
{
    if (!m_inputStream)
        return;
    // One chunk per event keeps the main loop responsive. A reply of 20000 bytes needs at least
    // three reads of up to 8192, and then one that returns zero.
    std::uint8_t buffer[kPrivilegedTaskReadChunk];
    auto count = local::readSome(m_socket, buffer);
    if (!count) {
        if (count.error().code == static_cast<std::int64_t>(DarwinErrno::kEAGAIN))
            return;
        streamError(true, count.error());
        return;
    }
    // Zero bytes means the daemon has closed its side. That is the sole mark of the reply's end,
    // as the reply is read without a length prefix.
    if (*count == 0) {
        inputEnded();
        return;
    }
    if (!m_readData)
        m_readData.emplace();
    m_readData->insert(m_readData->end(), buffer, buffer + *count);
}

// An error in either direction ends both. Bytes already received are not parsed, so a partial
// reply is never mistaken for a result and the code becomes 7.
void QSXPrivilegedTask::streamError(bool input, const ErrorObject& error)
{
    char line[512];
    std::snprintf(line, sizeof line, "%s stream error: %ld \"%s\"\n", input ? "Input" : "Output",
        static_cast<long>(error.code), error.localizedDescription().c_str());
    logLine(line);
    closeOutput();
    closeInput();
    m_writeData.reset();
}

void QSXPrivilegedTask::inputEnded()
{
    // The stream closes before the reply is parsed, but both happen in one event handler, so the
    // waiting loop tests isFinished() only after the result is stored.
    closeInput();
    if (!m_readData)
        return;
    auto parsed = readPropertyList(std::span<const std::uint8_t>(m_readData->data(), m_readData->size()));
    // A reply that does not parse, or whose root is not a dictionary, is replaced by a dictionary
    // holding code 7. Callers can then look up keys in the same way in both cases.
    if (parsed && parsed->dictionary())
        m_resultDictionary = *parsed->dictionary();
    else
        m_resultDictionary
            = Dictionary { { kQSXPrivilegeReturnCodeKey, Value(std::uint32_t(kQSXPrivilegeReturnNoReply)) } };
}

void QSXPrivilegedTask::replyTimedOut()
{
    if (isFinished())
        return;
    logLine("QSXControl: quiescorhelperd did not finish its reply in time; the task is given up");
    closeOutput();
    closeInput();
    m_writeData.reset();
}

void QSXPrivilegedTask::closeOutput()
{
    m_outputStream.reset();
    closeSocketIfDone();
}

void QSXPrivilegedTask::closeInput()
{
    m_inputStream.reset();
    closeSocketIfDone();
}

// Both close functions come here, and the first of them returns early because the other stream is
// still open. The second stops the timer, so it cannot fire for a completed task, and closes the
// descriptor.
void QSXPrivilegedTask::closeSocketIfDone()
{
    if (m_inputStream || m_outputStream)
        return;
    if (m_replyTimer) {
        m_replyTimer->cancel();
        m_replyTimer.reset();
    }
    // The sources are gone (a source must not outlive the descriptor it watches).
    m_socket = {};
}

std::optional<Data> QSXPrivilegedTask::authorize(
    AuthorizationRef authorization, const char* right, const std::string& prompt, const char* failureKey)
{
    const AuthorizationRights rights { { right } };
    AuthorizationEnvironment environment;
    if (!prompt.empty())
        environment.push_back({ kAuthorizationEnvironmentPrompt, Data(prompt.begin(), prompt.end()) });
    OSStatus status = AuthorizationCopyRights(authorization, &rights, &environment,
        kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize,
        nullptr);
    AuthorizationExternalForm form;
    // The external form is made only after the right was granted. A failure of either call lands
    // in the branch below, where a cancelled dialog gives 4 and everything else 3.
    if (status == errAuthorizationSuccess)
        status = AuthorizationMakeExternalForm(authorization, &form);
    if (status != errAuthorizationSuccess) {
        const std::uint32_t code
            = status == errAuthorizationCanceled ? kQSXPrivilegeReturnCancelled : kQSXPrivilegeReturnNotAuthorized;
        m_resultDictionary = Dictionary { { failureKey, Value(code) } };
        return std::nullopt;
    }
    return Data(form.bytes.begin(), form.bytes.end());
}

std::uint32_t QSXPrivilegedTask::sendCommand(AuthorizationRef authorization, std::uint32_t command,
    const char* argumentKey, std::optional<Value> argument, const std::string& prompt, const char* failureKey)
{
    auto form = authorize(authorization, QSXPrivilegeRightForCommand(command), prompt, failureKey);
    if (!form) {
        // authorize() has always stored a dictionary when it returns nothing, so the dereference
        // is valid here.
        const Value* code = find(*m_resultDictionary, failureKey);
        return code ? static_cast<std::uint32_t>(code->uint64Value()) : kQSXPrivilegeReturnNotAuthorized;
    }
    Dictionary request { { kQSXPrivilegeAuthorizationKey, Value(std::move(*form)) },
        { kQSXPrivilegeCommandKey, Value(command) } };
    // The argument goes in only when both key and value are given; the mappings query passes
    // neither and sends just the authorization and the command.
    if (argumentKey && argument)
        request[argumentKey] = std::move(*argument);
    auto bytes = writePropertyList(Value(std::move(request)), PropertyListFormat::Xml);
    if (!bytes) {
        // A value a property list cannot hold: nothing goes out, and there is no reply.
        logLine("QSXControl: cannot write the request: " + bytes.error().localizedDescription());
        return 0;
    }
    performTaskWithData(Data(bytes->begin(), bytes->end()));
    // Zero says nothing about the daemon's verdict or even the connection. Those show in
    // returnCode() after waitUntilFinished().
    return 0;
}

void QSXPrivilegedTaskUninstall::uninstallWithAuthorization(AuthorizationRef authorization, bool keepKeepvaults)
{
    sendCommand(authorization, kQSXPrivilegeCommandUninstall, kQSXPrivilegeKeepKeepvaultKey, Value(keepKeepvaults));
}

void QSXPrivilegedTaskGetMappings::getMappingsWithAuthorization(AuthorizationRef authorization)
{
    sendCommand(authorization, kQSXPrivilegeCommandGetMappings, nullptr, std::nullopt);
}

std::uint32_t QSXPrivilegedTaskGetMappings::doMappingsWithAuthorization(
    AuthorizationRef authorization, const Value& userMappingsDictionary)
{
    // The empty braces stand for no prompt; they are needed to reach the last parameter. A refused
    // right is stored under the mapping key, where getResult() finds it.
    return sendCommand(authorization, kQSXPrivilegeCommandDoMappings, kQSXPrivilegeDoMappingsKey,
        userMappingsDictionary, {}, kQSXPrivilegeReturnCodeDoMappingKey);
}

const Value* QSXPrivilegedTaskGetMappings::getResult(const std::string& key) const
{
    // The pointer refers into the task's own dictionary, so it must not be used after the task is
    // gone.
    const Dictionary* result = resultDictionary();
    return result ? find(*result, key) : nullptr;
}

std::uint32_t QSXPrivilegedTaskCreateKeepvault::createKeepvaultWithAuthorization(
    AuthorizationRef authorization, const Dictionary& keepvaultInfo)
{
    return sendCommand(
        authorization, kQSXPrivilegeCommandCreateKeepvault, kQSXPrivilegeKeepvaultDictionaryKey, Value(keepvaultInfo));
}

std::uint32_t QSXPrivilegedTaskDeleteKeepvault::deleteKeepvaultWithAuthorization(
    AuthorizationRef authorization, const Dictionary& keepvaultInfo)
{
    return sendCommand(
        authorization, kQSXPrivilegeCommandDeleteKeepvault, kQSXPrivilegeKeepvaultDictionaryKey, Value(keepvaultInfo));
}

std::uint32_t QSXPrivilegedTaskResizeKeepvault::resizeKeepvaultWithAuthorization(
    AuthorizationRef authorization, const Dictionary& keepvaultInfo)
{
    return sendCommand(
        authorization, kQSXPrivilegeCommandResizeKeepvault, kQSXPrivilegeKeepvaultDictionaryKey, Value(keepvaultInfo));
}

void QSXPrivilegedTaskScriptManagement::addScriptWithAuthorization(AuthorizationRef authorization, const Value& script)
{
    sendCommand(authorization, kQSXPrivilegeCommandAddScript, kQSXPrivilegeScriptKey, script, addScriptPrompt());
}

void QSXPrivilegedTaskScriptManagement::deleteScriptWithAuthorization(
    AuthorizationRef authorization, const Value& script)
{
    sendCommand(authorization, kQSXPrivilegeCommandDeleteScript, kQSXPrivilegeScriptKey, script, deleteScriptPrompt());
}

std::string addScriptPrompt()
{
    // The Scripts folder as the file manager names it: "/" and the parent's components, then its own.
    std::string folder = "/";
    std::istringstream parent("/Library/Application Support/Tessaril/Quiescor");
    std::string component;
    bool first = true;
    while (std::getline(parent, component, '/')) {
        // The leading slash yields an empty first component, which is skipped; otherwise the path
        // would start with two slashes.
        if (component.empty())
            continue;
        folder += (first ? "" : "/") + component;
        first = false;
    }
    const std::string scripts = kQSXScriptsFolderPath;
    // Takes what follows the last slash of the constant, so only the folder's own name is appended
    // to the parent built above.
    folder += "/" + scripts.substr(scripts.rfind('/') + 1);
    return replaceFirst(
        localized("Quiescor requires admin authorization to copy the selected script to the folder \"%@\"."), "%@",
        folder);
}

std::string deleteScriptPrompt()
{
    return localized("Quiescor requires admin authorization to delete the selected scripts from the list.");
}

} // namespace qsx::control

#pragma once
// QSXControl's client of quiescorhelperd: every root task (Keepvault images, user-folder mappings,
// scripts, uninstall) is one request over the daemon's local socket, carried by one task object.
//
// Calling order: make a task, call one request method with the caller's authorization reference, then
// waitUntilFinished() (at once after a local failure) and returnCode() or getResult(); one task serves
// one request and is never reused. The request method first obtains the command's right on the
// reference (the agent may ask for an administrator), then sends the reference's external form along,
// so the daemon checks the same right for the same person. The reference stays the caller's.
//
// The socket is watched on the main queue; waitUntilFinished() turns the main loop until the reply has
// ended (or failed), so windows and timers keep being served while a task runs. It must therefore be
// called from an event handler (a button, a menu item, an alert's completion), never from inside a
// main-queue block, which would hold the queue the reply arrives on (a wait there gives the task up at
// once: code 7).
//
// A reply that never ends is given up after kPrivilegedTaskReplyTimeout on the process clock: the
// streams close and the task has no reply (code 7), as after a stream error, so a daemon that hangs
// cannot hold the application for ever.
//
// Codes: those of the daemon (QSXPrivilegeReturnCode), and the client's own: 2 while running, 3 when
// the right could not be obtained, 4 when the authorization dialog was cancelled, 7 without a usable
// reply (no connection within kPrivilegedTaskConnectTimeout, stream error, time-out, empty reply, a
// reply that is not a dictionary or has no number under returnCodeKey).
#include "hfsplus/Deliverables/Common/Headers/QSXPrivilegeCommand.h"

#include "platform/core/Result.h"
#include "platform/core/Value.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qsx::dispatch {
class ReadinessSource;
class TimerSource;
}

namespace qsx::control {

inline constexpr std::chrono::seconds kPrivilegedTaskConnectTimeout { 5 };
// Longer than any task takes (creating a large Keepvault image is the longest).
inline constexpr std::chrono::minutes kPrivilegedTaskReplyTimeout { 10 };
// The most bytes taken off the socket at one readiness event.
inline constexpr std::size_t kPrivilegedTaskReadChunk = 8192;

class QSXPrivilegedTask {
public:
    QSXPrivilegedTask();
    virtual ~QSXPrivilegedTask();
    QSXPrivilegedTask(const QSXPrivilegedTask&) = delete;
    QSXPrivilegedTask& operator=(const QSXPrivilegedTask&) = delete;

    // Frames `body` (a 4-byte length in host byte order, then the bytes; no size limit here: the daemon
    // judges the size), connects and starts sending. Without a connection the task is finished with
    // no reply.
    void performTaskWithData(const Data& body);

    // Both directions of the socket have ended.
    bool isFinished() const;
    // Turns the main loop (runMainLoopUntil) until isFinished().
    void waitUntilFinished();
    std::uint32_t returnCode() const;
    // The reply (or the dictionary recorded for a local failure); nullptr before there is one.
    const Dictionary* resultDictionary() const;

    // How waitUntilFinished turns the main loop: the application's event loop by default (one pass at
    // a time, waiting for the next event); tests put in their main-queue executor.
    using MainLoopRunner = std::function<void(const std::function<bool()>& done)>;
    static void setMainLoopRunner(MainLoopRunner runner);
    // The daemon's socket (kQSXHelperSocketPath unless a test points elsewhere).
    static void setSocketPath(std::string path);
    static std::string socketPath();

protected:
    // Obtains `right` on `authorization` (interaction allowed, extended, pre-authorized; `prompt` shown
    // by the agent when not empty) and its external form. On failure records {`failureKey`: 3 or 4}
    // and returns nothing: the task is then finished without connecting.
    std::optional<Data> authorize(AuthorizationRef authorization, const char* right, const std::string& prompt,
        const char* failureKey = kQSXPrivilegeReturnCodeKey);
    // authorize() for the command's right, then the request {authorization, command, argument} sent.
    // 0 when it was sent, else the code recorded.
    std::uint32_t sendCommand(AuthorizationRef authorization, std::uint32_t command, const char* argumentKey,
        std::optional<Value> argument, const std::string& prompt = {},
        const char* failureKey = kQSXPrivilegeReturnCodeKey);

private:
    void readAvailable();
    void writeAvailable();
    void streamError(bool input, const ErrorObject& error);
    void inputEnded();
    void replyTimedOut();
    void closeOutput();
    void closeInput();
    void closeSocketIfDone();

    std::optional<Dictionary> m_resultDictionary;
    std::size_t m_alreadyWritten = 0;
    std::optional<Data> m_writeData;
    std::optional<Data> m_readData;
    FileDescriptor m_socket;
    std::unique_ptr<dispatch::ReadinessSource> m_inputStream;
    std::unique_ptr<dispatch::ReadinessSource> m_outputStream;
    std::unique_ptr<dispatch::TimerSource> m_replyTimer;
    // Handlers hold this weakly: one that is already queued when the task goes does nothing.
    std::shared_ptr<QSXPrivilegedTask*> m_self;
};

class QSXPrivilegedTaskUninstall final : public QSXPrivilegedTask {
public:
    void uninstallWithAuthorization(AuthorizationRef authorization, bool keepKeepvaults);
};

class QSXPrivilegedTaskGetMappings final : public QSXPrivilegedTask {
public:
    void getMappingsWithAuthorization(AuthorizationRef authorization);
    // 0 when sent; a failure to authorize is recorded under returnCodeDoMappingKey, the key the
    // caller reads.
    std::uint32_t doMappingsWithAuthorization(AuthorizationRef authorization, const Value& userMappingsDictionary);
    // The reply's value under `key`; nullptr without a reply.
    const Value* getResult(const std::string& key) const;
};

class QSXPrivilegedTaskCreateKeepvault final : public QSXPrivilegedTask {
public:
    std::uint32_t createKeepvaultWithAuthorization(AuthorizationRef authorization, const Dictionary& keepvaultInfo);
};

class QSXPrivilegedTaskDeleteKeepvault final : public QSXPrivilegedTask {
public:
    std::uint32_t deleteKeepvaultWithAuthorization(AuthorizationRef authorization, const Dictionary& keepvaultInfo);
};

class QSXPrivilegedTaskResizeKeepvault final : public QSXPrivilegedTask {
public:
    std::uint32_t resizeKeepvaultWithAuthorization(AuthorizationRef authorization, const Dictionary& keepvaultInfo);
};

class QSXPrivilegedTaskScriptManagement final : public QSXPrivilegedTask {
public:
    void addScriptWithAuthorization(AuthorizationRef authorization, const Value& script);
    void deleteScriptWithAuthorization(AuthorizationRef authorization, const Value& script);
};

// The texts the agent shows for the script rights (through the string table).
std::string addScriptPrompt();
std::string deleteScriptPrompt();

} // namespace qsx::control

#pragma once
// The privileged task daemon's connections: each accepted client sends one request (a 4-byte length,
// then a property-list dictionary of that length) and gets one reply (an XML property list ended by
// the end of the stream). The main queue owns every connection: it reads the request, and it writes
// the reply once a worker has answered. The request runs on a worker of the request queue: the body
// parsed, the argument checked, the command's right asked of authd with the client's external form,
// the task routine run; the worker hands the reply to the main queue and waits until it is stored.
//
// The end of the reply is visible: once its last byte is written the write side is shut down and the
// connection closed, so a client reading to the end of the stream never waits for the daemon to exit.
// A client that ends its side before the whole request has arrived gets code 6 (when it still reads)
// and the connection ends; bytes past the announced length are never read.
#include "hfsplus/Deliverables/Common/Headers/QSXPrivilegeCommand.h"

#include "platform/core/Result.h"
#include "platform/core/Value.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/ReadinessSource.h"
#include "platform/dispatch/TimerSource.h"

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>

namespace qsx::helperd {

// The root task routines the commands run: the common library's, unless a test puts its own in.
struct QSXPrivilegedTasks {
    std::function<int(bool keepKeepvaults)> uninstall;
    std::function<void(Array& mappings)> getUserMapping;
    std::function<int(const Value& request)> doUserMapping;
    std::function<bool(const Dictionary& keepvault)> createKeepvault;
    std::function<bool(const Dictionary& keepvault)> deleteKeepvault;
    std::function<int(const Dictionary& keepvault)> resizeKeepvault;

    static QSXPrivilegedTasks library();
};

// Who sent a request, for the commands that read a file in the client's name.
struct QSXRequestPeer {
    uid_t uid = 0;
};

// The reply to one request body (exactly the announced bytes): what the worker computes. The task
// routines of the commands that change the computer run one at a time (`taskLock`), as the routines
// expect of their callers; parsing, checks and authorization do not wait for them.
Dictionary QSXHandleRequest(std::span<const std::uint8_t> body, const QSXRequestPeer& peer,
    const QSXPrivilegedTasks& tasks, std::mutex& taskLock);

// Whether `name` may be removed from the Scripts folder: a plain file name there (no "/", NUL or
// leading ".", so neither "." nor "..").
bool QSXIsScriptName(const std::string& name);

// The reply dictionary as the XML property list the client reads.
Data QSXSerializeReply(const Dictionary& reply);

class QSXHelperDaemon;

class QSXPrivilegedConnection : public std::enable_shared_from_this<QSXPrivilegedConnection> {
public:
    QSXPrivilegedConnection(QSXHelperDaemon& daemon, FileDescriptor socket);
    ~QSXPrivilegedConnection();
    QSXPrivilegedConnection(const QSXPrivilegedConnection&) = delete;
    QSXPrivilegedConnection& operator=(const QSXPrivilegedConnection&) = delete;

    // Main queue: watches the socket for the request.
    Result<void> openConnection();
    // Main queue: ends the connection (sources cancelled, socket closed) and leaves the daemon's set.
    void close();

    // Main queue: stores the reply and writes what the socket takes now; the rest as it takes it.
    void writeData(Data reply);

private:
    void readRequest();
    void endOfRequestStream();
    void queueRequest();
    void writeRest();
    // From any thread: the reply {returnCodeKey: code}, stored on the main queue.
    void reportError(std::uint32_t code);
    void streamError(const char* which, const ErrorObject& error);
    void stopReading();

    QSXHelperDaemon& m_daemon;
    std::uint32_t m_readSize = 0;
    std::uint64_t m_readSizeIndex = 0;
    Data m_readData;
    std::uint64_t m_alreadyWritten = 0;
    Data m_writeData;
    bool m_replied = false;
    bool m_closed = false;
    FileDescriptor m_socket;
    QSXRequestPeer m_peer;
    std::unique_ptr<dispatch::ReadinessSource> m_input;
    std::unique_ptr<dispatch::ReadinessSource> m_output;
};

// The listening socket, the open connections and the idle rule: after `idle` on the process clock with
// nothing handled, the idle handler runs unless a request is queued or running (then another `idle`
// is waited for).
class QSXHelperDaemon {
public:
    static constexpr std::chrono::seconds kIdleTime { 120 };

    QSXHelperDaemon(FileDescriptor listener, QSXPrivilegedTasks tasks, std::chrono::nanoseconds idle = kIdleTime);
    ~QSXHelperDaemon();
    QSXHelperDaemon(const QSXHelperDaemon&) = delete;
    QSXHelperDaemon& operator=(const QSXHelperDaemon&) = delete;

    // Main queue: accepts connections from now on; `idleHandler` runs on the main queue.
    Result<void> start(dispatch::Block idleHandler);

    std::size_t requestCount() const { return m_requests.load(); }
    // Main queue.
    std::size_t count() const { return m_connections.size(); }
    void closeAllConnections();

private:
    friend class QSXPrivilegedConnection;

    void accept();
    // Main queue: something was handled; the idle time starts again.
    void noteActivity();
    void idleTimeElapsed();
    void runRequest(std::shared_ptr<QSXPrivilegedConnection> connection, Data body, QSXRequestPeer peer);
    void remove(QSXPrivilegedConnection* connection);

    FileDescriptor m_listener;
    QSXPrivilegedTasks m_tasks;
    std::chrono::nanoseconds m_idle;
    dispatch::Block m_idleHandler;
    std::unique_ptr<dispatch::ReadinessSource> m_accept;
    std::unique_ptr<dispatch::TimerSource> m_idleTimer;
    std::map<QSXPrivilegedConnection*, std::shared_ptr<QSXPrivilegedConnection>> m_connections;
    dispatch::Queue m_requestQueue;
    std::atomic<std::size_t> m_requests { 0 };
    std::mutex m_taskLock;
};

// The process entry's one pass: SIGPIPE ignored, launchd check-in for "MasterSocket", the run loop
// until the idle rule ends it. The exit status.
int QSXHelperToolRun();

} // namespace qsx::helperd

/*
 * Carries one request and one reply over each accepted socket, and ends the process once it has
 * been idle. QSXHelperToolRun gets the listening socket from launchd and runs the main loop. From
 * there accept enters a connection in the daemon's map, readRequest gathers the length and the
 * body over as many events as they need, and runRequest lets a worker compute the answer, which
 * comes back to writeData on the main queue. Connection state is handled on that queue and so has
 * no lock; close is the common end for success and failure.
 */
#include "hfsplus/Deliverables/QSXHelperTool/Source/QSXPrivilegedConnection.h"

#include "platform/core/Errors.h"
#include "platform/core/LocalSocket.h"
#include "platform/core/Log.h"
#include "platform/dispatch/RunLoopDriver.h"
#include "platform/services/launchd/Launchd.h"

#include <syslog.h>

#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace qsx::helperd {

namespace {

void logError(const std::string& text) { logSyslog(LOG_DAEMON | LOG_ERR, text); }

// EAGAIN means the socket has nothing to give or take right now; callers return and wait for the
// next event instead of ending the stream.
bool wouldBlock(const ErrorObject& e) { return e.code == static_cast<std::int64_t>(DarwinErrno::kEAGAIN); }

// A source is dropped from its own handler: cancelled now, destroyed by a later main-queue block.
void retire(std::unique_ptr<dispatch::ReadinessSource>& source)
{
    if (!source)
        return;
    source->cancel();
    // Moving the source out leaves the caller's pointer null at once, so a second call does
    // nothing and readRequest can tell that reading has stopped.
    dispatch::Queue::main().async([s = std::shared_ptr<dispatch::ReadinessSource>(std::move(source))] {});
}

} // namespace

// ---- Connection ------------------------------------------------------------------------------------

QSXPrivilegedConnection::QSXPrivilegedConnection(QSXHelperDaemon& daemon, FileDescriptor socket)
    : m_daemon(daemon), m_socket(std::move(socket))
{
}

QSXPrivilegedConnection::~QSXPrivilegedConnection()
{
    // After close both pointers are already null; this covers a connection destroyed without it.
    if (m_output)
        m_output->cancel();
    if (m_input)
        m_input->cancel();
}

Result<void> QSXPrivilegedConnection::openConnection()
{
    // The uid is taken before any request byte is read, because addScript later copies a file with
    // the rights of this user. Without a uid the connection does not open.
    if (auto uid = local::peerUid(m_socket))
        m_peer.uid = *uid;
    else
        return uid.error();
    QSX_TRY_ASSIGN(m_input,
        dispatch::ReadinessSource::create(
            m_socket.fd(), dispatch::ReadinessSource::Kind::Read, dispatch::Queue::main()));
    // The connection owns the source, so a strong reference in the handler would form a cycle that
    // keeps both alive.
    std::weak_ptr<QSXPrivilegedConnection> weak = weak_from_this();
    m_input->setEventHandler([weak] {
        if (auto self = weak.lock())
            self->readRequest();
    });
    m_input->resume();
    return {};
}

void QSXPrivilegedConnection::readRequest()
{
    if (m_closed || !m_input)
        return;
    m_daemon.noteActivity();
    // The length may come in pieces: after 1 byte the index is 1, and the next read asks for 3
    // bytes at offset 1. They land directly in m_readSize, so the length is in the machine's own
    // byte order.
    if (m_readSizeIndex < sizeof m_readSize) {
        std::uint8_t* header = reinterpret_cast<std::uint8_t*>(&m_readSize);
        auto n = local::readSome(m_socket, std::span(header + m_readSizeIndex, sizeof m_readSize - m_readSizeIndex));
        if (!n) {
            if (!wouldBlock(n.error()))
                streamError("Input", n.error());
            return;
        }
        if (*n == 0)
            return endOfRequestStream();
        m_readSizeIndex += *n;
        if (m_readSizeIndex < sizeof m_readSize)
            return;
        // The upper limit also keeps the body read below within its fixed buffer.
        if (m_readSize == 0 || m_readSize > kQSXPrivilegeMaximumRequestSize) {
            stopReading();
            reportError(kQSXPrivilegeReturnMalformed);
            return;
        }
        m_readData.reserve(m_readSize);
    }
    // Only the announced bytes are read: whatever follows them is no part of the request.
    std::array<std::uint8_t, kQSXPrivilegeMaximumRequestSize> buffer;
    // With 300 bytes announced and 120 stored, 180 are asked for. A short read leaves the rest to
    // the next event.
    const std::size_t missing = m_readSize - m_readData.size();
    auto n = local::readSome(m_socket, std::span(buffer.data(), missing));
    if (!n) {
        if (!wouldBlock(n.error()))
            streamError("Input", n.error());
        return;
    }
    if (*n == 0)
        return endOfRequestStream();
    m_readData.insert(m_readData.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    if (m_readData.size() == m_readSize)
        queueRequest();
}

void QSXPrivilegedConnection::endOfRequestStream()
{
    // The client stopped sending before its request was whole: nothing will complete it. It may still
    // read, so it is told; a client that has gone makes that write fail and the connection end.
    stopReading();
    reportError(kQSXPrivilegeReturnMalformed);
}

void QSXPrivilegedConnection::stopReading() { retire(m_input); }

void QSXPrivilegedConnection::queueRequest()
{
    stopReading();
    // The worker gets a strong reference, so the connection object outlives a close that happens
    // while the request runs.
    m_daemon.runRequest(shared_from_this(), std::move(m_readData), m_peer);
    m_readData.clear();
}

void QSXPrivilegedConnection::writeData(Data reply)
{
    // The first reply wins, and one that arrives after close is dropped.
    if (m_closed || m_replied)
        return;
    m_replied = true;
    m_writeData = std::move(reply);
    m_alreadyWritten = 0;
    writeRest();
    // A complete write has already called close, which clears m_writeData, so m_closed covers
    // success as well as failure. Code below runs only when the socket took a part, say 4096 of
    // 10000 bytes.
    if (m_closed || m_alreadyWritten == m_writeData.size())
        return;
    auto source = dispatch::ReadinessSource::create(
        m_socket.fd(), dispatch::ReadinessSource::Kind::Write, dispatch::Queue::main());
    if (!source) {
        streamError("Output", source.error());
        return;
    }
    m_output = std::move(*source);
    std::weak_ptr<QSXPrivilegedConnection> weak = weak_from_this();
    m_output->setEventHandler([weak] {
        if (auto self = weak.lock()) {
            self->m_daemon.noteActivity();
            self->writeRest();
        }
    });
    m_output->resume();
}

void QSXPrivilegedConnection::writeRest()
{
    while (!m_closed && m_alreadyWritten < m_writeData.size()) {
        auto n = local::writeSome(
            m_socket, std::span<const std::uint8_t>(m_writeData).subspan(static_cast<std::size_t>(m_alreadyWritten)));
        if (!n) {
            if (!wouldBlock(n.error()))
                streamError("Output", n.error());
            // m_alreadyWritten keeps its value, so after EAGAIN the next write event goes on at
            // that offset.
            return;
        }
        m_alreadyWritten += *n;
    }
    if (m_closed)
        return;
    // The whole reply is out: the client, reading to the end of the stream, sees it end now.
    (void)local::shutdownWrite(m_socket);
    close();
}

void QSXPrivilegedConnection::reportError(std::uint32_t code)
{
    Data bytes = QSXSerializeReply(Dictionary { { kQSXPrivilegeReturnCodeKey, Value(code) } });
    // Waiting on the main queue from the main queue itself would never end, so that case writes
    // directly.
    if (dispatch::Queue::main().isCurrent()) {
        writeData(std::move(bytes));
        return;
    }
    auto self = shared_from_this();
    dispatch::Queue::main().sync([&] { self->writeData(std::move(bytes)); });
}

void QSXPrivilegedConnection::streamError(const char* which, const ErrorObject& error)
{
    char line[512];
    // A long description is cut to fit the 512 bytes, closing NUL included.
    std::snprintf(line, sizeof line, "%s stream error: %ld \"%s\"", which, static_cast<long>(error.code),
        errorDescription(error).c_str());
    logError(line);
    close();
}

void QSXPrivilegedConnection::close()
{
    if (m_closed)
        return;
    // Set before anything is torn down, so a repeated call returns above and a late reply is
    // refused.
    m_closed = true;
    auto self = shared_from_this(); // the set may hold the last reference
    retire(m_output);
    retire(m_input);
    // Both sources are cancelled before the descriptor is given up, so neither is left watching a
    // number that another file could receive.
    m_socket = FileDescriptor();
    m_writeData.clear();
    m_daemon.remove(this);
}

// ---- Daemon ----------------------------------------------------------------------------------------

QSXHelperDaemon::QSXHelperDaemon(FileDescriptor listener, QSXPrivilegedTasks tasks, std::chrono::nanoseconds idle)
    : m_listener(std::move(listener))
    , m_tasks(std::move(tasks))
    , m_idle(idle)
    , m_requestQueue(dispatch::Queue::concurrent("com.tessaril.quiescorhelperd.requests"))
{
}

QSXHelperDaemon::~QSXHelperDaemon()
{
    // Both handlers hold a bare this, so their sources are cancelled before the members they use
    // are destroyed.
    if (m_idleTimer)
        m_idleTimer->cancel();
    if (m_accept)
        m_accept->cancel();
}

Result<void> QSXHelperDaemon::start(dispatch::Block idleHandler)
{
    m_idleHandler = std::move(idleHandler);
    QSX_TRY_ASSIGN(m_accept,
        dispatch::ReadinessSource::create(
            m_listener.fd(), dispatch::ReadinessSource::Kind::Read, dispatch::Queue::main()));
    m_accept->setEventHandler([this] { accept(); });
    m_idleTimer = std::make_unique<dispatch::TimerSource>(dispatch::Queue::main());
    m_idleTimer->setEventHandler([this] { idleTimeElapsed(); });
    // The idle time runs from the start, so a daemon that no client reaches also ends.
    m_idleTimer->setTimer(dispatch::TimerStart::afterDelay(m_idle));
    m_idleTimer->resume();
    m_accept->resume();
    return {};
}

void QSXHelperDaemon::noteActivity()
{
    // The new deadline replaces the old one: with the default 120 seconds, activity at second 100
    // moves the end to second 220.
    if (m_idleTimer)
        m_idleTimer->setTimer(dispatch::TimerStart::afterDelay(m_idle));
}

void QSXHelperDaemon::idleTimeElapsed()
{
    if (m_requests.load() != 0) {
        // A request is still running: the daemon stays for it, however long it takes.
        noteActivity();
        return;
    }
    if (m_idleHandler)
        m_idleHandler();
}

void QSXHelperDaemon::accept()
{
    noteActivity();
    auto accepted = local::accept(m_listener);
    if (!accepted) {
        if (!wouldBlock(accepted.error()))
            logError("Could not accept a connection: " + errorDescription(accepted.error()));
        return;
    }
    auto connection = std::make_shared<QSXPrivilegedConnection>(*this, std::move(*accepted));
    // The map holds the reference that keeps the connection alive between events, since its
    // handlers hold weak ones. It is entered before opening so that close can undo a failed
    // opening in the usual way.
    m_connections[connection.get()] = connection;
    if (auto opened = connection->openConnection(); !opened) {
        logError("Could not open a connection: " + errorDescription(opened.error()));
        connection->close();
    }
}

void QSXHelperDaemon::runRequest(std::shared_ptr<QSXPrivilegedConnection> connection, Data body, QSXRequestPeer peer)
{
    // Counted on the main queue before the work is queued, so the idle timer, which runs on that
    // same queue, cannot see zero while a request waits for a worker.
    ++m_requests;
    m_requestQueue.async([this, connection = std::move(connection), body = std::move(body), peer] {
        Dictionary answer = QSXHandleRequest(body, peer, m_tasks, m_taskLock);
        Data bytes = QSXSerializeReply(answer);
        // The reply is stored and started on the main queue; the request counts until it is.
        dispatch::Queue::main().sync([&] {
            connection->writeData(std::move(bytes));
            noteActivity();
            --m_requests;
        });
    });
}

void QSXHelperDaemon::remove(QSXPrivilegedConnection* connection) { m_connections.erase(connection); }

void QSXHelperDaemon::closeAllConnections()
{
    // Each close erases its own entry from m_connections, so the loop walks a copy.
    auto connections = m_connections;
    for (auto& [raw, connection] : connections)
        connection->close();
    m_connections.clear();
}

// ---- Process entry ---------------------------------------------------------------------------------

int QSXHelperToolRun()
{
    // A write to a client that has gone must come back as an error for writeRest to handle; the
    // signal's default action would end the whole daemon.
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
        logError("Could not ignore SIGPIPE: " + std::to_string(errno));
        return 1;
    }
    auto checkIn = launchd::checkIn();
    // A failed check-in has no map to search, so master is then an empty iterator. The condition
    // below tests checkIn first and does not look at it.
    const auto master = checkIn ? checkIn->sockets.find("MasterSocket") : decltype(checkIn->sockets)::iterator {};
    if (!checkIn || master == checkIn->sockets.end() || master->second.empty()) {
        logError("Could not communicate with launchd");
        return 1;
    }
    FileDescriptor listener = master->second.front();
    assert(listener.fd() >= 0 && "fd >= 0");

    dispatch::RunLoopDriver driver;
    if (!driver.install()) {
        logError("Could not run the main loop");
        return 1;
    }
    QSXHelperDaemon daemon(std::move(listener), QSXPrivilegedTasks::library());
    if (auto started = daemon.start([&driver] { driver.stop(); }); !started) {
        logError("Could not listen: " + errorDescription(started.error()));
        return 1;
    }
    driver.run();
    // Connections call remove on the daemon as they close, so this happens while it still exists.
    daemon.closeAllConnections();
    return 0;
}

} // namespace qsx::helperd

#pragma once
// Readiness sources: run a handler on a queue while a descriptor can be read (or written) without
// blocking: a listening socket with a connection waiting, a stream socket or pipe with bytes, room in
// its send buffer, its end or an error.
//
// A source is level-triggered, as a dispatch read or write source is: after its handler returns it
// looks again, so a handler that reads only part of what is there runs again, and one that reads
// everything is not called until more arrives. End of stream and errors count as readable (and, for a
// write source, as writable): the handler's read or write then reports them. A main-queue source runs
// on whatever drives the main queue (a daemon's run loop, the application's event loop).
//
// The life cycle is the one timer and signal sources have: created suspended; set the handlers and
// resume(); cancel() is final, no event handler starts afterwards and the cancel handler runs once on
// the queue. The source does not own the descriptor: cancel it, or destroy it, before the descriptor
// is closed. A descriptor may have a read and a write source at once.
//
// All sources of a process are watched by one thread, made by the first create().
//
// Errors: create() returns NSPOSIXErrorDomain with a Darwin errno: EBADF for a descriptor that is not
// open, EPERM for one that cannot be watched (a regular file, a folder), the code of dup or epoll
// (EMFILE, ENFILE, ENOMEM), EAGAIN when the watching thread cannot start. An invalid queue throws
// std::logic_error, as does resume() more often than suspend().
#include "platform/core/Result.h"
#include "platform/dispatch/Queue.h"

#include <memory>

namespace qsx::dispatch {

namespace detail {
struct ReadinessState;
}

class ReadinessSource {
public:
    enum class Kind { Read, Write };

    static Result<std::unique_ptr<ReadinessSource>> create(int descriptor, Kind kind, Queue queue);
    // Cancels (dropping the cancel handler) and waits for a running handler unless called from it.
    ~ReadinessSource();
    ReadinessSource(const ReadinessSource&) = delete;
    ReadinessSource& operator=(const ReadinessSource&) = delete;

    void setEventHandler(Block handler);
    void setCancelHandler(Block handler);
    void resume();
    void suspend();
    void cancel();

    int descriptor() const { return m_descriptor; }
    Kind kind() const { return m_kind; }

private:
    ReadinessSource(int descriptor, Kind kind, std::shared_ptr<detail::ReadinessState> state);

    int m_descriptor;
    Kind m_kind;
    std::shared_ptr<detail::ReadinessState> m_state;
};

} // namespace qsx::dispatch

#pragma once
// Child processes in the manner of NSTask.
//
// A Task names its program by the macOS path ("/usr/sbin/softwareupdate", "/sbin/shutdown").
// launch() resolves that path, and the working directory when one is given, through the process-wide
// path mapper. There is deliberately no fallback to the host path of the same name: outside a booted
// machine "/sbin/shutdown" is the host's own tool, so when the mapper cannot resolve a path the launch
// fails.
//
// The child starts with every signal at its default disposition and an empty signal mask, whatever the
// parent ignores or blocks. Daemons ignore SIGTERM and SIGINT and read them from a signalfd; without
// the reset their children would inherit SIG_IGN and survive interrupt() and terminate(). Only the
// descriptors 0, 1 and 2 reach the child. Standard input is always the parent's; standard output and
// standard error are the parent's unless a pipe is asked for.
//
// Threads. Each launched task has one internal thread that reads its pipes and reaps it; the
// readability handlers and the termination handler run on that thread, one at a time. (The dispatch
// layer may later deliver them on a queue instead.) A readability handler gets each chunk as it
// arrives and finally one empty chunk at end of file. Everything the child left in its pipes when it
// exited, and the end-of-file call, reach the handlers BEFORE the termination handler runs. Only when a
// descendant of the child still holds a pipe open do that pipe's later chunks and its end-of-file call
// come after the termination handler. The termination handler is called once and then released, so a
// handler that captures its owner forms no lasting cycle. Handlers may set or remove handlers,
// including themselves.
//
// Lifetime. A Task may be destroyed at any time. Destroying it while the child runs drops the handlers
// (none is called afterwards; a handler call already under way on another thread is waited for) and
// leaves the child running: the internal thread reaps it in the background, so no zombie is left.
// Nothing in the process may reap children with waitpid(-1) or set SIGCHLD to SIG_IGN, or the task
// cannot learn its child's status.
//
// Errors. launch() fails with NSPOSIXErrorDomain and a Darwin errno (errorDescription() gives the text,
// "NSDebugDescription" names the path or the step): ENOENT (2) for a missing executable or working
// directory; EACCES (13) for a file that is not executable; ENOEXEC (8) for a file that is no program;
// EINVAL (22) for a task launched twice or without an executable path, and whatever the path mapper
// returns for a path it refuses (EINVAL for a relative path, EPERM with no machine root configured).
// Resources running out give their errno (EAGAIN, EMFILE, ...). Nothing here throws.
#include "platform/core/Result.h"
#include "platform/core/Value.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qsx {

// Foundation's numbers, so that logs printing the reason with "(%ld)" read as on a Mac.
enum class TaskTerminationReason : std::int64_t {
    Exit = 1,
    UncaughtSignal = 2,
};

class Task {
public:
    enum class Stream { StandardOutput, StandardError };

    // Called with each chunk read from the pipe, then once with an empty chunk at end of file.
    using ReadabilityHandler = std::function<void(const Data& chunk)>;
    // Called once the child has ended: with its exit status, or with the signal that killed it.
    using TerminationHandler = std::function<void(TaskTerminationReason reason, int status)>;

    Task();
    explicit Task(std::string executablePath);
    ~Task();
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    // Set before launch(); later changes have no effect on the running child.
    void setExecutablePath(std::string macPath);
    const std::string& executablePath() const { return m_executablePath; }
    void setArguments(std::vector<std::string> arguments);
    const std::vector<std::string>& arguments() const { return m_arguments; }
    // Without a call the child inherits the parent's environment; with one it gets exactly this map.
    void setEnvironment(std::map<std::string, std::string> environment);
    // A macOS path, resolved like the executable. Without a call the child inherits the parent's.
    void setCurrentDirectoryPath(std::string macPath);
    // Connects the stream to a pipe read by this task instead of the parent's own descriptor.
    void setPipe(Stream, bool enabled = true);

    // May be set or removed (nullptr) at any time, also from inside a handler. Chunks that arrive on a
    // pipe without a handler are kept for readDataToEndOfFile(); a handler set later gets them first.
    void setReadabilityHandler(Stream, ReadabilityHandler handler);
    // Set before launch(); the handler is released after its one call.
    void setTerminationHandler(TerminationHandler handler);

    // Starts the child; the error says why it could not be started (see the contract above).
    Result<void> launch();

    // Blocks until the stream's pipe reaches end of file and returns what no handler took. Empty at
    // once for a stream without a pipe or a task not launched. Called from a handler, it cannot wait
    // and returns what has been kept so far.
    Data readDataToEndOfFile(Stream);

    // SIGINT and SIGTERM to the child; nothing once it has ended or before launch.
    void interrupt();
    void terminate();

    // Blocks until the child has ended and the termination handler, if any, has returned. Called from a
    // handler of this task it returns at once.
    void waitUntilExit();
    // The same, for at most `timeout` of real time (the steady clock, not the machine clock): true once
    // the child has ended and the termination handler has returned, false at the deadline, when the
    // child is left running (interrupt() or terminate() it, then wait again). True at once for a task
    // never launched. Called from a handler of this task it cannot wait: true only if the task is done.
    bool waitUntilExit(std::chrono::nanoseconds timeout);

    bool isRunning() const;               // launched and not yet reaped
    pid_t processIdentifier() const;      // 0 before launch
    TaskTerminationReason terminationReason() const; // valid once isRunning() turned false after launch
    int terminationStatus() const;        // exit status, or the signal number

private:
    struct State;

    std::string m_executablePath;
    std::vector<std::string> m_arguments;
    std::optional<std::map<std::string, std::string>> m_environment;
    std::optional<std::string> m_currentDirectoryPath;
    bool m_pipe[2] = {false, false};
    std::shared_ptr<State> m_state;
};

// Makes this process non-dumpable: no process of its user may trace it, read or write its memory or
// take its descriptors, and it writes no core file. Every program with a code identity calls it first
// thing in main(), as a peer that others could write is unknown to the services it calls
// (CodeIdentity.h), and one that was dumpable may have been written to while it was.
void makeProcessNonDumpable();

} // namespace qsx

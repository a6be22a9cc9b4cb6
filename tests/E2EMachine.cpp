/*
 * Gives an end-to-end test its own booted machine and the means to observe it. The constructor
 * copies a template into a fresh directory, boots it and directs this process's service
 * connections to it; the destructor shuts it down, then deletes it or keeps it after a failure. In
 * between, methods run commands, search the log, ping services and read job status through the
 * same layout. Free functions read process facts from the host's /proc and run host programs.
 */
#include "tests/E2EMachine.h"

#include "platform/core/LogStore.h"
#include "platform/services/launchd/Launchd.h"
#include "platform/xpc/XpcConnection.h"
#include "tests/E2ETemplateRuns.h"
#include "tests/daemon/TestDaemonProtocol.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace qsx::test {

// For a line such as "VmRSS:    1234 kB", the conversion skips the blanks after the six-character
// label and stops at the unit, giving 1234. A process that is gone, or has no such line, gives 0.
std::uint64_t residentKiB(std::int64_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:"))
            return std::stoull(line.substr(6));
    return 0;
}

std::int64_t kerneldOf(std::int64_t platformd)
{
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Skips entries that are not processes, such as "self" and "meminfo".
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string pid, comm, state;
        std::int64_t parent = 0;
        // The leading fields are pid, name in parentheses, state and parent pid: "812 (kerneld) S
        // 800" matches when platformd is 800. A process that exits during the scan fails the read
        // and is passed over.
        if (stat >> pid >> comm >> state >> parent && comm == "(kerneld)" && parent == platformd)
            return std::stoll(name);
    }
    return 0;
}

// Runs a program and collects its standard output; standard error still goes to the test's own.
// There is no PATH search, so the first argument must be a path.
HostRun runOnHost(std::vector<std::string> args)
{
    // Close-on-exec drops both pipe ends in the new program; the dup2 copy on descriptor 1 doesn't
    // carry the flag and stays open.
    int out[2];
    if (args.empty() || ::pipe2(out, O_CLOEXEC) != 0)
        return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    HostRun run;
    char buffer[256];
    ssize_t n;
    // Reads to end of file before waiting, since a child blocked on a full pipe would never exit.
    // The parent's write end must be closed by now, or the end would never come.
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            run.out.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return run;
    // Follows the shell's convention: a program killed by signal 9 gives 137, and 127 can mean
    // that execv failed.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// A failed step records a test failure and returns with m_ok unset, so the test must check ok()
// first.
E2EMachine::E2EMachine()
{
    char root[] = "/tmp/qsx-XXXXXX";
    if (!::mkdtemp(root)) {
        ADD_FAILURE() << "mkdtemp failed";
        return;
    }
    // Set before anything else can fail, so the destructor finds the directory even after a
    // partial setup.
    m_layout.root = root;
    // A plain copy keeping modes, links and owners.
    const std::string source = templateOfThisRun(QSX_E2E_TEMPLATES) + "/.";
    // The "/." at the end of the source makes cp fill the existing directory instead of creating a
    // subdirectory in it.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/cp", "cp", "-a", source.c_str(), root, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Starting at -1, which doesn't count as a normal exit, makes a failed waitpid look like a
    // failed copy.
    int status = -1;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "copying the template " << source << " failed";
        return;
    }
    auto opened = machine::openMachine(root);
    if (!opened) {
        ADD_FAILURE() << errorObjectDescription(opened.error());
        return;
    }
    m_layout = *opened;
    machine::BootOptions options;
    options.dieWithParent = true;
    auto booted = machine::bootMachine(m_layout, options);
    if (!booted) {
        ADD_FAILURE() << "boot: " << errorObjectDescription(booted.error());
        return;
    }
    machine::useMachineSockets(m_layout);
    m_ok = true;
}

// The machine has to be down before its directory is removed, so a failed shutdown falls back to
// killing it. That failure is recorded first, which also makes the check below keep the directory.
E2EMachine::~E2EMachine()
{
    if (m_layout.root.empty())
        return;
    if (machine::runningPlatformd(m_layout)) {
        if (auto r = machine::shutdownMachine(m_layout, kDeadline); !r) {
            ADD_FAILURE() << "shutdown: " << errorObjectDescription(r.error());
            machine::killMachine(m_layout);
        }
    }
    if (::testing::Test::HasFailure()) {
        // The machine's log (state/run/log) and platformd's output (state/platformd.out) say why.
        std::printf("E2EMachine: the test failed; its machine is kept at %s\n", m_layout.root.c_str());
    } else {
        std::error_code ec;
        fs::remove_all(m_layout.root, ec);
    }
    // These paths belong inside the machine; finding one on the host means something wrote outside
    // its root.
    for (const char* hostPath : { "/Library", "/Users", "/Volumes", "/Applications", "/.qsxdata.dat" })
        EXPECT_FALSE(fs::exists(hostPath)) << hostPath << " appeared on the host";
}

// Taken before an action and passed as `from`, this limits a later search to what the action
// logged. An unreadable store gives 0, the start.
std::uint64_t E2EMachine::logEnd() const { return logStoreEnd(logPath()).valueOr(0); }

// Running out of time gives an empty string and records no failure, so the caller must check the
// result.
std::string E2EMachine::waitForLog(std::string_view text, std::uint64_t from) const
{
    auto r = waitForLogText(logPath(), text, kDeadline, from);
    return r ? r->message : std::string();
}

// The pid and the text must match in the same record, so another process logging the same words
// doesn't count.
std::string E2EMachine::waitForLogOf(std::int64_t pid, std::string_view text, std::uint64_t from) const
{
    auto r = waitForLogRecord(
        logPath(), [&](const LogRecord& record) { return record.pid == pid && record.message.find(text) != std::string::npos; },
        kDeadline, from);
    return r ? r->message : std::string();
}

bool E2EMachine::logContains(std::string_view text, std::uint64_t from) const
{
    // Nothing to wait for: only what is in the store already.
    return waitForLogText(logPath(), text, std::chrono::milliseconds(0), from).ok();
}

int E2EMachine::exec(std::vector<std::string> command, std::optional<std::string> user) const
{
    machine::ExecOptions options;
    options.command = std::move(command);
    options.user = std::move(user);
    auto r = machine::execInMachine(m_layout, options);
    if (!r) {
        ADD_FAILURE() << "exec: " << errorObjectDescription(r.error());
        return -1;
    }
    return *r;
}

std::int64_t E2EMachine::ping(const std::string& service) const
{
    auto connection = std::make_shared<XpcConnection>(service, kXpcConnectionPrivileged);
    connection->setRemoteObjectInterface(testDaemonInterface());
    connection->resume();
    auto reply = connection->synchronousRemoteObjectProxyWithErrorHandler({}, kDeadline).send(kPingSelector, {});
    // Comes before the reply is examined, so the connection is closed on the failure path as well.
    connection->invalidate();
    if (!reply) {
        ADD_FAILURE() << "ping " << service << ": " << errorObjectDescription(reply.error());
        return 0;
    }
    return reply->at(0).int64Value();
}

// Returns the PID first and Runs second. Both are -1 when no job has the label, which records no
// failure, and when the status can't be read, which does.
std::pair<std::int64_t, std::int64_t> E2EMachine::job(const std::string& label) const
{
    auto status = launchd::machineStatus();
    if (!status) {
        ADD_FAILURE() << "status: " << errorObjectDescription(status.error());
        return { -1, -1 };
    }
    if (const Value* jobs = find(*status, "Jobs"); jobs && jobs->array())
        for (const Value& j : *jobs->array())
            if (const Value* l = j.find("Label"); l && l->string() && *l->string() == label)
                return { j.find("PID")->int64Value(), j.find("Runs")->int64Value() };
    return { -1, -1 };
}

} // namespace qsx::test

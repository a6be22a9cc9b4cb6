#include "platform/tools/common/ToolStandIn.h"

#include "platform/core/Clock.h"
#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/PropertyList.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <limits>
#include <utility>
#include <algorithm>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include "platform/tools/common/ToolStandInInternal.h"

namespace qsx::tools {

using namespace detail;

namespace {

constexpr int kExitSoftware = 70; // EX_SOFTWARE

// The owner whose tools folder this process trusts: root, or the process's own user where that user
// made the machine's state (tests run by someone else).
bool trustedOwner(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

// The name of a user's records file in the users' folder: "<tool>.<uid>.records".
std::string userRecordsName(const std::string& name, uid_t uid)
{
    return name + "." + std::to_string(uid) + ".records";
}

// Waits until the current clock's monotonic line has moved by `seconds`. The clock tells of its changes
// (an advance of the machine clock), so a wait ends as soon as the clock passes the deadline.
void waitOnClock(double seconds)
{
    if (!(seconds > 0))
        return;
    Clock& clock = currentClock();
    const std::uint64_t start = clock.monotonicNanos();
    const double delta = std::min(seconds * 1e9, 1.8e19);
    const std::uint64_t deadline = start + static_cast<std::uint64_t>(delta) < start ? UINT64_MAX : start + static_cast<std::uint64_t>(delta);

    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::uint64_t changes = 0;
    };
    auto shared = std::make_shared<Shared>();
    auto registration = clock.observe([shared] {
        std::lock_guard lock(shared->mutex);
        ++shared->changes;
        shared->changed.notify_all();
    });
    std::unique_lock lock(shared->mutex);
    for (;;) {
        const auto seen = shared->changes;
        lock.unlock();
        const std::uint64_t now = clock.monotonicNanos();
        lock.lock();
        if (now >= deadline)
            return;
        // The real-time bound covers clocks that run on their own (the host's, and the machine clock
        // between advances).
        const auto remaining = std::chrono::nanoseconds(std::min<std::uint64_t>(deadline - now, 3600'000'000'000ull));
        shared->changed.wait_for(lock, remaining, [&] { return shared->changes != seen; });
    }
}

[[noreturn]] void dieBySignal(int sig)
{
    // No core files from a scripted crash.
    rlimit none { 0, 0 };
    ::setrlimit(RLIMIT_CORE, &none);
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    ::sigaction(sig, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    // Every signal a script may name ends the process by default; this is not reached.
    std::_Exit(128 + sig);
}

void complain(const std::string& name, const std::string& why)
{
    const std::string line = name + ": " + why + "\n";
    writeAll(STDERR_FILENO, line);
}

std::string errorText(const ErrorObject& e)
{
    std::string text = errorDescription(e);
    if (const Value* debug = find(e.userInfo, kDebugDescriptionErrorKey); debug && debug->string())
        text += " (" + *debug->string() + ")";
    return text;
}

// Answers a recorded call: by the script's rule and response, else by the built-in behaviour, else
// with a silent 0. Returns the exit status; a scripted signal ends the process here.
int answerCall(const StandInCall& call, const Value& script, int rule, int response, const BuiltInBehaviour& builtIn, bool& runAfter)
{
    runAfter = true;
    const Dictionary* answer = ruleAt(script, rule);
    if (!answer)
        return builtIn ? builtIn(call) : 0;
    if (const Value* responses = find(*answer, "responses"))
        answer = (*responses->array())[static_cast<std::size_t>(response)].dictionary();
    if (const Value* a = find(*answer, "after"))
        runAfter = a->boolValue();

    if (const Value* out = find(*answer, "stdout"))
        writeAll(STDOUT_FILENO, *out->string());
    if (const Value* err = find(*answer, "stderr"))
        writeAll(STDERR_FILENO, *err->string());
    if (const Value* delay = find(*answer, "delay"))
        waitOnClock(delay->doubleValue());
    if (const Value* sig = find(*answer, "signal"))
        dieBySignal(*signalNumber(*sig));
    if (const Value* status = find(*answer, "exit"))
        return static_cast<int>(status->int64Value());
    return 0;
}

} // namespace

namespace detail {

Result<std::string> readAll(int fd)
{
    std::string out;
    char buffer[65536];
    off_t offset = 0;
    for (;;) {
        // Raw: the descriptor came from openRegularAt's O_NOFOLLOW open relative to the checked folder.
        ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return posixErrorFromErrno("read tool records");
        if (n == 0)
            return out;
        out.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
}

bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

Result<void> makeToolsFolder(const std::string& stateDir)
{
    // Made here, checked by openTrustedFolder's descriptor-relative open whoever made them.
    const auto make = [](const std::string& path, std::uint32_t made, std::uint32_t mode) -> Result<void> {
        if (auto created = files::makeFolder(files::HostPath { path }, made); !created)
            return isPosixError(created.error(), DarwinErrno::kEEXIST) ? Result<void> {} : created;
        return files::setMode(files::HostPath { path }, mode);
    };
    const std::string dir = stateDir + "/tools";
    QSX_TRY(make(dir, 0755, 0755));
    return make(dir + "/" + kUsersFolder, 0700, 01733);
}

Result<Fd> openTrustedFolder(int parent, const std::string& name, const std::string& shown, bool othersMayAdd)
{
    // O_PATH: the users' folder may be one this process can add to but not list. Raw, relative to the
    // checked parent with O_NOFOLLOW, so no link or swapped folder on the way is followed.
    Fd fd(parent < 0 ? ::open(name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                     : ::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)); // as above
    if (fd.get() < 0)
        return posixErrorFromErrno("open " + shown);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) // TOCTOU: the owner of the folder just opened, not of its path
        return posixErrorFromErrno("stat " + shown);
    const bool othersWrite = (st.st_mode & 022) != 0;
    if (!trustedOwner(st.st_uid) || (othersWrite && !(othersMayAdd && (st.st_mode & S_ISVTX))))
        return posixError(DarwinErrno::kEPERM, shown + " can be changed by users other than root: its tool scripts and records are not to be trusted");
    return fd;
}

Result<Fd> openToolsFolder(const std::string& stateDir)
{
    return openTrustedFolder(-1, stateDir + "/tools", stateDir + "/tools", false);
}

Result<Fd> openRegularAt(int folder, const std::string& name, int flags, const std::string& shown)
{
    // Raw: relative to the checked folder's descriptor, O_NOFOLLOW, O_NONBLOCK against a planted FIFO.
    Fd fd(::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (fd.get() < 0)
        return posixErrorFromErrno("open " + shown);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) // TOCTOU: the type of the file just opened, not of its name
        return posixErrorFromErrno("stat " + shown);
    if (!S_ISREG(st.st_mode))
        return posixError(DarwinErrno::kEPERM, shown + " is not a plain file");
    return fd;
}

bool isNoSuchFile(const ErrorObject& e) { return isPosixError(e, DarwinErrno::kENOENT); }

int lockFile(int fd, int op)
{
    int r;
    do {
        r = ::flock(fd, op); // raw: callers pass the descriptors of openRegularAt and test errno
    } while (r != 0 && errno == EINTR);
    return r;
}

} // namespace detail

int runStandIn(const std::string& name, int argc, char** argv, const BuiltInBehaviour& builtIn, const AfterAnswer& after)
{
    StandInCall call;
    call.name = name;
    for (int i = 1; i < argc; ++i)
        call.arguments.emplace_back(argv[i] ? argv[i] : "");

    const char* state = std::getenv("QSX_MACHINE_STATE");
    if (!state || !*state) {
        complain(name, "this stand-in runs only inside a machine (QSX_MACHINE_STATE is not set)");
        return kExitSoftware;
    }
    call.stateDir = state;

    auto folder = openToolsFolder(call.stateDir);
    if (!folder && isNoSuchFile(folder.error()) && ::geteuid() == 0) {
        if (auto made = makeToolsFolder(call.stateDir); !made) {
            complain(name, errorText(made.error()));
            return kExitSoftware;
        }
        folder = openToolsFolder(call.stateDir);
    }
    if (!folder) {
        complain(name, errorText(folder.error()));
        return kExitSoftware;
    }
    struct stat folderStatus {};
    // TOCTOU: the owner of the tools folder already opened and checked, not of whatever its path is now.
    if (::fstat(folder->get(), &folderStatus) != 0) {
        complain(name, "cannot stat " + call.stateDir + "/tools");
        return kExitSoftware;
    }

    Value script;
    const std::string scriptPath = toolScriptPath(call.stateDir, name);
    if (auto fd = openRegularAt(folder->get(), name + ".plist", O_RDONLY, scriptPath); fd) {
        auto bytes = readAll(fd->get());
        auto loaded = bytes ? readPropertyList(*bytes) : Result<Value>(std::move(bytes).error());
        if (!loaded) {
            complain(name, "cannot read " + scriptPath + ": " + errorText(loaded.error()));
            return kExitSoftware;
        }
        script = std::move(*loaded);
        if (auto valid = validateToolScript(script); !valid) {
            complain(name, "cannot use " + scriptPath + ": " + errorText(valid.error()));
            return kExitSoftware;
        }
    } else if (!isNoSuchFile(fd.error())) {
        complain(name, "cannot read " + scriptPath + ": " + errorText(fd.error()));
        return kExitSoftware;
    }

    const int rule = chooseRule(script, call.arguments);
    const std::string serial = scriptSerial(script);
    int response = 0;

    // Record the call. The count of earlier calls answered by the same rule of the same script picks
    // the response, so the read, the count and the append happen under one exclusive lock. The folder's
    // owner (root) records in the tools folder; anyone else in a file of their own in the users'
    // folder, and counts root's calls too, while root's answers never depend on what users wrote.
    std::string recordsPath = toolRecordsPath(call.stateDir, name);
    Result<Fd> records = posixError(DarwinErrno::kENOENT, recordsPath);
    std::string existing;
    bool recording = true;
    if (folderStatus.st_uid == ::geteuid()) {
        records = openRegularAt(folder->get(), name + ".records", O_RDWR | O_APPEND | O_CREAT, recordsPath);
    } else {
        auto users = openTrustedFolder(folder->get(), kUsersFolder, call.stateDir + "/tools/users", true);
        if (!users) {
            complain(name, errorText(users.error()));
            return kExitSoftware;
        }
        const std::string own = userRecordsName(name, ::geteuid());
        recordsPath = call.stateDir + "/tools/users/" + own;
        records = openRegularAt(users->get(), own, O_RDWR | O_APPEND | O_CREAT, recordsPath);
        struct stat st {};
        // TOCTOU: the owner of the records file just opened, not of its name in the shared folder.
        if (records && (::fstat(records->get(), &st) != 0 || st.st_uid != ::geteuid()))
            records = posixError(DarwinErrno::kEPERM, recordsPath + " belongs to another user");
        if (auto shared = openRegularAt(folder->get(), name + ".records", O_RDONLY, toolRecordsPath(call.stateDir, name)); shared) {
            auto bytes = readLocked(shared->get());
            if (bytes)
                existing = std::move(*bytes);
        }
        if (!records) {
            // Anyone may add to the users' folder, so another user can put something under this user's
            // name there first: the call still runs, unrecorded, rather than be refused to its user.
            complain(name, "cannot record this call in " + recordsPath + " (" + errorText(records.error()) + "); it runs unrecorded");
            recording = false;
        }
    }
    if (recording && !records) {
        complain(name, "cannot open " + recordsPath + ": " + errorText(records.error()));
        return kExitSoftware;
    }
    const int fd = recording ? records->get() : -1;
    if (recording && lockFile(fd, LOCK_EX) != 0) {
        complain(name, "cannot lock " + recordsPath + ": " + darwinStrerror(darwinErrnoFromLinux(errno)));
        return kExitSoftware;
    }
    auto mine = recording ? readAll(fd) : Result<std::string>(std::string());
    if (!mine) {
        complain(name, errorText(mine.error()));
        return kExitSoftware;
    }
    existing += *mine;
    if (const Dictionary* r = ruleAt(script, rule)) {
        std::int64_t earlier = 0;
        for (const auto& v : parseRecords(existing)) {
            const Value* s = v.find("serial");
            const Value* ru = v.find("rule");
            if (s && s->string() && *s->string() == serial && ru && ru->int64Value() == rule)
                ++earlier;
        }
        if (const Value* responses = find(*r, "responses"))
            response = static_cast<int>(std::min<std::int64_t>(earlier, static_cast<std::int64_t>(responses->array()->size()) - 1));
    }

    Array arguments;
    for (const auto& a : call.arguments)
        arguments.emplace_back(a);
    Dictionary record {
        { "arguments", Value(std::move(arguments)) },
        { "time", Value(currentClock().now()) },
        { "uid", Value(static_cast<long long>(::getuid())) },
        { "pid", Value(static_cast<long long>(::getpid())) },
        { "rule", Value(rule) },
        { "response", Value(response) },
        { "serial", Value(serial) },
    };
    if (recording) {
        auto bytes = writePropertyList(Value(std::move(record)), PropertyListFormat::Xml);
        std::string text = bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
        if (!text.ends_with(kRecordEnd) || !writeAll(fd, text)) {
            complain(name, "cannot write " + recordsPath);
            return kExitSoftware;
        }
        lockFile(fd, LOCK_UN);
        records = posixError(DarwinErrno::kENOENT, recordsPath); // closes it
    }

    bool runAfter = true;
    const int status = answerCall(call, script, rule, response, builtIn, runAfter);
    return after && runAfter ? after(call, status) : status;
}

} // namespace qsx::tools

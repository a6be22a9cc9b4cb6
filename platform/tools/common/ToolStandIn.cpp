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

namespace qsx::tools {

namespace {

constexpr int kExitSoftware = 70; // EX_SOFTWARE
constexpr const char* kRecordEnd = "</plist>\n";
constexpr int kRuleTopLevel = -1;
constexpr int kRuleNone = -2;

const char* const kResponseKeys[] = { "stdout", "stderr", "delay", "exit", "signal", "after" };

bool isResponseKey(const std::string& key)
{
    for (const char* k : kResponseKeys) {
        if (key == k)
            return true;
    }
    return false;
}

// Signals by name, and the numbers Darwin and Linux agree on.
struct SignalName {
    const char* name;
    int number;
};
constexpr SignalName kSignals[] = {
    { "HUP", SIGHUP }, { "INT", SIGINT }, { "QUIT", SIGQUIT }, { "ILL", SIGILL }, { "TRAP", SIGTRAP },
    { "ABRT", SIGABRT }, { "FPE", SIGFPE }, { "KILL", SIGKILL }, { "SEGV", SIGSEGV }, { "PIPE", SIGPIPE },
    { "ALRM", SIGALRM }, { "TERM", SIGTERM }, { "BUS", SIGBUS }, { "USR1", SIGUSR1 }, { "USR2", SIGUSR2 },
};
constexpr int kSharedSignalNumbers[] = { 1, 2, 3, 4, 5, 6, 8, 9, 11, 13, 14, 15 };

std::optional<int> signalNumber(const Value& v)
{
    if (const std::string* s = v.string()) {
        std::string_view name = *s;
        if (name.starts_with("SIG"))
            name.remove_prefix(3);
        for (const auto& entry : kSignals) {
            if (name == entry.name)
                return entry.number;
        }
        return std::nullopt;
    }
    if (v.kind() == Value::Kind::Integer || v.kind() == Value::Kind::Unsigned) {
        for (int n : kSharedSignalNumbers) {
            if (v.int64Value() == n && v.uint64Value() == static_cast<std::uint64_t>(n))
                return n;
        }
    }
    return std::nullopt;
}

bool isInteger(const Value& v)
{
    return v.kind() == Value::Kind::Integer || v.kind() == Value::Kind::Unsigned;
}

ErrorObject invalid(const std::string& why)
{
    return posixError(DarwinErrno::kEINVAL, "tool script: " + why);
}

Result<void> validateResponse(const Dictionary& d, const std::string& where, bool allowRuleKeys)
{
    for (const auto& [key, value] : d) {
        if (key == "stdout" || key == "stderr") {
            if (!value.isString())
                return invalid(where + "." + key + " must be a string");
        } else if (key == "delay") {
            if (!value.isNumber() || value.isBoolean() || !std::isfinite(value.doubleValue()) || value.doubleValue() < 0)
                return invalid(where + ".delay must be a number of seconds, 0 or more");
        } else if (key == "exit") {
            if (!isInteger(value) || value.int64Value() < 0 || value.int64Value() > 255 || value.uint64Value() > 255)
                return invalid(where + ".exit must be an integer 0..255");
        } else if (key == "after") {
            if (!value.isBoolean())
                return invalid(where + ".after must be a boolean");
        } else if (key == "signal") {
            if (!signalNumber(value))
                return invalid(where + ".signal must be a signal name such as \"SIGINT\" or a number 1..15 that Darwin and Linux share");
        } else if (!allowRuleKeys || (key != "arguments" && key != "responses" && key != "rules" && key != "serial")) {
            return invalid(where + ": unknown key \"" + key + "\"");
        }
    }
    return {};
}

Result<void> validateRule(const Dictionary& rule, const std::string& where)
{
    QSX_TRY(validateResponse(rule, where, true));
    if (const Value* args = find(rule, "arguments")) {
        if (!args->isArray())
            return invalid(where + ".arguments must be an array of strings");
        for (const auto& a : *args->array()) {
            if (!a.isString())
                return invalid(where + ".arguments must be an array of strings");
        }
    }
    if (const Value* responses = find(rule, "responses")) {
        if (!responses->isArray() || responses->array()->empty())
            return invalid(where + ".responses must be a non-empty array of responses");
        for (const auto& [key, value] : rule) {
            if (isResponseKey(key))
                return invalid(where + " has both \"responses\" and \"" + key + "\"");
        }
        std::size_t i = 0;
        for (const auto& r : *responses->array()) {
            const std::string at = where + ".responses[" + std::to_string(i++) + "]";
            if (!r.isDictionary())
                return invalid(at + " must be a dictionary");
            QSX_TRY(validateResponse(*r.dictionary(), at, false));
        }
    }
    return {};
}

bool validName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

bool answers(const Dictionary& rule)
{
    if (find(rule, "responses"))
        return true;
    for (const auto& [key, value] : rule) {
        if (isResponseKey(key))
            return true;
    }
    return false;
}

bool argumentsMatch(const Dictionary& rule, const std::vector<std::string>& arguments)
{
    const Value* prefix = find(rule, "arguments");
    if (!prefix)
        return true;
    const Array& p = *prefix->array();
    if (p.size() > arguments.size())
        return false;
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (*p[i].string() != arguments[i])
            return false;
    }
    return true;
}

// The rule that answers a call: its index, kRuleTopLevel or kRuleNone. The script is valid.
int chooseRule(const Value& script, const std::vector<std::string>& arguments)
{
    if (!script.isDictionary())
        return kRuleNone;
    const Dictionary& top = *script.dictionary();
    if (const Value* rules = find(top, "rules")) {
        int i = 0;
        for (const auto& r : *rules->array()) {
            if (answers(*r.dictionary()) && argumentsMatch(*r.dictionary(), arguments))
                return i;
            ++i;
        }
    }
    if (answers(top) && argumentsMatch(top, arguments))
        return kRuleTopLevel;
    return kRuleNone;
}

const Dictionary* ruleAt(const Value& script, int rule)
{
    if (rule == kRuleNone || !script.isDictionary())
        return nullptr;
    if (rule == kRuleTopLevel)
        return script.dictionary();
    return (*script.find("rules")->array())[static_cast<std::size_t>(rule)].dictionary();
}

std::string scriptSerial(const Value& script)
{
    const Value* s = script.find("serial");
    return s && s->string() ? *s->string() : std::string();
}

std::vector<std::string> stringsOf(const Value* v)
{
    std::vector<std::string> out;
    if (v && v->array()) {
        for (const auto& s : *v->array()) {
            if (s.string())
                out.push_back(*s.string());
        }
    }
    return out;
}

// The records in the bytes of a records file; a torn last record (a writer that died mid-write) is skipped.
std::vector<Value> parseRecords(std::string_view bytes)
{
    std::vector<Value> out;
    const std::string_view end = kRecordEnd;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = bytes.find(end, start);
        if (at == std::string_view::npos)
            break;
        auto value = readPropertyList(bytes.substr(start, at + end.size() - start));
        if (value && value->isDictionary())
            out.push_back(std::move(*value));
        start = at + end.size();
    }
    return out;
}

Result<std::string> readAll(int fd)
{
    std::string out;
    char buffer[65536];
    off_t offset = 0;
    for (;;) {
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

constexpr const char* kUsersFolder = "users";

class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) { }
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) { }
    Fd& operator=(Fd&& other) noexcept
    {
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

// The owner whose tools folder this process trusts: root, or the process's own user where that user
// made the machine's state (tests run by someone else).
bool trustedOwner(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

// Makes the tools folder (root's, 0755) and its users' folder (01733: every user may add a records
// file of their own but see no other), when root and they are missing.
Result<void> makeToolsFolder(const std::string& stateDir)
{
    const std::string dir = stateDir + "/tools";
    if (::mkdir(dir.c_str(), 0755) == 0) {
        if (::chmod(dir.c_str(), 0755) != 0)
            return posixErrorFromErrno("chmod " + dir);
    } else if (errno != EEXIST) {
        return posixErrorFromErrno("create " + dir);
    }
    const std::string users = dir + "/" + kUsersFolder;
    if (::mkdir(users.c_str(), 0700) == 0) {
        if (::chmod(users.c_str(), 01733) != 0)
            return posixErrorFromErrno("chmod " + users);
    } else if (errno != EEXIST) {
        return posixErrorFromErrno("create " + users);
    }
    return {};
}

// Opens a folder below `parent` (or the path when parent < 0) without following a link, and checks
// that only a trusted owner can change it.
Result<Fd> openTrustedFolder(int parent, const std::string& name, const std::string& shown, bool othersMayAdd)
{
    // O_PATH: the users' folder may be one this process can add to but not list.
    Fd fd(parent < 0 ? ::open(name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                     : ::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
        return posixErrorFromErrno("open " + shown);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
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

// Opens a regular file in `folder` without following a link (O_NONBLOCK: a FIFO planted there cannot
// stall the opener); ENOENT is returned as it is.
Result<Fd> openRegularAt(int folder, const std::string& name, int flags, const std::string& shown)
{
    Fd fd(::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (fd.get() < 0)
        return posixErrorFromErrno("open " + shown);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return posixErrorFromErrno("stat " + shown);
    if (!S_ISREG(st.st_mode))
        return posixError(DarwinErrno::kEPERM, shown + " is not a plain file");
    return fd;
}

bool isNoSuchFile(const ErrorObject& e) { return isPosixError(e, DarwinErrno::kENOENT); }

// The name of a user's records file in the users' folder: "<tool>.<uid>.records".
std::string userRecordsName(const std::string& name, uid_t uid)
{
    return name + "." + std::to_string(uid) + ".records";
}

int lockFile(int fd, int op)
{
    int r;
    do {
        r = ::flock(fd, op);
    } while (r != 0 && errno == EINTR);
    return r;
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

} // namespace

std::string toolScriptPath(const std::string& stateDir, const std::string& name)
{
    return stateDir + "/tools/" + name + ".plist";
}

std::string toolRecordsPath(const std::string& stateDir, const std::string& name)
{
    return stateDir + "/tools/" + name + ".records";
}

Result<void> validateToolScript(const Value& script)
{
    if (!script.isDictionary())
        return invalid("the script must be a dictionary");
    const Dictionary& top = *script.dictionary();
    QSX_TRY(validateRule(top, "script"));
    if (const Value* serial = find(top, "serial"); serial && !serial->isString())
        return invalid("script.serial must be a string");
    if (const Value* rules = find(top, "rules")) {
        if (!rules->isArray())
            return invalid("script.rules must be an array of rules");
        std::size_t i = 0;
        for (const auto& r : *rules->array()) {
            const std::string where = "script.rules[" + std::to_string(i++) + "]";
            if (!r.isDictionary())
                return invalid(where + " must be a dictionary");
            if (find(*r.dictionary(), "rules") || find(*r.dictionary(), "serial"))
                return invalid(where + ": rules do not nest");
            QSX_TRY(validateRule(*r.dictionary(), where));
        }
    }
    return {};
}

Result<void> setToolScript(const std::string& stateDir, const std::string& name, const Value& script)
{
    if (!validName(name))
        return posixError(DarwinErrno::kEINVAL, "tool name \"" + name + "\" is not a plain file name");
    const std::string path = toolScriptPath(stateDir, name);
    if (script.isNil()) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return posixErrorFromErrno("remove " + path);
        return {};
    }
    QSX_TRY(validateToolScript(script));

    // A fresh serial restarts the count of calls per rule.
    std::uint64_t nonce = 0;
    if (::getrandom(&nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce))
        return posixErrorFromErrno("getrandom");
    Value stored = script;
    char serial[32];
    std::snprintf(serial, sizeof serial, "%016llx", static_cast<unsigned long long>(nonce));
    (*stored.dictionary())["serial"] = std::string(serial);

    auto bytes = writePropertyList(stored, PropertyListFormat::Xml);
    if (!bytes)
        return std::move(bytes).error();
    QSX_TRY(makeToolsFolder(stateDir));
    QSX_TRY(openToolsFolder(stateDir));
    return writeFileAtomically(path, std::span<const std::uint8_t>(*bytes), 0644);
}

namespace {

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

ToolRecord toolRecordOf(Value v)
{
    ToolRecord r;
    r.arguments = stringsOf(v.find("arguments"));
    if (const Value* t = v.find("time"); t && t->date())
        r.time = *t->date();
    if (const Value* u = v.find("uid"))
        r.uid = static_cast<uid_t>(u->int64Value());
    if (const Value* p = v.find("pid"))
        r.pid = static_cast<pid_t>(p->int64Value());
    if (const Value* rule = v.find("rule"))
        r.rule = static_cast<int>(rule->int64Value());
    if (const Value* resp = v.find("response"))
        r.response = static_cast<int>(resp->int64Value());
    r.value = std::move(v);
    return r;
}

// The whole of a records file, read under a shared lock: a record being appended is read whole or not
// at all.
Result<std::string> readLocked(int fd)
{
    lockFile(fd, LOCK_SH);
    auto bytes = readAll(fd);
    lockFile(fd, LOCK_UN);
    return bytes;
}

// The uid in a user's records file name "<tool>.<uid>.records", or nothing.
std::optional<uid_t> userOfRecordsName(const std::string& entry, const std::string& name)
{
    const std::string prefix = name + ".";
    const std::string suffix = ".records";
    if (entry.size() <= prefix.size() + suffix.size() || !entry.starts_with(prefix) || !entry.ends_with(suffix))
        return std::nullopt;
    const std::string digits = entry.substr(prefix.size(), entry.size() - prefix.size() - suffix.size());
    if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const unsigned long long uid = std::stoull(digits);
    if (uid > std::numeric_limits<uid_t>::max())
        return std::nullopt;
    return static_cast<uid_t>(uid);
}

} // namespace

Result<std::vector<ToolRecord>> readToolRecords(const std::string& stateDir, const std::string& name)
{
    if (!validName(name))
        return posixError(DarwinErrno::kEINVAL, "tool name \"" + name + "\" is not a plain file name");
    auto folder = openToolsFolder(stateDir);
    if (!folder && isNoSuchFile(folder.error()))
        return std::vector<ToolRecord> {};
    if (!folder)
        return std::move(folder).error();
    std::vector<ToolRecord> out;
    const std::string path = toolRecordsPath(stateDir, name);
    if (auto fd = openRegularAt(folder->get(), name + ".records", O_RDONLY, path); fd) {
        auto bytes = readLocked(fd->get());
        if (!bytes)
            return std::move(bytes).error();
        for (auto& v : parseRecords(*bytes))
            out.push_back(toolRecordOf(std::move(v)));
    } else if (!isNoSuchFile(fd.error())) {
        return std::move(fd).error();
    }
    // Other users' calls, each in its user's own file: a record there is that user's, whatever it says.
    // Only root may list them.
    if (auto users = openTrustedFolder(folder->get(), kUsersFolder, stateDir + "/tools/users", true); users) {
        std::vector<std::pair<std::string, uid_t>> files;
        if (int listFd = ::openat(users->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); listFd >= 0) {
            if (DIR* listing = ::fdopendir(listFd)) {
                while (dirent* e = ::readdir(listing))
                    if (auto uid = userOfRecordsName(e->d_name, name))
                        files.emplace_back(e->d_name, *uid);
                ::closedir(listing);
            } else {
                ::close(listFd);
            }
        }
        const std::size_t own = out.size();
        for (const auto& [entry, uid] : files) {
            auto fd = openRegularAt(users->get(), entry, O_RDONLY, stateDir + "/tools/users/" + entry);
            struct stat st {};
            if (!fd || ::fstat(fd->get(), &st) != 0 || st.st_uid != uid)
                continue;
            auto bytes = readLocked(fd->get());
            if (!bytes)
                continue;
            for (auto& v : parseRecords(*bytes)) {
                ToolRecord r = toolRecordOf(std::move(v));
                r.uid = uid;
                out.push_back(std::move(r));
            }
        }
        // Root's calls keep their order; others' are placed among them by their time.
        if (out.size() > own)
            std::stable_sort(out.begin(), out.end(), [](const ToolRecord& a, const ToolRecord& b) { return a.time.seconds < b.time.seconds; });
    }
    return out;
}

Result<std::vector<std::vector<std::string>>> readToolCallsInOrder(const std::string& stateDir, const std::vector<std::string>& names)
{
    using Call = std::vector<std::string>;
    std::vector<std::pair<pid_t, Call>> calls;
    for (const std::string& name : names) {
        auto records = readToolRecords(stateDir, name);
        if (!records)
            return std::move(records).error();
        for (const auto& r : *records) {
            Call call { name };
            call.insert(call.end(), r.arguments.begin(), r.arguments.end());
            calls.emplace_back(r.pid, std::move(call));
        }
    }
    std::sort(calls.begin(), calls.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::int64_t pidMax = 1 << 22;
    if (FILE* f = std::fopen("/proc/sys/kernel/pid_max", "r")) {
        long long value = 0;
        if (std::fscanf(f, "%lld", &value) == 1 && value > 0)
            pidMax = value;
        std::fclose(f);
    }
    std::size_t first = 0;
    std::int64_t widest = -1;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const pid_t previous = calls[(i + calls.size() - 1) % calls.size()].first;
        const std::int64_t gap = i == 0 ? std::int64_t(calls[0].first) + pidMax - previous : calls[i].first - previous;
        if (gap > widest) {
            widest = gap;
            first = i;
        }
    }
    std::rotate(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(first), calls.end());
    std::vector<Call> ordered;
    for (auto& c : calls)
        ordered.push_back(std::move(c.second));
    return ordered;
}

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
        if (records && (::fstat(records->get(), &st) != 0 || st.st_uid != ::geteuid()))
            records = posixError(DarwinErrno::kEPERM, recordsPath + " belongs to another user");
        if (auto shared = openRegularAt(folder->get(), name + ".records", O_RDONLY, toolRecordsPath(call.stateDir, name)); shared) {
            auto bytes = readLocked(shared->get());
            if (bytes)
                existing = std::move(*bytes);
        }
    }
    if (!records) {
        complain(name, "cannot open " + recordsPath + ": " + errorText(records.error()));
        return kExitSoftware;
    }
    const int fd = records->get();
    if (lockFile(fd, LOCK_EX) != 0) {
        complain(name, "cannot lock " + recordsPath + ": " + darwinStrerror(darwinErrnoFromLinux(errno)));
        return kExitSoftware;
    }
    auto mine = readAll(fd);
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
    auto bytes = writePropertyList(Value(std::move(record)), PropertyListFormat::Xml);
    std::string text = bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    if (!text.ends_with(kRecordEnd) || !writeAll(fd, text)) {
        complain(name, "cannot write " + recordsPath);
        return kExitSoftware;
    }
    lockFile(fd, LOCK_UN);
    records = posixError(DarwinErrno::kENOENT, recordsPath); // closes it

    bool runAfter = true;
    const int status = answerCall(call, script, rule, response, builtIn, runAfter);
    return after && runAfter ? after(call, status) : status;
}

} // namespace qsx::tools

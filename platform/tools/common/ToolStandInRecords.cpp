// The records of calls: reading them back, root's and each user's, in the order the calls were made.
#include "platform/tools/common/ToolStandIn.h"

#include "platform/core/Errors.h"
#include "platform/core/PropertyList.h"
#include "platform/tools/common/ToolStandInInternal.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace qsx::tools {

using namespace detail;

namespace {

// A missing value, or one that is not an array, gives an empty list. Items that are not strings
// are dropped, so the arguments after a dropped one move up.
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

// A key missing from the record leaves the default in ToolRecord, so a record without "rule" reads
// as -2, answered by no script.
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
    // The move comes last because the pointers that find returned above point into v.
    r.value = std::move(v);
    return r;
}

// The uid in a user's records file name "<tool>.<uid>.records", or nothing.
std::optional<uid_t> userOfRecordsName(const std::string& entry, const std::string& name)
{
    // For the tool "example", the entry "example.4321.records" has 20 characters; taking off the
    // prefix and the suffix, 8 each, leaves "4321".
    const std::string prefix = name + ".";
    const std::string suffix = ".records";
    // Checking the length first keeps the prefix and the suffix from sharing a dot:
    // "example.records" has 15 characters, fewer than the 17 that a one-digit uid needs.
    if (entry.size() <= prefix.size() + suffix.size() || !entry.starts_with(prefix) || !entry.ends_with(suffix))
        return std::nullopt;
    const std::string digits = entry.substr(prefix.size(), entry.size() - prefix.size() - suffix.size());
    // Only digits are accepted, so the files of a tool called "example.b" are not taken for those
    // of "example". Ten digits fit an unsigned long long, so stoull cannot throw; the check after
    // it drops what exceeds uid_t, such as 9999999999.
    if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const unsigned long long uid = std::stoull(digits);
    if (uid > std::numeric_limits<uid_t>::max())
        return std::nullopt;
    return static_cast<uid_t>(uid);
}

} // namespace

namespace detail {

// Cuts the bytes after each end line and parses every piece by itself, so a piece that is not a
// dictionary is dropped and the later ones are still read. Bytes after the last end line are not
// parsed at all.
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

// The result is held until the lock is released, so a failed read unlocks too. The descriptor
// stays open and remains the caller's.
Result<std::string> readLocked(int fd)
{
    lockFile(fd, LOCK_SH);
    auto bytes = readAll(fd);
    lockFile(fd, LOCK_UN);
    return bytes;
}

} // namespace detail

std::string toolRecordsPath(const std::string& stateDir, const std::string& name)
{
    return stateDir + "/tools/" + name + ".records";
}

// Reads root's file first, then each user's file whose name and owner agree. A missing tools
// folder or root file means no calls, and other failures there are returned; trouble in the users'
// folder only leaves out the calls concerned.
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
        QSX_TRY_ASSIGN(auto bytes, readLocked(fd->get()));
        for (auto& v : parseRecords(bytes))
            out.push_back(toolRecordOf(std::move(v)));
    } else if (!isNoSuchFile(fd.error())) {
        return std::move(fd).error();
    }
    // Other users' calls, each in its user's own file: a record there is that user's, whatever it says.
    // Only root may list them.
    if (auto users = openTrustedFolder(folder->get(), kUsersFolder, stateDir + "/tools/users", true); users) {
        std::vector<std::pair<std::string, uid_t>> files;
        // Raw: lists the users' folder already opened and checked, not whatever its path names now.
        if (int listFd = ::openat(users->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); listFd >= 0) {
            // When fdopendir succeeds it takes over listFd and closedir closes it; when it fails,
            // the descriptor still has to be closed here.
            if (DIR* listing = ::fdopendir(listFd)) { // the checked folder's descriptor, as above
                while (dirent* e = ::readdir(listing)) // as above
                    if (auto uid = userOfRecordsName(e->d_name, name))
                        files.emplace_back(e->d_name, *uid);
                ::closedir(listing);
            } else {
                ::close(listFd);
            }
        }
        // The sort below runs only when users' files added records past this count, so a list of
        // root's calls alone keeps the file's order even if the clock was turned back.
        const std::size_t own = out.size();
        for (const auto& [entry, uid] : files) {
            auto fd = openRegularAt(users->get(), entry, O_RDONLY, stateDir + "/tools/users/" + entry);
            struct stat st {};
            // TOCTOU: the owner of the file just opened must be the user its name claims.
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
        QSX_TRY_ASSIGN(auto records, readToolRecords(stateDir, name));
        for (const auto& r : records) {
            Call call { name };
            call.insert(call.end(), r.arguments.begin(), r.arguments.end());
            calls.emplace_back(r.pid, std::move(call));
        }
    }
    std::sort(calls.begin(), calls.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::int64_t pidMax = 1 << 22;
    if (FILE* f = std::fopen("/proc/sys/kernel/pid_max", "r")) { // /proc: the host kernel's limit
        long long value = 0;
        if (std::fscanf(f, "%lld", &value) == 1 && value > 0)
            pidMax = value;
        std::fclose(f);
    }
    // With process ids 32766, 32767 and 5 and a limit of 32768, the sorted list is 5, 32766, 32767
    // and the gaps before its members are 6, 32761 and 1. The widest lies before 32766, so the
    // rotation gives 32766, 32767, 5.
    std::size_t first = 0;
    std::int64_t widest = -1;
    // With no calls the loop body never runs, so the modulo cannot divide by zero. A single call
    // is its own predecessor and stays first.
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

} // namespace qsx::tools

/*
 * Turns a domain, user and host into a Mac path, then reads or rewrites the property list file
 * there. A read loads the file afresh and lays this process's unwritten changes over it. A set
 * goes through commit, which merges the new changes with those still pending for the same path,
 * rewrites the file, and keeps the merged set if that fails. Synchronize retries such a set.
 */
#include "platform/services/preferences/Preferences.h"

#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/Log.h"
#include "platform/core/PathMapper.h"
#include "platform/core/PropertyList.h"
#include "platform/services/directory/Directory.h"

#include <filesystem>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <unistd.h>

namespace qsx::prefs {

namespace {

const Logger& log()
{
    static const Logger logger("com.qsx.platform.preferences", "library");
    return logger;
}

// Changes that could not be written yet, per Mac path: key → value (nil: remove the key).
using Changes = std::map<std::string, Value, std::less<>>;

// Guards the three globals below. It is not recursive, and it is released before a file is read or
// written and before the fault hook runs, because those paths take it again or may be slow.
std::mutex g_mutex;
std::optional<std::string> g_currentUser;
WriteFault g_fault;
// The mere presence of an entry means that a file has changes pending, so a successful write must
// remove it.
std::map<std::string, Changes> g_unwritten;

// The domain becomes one file name, so a slash would lead into another folder and a NUL would cut
// the path short in system calls. Only the exact names "." and ".." are refused; "a..b" passes.
bool validDomain(std::string_view d)
{
    return !d.empty() && d.size() <= 200 && d != "." && d != ".." && d.find('/') == std::string_view::npos
        && d.find('\0') == std::string_view::npos;
}

Result<std::string> userHome(std::string_view userName)
{
    std::optional<std::string> name;
    if (userName == kCFPreferencesCurrentUser) {
        std::lock_guard lock(g_mutex);
        name = g_currentUser;
    } else {
        name = std::string(userName);
    }
    // Without a name set by the test hook, the current user is looked up by effective uid. An
    // unknown user comes back as the directory's error.
    Result<directory::User> user = name ? directory::Directory::user(*name) : directory::Directory::user(::geteuid());
    if (!user)
        return std::move(user).error();
    return user->home.empty() ? "/Users/" + user->name : user->home;
}

// The format travels with the values so that a rewrite keeps it; the default serves files that do
// not exist yet.
struct Loaded {
    Dictionary values;
    PropertyListFormat format = PropertyListFormat::Binary;
};

// The file as it is now; a missing file is an empty domain, an unreadable one is logged and empty.
Loaded load(const std::string& hostPath)
{
    Loaded l;
    auto plist = readPropertyListFile(hostPath, &l.format);
    if (!plist) {
        // A missing file is the normal state of a domain that was never set, so it is not logged.
        if (!isError(plist.error(), kCocoaErrorDomain, static_cast<std::int64_t>(CocoaError::FileReadNoSuchFile)))
            log().error("cannot read %{public}s: %{public}@", hostPath, plist.error());
        // Undoes whatever the failed read may have left in the format, so that a write following
        // it uses binary.
        l.format = PropertyListFormat::Binary;
        return l;
    }
    if (const Dictionary* d = plist->dictionary())
        l.values = *d;
    else
        log().error("%{public}s does not hold a dictionary; treating it as empty", hostPath);
    return l;
}

// Nil marks a removal, and removing an absent key does nothing. For example, {A: 1, B: 2} with
// changes {A: nil, C: 3} becomes {B: 2, C: 3}. Reads and writes share this step, so a pending
// change reads back as it will be stored.
void applyChanges(Dictionary& values, const Changes& changes)
{
    for (const auto& [key, value] : changes) {
        if (value.isNil())
            values.erase(key);
        else
            values[key] = value;
    }
}

// Read-modify-write of one domain file, locked against other processes by its folder.
Result<void> writeDomain(const std::string& macPath, const Changes& changes)
{
    {
        // The hook is copied under the lock and called outside it, so it may use functions that
        // take g_mutex without deadlocking.
        WriteFault fault;
        {
            std::lock_guard lock(g_mutex);
            fault = g_fault;
        }
        if (fault)
            if (auto e = fault(macPath))
                return *e;
    }
    QSX_TRY_ASSIGN(auto hostPath, PathMapper::map(macPath));
    return updateFileLocked(
        hostPath,
        [&]() -> Result<Data> {
            // The load belongs inside the callback: read before the lock was taken, the file could
            // change in between and another process's key would be overwritten.
            Loaded current = load(hostPath);
            applyChanges(current.values, changes);
            return writePropertyList(Value(std::move(current.values)), current.format);
        },
        0644);
}

// Writes `changes` together with whatever was left unwritten for the file; keeps them all on failure.
bool commit(const std::string& macPath, Changes changes)
{
    std::unique_lock lock(g_mutex);
    // A copy, not a move: reads made while the write is running still find the older pending
    // changes in the map.
    Changes all = g_unwritten[macPath];
    // Newer changes win for the same key: pending {A: 1} with new {A: 2, B: 3} gives {A: 2, B: 3}.
    for (auto& [k, v] : changes)
        all[k] = std::move(v);
    // writeDomain locks g_mutex itself, so holding it here would deadlock.
    lock.unlock();
    auto written = writeDomain(macPath, all);
    lock.lock();
    if (!written) {
        log().error("cannot write %{public}s: %{public}@", macPath, written.error());
        // Looked up again because other threads may have changed the map while the lock was
        // released.
        Changes& kept = g_unwritten[macPath];
        for (auto& [k, v] : all)
            kept.insert_or_assign(k, v);
        return false;
    }
    // This also drops the empty entry that the lookup above creates when nothing was pending; left
    // in place, it would make Synchronize write again.
    g_unwritten.erase(macPath);
    return true;
}

// The domain as this process sees it: the file's values with the pending changes on top. A path
// that cannot be mapped gives an empty dictionary, without the pending changes.
Dictionary current(const std::string& macPath)
{
    auto hostPath = PathMapper::map(macPath);
    if (!hostPath) {
        log().error("cannot map %{public}s: %{public}@", macPath, hostPath.error());
        return {};
    }
    Dictionary values = load(*hostPath).values;
    std::lock_guard lock(g_mutex);
    if (auto it = g_unwritten.find(macPath); it != g_unwritten.end())
        applyChanges(values, it->second);
    return values;
}

// Checks containers recursively, so one bad element deep inside refuses the whole value. Nil is
// refused as well, which is why removals must not come through here.
bool acceptable(const Value& v)
{
    switch (v.kind()) {
    case Value::Kind::Nil:
    case Value::Kind::Url:
    case Value::Kind::Error:
    case Value::Kind::FileDescriptor:
        return false;
    case Value::Kind::Array:
        for (const Value& e : *v.array())
            if (!acceptable(e))
                return false;
        return true;
    case Value::Kind::Dictionary:
        for (const auto& [k, e] : *v.dictionary())
            if (!acceptable(e))
                return false;
        return true;
    default:
        return true;
    }
}

} // namespace

Result<std::string> preferencesPath(std::string_view applicationID, std::string_view userName, std::string_view hostName)
{
    if (!validDomain(applicationID))
        return posixError(DarwinErrno::kEINVAL, "bad preferences domain");
    const std::string file = "/Library/Preferences/" + std::string(applicationID) + ".plist";
    if (userName == kCFPreferencesAnyUser && hostName == kCFPreferencesCurrentHost)
        return file;
    if (userName != kCFPreferencesAnyUser && hostName == kCFPreferencesAnyHost) {
        QSX_TRY_ASSIGN(auto home, userHome(userName));
        // This path is also the key for pending changes, so calls for the same file need to arrive
        // at the same spelling.
        return PathMapper::normalize(home + file);
    }
    return posixError(DarwinErrno::kEINVAL, "preferences for this user and host are not kept");
}

Value CFPreferencesCopyAppValue(std::string_view key, std::string_view applicationID)
{
    return CFPreferencesCopyValue(key, applicationID, kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
}

Value CFPreferencesCopyValue(std::string_view key, std::string_view applicationID, std::string_view userName, std::string_view hostName)
{
    auto path = preferencesPath(applicationID, userName, hostName);
    if (!path)
        return {};
    Dictionary values = current(*path);
    auto it = values.find(std::string(key));
    return it == values.end() ? Value() : it->second;
}

Dictionary CFPreferencesCopyMultiple(const std::vector<std::string>& keys, std::string_view applicationID, std::string_view userName,
                                     std::string_view hostName)
{
    auto path = preferencesPath(applicationID, userName, hostName);
    if (!path)
        return {};
    // One load serves all requested keys, so the values come from the same state of the file.
    Dictionary values = current(*path);
    if (keys.empty())
        return values;
    Dictionary out;
    // Missing keys are left out, and a key listed twice appears once.
    for (const auto& k : keys)
        if (auto it = values.find(k); it != values.end())
            out.insert(*it);
    return out;
}

void CFPreferencesSetAppValue(std::string_view key, const Value& value, std::string_view applicationID)
{
    CFPreferencesSetValue(key, value, applicationID, kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
}

void CFPreferencesSetValue(std::string_view key, const Value& value, std::string_view applicationID, std::string_view userName,
                           std::string_view hostName)
{
    // A nil value has to be passed as a removal, since the set list refuses nil.
    if (value.isNil())
        CFPreferencesSetMultiple({}, { std::string(key) }, applicationID, userName, hostName);
    else
        CFPreferencesSetMultiple({ { std::string(key), value } }, {}, applicationID, userName, hostName);
}

void CFPreferencesSetMultiple(const Dictionary& keysToSet, const std::vector<std::string>& keysToRemove, std::string_view applicationID,
                              std::string_view userName, std::string_view hostName)
{
    auto path = preferencesPath(applicationID, userName, hostName);
    if (!path) {
        log().error("cannot set preferences of %{public}s: %{public}@", std::string(applicationID), path.error());
        return;
    }
    // Removals go in first, so a key in both lists ends up set. If its new value is refused, the
    // removal stands.
    Changes changes;
    for (const auto& k : keysToRemove)
        changes[k] = Value();
    for (const auto& [k, v] : keysToSet) {
        if (!acceptable(v)) {
            log().fault("refusing to store %{public}s in %{public}s: not a property list value", k, std::string(applicationID));
            continue;
        }
        changes[k] = v;
    }
    // With nothing left to change, the file is neither created nor rewritten. A failed commit is
    // not reported here; its changes stay pending for Synchronize.
    if (!changes.empty())
        (void)commit(*path, std::move(changes));
}

bool CFPreferencesAppSynchronize(std::string_view applicationID)
{
    return CFPreferencesSynchronize(applicationID, kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
}

bool CFPreferencesSynchronize(std::string_view applicationID, std::string_view userName, std::string_view hostName)
{
    auto path = preferencesPath(applicationID, userName, hostName);
    if (!path)
        return false;
    bool pending;
    WriteFault fault;
    {
        std::lock_guard lock(g_mutex);
        pending = g_unwritten.count(*path) != 0;
        fault = g_fault;
    }
    // The empty change set makes commit retry just what is pending.
    if (pending)
        return commit(*path, {});
    // With nothing pending no file is touched; only the hook is asked, so a simulated fault still
    // shows up as a failure.
    if (fault) {
        if (auto e = fault(*path)) {
            log().error("cannot write %{public}s: %{public}@", *path, *e);
            return false;
        }
    }
    return true;
}

void setCurrentUserForTesting(std::optional<std::string> userName)
{
    std::lock_guard lock(g_mutex);
    g_currentUser = std::move(userName);
}

void setWriteFaultForTesting(WriteFault fault)
{
    std::lock_guard lock(g_mutex);
    g_fault = std::move(fault);
}

void discardUnwrittenForTesting()
{
    std::lock_guard lock(g_mutex);
    // Dropped changes vanish from reads at once, while the files stay as they are.
    g_unwritten.clear();
}

} // namespace qsx::prefs

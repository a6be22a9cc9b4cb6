/*
 * Keeps the login records in one property list file. Reading maps the path, loads the array and
 * turns its dictionaries into Utmpx values; consoleUsers() filters that list, and setutxent()
 * stores it as the calling thread's snapshot for getutxent() to walk. pututxline() goes the other
 * way: it reads the records, drops those the entry replaces, adds the entry unless it is a
 * DEAD_PROCESS, and writes the whole list back.
 */
#include "platform/services/sessions/Utmpx.h"

#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/Log.h"
#include "platform/core/PathMapper.h"
#include "platform/core/PropertyList.h"

#include <algorithm>
#include <filesystem>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>

namespace qsx::sessions {

namespace {

const Logger& log()
{
    static const Logger logger("com.qsx.platform.sessions", "utmpx");
    return logger;
}

struct Cursor {
    std::vector<Utmpx> records;
    std::size_t next = 0;
    bool open = false;
};

// One snapshot per thread, so iterations on different threads do not disturb each other.
thread_local Cursor t_cursor;

std::string stringAt(const Dictionary& d, const char* key)
{
    const Value* v = find(d, key);
    return v && v->string() ? *v->string() : std::string();
}

// A missing or mistyped text field, type or time leaves the default, so a damaged dictionary still
// yields a record, of type EMPTY if its type is unusable.
Utmpx fromValue(const Dictionary& d)
{
    Utmpx u;
    // Only a number that is a short exactly is a record type: cut down to 16 bits, 65543 would read as
    // USER_PROCESS (and 7.5 as 7).
    if (const Value* t = find(d, "type"); t && t->isNumber() && !t->isBoolean()) {
        const auto type = static_cast<short>(t->int64Value());
        if (t->doubleValue() == static_cast<double>(type))
            u.type = type;
    }
    u.user = stringAt(d, "user");
    u.id = stringAt(d, "id");
    u.line = stringAt(d, "line");
    u.host = stringAt(d, "host");
    if (const Value* p = find(d, "pid"))
        u.pid = static_cast<pid_t>(p->int64Value());
    if (const Value* t = find(d, "time"); t && t->date())
        u.time = *t->date();
    return u;
}

// The keys must match those fromValue() reads; a field added to one and not the other is lost at
// the next rewrite.
Value toValue(const Utmpx& u)
{
    return Value(Dictionary {
        { "type", Value(static_cast<std::int64_t>(u.type)) },
        { "user", Value(u.user) },
        { "id", Value(u.id) },
        { "line", Value(u.line) },
        { "pid", Value(static_cast<std::int64_t>(u.pid)) },
        { "host", Value(u.host) },
        { "time", Value(u.time) },
    });
}

std::vector<Utmpx> readFrom(const std::string& hostPath)
{
    std::vector<Utmpx> out;
    auto plist = readPropertyListFile(hostPath);
    if (!plist) {
        // A missing file is the normal state before the first login and after clearLoginRecords(),
        // so it is not logged.
        if (!isError(plist.error(), kCocoaErrorDomain, static_cast<std::int64_t>(CocoaError::FileReadNoSuchFile)))
            log().error("cannot read the login records: %{public}@", plist.error());
        return out;
    }
    if (const Array* a = plist->array())
        for (const Value& v : *a)
            if (const Dictionary* d = v.dictionary())
                out.push_back(fromValue(*d));
    return out;
}

bool isProcessRecord(short type)
{
    return type == INIT_PROCESS || type == LOGIN_PROCESS || type == USER_PROCESS || type == DEAD_PROCESS;
}

} // namespace

std::vector<Utmpx> readUtmpx()
{
    auto path = PathMapper::map(kUtmpxPath);
    if (!path) {
        log().error("cannot map the login records: %{public}@", path.error());
        return {};
    }
    return readFrom(*path);
}

void setutxent()
{
    // Calling this in the middle of an iteration takes a fresh snapshot and starts over at its
    // first record.
    t_cursor.records = readUtmpx();
    t_cursor.next = 0;
    t_cursor.open = true;
}

const Utmpx* getutxent()
{
    if (!t_cursor.open)
        setutxent();
    // At the end the cursor stays open, so further calls keep returning nullptr instead of reading
    // the file again.
    if (t_cursor.next >= t_cursor.records.size())
        return nullptr;
    return &t_cursor.records[t_cursor.next++];
}

void endutxent()
{
    // This frees the snapshot, and with it the record getutxent() last returned; the next
    // getutxent() reads the file anew.
    t_cursor = Cursor {};
}

Result<void> clearLoginRecords()
{
    auto removed = files::removeFile(kUtmpxPath);
    // No file already means no records, so clearing twice succeeds.
    if (!removed && isError(removed.error(), kPOSIXErrorDomain, static_cast<std::int64_t>(DarwinErrno::kENOENT)))
        return {};
    return removed;
}

Result<void> pututxline(const Utmpx& entry)
{
    QSX_TRY_ASSIGN(auto path, PathMapper::map(kUtmpxPath));
    return updateFileLocked(
        path,
        [&]() -> Result<Data> {
            // Read inside the callback, not before it, so the change is applied to the records as
            // they are when the update runs.
            std::vector<Utmpx> records = readFrom(path);
            auto sameSlot = [&](const Utmpx& r) {
                if (r.line != entry.line)
                    return false;
                // This case comes first because DEAD_PROCESS is itself a process type: the rule
                // below would demand an equal id even when the entry's id is empty.
                if (entry.type == DEAD_PROCESS)
                    return isProcessRecord(r.type) && (entry.id.empty() || r.id == entry.id);
                // A USER_PROCESS entry for "ttys000" with id "s000" replaces a LOGIN_PROCESS
                // record of that line and id, but a BOOT_TIME entry replaces only a BOOT_TIME
                // record of its line.
                return isProcessRecord(entry.type) ? isProcessRecord(r.type) && r.id == entry.id : r.type == entry.type;
            };
            // A replaced record is erased and its successor appended, so it moves to the end of
            // the file's order.
            records.erase(std::remove_if(records.begin(), records.end(), sameSlot), records.end());
            if (entry.type != DEAD_PROCESS)
                records.push_back(entry);
            Array out;
            for (const Utmpx& r : records)
                out.push_back(toValue(r));
            return writePropertyList(Value(std::move(out)), PropertyListFormat::Binary);
        },
        0644);
}

std::vector<Utmpx> consoleUsers()
{
    std::vector<Utmpx> out;
    for (Utmpx& u : readUtmpx())
        // The whole line: as a C string, "console\0..." would pass for the console.
        if (u.type == USER_PROCESS && u.line.size() == 7 && ::strncasecmp(u.line.c_str(), "console", 7) == 0)
            out.push_back(std::move(u));
    return out;
}

} // namespace qsx::sessions

/*
 * Keeps users and groups as one property list per record in a node folder, and password hashes in
 * a separate shadow folder. A lookup by name checks the name, maps it to a host path, parses the
 * file into a Record and turns that into a User or Group; a lookup by id scans the full list.
 * Changes hold NodeLock from the first read to the last write, because each rewrites a whole
 * record. Lookups read records without the lock, and most of them first seed the built-in
 * accounts. When the program loads, a resolver is also installed that lets the file layer turn
 * account names into ids.
 */
#include "platform/services/directory/Directory.h"

#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/Log.h"
#include "platform/core/PathMapper.h"
#include "platform/core/PropertyList.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace qsx::directory {

namespace {

// Both folders are written as Mac paths; PathMapper::map has to turn them into host paths before
// any file call.
constexpr const char* kNodePath = "/private/var/db/dslocal/nodes/Default";
constexpr const char* kShadowPath = "/private/var/db/shadow/hash";
// The key in the shadow file that holds hash, salt and iteration count. verifyPassword looks for
// the same key, so with a different one the stored passwords would no longer match.
constexpr const char* kHashKey = "PBKDF2-SHA512";
constexpr std::size_t kSaltBytes = 32;
// SHA-512 yields 64 bytes, so this is one full PBKDF2 block. verifyPassword refuses a stored hash
// of any other length.
constexpr std::size_t kHashBytes = 64;

// Applies to new hashes only. Each shadow file records the count it was made with, so changing
// this leaves existing passwords valid. It is atomic because the setter takes no lock.
std::atomic<std::uint32_t> g_iterations { 40000 };

const Logger& log()
{
    // Built on first use, so logging also works while static objects are still being initialized.
    static const Logger logger("com.qsx.platform.directory", "library");
    return logger;
}

const char* folderOf(RecordType type)
{
    return type == RecordType::Users ? "users" : "groups";
}

// The name goes into the path unchanged, so it must already have passed isValidRecordName; a slash
// in it would lead out of the folder. A user "ada" ends up at users/ada.plist below the node.
Result<std::string> recordPath(RecordType type, std::string_view name)
{
    return PathMapper::map(std::string(kNodePath) + "/" + folderOf(type) + "/" + std::string(name) + ".plist");
}

Result<std::string> shadowPath(std::string_view name)
{
    return PathMapper::map(std::string(kShadowPath) + "/" + std::string(name) + ".plist");
}

Result<void> makeFolders(const std::string& hostPath, mode_t mode)
{
    QSX_TRY(files::makeFolders(files::HostPath { hostPath }));
    (void)files::setMode(files::HostPath { hostPath }, mode);
    return {};
}

// An exclusive lock on the node folder for the duration of a read-modify-write.
class NodeLock {
public:
    // Take the lock before reading anything that will be written back, or a change made by another
    // process between the read and the write is lost. Both record folders are created first, as
    // the node folder must exist before it can be opened and locked.
    static Result<NodeLock> acquire()
    {
        QSX_TRY_ASSIGN(auto node, PathMapper::map(kNodePath));
        QSX_TRY(makeFolders(node + "/users", 0755));
        QSX_TRY(makeFolders(node + "/groups", 0755));
        QSX_TRY_ASSIGN(auto folder, files::openFolder(files::HostPath { node }));
        QSX_TRY(files::lock(folder, files::Lock::Exclusive));
        return NodeLock(std::move(folder));
    }
    // Moving hands the descriptor on, so acquire can return the lock by value. The caller must
    // keep the result in a variable: a discarded lock is released at once.
    NodeLock(NodeLock&& o) noexcept = default;
    NodeLock& operator=(NodeLock&&) = delete;

private:
    explicit NodeLock(FileDescriptor folder) : m_folder(std::move(folder)) { }
    FileDescriptor m_folder; // closing it releases the lock
};

std::optional<std::int64_t> parseInteger(std::string_view text)
{
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops at the first character it cannot use, so the end check is what rejects
    // "12x". A leading space or plus sign fails too, and a number beyond 64 bits sets ec.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return v;
}

// A user or group id as records write it: decimal, negative ones standing for the ids at the top of the
// range as Darwin's 32-bit ids do ("-2" is nobody). A number beyond 32 bits is no id at all: cut down
// to 32 bits, "4294967296" would be 0, root.
std::optional<std::uint32_t> parseId(std::string_view text)
{
    auto value = parseInteger(text);
    if (!value || *value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    // The conversion wraps modulo 2^32, so -2 becomes 4294967294, while 501 stays 501.
    return static_cast<std::uint32_t>(*value);
}

Result<Record> readRecord(RecordType type, std::string_view name)
{
    // Checked before the path is built, which makes this the gate for callers that pass a name
    // straight through.
    if (!Directory::isValidRecordName(name))
        return posixError(DarwinErrno::kEINVAL, "bad record name");
    QSX_TRY_ASSIGN(auto path, recordPath(type, name));
    auto data = readFile(path);
    if (!data) {
        // The code stays ENOENT, only the text changes: allRecords relies on it to tell a vanished
        // record from a broken one.
        if (isPosixError(data.error(), DarwinErrno::kENOENT))
            return posixError(DarwinErrno::kENOENT, std::string(type == RecordType::Users ? "no user " : "no group ") + std::string(name));
        return std::move(data).error();
    }
    QSX_TRY_ASSIGN(auto plist, readPropertyList(std::span<const std::uint8_t>(*data)));
    const Dictionary* dict = plist.dictionary();
    if (!dict)
        return posixError(DarwinErrno::kEFTYPE, "record " + std::string(name) + " is not a dictionary");
    Record r;
    r.type = type;
    r.name = std::string(name);
    for (const auto& [key, value] : *dict) {
        // A bare value becomes a list of one, so the rest of the code can treat every attribute as
        // a list.
        if (const Array* values = value.array())
            r.attributes[key] = *values;
        else
            r.attributes[key] = Array { value };
    }
    // The file name decides. Whatever record name the file itself contains is replaced, so a
    // record is reported under the name that finds it.
    r.attributes[kRecordName] = Array { Value(r.name) };
    return r;
}

// Replaces the whole file, so an attribute missing from the Record disappears from disk. Start
// from readRecord under the lock when changing an existing record.
Result<void> writeRecord(const Record& r)
{
    QSX_TRY_ASSIGN(auto path, recordPath(r.type, r.name));
    Dictionary dict;
    for (const auto& [key, values] : r.attributes)
        dict[key] = Value(values);
    dict[kRecordName] = Value(Array { Value(r.name) });
    QSX_TRY_ASSIGN(auto bytes, writePropertyList(Value(std::move(dict)), PropertyListFormat::Xml));
    // Lookups take no lock, so they depend on the file being swapped in as a whole and not written
    // in place.
    return writeFileAtomically(path, std::span<const std::uint8_t>(bytes), 0644);
}

Result<std::vector<std::string>> recordNames(RecordType type)
{
    QSX_TRY_ASSIGN(auto node, PathMapper::map(kNodePath));
    std::vector<std::string> names;
    auto listing = files::listFolder(files::HostPath { node + "/" + folderOf(type) });
    if (!listing) {
        // A folder that does not exist yet means no records, not a failure.
        if (isPosixError(listing.error(), DarwinErrno::kENOENT))
            return names;
        return std::move(listing).error();
    }
    for (const std::string& file : *listing) {
        // The suffix has 6 characters: "ada.plist" has 9 and leaves "ada", while a file called
        // just ".plist" would leave an empty name and is passed over.
        if (file.size() > 6 && file.ends_with(".plist")) {
            std::string name = file.substr(0, file.size() - 6);
            // Files with other names are skipped here, since readRecord would refuse them.
            if (Directory::isValidRecordName(name))
                names.push_back(std::move(name));
        }
    }
    // Gives callers a fixed order whatever the folder listing returns; users() and groups() build
    // on it when ids are equal.
    std::sort(names.begin(), names.end());
    return names;
}

// Stores each attribute as a list holding one string. The record name is not among them, because
// writeRecord adds it.
Record makeRecord(RecordType type, std::string name, std::initializer_list<std::pair<const char*, std::string>> attrs)
{
    Record r;
    r.type = type;
    r.name = std::move(name);
    for (auto& [k, v] : attrs)
        r.attributes[k] = Array { Value(v) };
    return r;
}

// What every Mac has. Written only when missing; needs the lock.
Result<void> seedLocked()
{
    std::vector<Record> seeds;
    for (auto [name, gid] : { std::pair { "wheel", 0 }, { "daemon", 1 }, { "staff", 20 }, { "admin", 80 } }) {
        Record g = makeRecord(RecordType::Groups, name, { { kPrimaryGroupID, std::to_string(gid) }, { kRealName, name } });
        g.attributes[kGroupMembership] = Array { Value("root") };
        seeds.push_back(std::move(g));
    }
    seeds.push_back(makeRecord(RecordType::Users, "root",
        { { kUniqueID, "0" }, { kPrimaryGroupID, "0" }, { kRealName, "System Administrator" }, { kNFSHomeDirectory, "/var/root" },
          { kUserShell, "/bin/sh" } }));
    seeds.push_back(makeRecord(RecordType::Users, "daemon",
        { { kUniqueID, "1" }, { kPrimaryGroupID, "1" }, { kRealName, "System Services" }, { kNFSHomeDirectory, "/var/root" },
          { kUserShell, "/usr/bin/false" } }));
    for (const Record& r : seeds) {
        QSX_TRY_ASSIGN(auto path, recordPath(r.type, r.name));
        // An existing record is left alone, so members added to a seeded group survive later
        // calls. It also lets a run that stopped halfway continue with what is still absent.
        if (files::status(files::HostPath { path }).ok())
            continue;
        QSX_TRY(writeRecord(r));
    }
    return {};
}

// Seeds on first use. A reader that may not write (a user process before anything was seeded) simply
// reads what is there.
void ensureSeeded()
{
    // Two checks without the lock keep the usual lookup cheap. The variable called wheel holds the
    // path of the admin group.
    auto wheel = recordPath(RecordType::Groups, "admin");
    auto root = recordPath(RecordType::Users, "root");
    if (wheel && root && files::status(files::HostPath { *wheel }).ok() && files::status(files::HostPath { *root }).ok())
        return;
    // Another process may have seeded since the check above; seedLocked looks at every record
    // again under the lock, so nothing is overwritten.
    auto lock = NodeLock::acquire();
    if (!lock) {
        log().debug("directory not seeded: %{public}@", lock.error());
        return;
    }
    if (auto seeded = seedLocked(); !seeded)
        log().error("cannot seed the directory: %{public}@", seeded.error());
}

User userFrom(const Record& r)
{
    User u;
    u.name = r.name;
    u.realName = r.firstString(kRealName).value_or(r.name);
    // A missing or malformed id becomes 4294967294, so a damaged record cannot turn into uid 0,
    // which is root.
    if (auto uid = parseId(r.firstString(kUniqueID).value_or("")))
        u.uid = static_cast<uid_t>(*uid);
    else
        u.uid = static_cast<uid_t>(-2);
    if (auto gid = parseId(r.firstString(kPrimaryGroupID).value_or("")))
        u.gid = static_cast<gid_t>(*gid);
    u.home = r.firstString(kNFSHomeDirectory).value_or("/Users/" + r.name);
    u.shell = r.firstString(kUserShell).value_or("");
    if (auto it = r.attributes.find(kJPEGPhoto); it != r.attributes.end() && !it->second.empty() && it->second[0].data())
        u.jpegPhoto = *it->second[0].data();
    u.picture = r.firstString(kPicture);
    // The password state follows from the presence of the shadow file, which is not opened:
    // writeShadow deletes the file when the password is empty.
    if (auto path = shadowPath(r.name))
        u.hasPassword = files::status(files::HostPath { *path }).ok();
    return u;
}

Group groupFrom(const Record& r)
{
    Group g;
    g.name = r.name;
    // A group without a readable id is nobody's group, as a user without one is nobody; left at 0 it
    // would be wheel.
    if (auto gid = parseId(r.firstString(kPrimaryGroupID).value_or("")))
        g.gid = static_cast<gid_t>(*gid);
    else
        g.gid = static_cast<gid_t>(-2);
    if (auto it = r.attributes.find(kGroupMembership); it != r.attributes.end())
        for (const Value& v : it->second)
            if (v.string())
                g.members.push_back(*v.string());
    return g;
}

// One broken record does not spoil the listing: it is logged and left out, and the others are
// returned in name order.
Result<std::vector<Record>> allRecords(RecordType type)
{
    QSX_TRY_ASSIGN(auto names, recordNames(type));
    std::vector<Record> records;
    for (const auto& n : names) {
        auto r = readRecord(type, n);
        if (r)
            records.push_back(std::move(r).value());
        else if (!isPosixError(r.error(), DarwinErrno::kENOENT)) // removed meanwhile is fine
            log().error("skipping unreadable record %{public}s: %{public}@", n, r.error());
    }
    return records;
}

// Returns an empty result on failure, so callers must check the size before using the hash.
Data pbkdf2(std::string_view password, const Data& salt, std::uint32_t iterations)
{
    Data out(kHashBytes);
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                          static_cast<int>(iterations), EVP_sha512(), static_cast<int>(out.size()), out.data())
        != 1)
        out.clear();
    return out;
}

Result<void> writeShadow(std::string_view name, std::string_view password)
{
    QSX_TRY_ASSIGN(auto path, shadowPath(name));
    // An empty password means no password: the shadow file is removed, and verifyPassword then
    // refuses every attempt, including an empty one. A file that is already gone counts as
    // success.
    if (password.empty()) {
        if (auto removed = files::removeFile(files::HostPath { path }); !removed && !isPosixError(removed.error(), DarwinErrno::kENOENT))
            return removed;
        return {};
    }
    QSX_TRY_ASSIGN(auto folder, PathMapper::map(kShadowPath));
    QSX_TRY(makeFolders(folder, 0700));
    // Each write draws a new salt, so the same password set twice, or by two users, gives
    // different hashes.
    Data salt(kSaltBytes);
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
        return posixError(DarwinErrno::kEIO, "no random bytes for a salt");
    // Read once, so the count used for hashing is the count stored even if the setting changes in
    // between.
    const std::uint32_t iterations = g_iterations.load();
    Data hash = pbkdf2(password, salt, iterations);
    if (hash.empty())
        return posixError(DarwinErrno::kEIO, "hashing failed");
    Value entry(Dictionary { { kHashKey,
        Value(Dictionary { { "entropy", Value(std::move(hash)) }, { "salt", Value(std::move(salt)) },
                           { "iterations", Value(static_cast<std::int64_t>(iterations)) } }) } });
    QSX_TRY_ASSIGN(auto bytes, writePropertyList(entry, PropertyListFormat::Binary));
    // Mode 0600 in a 0700 folder keeps the hashes from other accounts, unlike the records, which
    // are written as 0644.
    return writeFileAtomically(path, std::span<const std::uint8_t>(bytes), 0600);
}

// Succeeds only if the record can be read and parsed; a bad name or a missing user comes back as
// readRecord's error.
Result<void> requireUser(std::string_view name)
{
    QSX_TRY_ASSIGN(auto r, readRecord(RecordType::Users, name));
    return {};
}

} // namespace

// Gives nothing if the attribute is absent, its list is empty or its first value is not a string;
// later values are not tried.
std::optional<std::string> Record::firstString(std::string_view attribute) const
{
    auto it = attributes.find(std::string(attribute));
    if (it == attributes.end() || it->second.empty() || !it->second[0].string())
        return std::nullopt;
    return *it->second[0].string();
}

// Names become file names. Slashes are outside the allowed set and a leading dot is refused, which
// rules out ".." and hidden files. The limit is 31 characters, so 32 fail.
bool Directory::isValidRecordName(std::string_view name)
{
    if (name.empty() || name.size() > 31 || name[0] == '-' || name[0] == '.')
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    });
}

void Directory::setHashIterationsForTesting(std::uint32_t iterations)
{
    // Zero is raised to 1, the lowest count verifyPassword accepts. Its upper limit is 10,000,000,
    // so passwords set with a higher count would not verify.
    g_iterations = std::max<std::uint32_t>(1, iterations);
}

Result<uid_t> Directory::addUser(std::string_view name, std::string_view realName, std::string_view password, bool admin)
{
    if (!isValidRecordName(name))
        return posixError(DarwinErrno::kEINVAL, "bad user name");
    // Held until the function returns, so no other holder of the lock can take the same name or
    // uid between the checks and the write.
    QSX_TRY_ASSIGN(auto lock, NodeLock::acquire());
    // Makes sure that the staff and admin records exist before the new user joins them below.
    QSX_TRY(seedLocked());
    QSX_TRY_ASSIGN(auto path, recordPath(RecordType::Users, name));
    if (files::status(files::HostPath { path }).ok())
        return posixError(DarwinErrno::kEEXIST, "user " + std::string(name) + " exists");
    QSX_TRY_ASSIGN(auto existing, allRecords(RecordType::Users));
    std::vector<uid_t> used;
    for (const Record& r : existing)
        used.push_back(userFrom(r).uid);
    // Takes the lowest free id from kFirstUserId upwards: if that id and the next are in use, the
    // user gets kFirstUserId + 2. A gap left by a deleted user is filled again.
    uid_t uid = kFirstUserId;
    while (std::find(used.begin(), used.end(), uid) != used.end())
        ++uid;

    // The hash goes first, so the user does not become visible before the password works. With an
    // empty password this also clears a shadow file left under the name. If the record then cannot
    // be written, the hash is removed again.
    QSX_TRY(writeShadow(name, password));
    Record r = makeRecord(RecordType::Users, std::string(name),
        { { kUniqueID, std::to_string(uid) }, { kPrimaryGroupID, std::to_string(kStaffGroupId) },
          { kRealName, realName.empty() ? std::string(name) : std::string(realName) },
          { kNFSHomeDirectory, "/Users/" + std::string(name) }, { kUserShell, "/bin/zsh" } });
    if (auto w = writeRecord(r); !w) {
        (void)writeShadow(name, {});
        return std::move(w).error();
    }
    // Staff is already the primary group through its id; the user is also listed by name, so that
    // the member list shows it.
    std::vector<const char*> groupsToJoin { "staff" };
    if (admin)
        groupsToJoin.push_back("admin");
    for (const char* g : groupsToJoin) {
        QSX_TRY_ASSIGN(auto group, readRecord(RecordType::Groups, g));
        Array& members = group.attributes[kGroupMembership];
        // The name may already be listed, as addMember and setAttribute can change the list too;
        // the check avoids a duplicate.
        if (std::find(members.begin(), members.end(), Value(std::string(name))) == members.end())
            members.emplace_back(std::string(name));
        QSX_TRY(writeRecord(group));
    }
    log().info("added user %{public}s (%u)%{public}s", std::string(name), uid, admin ? " as an administrator" : "");
    return uid;
}

// Memberships go first, then the hash, and the record last. If a step fails, the record is still
// there, requireUser passes again and the call can be repeated.
Result<void> Directory::deleteUser(std::string_view name)
{
    QSX_TRY_ASSIGN(auto lock, NodeLock::acquire());
    QSX_TRY(requireUser(name));
    QSX_TRY_ASSIGN(auto groups, allRecords(RecordType::Groups));
    for (Record& g : groups) {
        auto it = g.attributes.find(kGroupMembership);
        if (it == g.attributes.end())
            continue;
        auto& m = it->second;
        auto end = std::remove(m.begin(), m.end(), Value(std::string(name)));
        // Nothing was removed, so this group's file need not be rewritten.
        if (end == m.end())
            continue;
        m.erase(end, m.end());
        QSX_TRY(writeRecord(g));
    }
    QSX_TRY(writeShadow(name, {}));
    QSX_TRY_ASSIGN(auto path, recordPath(RecordType::Users, name));
    return files::removeFile(files::HostPath { path });
}

Result<User> Directory::user(std::string_view name)
{
    ensureSeeded();
    QSX_TRY_ASSIGN(auto r, readRecord(RecordType::Users, name));
    return userFrom(r);
}

// Scans all users. If several share the uid, the first by name is returned, because users() keeps
// name order among equal ids.
Result<User> Directory::user(uid_t uid)
{
    QSX_TRY_ASSIGN(auto all, users());
    for (auto& u : all)
        if (u.uid == uid)
            return u;
    return posixError(DarwinErrno::kENOENT, "no user with uid " + std::to_string(uid));
}

Result<std::vector<User>> Directory::users()
{
    ensureSeeded();
    QSX_TRY_ASSIGN(auto records, allRecords(RecordType::Users));
    std::vector<User> out;
    for (const Record& r : records)
        out.push_back(userFrom(r));
    // The records arrive sorted by name, and a stable sort keeps that order where uids are equal.
    std::stable_sort(out.begin(), out.end(), [](const User& a, const User& b) { return a.uid < b.uid; });
    return out;
}

Result<Group> Directory::group(std::string_view name)
{
    ensureSeeded();
    QSX_TRY_ASSIGN(auto r, readRecord(RecordType::Groups, name));
    return groupFrom(r);
}

Result<Group> Directory::group(gid_t gid)
{
    QSX_TRY_ASSIGN(auto all, groups());
    for (auto& g : all)
        if (g.gid == gid)
            return g;
    return posixError(DarwinErrno::kENOENT, "no group with gid " + std::to_string(gid));
}

Result<std::vector<Group>> Directory::groups()
{
    ensureSeeded();
    QSX_TRY_ASSIGN(auto records, allRecords(RecordType::Groups));
    std::vector<Group> out;
    for (const Record& r : records)
        out.push_back(groupFrom(r));
    std::stable_sort(out.begin(), out.end(), [](const Group& a, const Group& b) { return a.gid < b.gid; });
    return out;
}

Result<bool> Directory::isMember(std::string_view userName, std::string_view groupName)
{
    QSX_TRY_ASSIGN(auto u, user(userName));
    QSX_TRY_ASSIGN(auto g, group(groupName));
    // The primary group counts without a listing: a user with gid 20 is in staff even if its
    // member list lacks the name. An unknown user or group is an error, not false.
    return u.gid == g.gid || std::find(g.members.begin(), g.members.end(), u.name) != g.members.end();
}

Result<void> Directory::addMember(std::string_view groupName, std::string_view userName)
{
    QSX_TRY_ASSIGN(auto lock, NodeLock::acquire());
    QSX_TRY(seedLocked());
    QSX_TRY(requireUser(userName));
    QSX_TRY_ASSIGN(auto g, readRecord(RecordType::Groups, groupName));
    Array& members = g.attributes[kGroupMembership];
    // Already a member: success without a write. If the group had no member list, the lookup above
    // has just created an empty one in memory.
    if (std::find(members.begin(), members.end(), Value(std::string(userName))) != members.end())
        return {};
    members.emplace_back(std::string(userName));
    return writeRecord(g);
}

// The user need not exist, so a leftover name can still be cleared from a group. Removing someone
// who is not a member succeeds without a write.
Result<void> Directory::removeMember(std::string_view groupName, std::string_view userName)
{
    QSX_TRY_ASSIGN(auto lock, NodeLock::acquire());
    QSX_TRY_ASSIGN(auto g, readRecord(RecordType::Groups, groupName));
    Array& members = g.attributes[kGroupMembership];
    auto end = std::remove(members.begin(), members.end(), Value(std::string(userName)));
    if (end == members.end())
        return {};
    members.erase(end, members.end());
    return writeRecord(g);
}

// Every failure gives plain false, so the caller cannot tell an unknown user from a wrong password
// or a damaged file.
bool Directory::verifyPassword(std::string_view name, std::string_view password)
{
    if (!isValidRecordName(name) || !requireUser(name))
        return false;
    auto path = shadowPath(name);
    if (!path)
        return false;
    auto plist = readPropertyListFile(*path);
    if (!plist)
        return false;
    const Value* entry = plist->find(kHashKey);
    const Value* entropy = entry ? entry->find("entropy") : nullptr;
    const Value* salt = entry ? entry->find("salt") : nullptr;
    const Value* iterations = entry ? entry->find("iterations") : nullptr;
    // Kinds are checked before use, because data() yields a null pointer for a value of another
    // kind.
    if (!entropy || !entropy->data() || !salt || !salt->data() || !iterations || !iterations->isNumber())
        return false;
    const std::int64_t n = iterations->int64Value();
    // The bounds keep the count within the int that pbkdf2 passes on, and stop a damaged file from
    // causing an endless computation.
    if (n < 1 || n > 10'000'000 || entropy->data()->size() != kHashBytes)
        return false;
    Data computed = pbkdf2(password, *salt->data(), static_cast<std::uint32_t>(n));
    // The size is tested first because a failed pbkdf2 returns nothing to compare. CRYPTO_memcmp
    // takes the same time wherever the bytes differ, so timing does not show how much of the hash
    // matched.
    return computed.size() == kHashBytes && CRYPTO_memcmp(computed.data(), entropy->data()->data(), kHashBytes) == 0;
}

Result<void> Directory::setPassword(std::string_view name, std::string_view password)
{
    if (!isValidRecordName(name))
        return posixError(DarwinErrno::kEINVAL, "bad user name");
    // Without the lock, deleteUser could run between the check and the write and leave a hash with
    // no user.
    QSX_TRY_ASSIGN(auto lock, NodeLock::acquire());
    QSX_TRY(requireUser(name));
    return writeShadow(name, password);
}

// An empty attribute selects every record, and a limit of 0 means no limit. Results come in name
// order, so limit 1 gives the first match by name. Comparison is exact and case-sensitive, and
// values that are not strings do not match.
Result<std::vector<Record>> Directory::query(RecordType type, std::string_view attribute, std::string_view value, std::size_t limit)
{
    ensureSeeded();
    QSX_TRY_ASSIGN(auto records, allRecords(type));
    std::vector<Record> out;
    for (Record& r : records) {
        if (!attribute.empty()) {
            auto it = r.attributes.find(std::string(attribute));
            if (it == r.attributes.end())
                continue;
            const bool match = std::any_of(it->second.begin(), it->second.end(),
                [&](const Value& v) { return v.string() && *v.string() == value; });
            if (!match)
                continue;
        }
        out.push_back(std::move(r));
        if (limit && out.size() >= limit)
            break;
    }
    return out;
}

Result<Record> Directory::record(RecordType type, std::string_view name)
{
    ensureSeeded();
    return readRecord(type, name);
}

// Replaces the complete list of values; an empty list deletes the attribute. All values are
// checked before the lock is taken, so a refused call changes nothing.
Result<void> Directory::setAttribute(RecordType type, std::string_view name, std::string_view attribute, Array values)
{
    // The record name is tied to the file name, and writeRecord would overwrite it anyway.
    if (attribute.empty() || attribute == kRecordName)
        return posixError(DarwinErrno::kEINVAL, "the record name cannot be set");
    for (const Value& v : values) {
        const bool dataAttribute = attribute == kJPEGPhoto;
        if (dataAttribute ? !(v.data() || v.string()) : !v.string())
            return posixError(DarwinErrno::kEINVAL, "a value of kind " + std::string(Value::kindName(v.kind())) + " for " + std::string(attribute));
        // string() cannot be null here, since the check above lets only the photo hold other data.
        // "501" and "-2" pass, "4294967296" and "abc" do not.
        if ((attribute == kUniqueID || attribute == kPrimaryGroupID) && !parseId(*v.string()))
            return posixError(DarwinErrno::kEINVAL, std::string(attribute) + " must be a decimal integer of 32 bits");
    }
    QSX_TRY_ASSIGN(auto lock, NodeLock::acquire());
    QSX_TRY_ASSIGN(auto r, readRecord(type, name));
    if (values.empty())
        r.attributes.erase(std::string(attribute));
    else
        r.attributes[std::string(attribute)] = std::move(values);
    return writeRecord(r);
}

namespace {

// The file layer takes owners and groups by name, as a Mac's file manager does: in every process that
// links the directory, the names of its users and groups resolve too.
[[maybe_unused]] const bool s_accountsInstalled = [] {
    files::setAccountResolver([](files::AccountKind kind, const std::string& name) -> std::optional<std::uint32_t> {
        // Names that cannot be records are answered without touching the disk, whereas the lookups
        // below may seed the directory.
        if (!Directory::isValidRecordName(name))
            return std::nullopt;
        if (kind == files::AccountKind::User) {
            auto user = Directory::user(name);
            return user ? std::optional<std::uint32_t>(user->uid) : std::nullopt;
        }
        auto group = Directory::group(name);
        return group ? std::optional<std::uint32_t>(group->gid) : std::nullopt;
    });
    // The value is unused; the constant exists so that its initializer runs at load time.
    return true;
}();

} // namespace

} // namespace qsx::directory

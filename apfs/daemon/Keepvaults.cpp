// Keepvault volumes: volumes of the startup container, made with diskutil, whose contents the whole-computer
// freeze leaves alone. The list "Keepvaults" in the preferences is the daemon's only record of them.
//
// A request is checked whole before anything happens, so that a bad name never becomes a path or a
// volume. A name being created is claimed for the whole create, so two creates of one name cannot both
// pass the existence check and record one volume twice. Once diskutil has run, every failure deletes the
// new volume again: a volume without its list entry would be frozen like any other and lose its users'
// files at the next restart.
#include "apfs/daemon/QuiescorDaemon.h"

#include "QSXConstants.h"
#include "apfs/daemon/ChildTool.h"
#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/services/directory/Directory.h"
#include "platform/services/disk/DiskArbitration.h"
#include "platform/services/disk/DiskTypes.h"
#include "platform/services/disk/VolumeResources.h"

#include <algorithm>
#include <future>
#include <mutex>
#include <set>

namespace qsx::quiescord {

namespace {

constexpr const char* kDiskutilPath = "/usr/sbin/diskutil";
constexpr const char* kVolumesFolder = "/Volumes/";
// Octal, so 4095: the nine read, write and execute bits plus set-user-ID, set-group-ID and sticky.
// A mode of 0755 (493) passes, 010000 (4096) is refused.
constexpr std::uint64_t kHighestPermissions = 07777;
constexpr std::size_t kLongestName = 255; // bytes of an APFS volume name

const Logger& log()
{
    static const Logger log(kLogSubsystem, "XPC");
    return log;
}

using ToolRun = QuiescorDaemon::ToolRun;

// Guards s_runner, which setToolRunnerForTesting() may replace while a create or remove on another
// thread is about to use it.
std::mutex s_runnerMutex;
QuiescorDaemon::ToolRunner s_runner;

// Runs diskutil with the arguments and waits for its result. A runner set for testing takes the
// place of the real child process; with an empty one runChildTool() is used.
ToolRun runTool(const std::vector<std::string>& arguments)
{
    QuiescorDaemon::ToolRunner runner;
    {
        // Only the copy is made under the lock. The run itself may last until the timeout, and
        // holding the mutex that long would block other runs and the setter.
        std::lock_guard lock(s_runnerMutex);
        runner = s_runner;
    }
    return runner ? runner(kDiskutilPath, arguments, QuiescorDaemon::kDiskutilTimeout)
                  : runChildTool(kDiskutilPath, arguments, QuiescorDaemon::kDiskutilTimeout);
}

// Names of the creates under way. A claim lasts until its create has replied.
class NameClaim {
public:
    // Returns null when the folded name is already claimed. No NameClaim is built in that case, so
    // no destructor runs that could release the other create's claim.
    static std::shared_ptr<NameClaim> take(const std::string& name)
    {
        std::lock_guard lock(s_mutex);
        // The insert is both test and claim, in one step under the lock. With "Work" claimed, a
        // request for "work" folds to the same entry, second is false and the request loses.
        if (!s_names.insert(folded(name)).second)
            return nullptr;
        return std::shared_ptr<NameClaim>(new NameClaim(folded(name)));
    }
    // Erases the folded form that take() inserted. It runs when the last shared_ptr goes, which is
    // when the Creation holding it is released.
    ~NameClaim()
    {
        std::lock_guard lock(s_mutex);
        s_names.erase(m_name);
    }

private:
    explicit NameClaim(std::string name) : m_name(std::move(name)) { }
    // Mount points under /Volumes differ by more than case on a Mac.
    static std::string folded(std::string name)
    {
        // The lambda takes unsigned char because std::tolower is undefined for negative values,
        // which bytes of a non-ASCII name would be where char is signed.
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return name;
    }
    std::string m_name;
    static inline std::mutex s_mutex;
    static inline std::set<std::string> s_names;
};

// The checked form of a request: parseRequest() hands one out only after the name, the mode and
// both accounts have passed, so later steps use the fields without testing them again.
struct KeepvaultRequest {
    std::string name;
    std::string group;
    // Owner of the volume's root: root for a global Keepvault, otherwise the user whose account
    // name is the Keepvault's name.
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint32_t mode = 0;
    bool isGlobal = false;
    // Where the volume is expected to be mounted, for example "/Volumes/Work" for "Work". The name
    // must have passed isPlainFileName() first, as it is appended unchanged.
    std::string path() const { return kVolumesFolder + name; }
};

ErrorObject invalidRequest(const std::string& why) { return posixError(DarwinErrno::kEINVAL, "Keepvault request: " + why); }

// Every value the create needs, checked before any work.
Result<KeepvaultRequest> parseRequest(const std::optional<Dictionary>& request)
{
    if (!request)
        return invalidRequest("no request");
    KeepvaultRequest r;
    const Value* name = find(*request, kKeepvaultNameKey);
    if (!name || !name->string())
        return invalidRequest("no name");
    r.name = *name->string();
    // size() counts bytes, not characters: a name of 128 two-byte UTF-8 letters is 256 bytes long
    // and is refused.
    if (!files::isPlainFileName(r.name) || r.name.size() > kLongestName)
        return invalidRequest("bad name");
    const Value* group = find(*request, kKeepvaultGroupKey);
    if (!group || !group->string())
        return invalidRequest("no group");
    r.group = *group->string();
    const Value* permissions = find(*request, kKeepvaultPermissionsKey);
    // Narrower than the isNumber() test used for IsGlobal: only the two integer kinds are taken,
    // so the mode is never the result of rounding a fraction.
    if (!permissions || (permissions->kind() != Value::Kind::Integer && permissions->kind() != Value::Kind::Unsigned))
        return invalidRequest("no permissions");
    // The conditional binds weaker than ||, so both tests before the colon belong to the signed
    // case. There -1 is refused by its sign before it is looked at as an unsigned number; an
    // unsigned value needs the upper bound only.
    if (permissions->kind() == Value::Kind::Integer ? permissions->int64Value() < 0 || permissions->uint64Value() > kHighestPermissions
                                                    : permissions->uint64Value() > kHighestPermissions)
        return invalidRequest("permissions out of range");
    // The cast loses nothing, since the value is at most 4095 here.
    r.mode = static_cast<std::uint32_t>(permissions->uint64Value());
    const Value* isGlobal = find(*request, kKeepvaultIsGlobalKey);
    if (!isGlobal || !isGlobal->isNumber())
        return invalidRequest("no IsGlobal");
    r.isGlobal = isGlobal->boolValue();
    // The accounts must exist now: a volume whose owner cannot be set would be left with the wrong one.
    auto gid = directory::Directory::group(r.group);
    if (!gid)
        return invalidRequest("unknown group");
    r.gid = gid->gid;
    // A user Keepvault must therefore be named exactly like an existing account: without an
    // account called "work", the request for a user Keepvault "work" ends as "unknown owner".
    auto uid = directory::Directory::user(r.isGlobal ? std::string_view("root") : std::string_view(r.name));
    if (!uid)
        return invalidRequest("unknown owner");
    r.uid = uid->uid;
    return r;
}

// The BSD name of the whole disk under `disk`, or nothing.
std::optional<std::string> wholeDiskName(const disk::DADiskRef& disk)
{
    // A null disk, a missing description and a name that is no string all end in the same empty
    // result, so callers may pass the outcome of a failed lookup straight in.
    disk::DADiskRef whole = disk ? disk::DADiskCopyWholeDisk(disk) : nullptr;
    auto description = whole ? disk::DADiskCopyDescription(whole) : std::nullopt;
    const Value* name = description ? find(*description, disk::kDADiskDescriptionMediaBSDNameKey) : nullptr;
    if (!name || !name->string())
        return std::nullopt;
    return *name->string();
}

std::optional<std::string> volumeUUID(const disk::DADiskRef& disk)
{
    auto description = disk ? disk::DADiskCopyDescription(disk) : std::nullopt;
    const Value* uuid = description ? find(*description, disk::kDADiskDescriptionVolumeUUIDKey) : nullptr;
    // An empty string counts as no UUID. Otherwise it could be stored in the list and later match
    // another volume that reports none.
    if (!uuid || !uuid->string() || uuid->string()->empty())
        return std::nullopt;
    std::string text = *uuid->string();
    // Create stores this upper-case form and remove compares with it by plain string equality, so
    // both have to get their UUID from this function.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// The volume mounted at `path` when it is one of `container`'s, by BSD name.
std::optional<std::string> volumeOfContainerAt(const std::string& path, const std::string& container)
{
    disk::DASessionRef session = disk::DASessionCreate();
    disk::DADiskRef disk = session ? disk::DADiskCreateFromVolumePath(session, path) : nullptr;
    // An unknown whole disk is an empty optional, which is unequal to any container name, so it is
    // refused as well. With container "disk3", a volume of "disk4" mounted at the path yields
    // nothing.
    if (!disk || wholeDiskName(disk) != container)
        return std::nullopt;
    // The returned C string belongs to the disk object, so it is copied into a std::string before
    // the disk is released at the end of the function.
    const char* bsd = disk::DADiskGetBSDName(disk);
    return bsd ? std::optional<std::string>(bsd) : std::nullopt;
}

// Owner, group and mode of the volume's root, by the numbers the accounts had when checked.
Result<void> setRootAttributes(const std::string& path, std::uint32_t uid, std::uint32_t gid, std::uint32_t mode)
{
    return files::setAttributes(path, uid, gid, mode);
}

} // namespace

void QuiescorDaemon::setToolRunnerForTesting(ToolRunner runner)
{
    // A run that has already copied the old runner finishes with it; the new one counts from the
    // next runTool() call. Passing an empty runner brings back the real diskutil.
    std::lock_guard lock(s_runnerMutex);
    s_runner = std::move(runner);
}

// ---- create ---------------------------------------------------------------------------------------------

namespace {

// One create on its way through the queues; the claim on its name goes with it.
struct Creation {
    // Not owned. Blocks on both queues use it until the reply, so the daemon has to outlive the
    // creates it started.
    QuiescorDaemon* daemon = nullptr;
    KeepvaultRequest request;
    // Held for its destructor alone. Each queued step captures the shared Creation, so the name
    // stays taken until the last step has let go of it.
    std::shared_ptr<NameClaim> claim;
    QuiescorDaemon::KeepvaultReply reply;
    // BSD name of the startup container. Empty until addVolume() has found it, and undoCreation()
    // relies on it, so nothing may be undone before that point.
    std::string container;

    void answer(std::optional<std::string> uuid, std::optional<ErrorObject> error) const
    {
        if (reply)
            reply(std::move(uuid), std::move(error));
    }
};

// Deletes the volume a failed create made (concurrent queue), then replies the failure.
void undoCreation(const std::shared_ptr<Creation>& c, std::optional<std::string> bsdName, ErrorObject error)
{
    // After a timeout or a failed exit the caller has no BSD name, yet diskutil may have made the
    // volume already. It is then looked up by its mount point, and the container check keeps a
    // volume of another disk from being deleted in its place.
    if (!bsdName)
        bsdName = volumeOfContainerAt(c->request.path(), c->container);
    if (bsdName) {
        ToolRun run = runTool({ "apfs", "deleteVolume", *bsdName });
        // A failed delete is only logged. The caller still gets the error that made the create
        // fail, which is the one that explains the request's outcome.
        if (run.launchError || run.timedOut || run.reason != TaskTerminationReason::Exit || run.status != 0)
            log().error("Could not delete volume \"%{public}@\" of a failed create", c->request.name);
    }
    // The reply comes after the delete, with the claim still held, so another create of this name
    // cannot start while the old volume is being removed.
    c->answer(std::nullopt, std::move(error));
}

void failAfterVolume(const std::shared_ptr<Creation>& c, std::optional<std::string> bsdName, ErrorObject error)
{
    // Called from the preferences queue. The delete waits for diskutil, which would hold up every
    // other reader and writer of the preferences, so it moves to the concurrent queue.
    QuiescorDaemon::concurrentQueue().async([c, bsdName = std::move(bsdName), error = std::move(error)] { undoCreation(c, bsdName, error); });
}

// Steps 2 to 6 and the list entry: diskutil, the new volume's UUID, its root, the preference.
void addVolume(const std::shared_ptr<Creation>& c)
{
    const KeepvaultRequest& r = c->request;
    const std::string path = r.path();
    {
        // The startup container is found through the volume mounted at "/". Nothing has been made
        // yet, so a failure here is answered directly, without undoCreation().
        disk::DASessionRef session = disk::DASessionCreate();
        disk::DADiskRef root = session ? disk::DADiskCreateFromVolumePath(session, "/") : nullptr;
        auto container = wholeDiskName(root);
        if (!container) {
            log().error("Could not find container device");
            c->answer(std::nullopt, posixError(DarwinErrno::kEIO));
            return;
        }
        c->container = *container;
    }

    ToolRun run = runTool({ "apfs", "addVolume", c->container, "APFS", r.name });
    // The tool never ran, so there is no volume to delete. The three failures after this one go
    // through undoCreation(), because diskutil did start and may have got as far as making the
    // volume.
    if (run.launchError) {
        log().error("Add volume task for %{public}@ failed to launch", r.name);
        c->answer(std::nullopt, *run.launchError);
        return;
    }
    if (run.timedOut) {
        log().error("Add volume task for %{public}@ timed out", r.name);
        undoCreation(c, std::nullopt, posixError(DarwinErrno::kETIMEDOUT));
        return;
    }
    if (run.reason != TaskTerminationReason::Exit) {
        log().error("Add volume task for %{public}@ exited with uncaught signal", r.name);
        undoCreation(c, std::nullopt, posixError(DarwinErrno::kEIO));
        return;
    }
    if (run.status != 0) {
        log().error("Add volume task for %{public}@ failed", r.name);
        undoCreation(c, std::nullopt, posixError(DarwinErrno::kEIO));
        return;
    }

    std::optional<std::string> bsdName = volumeOfContainerAt(path, c->container);
    std::optional<std::string> uuid;
    // The UUID is read through the BSD name just matched to the container rather than through the
    // path again, so both values describe the same volume.
    if (bsdName) {
        disk::DASessionRef session = disk::DASessionCreate();
        uuid = session ? volumeUUID(disk::DADiskCreateFromBSDName(session, *bsdName)) : std::nullopt;
    }
    if (!uuid) {
        log().error("Could not get UUID for %{public}s", path);
        undoCreation(c, bsdName, posixError(DarwinErrno::kEIO));
        return;
    }

    // Done before the list entry is written, so that a Keepvault in the list already has its
    // owner, group and mode.
    if (auto set = setRootAttributes(path, r.uid, r.gid, r.mode); !set) {
        log().error("Error setting permissions on %{public}s: %{public}@", path, errorDescription(set.error()));
        undoCreation(c, bsdName, set.error());
        return;
    }

    // Read, change and write happen in one block on the preferences queue, so no other block there
    // can write in between and have its change overwritten. The copy read earlier for the name
    // check may be out of date by now.
    QuiescorDaemon::prefsQueue().async([c, bsdName, uuid = *uuid] {
        ErrorObject error;
        auto preferences = c->daemon->readPreferencesWithError(&error);
        if (!preferences) {
            failAfterVolume(c, bsdName, error);
            return;
        }
        // operator[] adds the key when it is missing. The new empty value is no array, so the
        // first Keepvault and a value of the wrong type both start from a fresh list.
        Value& list = (*preferences)[kPreferenceKeepvaultsKey];
        if (!list.isArray())
            list = Value(Array {});
        list.array()->push_back(Value(Dictionary {
            { kKeepvaultNameKey, Value(c->request.name) },
            { kKeepvaultUUIDKey, Value(uuid) },
            { kKeepvaultIsGlobalKey, Value(c->request.isGlobal) },
        }));
        // failAfterVolume() sends the reply in this case, so the block returns without answering;
        // the success reply below waits until the entry has been written.
        if (!c->daemon->writePreferences(*preferences, &error)) {
            failAfterVolume(c, bsdName, error);
            return;
        }
        if (c->request.isGlobal)
            log().log("Created Global Keepvault");
        else
            log().log("Created User Keepvault \"%{public}@\"", c->request.name);
        c->answer(uuid, std::nullopt);
    });
}

bool listsName(const Dictionary& preferences, const std::string& name)
{
    // A missing list, or a value that is no array, counts as an empty one. Entries without a name
    // string are passed over.
    const Value* list = find(preferences, kPreferenceKeepvaultsKey);
    if (!list || !list->array())
        return false;
    return std::any_of(list->array()->begin(), list->array()->end(), [&](const Value& entry) {
        const Value* n = entry.find(kKeepvaultNameKey);
        return n && n->string() && *n->string() == name;
    });
}

} // namespace

void QuiescorDaemon::createKeepvault(std::optional<Dictionary> request, KeepvaultReply reply)
{
    // The checks look up accounts and the file system, so they run here instead of on the caller's
    // thread. The request then goes to the preferences queue for the list, and back to this queue
    // for diskutil.
    concurrentQueue().async([this, request = std::move(request), reply = std::move(reply)] {
        auto parsed = parseRequest(request);
        if (!parsed) {
            log().error("Keepvault request refused: %{public}@", errorDescription(parsed.error()));
            // There is no Creation yet whose answer() would test for an empty reply, so it is
            // tested here.
            if (reply)
                reply(std::nullopt, parsed.error());
            return;
        }
        auto c = std::make_shared<Creation>();
        c->daemon = this;
        c->request = std::move(*parsed);
        c->reply = reply;
        auto exists = [c] {
            log().error("Volume \"%{public}@\" already exists", c->request.name);
            c->answer(std::nullopt, posixError(DarwinErrno::kEEXIST));
        };
        c->claim = NameClaim::take(c->request.name);
        // The claim comes first: were the path tested before it, two creates could both find it
        // free. A lost claim and an existing path get the same EEXIST reply.
        if (!c->claim || files::exists(c->request.path())) {
            exists();
            return;
        }
        // A listed Keepvault that is not mounted keeps its name too.
        prefsQueue().async([c, exists] {
            ErrorObject error;
            auto preferences = c->daemon->readPreferencesWithError(&error);
            if (!preferences) {
                c->answer(std::nullopt, error);
                return;
            }
            if (listsName(*preferences, c->request.name)) {
                exists();
                return;
            }
            // Back to the concurrent queue, since diskutil would otherwise block the preferences
            // queue. The claim inside the Creation covers the gap between this check and the new
            // list entry.
            concurrentQueue().async([c] { addVolume(c); });
        });
    });
}

// ---- remove ---------------------------------------------------------------------------------------------

void QuiescorDaemon::removeKeepvault(std::optional<Url> volume, ErrorReply reply)
{
    auto answer = [reply](std::optional<ErrorObject> error) {
        if (reply)
            reply(std::move(error));
    };
    concurrentQueue().async([this, volume = std::move(volume), answer] {
        // A missing URL and one without a file path both become the empty string, which is refused
        // below before any disk lookup.
        const std::string path = volume ? disk::pathOfFileUrl(*volume).value_or(std::string()) : std::string();
        auto notKeepvault = [path, answer](std::optional<ErrorObject> error) {
            log().error("\"%{public}s\" is not a Keepvault", path);
            answer(error ? *error : posixError(DarwinErrno::kENOENT));
        };
        if (path.empty()) {
            notKeepvault(std::nullopt);
            return;
        }
        auto isVolume = disk::isVolume(path);
        if (!isVolume) {
            notKeepvault(isVolume.error());
            return;
        }
        // A path that is no volume leaves the session null. Disk and UUID then come out empty too,
        // and the request ends as ENOENT; an error from isVolume() itself was already passed on
        // above.
        disk::DASessionRef session = *isVolume ? disk::DASessionCreate() : nullptr;
        disk::DADiskRef disk = session ? disk::DADiskCreateFromVolumePath(session, path) : nullptr;
        auto uuid = volumeUUID(disk);
        if (!uuid) {
            notKeepvault(std::nullopt);
            return;
        }
        prefsQueue().async([this, path, uuid = *uuid, answer, notKeepvault] {
            ErrorObject error;
            auto preferences = readPreferencesWithError(&error);
            if (!preferences) {
                answer(error);
                return;
            }
            const Value* list = find(*preferences, kPreferenceKeepvaultsKey);
            std::optional<Value> entry;
            if (list && list->array())
                for (const Value& e : *list->array())
                    if (const Value* u = e.find(kKeepvaultUUIDKey); u && u->string() && *u->string() == uuid) {
                        // Copied, because the preferences it points into are gone once this block
                        // ends, while the later blocks still need the entry.
                        entry = e;
                        break;
                    }
            if (!entry) {
                notKeepvault(std::nullopt);
                return;
            }
            // Reached only for a listed UUID, so a volume outside the list is never given to
            // diskutil. The delete runs away from the preferences queue, as in the create.
            concurrentQueue().async([this, path, entry = *entry, answer] {
                ToolRun run = runTool({ "apfs", "deleteVolume", path });
                // Every failed run returns before the list is touched, so the Keepvault stays
                // listed and the removal can be requested again.
                if (run.launchError) {
                    log().error("Delete volume task for \"%{public}s\" failed to launch", path);
                    answer(*run.launchError);
                    return;
                }
                if (run.timedOut) {
                    log().error("Delete volume task for \"%{public}s\" timed out", path);
                    answer(posixError(DarwinErrno::kETIMEDOUT));
                    return;
                }
                if (run.reason != TaskTerminationReason::Exit) {
                    log().error("Delete volume task for \"%{public}s\" exited with uncaught signal", path);
                    answer(posixError(DarwinErrno::kEINTR));
                    return;
                }
                if (run.status != 0) {
                    log().error("Delete volume task for \"%{public}s\" failed", path);
                    answer(posixError(DarwinErrno::kEIO));
                    return;
                }
                prefsQueue().async([this, entry, answer] {
                    ErrorObject error;
                    // Read afresh: other Keepvaults may have been added or removed while diskutil
                    // ran, and writing back the earlier copy would undo those changes.
                    auto preferences = readPreferencesWithError(&error);
                    if (!preferences) {
                        answer(error);
                        return;
                    }
                    Value& list = (*preferences)[kPreferenceKeepvaultsKey];
                    if (!list.isArray())
                        list = Value(Array {});
                    Array& entries = *list.array();
                    // Compares whole entries, not just UUIDs. From A, B, C with B deleted,
                    // std::remove moves C forward and erase cuts the tail, leaving A, C in order.
                    // If the entry has gone in the meantime, nothing is erased.
                    entries.erase(std::remove(entries.begin(), entries.end(), entry), entries.end());
                    if (!writePreferences(*preferences, &error)) {
                        answer(error);
                        return;
                    }
                    const Value* isGlobal = entry.find(kKeepvaultIsGlobalKey);
                    const Value* name = entry.find(kKeepvaultNameKey);
                    // The flag only picks the log line; an entry without it is logged as a user
                    // Keepvault, with an empty name if that is missing too.
                    if (isGlobal && isGlobal->boolValue())
                        log().log("Deleted Global Keepvault");
                    else
                        log().log("Deleted User Keepvault \"%{public}@\"", name && name->string() ? *name->string() : std::string());
                    answer(std::nullopt);
                });
            });
        });
    });
}

// ---- list -----------------------------------------------------------------------------------------------

void QuiescorDaemon::getKeepvaults(std::function<void(std::optional<Array>, std::optional<ErrorObject>)> reply)
{
    if (!reply)
        return;
    // On the preferences queue, so the list is read between complete updates. A Keepvault whose
    // create has not yet written its entry does not appear.
    prefsQueue().async([this, reply = std::move(reply)] {
        ErrorObject error;
        auto preferences = readPreferencesWithError(&error);
        if (!preferences) {
            reply(std::nullopt, error);
            return;
        }
        const Value* list = find(*preferences, kPreferenceKeepvaultsKey);
        // Without a stored list both arguments are empty. The caller has to look at the error to
        // tell this from a failed read, because the array is missing in either case.
        reply(list && list->array() ? std::optional<Array>(*list->array()) : std::nullopt, std::nullopt);
    });
}

} // namespace qsx::quiescord

// The freeze and thaw methods of the connection handler: the real volume behind a URL, the volume
// values and snapshot list, the computer's status, and freezing and thawing the computer or one volume.
#include "apfs/daemon/DaemonConnectionHandler.h"

#include "apfs/daemon/SnapshotListing.h"

#include "QSXConstants.h"
#include "apfs/daemon/VolumeStateValues.h"
#include "platform/core/Errors.h"
#include "platform/core/OSVersion.h"
#include "platform/services/disk/DiskArbitration.h"
#include "platform/services/disk/DiskRegistry.h"
#include "platform/services/disk/DiskTypes.h"
#include "platform/services/disk/Snapshots.h"
#include "platform/services/disk/VolumeResources.h"

#include <algorithm>
#include <cerrno>
#include <vector>

namespace qsx::quiescord {

using namespace daemonproto;

namespace {

// Answers what a client asks about frozen and thawed volumes, and freezes or thaws a volume
// through its APFS snapshots and the daemon's preferences. A volume's state lives in two places,
// the name of its snapshot and the "Frozen" and "ThawedVolumes" preferences, so freezing or
// thawing one volume handles both inside a single barrier block and writes the preferences last.
// Value and status reads start on the freeze queue and move to the preferences queue when they
// need a setting. Requests for the whole computer are passed on to the daemon. The binding at the
// end connects these methods to the protocol and puts the freezes and thaws behind a right or a
// password.
constexpr const char* kURLErrorDomain = "NSURLErrorDomain";
constexpr std::int64_t kURLErrorCannotFindHost = -1008; // what the volume's missing UUID is reported as
constexpr const char* kRoleKey = "Role";
constexpr const char* kVolGroupUUIDKey = "VolGroupUUID";

// The match is exact and case-sensitive, and entries that are not strings are passed over. A
// missing list answers false, the same as a list without the role.
bool roleContains(const std::optional<Array>& roles, std::string_view role)
{
    if (!roles)
        return false;
    return std::any_of(roles->begin(), roles->end(), [&](const Value& v) { return v.string() && *v.string() == role; });
}

// Takes a raw registry property: a missing one, or one that is not an array, answers false. The
// array is wrapped in an optional Array so that the call picks the overload above instead of this
// one again.
bool roleContains(const std::optional<Value>& roles, std::string_view role)
{
    return roles && roles->array() && roleContains(std::optional<Array>(*roles->array()), role);
}

// A missing key list contains nothing, so a request without keys gets no optional values.
bool keysContain(const std::optional<Array>& keys, std::string_view key)
{
    return keys && std::any_of(keys->begin(), keys->end(), [&](const Value& v) { return v.string() && *v.string() == key; });
}

// "Frozen" as a number: missing or of another kind is set to NO.
void normaliseFrozen(Dictionary& preferences)
{
    const Value* frozen = find(preferences, kPreferenceFrozenKey);
    if (!frozen || !frozen->isNumber())
        preferences[kPreferenceFrozenKey] = Value(false);
}

// Reads without changing the dictionary. A missing value, or one that is not a number, counts as
// not frozen, which agrees with what normaliseFrozen would store.
bool isFrozenSet(const Dictionary& preferences)
{
    const Value* frozen = find(preferences, kPreferenceFrozenKey);
    return frozen && frozen->isNumber() && frozen->boolValue();
}

// "ThawedVolumes" as an array (replaced by an empty one when it is anything else).
Array& thawedVolumes(Dictionary& preferences)
{
    // The returned reference points into the caller's dictionary, so edits to the list land in the
    // preferences that are written later. It must not be used after that dictionary is gone or its
    // entry is replaced.
    Value& list = preferences[kPreferenceThawedVolumesKey];
    if (!list.isArray())
        list = Value(Array {});
    return *list.array();
}

// Makes two spellings of a mount point comparable: "/Volumes/A/" and "/Volumes/A" both give
// "/Volumes/A". The size test keeps the root path "/" from becoming empty. Nothing else is
// normalised, neither links nor "..".
std::string canonicalPath(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Closes a volume root opened with openVolumeRoot at the end of its scope, keeping errno.
class VolumeRoot {
public:
    // Opening can fail, and the constructor does not report it: callers test fd() for a negative
    // value and read errno at once, before another call can change it.
    explicit VolumeRoot(const std::string& path) : m_fd(disk::openVolumeRoot(path)) { }
    ~VolumeRoot()
    {
        if (m_fd >= 0) {
            // The close may set errno itself, and a caller may still need the value left by the
            // snapshot call that failed inside this scope.
            const int saved = errno;
            disk::closeVolumeRoot(m_fd);
            errno = saved;
        }
    }
    // Two copies would close the same descriptor twice, and the second close could hit a
    // descriptor opened since for something else.
    VolumeRoot(const VolumeRoot&) = delete;
    VolumeRoot& operator=(const VolumeRoot&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

// ---- the real volume ------------------------------------------------------------------------------------

std::optional<Url> DaemonConnectionHandler::realURLForVolume(const std::optional<Url>& volume, ErrorObject* error) const
{
    // Callers may pass a null error pointer; then the empty result is the only sign of failure.
    // Otherwise the code matters: ENOTSUP stands for a volume whose role is not handled, and
    // callers test for it, so other failures here use other codes.
    auto fail = [&](ErrorObject e) -> std::optional<Url> {
        if (error)
            *error = std::move(e);
        return std::nullopt;
    };
    if (!volume) {
        log().error("Error getting real URL: URL is nil");
        return fail(cocoaError(CocoaError::FileReadInvalidFileName));
    }
    disk::DASessionRef session = disk::DASessionCreate();
    if (!session) {
        log().error("Error getting real URL: Could not create disk arbitration session");
        return fail(posixError(DarwinErrno::kENOMEM));
    }
    // A URL that has no file path ends in the same error as a path for which no disk is found.
    auto path = disk::pathOfFileUrl(*volume);
    disk::DADiskRef disk = path ? disk::DADiskCreateFromVolumePath(session, *path) : nullptr;
    if (!disk) {
        log().error("Error getting real URL: Could not get DADiskRef for volume");
        return fail(posixError(DarwinErrno::kENOMEM));
    }
    auto roles = QuiescorDaemon::copyVolumeRole(disk);
    // A volume without a role, or one that already is a Data volume, is its own real volume, and
    // its URL is returned unchanged. Only a System volume is exchanged for another one below.
    if (!roles || roles->empty() || roleContains(roles, "Data"))
        return *volume;
    if (!roleContains(roles, "System")) {
        const Value& first = roles->front();
        log().debug("Volumes with \"%{public}@\" role are not supported", first.string() ? *first.string() : std::string());
        return fail(posixError(DarwinErrno::kENOTSUP));
    }
    // The split of the startup volume into a System and a Data volume came with macOS 10.15, so
    // there is no Data volume to look for on earlier systems.
    if (!isOperatingSystemAtLeastVersion({ 10, 15, 0 })) {
        log().debug("Volumes with \"System\" role are not supported on macOS 10.14 or lower");
        return fail(posixError(DarwinErrno::kENOTSUP));
    }

    // The Data volume of the System volume's group.
    auto notFound = [&]() {
        log().error("Error getting real URL: Could not find corresponding Data volume");
        return fail(cocoaError(CocoaError::FileReadNoSuchFile));
    };
    disk::IOMediaRef media = disk::DADiskCopyIOMedia(disk);
    std::optional<Value> group = media ? disk::IORegistryEntrySearchProperty(media, kVolGroupUUIDKey, false) : std::nullopt;
    if (!group)
        return notFound();
    // Selects the registry entries that carry the same group UUID. The System volume has that UUID
    // too, so the role still has to be tested on each match.
    Dictionary matching {
        { disk::kIOProviderClassKey, Value("IOService") },
        { disk::kIOPropertyMatchKey, Value(Dictionary { { kVolGroupUUIDKey, *group } }) },
    };
    std::vector<disk::IOMediaRef> matches;
    if (IOReturn r = disk::IOServiceGetMatchingServices(matching, matches); r != kIOReturnSuccess) {
        log().error("Could not get matching services: 0x%08X", static_cast<unsigned>(r));
        return notFound();
    }
    // The first match with the Data role decides the result. If it cannot be described or is not
    // mounted, the search ends with an error and does not go on to later matches. For a startup
    // volume given as "/", the result is the mount point of its Data volume, usually
    // /System/Volumes/Data.
    for (const auto& match : matches) {
        if (!roleContains(disk::IORegistryEntrySearchProperty(match, kRoleKey, true), "Data"))
            continue;
        disk::DADiskRef data = disk::DADiskCreateFromIOMedia(session, match);
        auto description = data ? disk::DADiskCopyDescription(data) : std::nullopt;
        if (!description) {
            log().error("Error getting real URL: Could not get description");
            return fail(posixError(DarwinErrno::kEIO));
        }
        // A disk that is not mounted has no volume path in its description, and without a path
        // there is no URL to return.
        const Value* mounted = find(*description, disk::kDADiskDescriptionVolumePathKey);
        if (!mounted || !mounted->url()) {
            log().error("Error getting real URL: Corresponding Data volume not mounted");
            return fail(cocoaError(CocoaError::FileReadNoSuchFile));
        }
        return *mounted->url();
    }
    return notFound();
}

// ---- values, snapshots, status --------------------------------------------------------------------------

void DaemonConnectionHandler::volumeValuesForKeys(std::optional<Url> volume, std::optional<Array> keys,
    std::function<void(std::optional<Dictionary>, std::optional<ErrorObject>)> reply)
{
    if (!reply)
        return;
    ErrorObject error;
    auto real = realURLForVolume(volume, &error);
    if (!real) {
        // An unsupported role is not a failure for this query, so it gets fixed values below.
        // Other errors go back to the caller.
        if (!isPosixError(error, DarwinErrno::kENOTSUP)) {
            reply(std::nullopt, error);
            return;
        }
        // A volume the product does not handle: thawed, without snapshots.
        Dictionary values;
        const std::pair<const char*, bool> unsupported[] = {
            { kQSXSupportsSnapshotsKey, false },
            { kQSXIsFrozenKey, false },
            { kQSXIsThawedKey, true },
            { kQSXRemountRequiredKey, false },
        };
        // Only values that were asked for are filled in. A request for kQSXIsThawedKey and
        // kQSXWillBeThawedKey gets just the first, as true, because the table has no entry for the
        // second.
        for (const auto& [key, value] : unsupported)
            if (keysContain(keys, key))
                values[key] = Value(value);
        reply(values, std::nullopt);
        return;
    }
    // Holding a shared pointer keeps the handler alive until the queued blocks have run, even if
    // the connection drops its own reference first.
    auto self = shared_from_this();
    QuiescorDaemon::freezeQueue().async([self, real = *real, keys = std::move(keys), reply = std::move(reply)] {
        ErrorObject error;
        auto values = quiescorValuesForKeys(real, keys.value_or(Array {}), &error);
        if (!values) {
            reply(std::nullopt, error);
            return;
        }
        // The preferences queue is entered only when this key was asked for; other requests are
        // complete here.
        if (!keysContain(keys, kQSXWillBeThawedKey)) {
            reply(std::move(values), std::nullopt);
            return;
        }
        // Whether the volume will be thawed is what the preferences list, not what its snapshots say.
        QuiescorDaemon::prefsQueue().async([self, real, values = std::move(*values), reply] {
            ErrorObject error;
            auto preferences = self->m_daemon.readPreferencesWithError(&error);
            if (!preferences) {
                reply(std::nullopt, error);
                return;
            }
            // The captured values are const inside this lambda, so the extra key is added to a
            // copy.
            Dictionary answer = values;
            const Value* list = find(*preferences, kPreferenceThawedVolumesKey);
            bool willBeThawed = false;
            // The volume's UUID is read only when there is a list to compare it with. Without
            // "ThawedVolumes", or when it is not an array, the answer is false and no volume read
            // can fail.
            if (list && list->array()) {
                auto path = disk::pathOfFileUrl(real);
                auto volumeValues = path ? disk::volumeValues(*path) : Result<disk::VolumeValues>(cocoaError(CocoaError::FileReadNoSuchFile));
                if (!volumeValues) {
                    log().error("Error getting volume UUID: %{public}@", errorDescription(volumeValues.error()));
                    reply(std::nullopt, volumeValues.error());
                    return;
                }
                const std::string& uuid = volumeValues->uuid;
                willBeThawed = std::any_of(list->array()->begin(), list->array()->end(),
                    [&](const Value& v) { return v.string() && *v.string() == uuid; });
            }
            answer[kQSXWillBeThawedKey] = Value(willBeThawed);
            reply(std::move(answer), std::nullopt);
        });
    });
}

// Runs directly on the calling thread, without a queue. The URL is opened as given and does not
// pass through realURLForVolume, so a System volume lists its own snapshots and not those of its
// Data volume.
void DaemonConnectionHandler::snapshotsForVolume(std::optional<Url> volume,
    std::function<void(std::optional<Array>, std::optional<ErrorObject>)> reply) const
{
    if (!reply)
        return;
    // A missing URL or one without a path becomes an empty path, so it fails in the open below and
    // is answered through the same error branch.
    std::optional<std::string> path = volume ? disk::pathOfFileUrl(*volume) : std::nullopt;
    VolumeRoot root(path.value_or(std::string()));
    if (root.fd() < 0) {
        // errno is copied first because the log call may change it before the reply is built.
        const int e = errno;
        log().error("Error in open: %{darwin.errno}d", e);
        reply(std::nullopt, posixError(static_cast<DarwinErrno>(e)));
        return;
    }
    auto listing = listSnapshots(root.fd());
    if (listing.error) {
        log().error("Error getting freeze points: %{darwin.errno}d", *listing.error);
        reply(std::nullopt, posixError(static_cast<DarwinErrno>(*listing.error)));
        return;
    }
    Array snapshots;
    for (const auto& entry : listing.entries) {
        Dictionary info;
        // A snapshot whose name or creation time is unknown stays in the list with that key left
        // out, so the number of entries still matches the listing.
        if (entry.name)
            info[kQSXSnapshotNameKey] = Value(*entry.name);
        // Only whole seconds are carried over; the nanoseconds are dropped.
        if (entry.created)
            info[kQSXSnapshotCreationKey] = Value(Date::fromUnix(static_cast<double>(entry.created->tv_sec)));
        snapshots.emplace_back(std::move(info));
    }
    reply(std::move(snapshots), std::nullopt);
}

void DaemonConnectionHandler::statusWithReply(std::function<void(std::int64_t, std::optional<ErrorObject>)> reply)
{
    if (!reply)
        return;
    // The reply has been checked by now, so readComputerStatus can call it without testing, also
    // when it starts itself again.
    readComputerStatus(std::move(reply));
}

void DaemonConnectionHandler::readComputerStatus(std::function<void(std::int64_t, std::optional<ErrorObject>)> reply)
{
    auto self = shared_from_this();
    QuiescorDaemon::freezeQueue().async([self, reply = std::move(reply)] {
        // The volumes are read here and the computer's setting on the preferences queue. A freeze or
        // thaw of the whole computer that runs between the two would pair volumes from before it with
        // the setting after it, a state the computer was never in: then both are read again.
        const std::uint64_t freezesAndThaws = self->m_daemon.computerFreezesAndThaws();
        // Starts as 3, no frozen volume seen. A frozen volume makes it 1, and a volume that cannot
        // be read makes it 0, but only while it is still 3.
        std::int64_t status = 3;
        bool remount = false;
        std::optional<ErrorObject> error;
        // Keeps the first error and ignores later ones. Once a frozen volume has set the status to
        // 1, an unreadable volume no longer changes it.
        auto unreadable = [&](ErrorObject e) {
            if (status == 3) {
                status = 0;
                error = std::move(e);
            }
        };
        for (const Url& url : self->m_daemon.mountedInternalVolumeURLs()) {
            auto path = disk::pathOfFileUrl(url);
            auto values = path ? disk::volumeValues(*path) : Result<disk::VolumeValues>(cocoaError(CocoaError::FileReadNoSuchFile));
            if (!values) {
                unreadable(values.error());
                continue;
            }
            // Hidden volumes do not count towards the status, except those with the Data role,
            // which hold the user's files although they may not be browsable. freezeVolume applies
            // the same test, so the status covers what can be frozen.
            if (!values->browsable && !roleContains(QuiescorDaemon::volumeRoleForURL(url), "Data"))
                continue;
            ErrorObject e;
            auto state = quiescorValuesForKeys(url, Array { Value(kQSXIsFrozenKey), Value(kQSXRemountRequiredKey) }, &e);
            if (!state) {
                unreadable(e);
                continue;
            }
            const Value* frozen = find(*state, kQSXIsFrozenKey);
            if (frozen && frozen->boolValue()) {
                // One frozen volume settles the question, so an error from a volume read earlier
                // is dropped. For example, unreadable then frozen goes 3, 0, 1 and ends without an
                // error.
                status = 1;
                error.reset();
            }
            const Value* remountRequired = find(*state, kQSXRemountRequiredKey);
            if (remountRequired && remountRequired->boolValue())
                remount = true;
        }
        // A pending remount adds 4 to a known status: 1 becomes 5 and 3 becomes 7. A status of 0
        // stays 0, since the volumes could not be judged.
        if (remount && status == 1)
            status = 5;
        else if (remount && status == 3)
            status = 7;

        QuiescorDaemon::prefsQueue().async([self, freezesAndThaws, status, error = std::move(error), reply] {
            // A changed count means that a freeze or thaw of the whole computer came in between,
            // so the volume results are thrown away and the reading starts again on the freeze
            // queue. The reply is not called for the discarded round.
            if (self->m_daemon.computerFreezesAndThaws() != freezesAndThaws) {
                self->readComputerStatus(reply);
                return;
            }
            ErrorObject readError;
            auto preferences = self->m_daemon.readPreferencesWithError(&readError);
            if (!preferences) {
                log().error("Could not read preferences (%ld): %{public}@", readError.code, errorDescription(readError));
                // Without the setting, the status found from the volumes alone is still given,
                // together with the read error.
                reply(status, readError);
                return;
            }
            if (isFrozenSet(*preferences)) {
                // With "Frozen" set, the setting outweighs what the volumes show: 1 and 3 both
                // answer 1, and 5 and 7 both answer 5. So a computer with no frozen volume and a
                // pending remount, status 7, is reported as 5. A status of 0 stays 0 and carries
                // the volume error.
                reply(status == 1 || status == 3 ? 1 : status == 5 || status == 7 ? 5 : 0, error);
                return;
            }
            // Here "Frozen" is not set. A volume that is frozen all the same contradicts the
            // setting, and this is reported as status 1 with error 1000, whether or not a remount
            // is pending. Statuses 3 and 7 agree with the setting and pass through unchanged.
            switch (status) {
            case 1:
            case 5:
                reply(1, ErrorObject { kQSXFreezeThawErrorDomain, 1000, {} });
                return;
            case 3:
            case 7:
                reply(status, error);
                return;
            default:
                reply(0, error);
            }
        });
    });
}

// ---- one volume -----------------------------------------------------------------------------------------

void DaemonConnectionHandler::freezeVolume(std::optional<Url> volume, ErrorReply reply)
{
    // Serves the checks made before queuing. It refers to the local reply, which is moved into the
    // barrier block at the end, so it must not be called after that move.
    auto answer = [&](ErrorObject e) {
        if (reply)
            reply(std::move(e));
    };
    ErrorObject error;
    auto real = realURLForVolume(volume, &error);
    if (!real) {
        if (isPosixError(error, DarwinErrno::kENOTSUP))
            log().error("Error during an attempt to freeze: Volume not supported");
        return answer(error);
    }
    // The checks from here on use the resolved volume, not the URL that was passed in. For a
    // System volume they therefore test its Data volume.
    auto path = disk::pathOfFileUrl(*real);
    auto values = path ? disk::volumeValues(*path) : Result<disk::VolumeValues>(cocoaError(CocoaError::FileReadNoSuchFile));
    if (!values) {
        log().error("Error getting volume UUID: %{public}@", errorDescription(values.error()));
        return answer(values.error());
    }
    if (!values->internal) {
        log().error("Error during an attempt to freeze: Volume not internal");
        return answer(posixError(DarwinErrno::kENOTSUP));
    }
    if (values->removable) {
        log().error("Error during an attempt to freeze: Volume is removable");
        return answer(posixError(DarwinErrno::kENOTSUP));
    }
    // A Data volume may be hidden from browsing and still be freezable, so its role makes up for
    // the missing flag.
    if (!values->browsable && !roleContains(QuiescorDaemon::volumeRoleForURL(*real), "Data")) {
        log().error("Error during an attempt to freeze: Volume not browsable");
        return answer(posixError(DarwinErrno::kENOTSUP));
    }
    // The UUID is what "ThawedVolumes" stores. With an empty one the barrier step could not find
    // the volume's entry in that list.
    if (values->uuid.empty()) {
        log().error("Error during an attempt to freeze: Could not get volume UUID");
        return answer(ErrorObject { kURLErrorDomain, kURLErrorCannotFindHost, {} });
    }
    // Compared as mount-point paths, so that a trailing slash on either URL does not let the Holdbay
    // through.
    if (auto holdbay = m_daemon.holdbayURL()) {
        auto holdbayPath = disk::pathOfFileUrl(*holdbay);
        if (holdbayPath && canonicalPath(*holdbayPath) == canonicalPath(values->mountPoint)) {
            log().error("Error during an attempt to freeze: Can not freeze Holdbay");
            return answer(posixError(DarwinErrno::kENOTSUP));
        }
    }
    auto self = shared_from_this();
    // The barrier runs alone on the concurrent queue, so no other block of that queue sees the
    // snapshot changed and the preferences not yet written. Everything needed is copied into the
    // block, because the locals here are gone by then.
    QuiescorDaemon::concurrentQueue().barrierAsync([self, uuid = values->uuid, real = *real, name = values->name, reply = std::move(reply)] {
        self->freezeVolumeBarrier(uuid, real, name, reply);
    });
}

// Must run inside the barrier that freezeVolume queues. It takes the volume off the thawed list,
// sets up its snapshot if the computer is frozen, and then writes the preferences. Errors that
// return early leave the stored preferences as they were; an error held in kept is reported only
// after the write.
void DaemonConnectionHandler::freezeVolumeBarrier(const std::string& uuid, const Url& realURL, const std::string& name, ErrorReply reply)
{
    auto answer = [&](std::optional<ErrorObject> e) {
        if (reply)
            reply(std::move(e));
    };
    ErrorObject error;
    auto preferences = m_daemon.readPreferencesWithError(&error);
    if (!preferences)
        return answer(error);
    normaliseFrozen(*preferences);
    Array& thawed = thawedVolumes(*preferences);
    // Removes every entry with this UUID, so duplicates go too: freezing A turns [A, B, A] into
    // [B]. A UUID that is not listed changes nothing.
    std::erase_if(thawed, [&](const Value& v) { return v.string() && *v.string() == uuid; });

    std::optional<ErrorObject> kept;
    // While the computer is thawed, freezing one volume only means removing it from the list; no
    // snapshot is touched. When the computer is frozen, the volume needs its snapshot now.
    if (isFrozenSet(*preferences)) {
        VolumeRoot root(disk::pathOfFileUrl(realURL).value_or(std::string()));
        if (root.fd() < 0) {
            const int e = errno;
            log().error("Error in open: %{darwin.errno}d", e);
            return answer(posixError(static_cast<DarwinErrno>(e)));
        }
        auto supports = disk::volumeSupportsSnapshots(root.fd());
        if (!supports) {
            log().error("Error in fgetattrlist: %{darwin.errno}d", static_cast<int>(supports.error().code));
            return answer(supports.error());
        }
        // Tested before the snapshot calls, so that a volume without snapshot support gets a clear
        // ENOTSUP and its list entry is not removed from the stored preferences.
        if (!*supports) {
            log().error("Error during an attempt to freeze: Volume not supported");
            return answer(posixError(DarwinErrno::kENOTSUP));
        }
        // EEXIST is kept and not returned at once, so the volume still comes off the thawed list
        // before the caller is told.
        auto alreadyFrozen = [&] {
            log().log("Volume \"%{public}@\" was alrealy frozen", name);
            kept = posixError(DarwinErrno::kEEXIST);
        };
        // A failed revert does not undo the snapshot or stop the write. The error is kept and
        // reaches the caller at the end.
        auto armRevert = [&] {
            if (disk::fs_snapshot_revert(root.fd(), kQSXFrozenSnapshotName, 0) == 0) {
                log().log("Volume \"%{public}@\" frozen", name);
            } else {
                const int e = errno;
                log().error("Error when reverting the volume: %{darwin.errno}d", e);
                kept = posixError(static_cast<DarwinErrno>(e));
            }
        };
        // A volume waiting to be thawed still has its snapshot under the thawed name, and renaming
        // it brings back the earlier freeze point. ENOENT means that there is none, so a new
        // snapshot is created. For a volume that is already frozen, the rename gives ENOENT, the
        // create gives EEXIST, and the caller gets EEXIST after the preferences are written.
        if (disk::fs_snapshot_rename(root.fd(), kQSXThawedSnapshotName, kQSXFrozenSnapshotName, 0) == 0) {
            // The renamed snapshot is the earlier freeze point, and its revert is armed again as the
            // whole-computer freeze does: a mount whose clean-up failed has used the earlier revert up.
            armRevert();
        } else if (errno == static_cast<int>(DarwinErrno::kENOENT)) {
            if (disk::fs_snapshot_create(root.fd(), kQSXFrozenSnapshotName, 0) == 0) {
                armRevert();
            } else if (errno == static_cast<int>(DarwinErrno::kEEXIST)) {
                alreadyFrozen();
            } else {
                const int e = errno;
                log().error("Error during an attempt to freeze: %{darwin.errno}d", e);
                return answer(posixError(static_cast<DarwinErrno>(e)));
            }
        } else if (errno == static_cast<int>(DarwinErrno::kEEXIST)) {
            alreadyFrozen();
        } else {
            const int e = errno;
            log().error("Error during an attempt to re-freeze: %{darwin.errno}d", e);
            return answer(posixError(static_cast<DarwinErrno>(e)));
        }
    }
    if (!m_daemon.writePreferences(*preferences, &error))
        return answer(error);
    // Empty when the volume was frozen or only the list had to change; otherwise the EEXIST or
    // revert error kept above.
    answer(std::move(kept));
}

// Renames the frozen snapshot to the thawed name and then lists the volume's UUID in
// "ThawedVolumes". Unlike freezeVolume, it makes no checks of its own beyond the role check in
// realURLForVolume.
void DaemonConnectionHandler::thawVolume(std::optional<Url> volume, ErrorReply reply)
{
    ErrorObject error;
    auto real = realURLForVolume(volume, &error);
    if (!real) {
        if (isPosixError(error, DarwinErrno::kENOTSUP))
            log().error("Error thawing volume: Volume not supported");
        if (reply)
            reply(error);
        return;
    }
    // The snapshot step and the preference step in one barrier: a whole-computer freeze (itself a
    // barrier) runs wholly before or wholly after them, so it never re-freezes a volume whose thaw is
    // then recorded in "ThawedVolumes" (a frozen volume listed as will-be-thawed).
    auto self = shared_from_this();
    QuiescorDaemon::concurrentQueue().barrierAsync([self, real = *real, reply = std::move(reply)] {
        auto answer = [&](std::optional<ErrorObject> e) {
            if (reply)
                reply(std::move(e));
        };
        auto path = disk::pathOfFileUrl(real).value_or(std::string());
        auto values = disk::volumeValues(path);
        // The name is only for the log, so a failed read gives an empty one here. The read error
        // itself is dealt with after the snapshot step.
        const std::string name = values ? values->name : std::string();
        std::optional<ErrorObject> kept;
        {
            VolumeRoot root(path);
            if (root.fd() < 0) {
                const int e = errno;
                log().error("Error in open: %{darwin.errno}d", e);
                return answer(posixError(static_cast<DarwinErrno>(e)));
            }
            // The snapshot is renamed, not deleted, so a later freezeVolume can rename it back and
            // return to the same freeze point.
            if (disk::fs_snapshot_rename(root.fd(), kQSXFrozenSnapshotName, kQSXThawedSnapshotName, 0) == 0) {
                log().log("Volume \"%{public}@\" will be thawed", name);
            } else {
                const int e = errno;
                kept = posixError(static_cast<DarwinErrno>(e));
                if (e == static_cast<int>(DarwinErrno::kENOENT))
                    log().log("Volume \"%{public}@\" was already thawed", name);
                else
                    log().error("Error thawing volume: %{darwin.errno}d", e);
            }
        }
        // ENOENT means that there was no frozen snapshot, and the volume is still added to the
        // list; other errors stop here with the preferences untouched. The descriptor is already
        // closed, as its scope ended above.
        if (kept && !isPosixError(*kept, DarwinErrno::kENOENT))
            return answer(kept);
        if (!values) {
            log().error("Error getting volume UUID: %{public}@", errorDescription(values.error()));
            return answer(values.error());
        }
        ErrorObject error;
        auto preferences = self->m_daemon.readPreferencesWithError(&error);
        if (!preferences)
            return answer(error);
        normaliseFrozen(*preferences);
        Array& thawed = thawedVolumes(*preferences);
        const std::string& uuid = values->uuid;
        // Adding only when absent keeps the list free of duplicates, so thawing the same volume
        // twice leaves one entry.
        if (std::none_of(thawed.begin(), thawed.end(), [&](const Value& v) { return v.string() && *v.string() == uuid; }))
            thawed.emplace_back(uuid);
        if (!self->m_daemon.writePreferences(*preferences, &error))
            return answer(error);
        // Thawing a volume that had no frozen snapshot ends here with ENOENT, although its list
        // entry has been stored.
        answer(std::move(kept));
    });
}

// ---- binding --------------------------------------------------------------------------------------------

void DaemonConnectionHandler::bindFreezeThaw(xpc::Exports<QSXDaemonConnectionProtocol>& exports, const std::shared_ptr<DaemonPeer>& peer)
{
    // The responder is put behind a shared handle because the reply travels as a std::function,
    // which must be copyable. The other value-returning methods below do the same.
    exports.on<StatusMethod>([this](xpc::Responder<StatusMethod> reply) {
        auto r = hold(std::move(reply));
        statusWithReply([r](std::int64_t status, std::optional<ErrorObject> e) { (*r)(status, std::move(e)); });
    });
    exports.on<VolumeValuesForKeysMethod>([this](OptUrl volume, OptArray keys, xpc::Responder<VolumeValuesForKeysMethod> reply) {
        auto r = hold(std::move(reply));
        volumeValuesForKeys(std::move(volume), std::move(keys),
            [r](std::optional<Dictionary> values, std::optional<ErrorObject> e) { (*r)(std::move(values), std::move(e)); });
    });
    exports.on<SnapshotsForVolumeMethod>([this](OptUrl volume, xpc::Responder<SnapshotsForVolumeMethod> reply) {
        auto r = hold(std::move(reply));
        snapshotsForVolume(std::move(volume), [r](std::optional<Array> list, std::optional<ErrorObject> e) { (*r)(std::move(list), std::move(e)); });
    });

    // Each action is written once and bound twice, behind the right and behind the password, so
    // both ways run the same code.
    auto freezeComputer = [this](ErrorReply reply) { m_daemon.freezeWithReply(std::move(reply)); };
    auto thawComputer = [this](ErrorReply reply) { m_daemon.thawLockOutUser(false, std::move(reply)); };
    // Freezing is guarded by the thaw right as well; there is no separate right for it here.
    onRight<FreezeWithAuthorizationMethod>(exports, kThawRight, "freezeWithReply:", freezeComputer);
    onPassword<FreezeWithPasswordMethod>(exports, peer, "freezeWithReply:", freezeComputer);
    onRight<ThawWithAuthorizationMethod>(exports, kThawRight, "thawLockOutUser:reply:", thawComputer);
    onPassword<ThawWithPasswordMethod>(exports, peer, "thawLockOutUser:reply:", thawComputer);

    auto freezeOne = [this](OptUrl volume, ErrorReply reply) { freezeVolume(std::move(volume), std::move(reply)); };
    auto thawOne = [this](OptUrl volume, ErrorReply reply) { thawVolume(std::move(volume), std::move(reply)); };
    onRight<FreezeVolumeAuthorizationMethod, OptUrl>(exports, kThawRight, "freezeVolume:reply:", freezeOne);
    onPassword<FreezeVolumePasswordMethod, OptUrl>(exports, peer, "freezeVolume:reply:", freezeOne);
    onRight<ThawVolumeAuthorizationMethod, OptUrl>(exports, kThawRight, "thawVolume:reply:", thawOne);
    onPassword<ThawVolumePasswordMethod, OptUrl>(exports, peer, "thawVolume:reply:", thawOne);

    // Optional in the protocol and not served: the layer answers them as not implemented.
    exports.leaveUnimplemented<FreezeVolumeBothCredentialsMethod>();
    exports.leaveUnimplemented<ThawVolumeBothCredentialsMethod>();
}

} // namespace qsx::quiescord

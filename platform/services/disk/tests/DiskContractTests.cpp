// The disk backend's contract, asserted twice: on the in-process host, and through the client, the
// disk service's server and the same host (a real listener in this process). DiskArbitration runs on
// top of whichever backend the process has, so its behaviour is part of the contract too.
#include "platform/services/disk/DiskArbitration.h"
#include "platform/services/disk/DiskProtocol.h"
#include "platform/services/disk/DiskRegistry.h"
#include "platform/services/disk/DiskServer.h"
#include "platform/services/disk/VolumeResources.h"
#include "platform/testing/TestSupport.h"
#include "DiskFixture.h"

#include <type_traits>

namespace qsx::disk::testing {
namespace {

// Runs one typed suite against two backends: the fixture's host called directly, and a client that
// reaches that host through a DiskServer. The tests act through `under` and check the effect on
// `host`, or change `host` and check what DiskArbitration sessions, the registry and the resource
// reads report. Session callbacks run on dispatch queues, so results are collected in Seen or
// Decision and waited for before the state is compared. The two empty types carry no data; they
// only choose the branch taken in SetUp.
struct InProcess { };
struct ThroughService { };

template <typename Route>
class DiskContract : public DiskFixture {
protected:
    void SetUp() override
    {
        DiskFixture::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so it has to be
        // checked here before anything is built on `host`.
        if (HasFatalFailure())
            return;
        // The order matters: the server is resumed over the fixture's host before the client is
        // made and installed, so the process's backend never points at a service that is not up. A
        // failed assertion leaves SetUp early with the later members still empty, which TearDown
        // has to cope with.
        if constexpr (std::is_same_v<Route, ThroughService>) {
            run.emplace();
            ASSERT_TRUE(run->ok());
            server = std::make_unique<DiskServer>(host);
            ASSERT_TRUE(server->resume());
            under = makeDiskClient();
            setBackend(under);
        } else {
            // This branch does not call setBackend, so it relies on the base SetUp for the backend
            // that DiskArbitration uses.
            under = host;
        }
    }
    // Undoes SetUp from the outside in: the process lets go of the backend first, then the client,
    // the server and its run directory go, and the base fixture last, since the server was built
    // on its host. It also runs after a SetUp that failed half way; resetting an empty member does
    // nothing.
    void TearDown() override
    {
        setBackend(nullptr);
        under.reset();
        server.reset();
        run.reset();
        DiskFixture::TearDown();
    }

    // The backend under test; also the process's backend, which DiskArbitration uses.
    std::shared_ptr<DiskBackend> under;
    // Both stay empty on the in-process route.
    std::optional<qsx::testing::RunDirectory> run;
    std::unique_ptr<DiskServer> server;
};

class RouteNames {
public:
    // GoogleTest calls this for each type to name the suite; without it the two would show up only
    // as 0 and 1. Whatever is not InProcess is called ThroughService, so a third route needs its
    // own case here.
    template <typename T>
    static std::string GetName(int) { return std::is_same_v<T, InProcess> ? "InProcess" : "ThroughService"; }
};

using Routes = ::testing::Types<InProcess, ThroughService>;
TYPED_TEST_SUITE(DiskContract, Routes, RouteNames);

// Keeps the order of the list, so comparing the result with a vector checks the order of the
// snapshots as well as their names.
std::vector<std::string> namesOf(const std::vector<SnapshotRecord>& list)
{
    std::vector<std::string> names;
    for (const auto& r : list)
        names.push_back(r.name);
    return names;
}

// Every call of the disk world answers what the host does, errors with their Darwin numbers.
TYPED_TEST(DiskContract, DiskWorldCallsAnswerTheHostsResultsAndDarwinErrors)
{
    // The fixture is a dependent base class in a typed test, so its members are found only through
    // `this->`.
    DiskBackend& b = *this->under;
    // Snapshot calls name the volume by UUID, while mount, unmount, rename and delete take the BSD
    // name. This local hides the fixture's `data`, which is the BSD name.
    const std::string data = this->uuidOf(this->data);

    auto world = b.world();
    ASSERT_TRUE(world);
    // Comparing the whole property list catches a field that is lost or changed on the way through
    // the service, without naming the fields one by one.
    EXPECT_EQ(world->toPlist(), this->host->world()->toPlist());
    auto supported = b.snapshotSupport(data);
    ASSERT_TRUE(supported);
    EXPECT_TRUE(*supported);

    ASSERT_TRUE(b.snapshotCreate(data, "a"));
    ASSERT_TRUE(b.snapshotCreate(data, "b"));
    ASSERT_TRUE(b.snapshotRename(data, "b", "c"));
    auto list = b.snapshotList(data);
    ASSERT_TRUE(list);
    // The renamed snapshot keeps its place: a, b becomes a, c.
    EXPECT_EQ(namesOf(*list), (std::vector<std::string> { "a", "c" }));
    ASSERT_TRUE(b.snapshotRevert(data, "a"));
    // A revert only arms the snapshot, so what can be checked here is the recorded id. The front
    // of the list is "a", the one just asked for.
    EXPECT_EQ(this->host->world()->volume(data)->armedSnapshot, list->front().id);
    // "c" goes, but "a" has to stay: the "create existing" case below needs it.
    ASSERT_TRUE(b.snapshotDelete(data, "c"));

    auto extra = b.addVolume(NewVolume { this->container, "Extra", {}, {}, std::nullopt, true });
    ASSERT_TRUE(extra);
    EXPECT_EQ(this->mountOf(*extra), "/Volumes/Extra");
    ASSERT_TRUE(b.unmountVolume(*extra, false));
    // Renamed while unmounted, so the next mount without a given path has to derive its place from
    // the new name: /Volumes/Renamed, not /Volumes/Extra.
    ASSERT_TRUE(b.renameVolume(*extra, "Renamed"));
    ASSERT_TRUE(b.mountVolume(*extra, std::nullopt, { "nobrowse" }));
    world = b.world();
    ASSERT_TRUE(world);
    const VolumeRecord* v = world->volumeByBSDName(*extra);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->name, "Renamed");
    EXPECT_EQ(v->mountPoint, "/Volumes/Renamed");
    EXPECT_EQ(v->mountOptions, (std::vector<std::string> { "nobrowse" }));

    // Plans a single EIO for the next snapshot create, on whichever volume. The "fault plan" case
    // must therefore stay first in the table: a create placed before it would take the EIO instead
    // of its own error.
    ASSERT_TRUE(this->host->setFault(kFaultSnapshotCreate, static_cast<int>(DarwinErrno::kEIO), {}, 1));
    struct Case {
        const char* label;
        std::function<Result<void>()> call;
        DarwinErrno expected;
    };
    // The cases rely on the state built above: "a" exists, "zz" does not, the extra volume is
    // mounted, and no disk is called disk9s9. They all fail, so none of them changes that state
    // for the next.
    const Case cases[] = {
        { "fault plan", [&] { return b.snapshotCreate(data, "n"); }, DarwinErrno::kEIO },
        { "create existing", [&] { return b.snapshotCreate(data, "a"); }, DarwinErrno::kEEXIST },
        { "create empty name", [&] { return b.snapshotCreate(data, ""); }, DarwinErrno::kEINVAL },
        { "rename missing", [&] { return b.snapshotRename(data, "zz", "y"); }, DarwinErrno::kENOENT },
        { "delete missing", [&] { return b.snapshotDelete(data, "zz"); }, DarwinErrno::kENOENT },
        { "revert missing", [&] { return b.snapshotRevert(data, "zz"); }, DarwinErrno::kENOENT },
        { "mount a mounted volume", [&] { return b.mountVolume(*extra, std::nullopt, {}); }, DarwinErrno::kEBUSY },
        { "mount an unknown disk", [&] { return b.mountVolume("disk9s9", std::nullopt, {}); }, DarwinErrno::kENOENT },
        { "delete a mounted volume", [&] { return b.deleteVolume(*extra); }, DarwinErrno::kEBUSY },
        { "rename an unknown disk", [&] { return b.renameVolume("disk9s9", "X"); }, DarwinErrno::kENOENT },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto r = c.call();
        // Has to be fatal, because the next line reads the error, which only a failed result has.
        ASSERT_FALSE(r);
        EXPECT_TRUE(isPosixError(r.error(), c.expected)) << r.error().domain << " " << r.error().code;
    }
    // The same name as in the first case, so this also shows that the failed create left no
    // snapshot "n" behind.
    EXPECT_TRUE(b.snapshotCreate(data, "n")) << "the fault was used up";

    ASSERT_TRUE(b.unmountVolume(*extra, false));
    // Unmounting twice is an error, not a silent success. The first unmount is also what lets the
    // delete below succeed, after the same call gave EBUSY in the table.
    auto again = b.unmountVolume(*extra, false);
    ASSERT_FALSE(again);
    EXPECT_TRUE(isPosixError(again.error(), DarwinErrno::kEINVAL));
    ASSERT_TRUE(b.deleteVolume(*extra));
    EXPECT_EQ(this->host->world()->volumeByBSDName(*extra), nullptr);
}

// A request is decided by every session's approvers: a refusal comes back with its status and text,
// an unknown disk is not found, an unguarded volume is unmounted.
TYPED_TEST(DiskContract, RequestsCarryTheDissentAndItsText)
{
    auto guard = DASessionCreate();
    ASSERT_TRUE(guard);
    // Matching on the UUID limits the refusal to this one volume; the "unguarded" case depends on
    // the other volume not matching.
    const Dictionary match { { kDADiskDescriptionVolumeUUIDKey, this->uuidOf(this->scratch) } };
    DARegisterDiskUnmountApprovalCallback(guard, &match, [](DADiskRef) { return DADissenterCreate(kDAReturnNotPermitted, "Guarded"); });
    // Scheduled only after the approver is registered, so the session is never served without it.
    DASessionSetDispatchQueue(guard, dispatch::Queue::serial("guard"));

    struct Case {
        const char* label;
        std::function<void(DARequestCompletion)> request;
        std::optional<DAReturn> status; // nothing: done
        std::optional<std::string> text;
    };
    DiskBackend& b = *this->under;
    const Case cases[] = {
        { "guarded", [&](DARequestCompletion done) { b.requestUnmount(this->scratch, 0, std::move(done)); }, kDAReturnNotPermitted,
            "Guarded" },
        { "unknown disk", [&](DARequestCompletion done) { b.requestMount("disk9s9", std::nullopt, 0, std::move(done)); },
            kDAReturnNotFound, std::nullopt },
        { "unguarded", [&](DARequestCompletion done) { b.requestUnmount(this->data, 0, std::move(done)); }, std::nullopt, std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh Decision for each case, so an answer to one request cannot be taken for the
        // answer to another.
        Decision decision;
        c.request(decision.completion());
        auto decided = decision.wait();
        // There are two levels here: an empty outer value means that no answer came, an empty
        // inner one that the request was done without dissent.
        ASSERT_TRUE(decided) << "no decision";
        ASSERT_EQ(decided->has_value(), c.status.has_value());
        if (c.status) {
            EXPECT_EQ((*decided)->status, *c.status);
            EXPECT_EQ((*decided)->statusString, c.text);
        }
    }
    EXPECT_EQ(this->mountOf(this->scratch), "/Volumes/Scratch");
    EXPECT_EQ(this->mountOf(this->data), "");
}

// Gives a text for every outcome, so that callbacks can record it: the path of a mounted volume,
// "none" if there is no description or no path URL in it, and "?" if the URL does not convert to a
// file path.
std::string pathOf(const DADiskRef& disk)
{
    auto d = DADiskCopyDescription(disk);
    const Value* p = d ? find(*d, kDADiskDescriptionVolumePathKey) : nullptr;
    return p && p->url() ? pathOfFileUrl(*p->url()).value_or("?") : "none";
}

TYPED_TEST(DiskContract, LateSessionHearsEveryPresentVolumeThenMountUnmountAndRename)
{
    // A volume added (and mounted) before the session exists is reported like the others.
    auto extra = this->host->addVolume(NewVolume { this->container, "Extra", {}, {}, std::nullopt, true });
    ASSERT_TRUE(extra);
    auto session = DASessionCreate();
    ASSERT_TRUE(session);
    Seen seen;
    const Dictionary match { { kDADiskDescriptionVolumeKindKey, "apfs" }, { kDADiskDescriptionDeviceInternalKey, true } };
    DARegisterDiskAppearedCallback(session, &match, [&](DADiskRef d) { seen.add("appeared " + d->bsdName()); });
    // Only a change of the volume path is reported to this callback. The keys it receives are the
    // changed ones, hence "keys 1" in the items awaited below.
    const Array watch { kDADiskDescriptionVolumePathKey };
    DARegisterDiskDescriptionChangedCallback(session, &match, &watch, [&](DADiskRef d, const Array& keys) {
        seen.add("changed " + d->bsdName() + " " + pathOf(d) + " keys " + std::to_string(keys.size()));
    });
    const Array nameWatch { kDADiskDescriptionVolumeNameKey };
    DARegisterDiskDescriptionChangedCallback(session, &match, &nameWatch, [&](DADiskRef d, const Array&) {
        auto desc = DADiskCopyDescription(d);
        seen.add("renamed " + d->bsdName() + " " + *find(*desc, kDADiskDescriptionVolumeNameKey)->string());
    });
    EXPECT_TRUE(seen.snapshot().empty()) << "nothing before the session is scheduled";
    DASessionSetDispatchQueue(session, dispatch::Queue::serial("da-test"));
    for (const auto& bsd : { std::string("disk1s1"), this->data, this->scratch, *extra })
        EXPECT_TRUE(seen.waitForItem("appeared " + bsd)) << bsd;

    ASSERT_TRUE(this->host->unmountVolume(this->scratch, false));
    // The unmount takes the path out of the description, so pathOf gives "none".
    EXPECT_TRUE(seen.waitForItem("changed " + this->scratch + " none keys 1"));
    ASSERT_TRUE(this->host->mountVolume(this->scratch, std::string("/Volumes/Elsewhere"), { "nobrowse" }));
    EXPECT_TRUE(seen.waitForItem("changed " + this->scratch + " /Volumes/Elsewhere keys 1"));
    ASSERT_TRUE(this->host->renameVolume(this->scratch, "Renamed"));
    // The volume is renamed while mounted at a path it was given, and that mount point stays: the
    // reads below still use /Volumes/Elsewhere.
    EXPECT_TRUE(seen.waitForItem("renamed " + this->scratch + " Renamed"));

    // The same world through the resource values and the registry.
    EXPECT_TRUE(*isVolume("/Volumes/Elsewhere"));
    // An ordinary directory that holds mount points is not a volume itself.
    EXPECT_FALSE(*isVolume("/Volumes"));
    auto values = volumeValues("/Volumes/Elsewhere");
    ASSERT_TRUE(values);
    EXPECT_FALSE(values->browsable);
    EXPECT_EQ(values->uuid, this->uuidOf(this->scratch));
    // With `true` the hidden volumes are left out: the one mounted with nobrowse is missing, while
    // the Data volume is listed exactly once.
    auto visible = mountedVolumePaths(true);
    ASSERT_TRUE(visible);
    EXPECT_EQ(std::count(visible->begin(), visible->end(), "/Volumes/Elsewhere"), 0);
    EXPECT_EQ(std::count(visible->begin(), visible->end(), "/System/Volumes/Data"), 1);
}

TYPED_TEST(DiskContract, RefusingApproverKeepsTheVolumeMounted)
{
    auto guard = DASessionCreate();
    auto other = DASessionCreate();
    ASSERT_TRUE(guard && other);
    const Dictionary match { { kDADiskDescriptionVolumeUUIDKey, this->uuidOf(this->scratch) } };
    DARegisterDiskUnmountApprovalCallback(guard, &match, [](DADiskRef) { return DADissenterCreate(kDAReturnNotPermitted, "Tessaril Holdbay"); });
    DARegisterDiskMountApprovalCallback(guard, &match, [](DADiskRef) { return DADissenterCreate(kDAReturnExclusiveAccess); });
    DASessionSetDispatchQueue(guard, dispatch::Queue::serial("guard"));
    DASessionSetDispatchQueue(other, dispatch::Queue::serial("other"));

    Seen seen;
    // Makes a completion that records "<what> ok" when there is no dissenter, and otherwise the
    // status. The status is cast to unsigned here and in the expected texts, so both sides print
    // the same digits.
    auto report = [&](const char* what) {
        return [&seen, what](DADiskRef, DADissenterRef d) {
            seen.add(std::string(what) + " " + (d ? std::to_string(static_cast<std::uint32_t>(DADissenterGetStatus(d))) : "ok"));
        };
    };
    // The request comes from `other` while the approver belongs to `guard`, so the refusal has to
    // cross sessions.
    DADiskUnmount(DADiskCreateFromBSDName(other, this->scratch), kDADiskUnmountOptionDefault, report("unmount"));
    EXPECT_TRUE(seen.waitForItem("unmount " + std::to_string(static_cast<std::uint32_t>(kDAReturnNotPermitted))));
    EXPECT_EQ(this->mountOf(this->scratch), "/Volumes/Scratch");
    // Another volume is not guarded.
    DADiskUnmount(DADiskCreateFromVolumePath(other, "/System/Volumes/Data"), 0, report("unmount-data"));
    EXPECT_TRUE(seen.waitForItem("unmount-data ok"));
    EXPECT_EQ(this->mountOf(this->data), "");
    // A DA mount of the guarded volume is refused; the mount tool's direct mount is not asked.
    ASSERT_TRUE(this->host->unmountVolume(this->scratch, true));
    DADiskMount(DADiskCreateFromBSDName(other, this->scratch), std::nullopt, 0, report("mount"));
    EXPECT_TRUE(seen.waitForItem("mount " + std::to_string(static_cast<std::uint32_t>(kDAReturnExclusiveAccess))));
    EXPECT_EQ(this->mountOf(this->scratch), "");
    EXPECT_TRUE(this->host->mountVolume(this->scratch, std::nullopt, {}));
}

// The approver calls back into the host while the mount request that asked it is still pending. If
// a lock needed for mounting were held during the approval, this call would never return.
TYPED_TEST(DiskContract, ApproverMayMountTheVolumeItselfWithoutDeadlock)
{
    auto guard = DASessionCreate();
    ASSERT_TRUE(guard);
    ASSERT_TRUE(this->host->unmountVolume(this->scratch, true));
    // The mount point is made in the host's directory for "/Private" before the approver mounts
    // there.
    ASSERT_EQ(::mkdir(this->hostOf("/Private").c_str(), 0700), 0);
    const Dictionary match { { kDADiskDescriptionVolumeUUIDKey, this->uuidOf(this->scratch) } };
    auto h = this->host;
    const std::string bsd = this->scratch;
    // Captures copies of the host pointer and the name, so the callback does not depend on the
    // fixture object.
    DARegisterDiskMountApprovalCallback(guard, &match, [h, bsd](DADiskRef) {
        EXPECT_TRUE(h->mountVolume(bsd, std::string("/Private"), { "nobrowse" }));
        return DADissenterCreate(kDAReturnExclusiveAccess, "Tessaril Holdbay");
    });
    DASessionSetDispatchQueue(guard, dispatch::Queue::serial("guard"));
    Seen seen;
    DADiskMount(DADiskCreateFromBSDName(guard, this->scratch), std::nullopt, 0, [&](DADiskRef, DADissenterRef d) {
        seen.add(d && d->statusString ? *d->statusString : "none");
    });
    // The approver's refusal ends the original request, and its text must reach the requester.
    // Without a dissenter or a text the item would be "none" and this wait would fail.
    EXPECT_TRUE(seen.waitForItem("Tessaril Holdbay"));
    EXPECT_EQ(this->mountOf(this->scratch), "/Private");
}

TYPED_TEST(DiskContract, SessionFaultAndRegistryRoles)
{
    ASSERT_TRUE(this->host->setFault(kFaultSessionCreate, static_cast<int>(DarwinErrno::kENOMEM), {}, 1));
    // The planned fault shows as a null session, not as an error value. It is good for one call,
    // so the next create works.
    EXPECT_EQ(DASessionCreate(), nullptr);
    auto session = DASessionCreate();
    ASSERT_TRUE(session);

    // "/" → its media's group → the member whose Role (searched up the parents) holds "Data".
    auto rootDisk = DADiskCreateFromVolumePath(session, "/");
    ASSERT_TRUE(rootDisk);
    // `false` looks at the media entry alone; the Role lookup below passes `true` to go on through
    // the parents.
    auto groupValue = IORegistryEntrySearchProperty(DADiskCopyIOMedia(rootDisk), "VolGroupUUID", false);
    ASSERT_TRUE(groupValue);
    std::vector<IOMediaRef> members;
    ASSERT_EQ(IOServiceGetMatchingServices(
                  Dictionary { { kIOProviderClassKey, "IOService" }, { kIOPropertyMatchKey, Dictionary { { "VolGroupUUID", *groupValue } } } },
                  members),
        kIOReturnSuccess);
    // The root volume's group has two members; the scratch volume is not one of them.
    ASSERT_EQ(members.size(), 2u);
    std::string dataPath;
    for (const auto& m : members) {
        auto roles = IORegistryEntrySearchProperty(m, "Role", true);
        if (roles && roles->array() && std::count(roles->array()->begin(), roles->array()->end(), Value("Data")))
            dataPath = pathOf(DADiskCreateFromIOMedia(session, m));
    }
    EXPECT_EQ(dataPath, "/System/Volumes/Data");
    std::vector<IOMediaRef> fixed;
    ASSERT_EQ(IOServiceGetMatchingServices(Dictionary { { kIOProviderClassKey, "IOMedia" }, { "Removable", false } }, fixed), kIOReturnSuccess);
    EXPECT_EQ(fixed.size(), 4u); // the container and its three volumes
    auto whole = DADiskCopyWholeDisk(rootDisk);
    ASSERT_TRUE(whole);
    EXPECT_STREQ(DADiskGetBSDName(whole), this->container.c_str());
    // Searching from the whole disk upwards finds no Role, so the roles found for the members
    // above cannot come from the container.
    EXPECT_EQ(IORegistryEntrySearchProperty(DADiskCopyIOMedia(whole), "Role", true), std::nullopt);
}

// Removable, network and non-mountable volumes keep their kind across the service, in their
// descriptions and in the registry (where a network volume has no media).
TYPED_TEST(DiskContract, VolumeKindsAndTheNthCallFault)
{
    DiskBackend& b = *this->under;
    struct Kind {
        const char* name;
        bool removable, network, mountable;
    };
    // Each row differs from a plain volume in one property, so a flag that is dropped or swapped
    // on the way shows up in its own row.
    const Kind kinds[] = { { "Stick", true, false, true }, { "Share", false, true, true }, { "Odd", false, false, false } };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        // The last field is false, so the volume is added without being mounted; "Odd" could not
        // be mounted anyway.
        NewVolume spec { this->container, k.name, {}, {}, std::nullopt, false };
        spec.removable = k.removable;
        spec.network = k.network;
        spec.mountable = k.mountable;
        auto bsd = b.addVolume(spec);
        ASSERT_TRUE(bsd);
        auto world = b.world();
        ASSERT_TRUE(world);
        auto description = describeDisk(*world, *bsd);
        ASSERT_TRUE(description);
        EXPECT_EQ(*find(*description, kDADiskDescriptionMediaRemovableKey), Value(k.removable));
        EXPECT_EQ(*find(*description, kDADiskDescriptionVolumeNetworkKey), Value(k.network));
        EXPECT_EQ(*find(*description, kDADiskDescriptionVolumeMountableKey), Value(k.mountable));
        IOMediaRef media = IOMediaForBSDName(*bsd);
        // Must be null exactly for the network volume: "Share" has none, "Stick" and "Odd" do.
        EXPECT_EQ(media == nullptr, k.network);
        if (media)
            EXPECT_EQ(*find(media->properties, "Removable"), Value(k.removable));
    }

    // Only the second create fails.
    const std::string data = this->uuidOf(this->data);
    // One failure, starting at the second matching call: "one" succeeds, "two" gets EIO, "three"
    // succeeds again. The plan is set on the host, and the creates reach it through the backend
    // under test.
    ASSERT_TRUE(this->host->setFault(kFaultSnapshotCreate, static_cast<int>(DarwinErrno::kEIO), {}, 1, 2));
    EXPECT_TRUE(b.snapshotCreate(data, "one"));
    auto second = b.snapshotCreate(data, "two");
    ASSERT_FALSE(second);
    EXPECT_TRUE(isPosixError(second.error(), DarwinErrno::kEIO));
    EXPECT_TRUE(b.snapshotCreate(data, "three"));
}

// Registry matching and resource reads run in the caller's process; the in-process host's plan fails
// them too.
TEST_F(DiskFixture, PlannedFaultsOfRegistryMatchingAndResourceReads)
{
    std::vector<IOMediaRef> media;
    const Dictionary matching { { kIOProviderClassKey, "IOMedia" }, { "Removable", false } };
    ASSERT_EQ(IOServiceGetMatchingServices(matching, media), kIOReturnSuccess);
    EXPECT_FALSE(media.empty());
    ASSERT_TRUE(host->setFault(kFaultRegistryMatch, kIOReturnNoMemory, {}, 1));
    EXPECT_EQ(IOServiceGetMatchingServices(matching, media), kIOReturnNoMemory);
    // The vector still held the matches of the first call, so this shows that a failed match
    // empties it and leaves no stale entries.
    EXPECT_TRUE(media.empty());
    EXPECT_EQ(IOServiceGetMatchingServices(matching, media), kIOReturnSuccess);

    // Bound to the scratch volume's UUID. The read of the Data volume just below neither fails nor
    // uses up the single failure, which is still there for the scratch volume.
    ASSERT_TRUE(host->setFault(kFaultVolumeResources, static_cast<int>(DarwinErrno::kEIO), uuidOf(scratch), 1));
    EXPECT_TRUE(volumeValues("/System/Volumes/Data"));
    auto failed = volumeValues(mountOf(scratch));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().domain, kCocoaErrorDomain);
    // The POSIX number is not in the outer Cocoa error but in the one beneath it, so the check has
    // to go one level down.
    ASSERT_TRUE(failed.error().underlying());
    EXPECT_TRUE(isPosixError(*failed.error().underlying(), DarwinErrno::kEIO));
    // The single failure is used up, so the same read works again.
    EXPECT_TRUE(volumeValues(mountOf(scratch)));
}

} // namespace
} // namespace qsx::disk::testing

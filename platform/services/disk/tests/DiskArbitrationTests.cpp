// The host's own DiskArbitration paths that the contract suite (DiskContractTests) does not cover.
#include "platform/services/disk/DiskArbitration.h"
#include "platform/services/disk/DiskRegistry.h"
#include "platform/services/disk/VolumeResources.h"
#include "platform/testing/TestSupport.h"
#include "DiskFixture.h"

namespace qsx::disk::testing {
namespace {

class DiskArbitration : public DiskFixture { };

// Volumes of one name mount side by side: the second takes "<name> 1", also when the first is empty
// (its mount point is then an empty folder, but a taken one), and both mount again at the next boot.
TEST_F(DiskArbitration, VolumesOfOneNameMountSideBySideAlsoWhenEmpty)
{
    ASSERT_EQ(mountOf(scratch), "/Volumes/Scratch");
    auto second = host->addVolume(NewVolume { container, "Scratch", {}, {}, std::nullopt, true });
    ASSERT_TRUE(second) << second.error().localizedDescription();
    EXPECT_EQ(mountOf(*second), "/Volumes/Scratch 1");
    write("/Volumes/Scratch 1/mine", "second");
    restart();
    auto w = host->world();
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->volumeByBSDName(scratch)->mounted());
    EXPECT_TRUE(w->volumeByBSDName(*second)->mounted());
    EXPECT_NE(mountOf(scratch), mountOf(*second));
    EXPECT_TRUE(exists(mountOf(*second) + "/mine"));
}

// Adding a volume that is to be mounted asks the mount approvers, as any mount does: a refusal leaves
// the new volume created but unmounted, and says who refused.
TEST_F(DiskArbitration, NewVolumeIsMountedOnlyWhenItsApproversAgree)
{
    auto guard = DASessionCreate();
    ASSERT_TRUE(guard);
    Seen asked;
    const Dictionary match { { kDADiskDescriptionVolumeKindKey, "apfs" } };
    DARegisterDiskMountApprovalCallback(guard, &match, [&asked](DADiskRef d) -> DADissenterRef {
        auto desc = DADiskCopyDescription(d);
        const std::string name = *find(*desc, kDADiskDescriptionVolumeNameKey)->string();
        asked.add(name);
        return name == "Refused" ? DADissenterCreate(kDAReturnExclusiveAccess, "Guard") : nullptr;
    });
    DASessionSetDispatchQueue(guard, dispatch::Queue::serial("guard"));

    struct Case {
        const char* name;
        bool refused;
    };
    for (const Case& c : { Case { "Refused", true }, Case { "Welcome", false } }) {
        SCOPED_TRACE(c.name);
        auto added = host->addVolume(NewVolume { container, c.name, {}, {}, std::nullopt, true });
        const auto seen = asked.snapshot();
        EXPECT_TRUE(!seen.empty() && seen.back() == c.name) << "the approver was asked before addVolume returned";
        auto w = host->world();
        ASSERT_TRUE(w);
        const VolumeRecord* v = nullptr;
        for (const auto& e : w->volumes)
            if (e.name == c.name)
                v = &e;
        ASSERT_NE(v, nullptr) << "the volume is created either way";
        if (c.refused) {
            ASSERT_FALSE(added);
            EXPECT_TRUE(isError(added.error(), kOSStatusErrorDomain, kDAReturnExclusiveAccess));
            EXPECT_NE(added.error().localizedDescription().find(v->bsdName()), std::string::npos);
            EXPECT_NE(added.error().localizedDescription().find("Guard"), std::string::npos);
            EXPECT_FALSE(v->mounted());
        } else {
            ASSERT_TRUE(added);
            EXPECT_EQ(*added, v->bsdName());
            EXPECT_EQ(mountOf(*added), "/Volumes/Welcome");
        }
    }
}

// Each media's "Content" says what it holds: the APFS container and volumes of an APFS machine; the
// GUID-partitioned disk of an HFS+ machine, its HFS+ partitions and an attached image's bare HFS+
// volume, whose hint says the same.
TEST_F(DiskArbitration, TheRegistrySaysWhatEachMediaHolds)
{
    struct Held {
        std::string bsd;
        const char* content;
        const char* hint; // "-": no "Content Hint"
    };
    auto check = [](const std::vector<Held>& cases) {
        auto text = [](const Value* v) { return !v ? std::string("-") : v->string() ? *v->string() : std::string("?"); };
        for (const Held& h : cases) {
            SCOPED_TRACE(h.bsd);
            auto media = IOMediaForBSDName(h.bsd);
            ASSERT_TRUE(media);
            EXPECT_EQ(text(find(media->properties, "Content")), h.content);
            EXPECT_EQ(text(find(media->properties, "Content Hint")), h.hint);
        }
    };
    constexpr const char* kApfsContainer = "EF57347C-0000-11AA-AA11-00306543ECAC";
    constexpr const char* kApfsVolume = "41504653-0000-11AA-AA11-00306543ECAC";
    constexpr const char* kHfsPlusPartition = "48465300-0000-11AA-AA11-00306543ECAC";
    check({ { container, kApfsContainer, "-" }, { container + "s1", kApfsVolume, "-" }, { data, kApfsVolume, "-" },
        { scratch, kApfsVolume, "-" } });

    qsx::testing::TempDir dir;
    auto opened = DiskHost::open(dir.path());
    ASSERT_TRUE(opened) << opened.error().localizedDescription();
    auto hfsHost = *opened;
    ASSERT_TRUE(hfsHost->createHfsBootVolume("disk0", 2, "Macintosh HD"));
    ASSERT_TRUE(hfsHost->addHfsVolume("disk0", 3, "Lab Data"));
    ASSERT_TRUE(hfsHost->addAttachedImage({ "disk1", "lab1", "/Volumes/lab1", {} }));
    setBackend(hfsHost);
    check({ { "disk0", "GUID_partition_scheme", "-" }, { "disk0s2", kHfsPlusPartition, kHfsPlusPartition },
        { "disk0s3", kHfsPlusPartition, kHfsPlusPartition }, { "disk1", "Apple_HFS", "Apple_HFS" } });
    // The machine's "Content" is a property like any other to match on.
    std::vector<IOMediaRef> partitions;
    ASSERT_EQ(IOServiceGetMatchingServices(Dictionary { { kIOProviderClassKey, "IOMedia" }, { "Content", kHfsPlusPartition } }, partitions),
        kIOReturnSuccess);
    std::vector<std::string> names;
    for (const auto& m : partitions)
        names.push_back(m->bsdName);
    EXPECT_EQ(names, (std::vector<std::string> { "disk0s2", "disk0s3" }));
    setBackend(host);
}

// An HFS+ machine's boot volume, as its kernel names it: found by BSD name and by "/", described as a
// writable internal HFS+ volume, and so again from the stored state (another process's host, a boot).
TEST(DiskArbitrationHfs, BootVolumeIsDescribedAsTheKernelNamesIt)
{
    qsx::testing::TempDir dir;
    ASSERT_TRUE(PathMapper::setRoot(dir.path() + "/fs"));
    {
        auto made = DiskHost::open(dir.path());
        ASSERT_TRUE(made) << made.error().localizedDescription();
        auto bsd = (*made)->createHfsBootVolume("disk0", 2, "Macintosh HD");
        ASSERT_TRUE(bsd) << bsd.error().localizedDescription();
        EXPECT_EQ(*bsd, "disk0s2");
        EXPECT_FALSE((*made)->createHfsBootVolume("disk0", 2, "Macintosh HD")) << "one boot volume";
    }
    auto opened = DiskHost::open(dir.path());
    ASSERT_TRUE(opened) << opened.error().localizedDescription();
    auto host = *opened;
    ASSERT_TRUE(host->bootVolumes());
    setBackend(host);
    auto session = DASessionCreate();
    ASSERT_TRUE(session);
    auto disk = DADiskCreateFromBSDName(session, "disk0s2");
    ASSERT_TRUE(disk);
    auto desc = DADiskCopyDescription(disk);
    ASSERT_TRUE(desc);
    const Dictionary expected { { kDADiskDescriptionMediaBSDNameKey, "disk0s2" },
        { kDADiskDescriptionVolumeNameKey, "Macintosh HD" }, { kDADiskDescriptionVolumeKindKey, "hfs" },
        { kDADiskDescriptionVolumePathKey, directoryFileUrl("/") }, { kDADiskDescriptionMediaRemovableKey, false },
        { kDADiskDescriptionMediaWritableKey, true }, { kDADiskDescriptionDeviceInternalKey, true },
        { kDADiskDescriptionDeviceProtocolKey, "PCI-Express" }, { kDADiskDescriptionMediaWholeKey, false } };
    for (const auto& [key, value] : expected) {
        SCOPED_TRACE(key);
        const Value* got = find(*desc, key);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, value);
    }
    auto root = DADiskCreateFromVolumePath(session, "/");
    ASSERT_TRUE(root);
    EXPECT_STREQ(DADiskGetBSDName(root), "disk0s2");
    auto whole = DADiskCopyWholeDisk(disk);
    ASSERT_TRUE(whole);
    EXPECT_STREQ(DADiskGetBSDName(whole), "disk0");
    auto media = IOMediaForBSDName("disk0s2");
    ASSERT_TRUE(media);
    EXPECT_EQ(media->parent, "disk0");
    session.reset();
    setBackend(nullptr);
    PathMapper::reset();
}

// The kernel's own volumes on an HFS+ machine: a further partition, recorded mounted at /Volumes/<name>
// at every boot, and disk images, recorded while attached, as whole disks of their own, hidden with
// "nobrowse", forgotten at the next boot. The disk world never moves their files and refuses to mount
// or unmount them itself.
TEST(DiskArbitrationHfs, TheKernelsVolumesAreRecordedWhereItMountsThem)
{
    qsx::testing::TempDir dir;
    ASSERT_TRUE(PathMapper::setRoot(dir.path() + "/fs"));
    auto opened = DiskHost::open(dir.path());
    ASSERT_TRUE(opened) << opened.error().localizedDescription();
    auto host = *opened;
    ASSERT_TRUE(host->createHfsBootVolume("disk0", 2, "Macintosh HD"));
    auto second = host->addHfsVolume("disk0", 3, "Lab Data");
    ASSERT_TRUE(second) << second.error().localizedDescription();
    EXPECT_EQ(*second, "disk0s3");
    EXPECT_FALSE(host->addHfsVolume("disk0", 3, "Again")) << "one volume per partition";
    EXPECT_FALSE(host->addHfsVolume("disk9", 3, "Lab Data")) << "no such disk";
    EXPECT_FALSE(host->addHfsVolume("disk0", 4, "a/b")) << "a name that leaves /Volumes";
    ASSERT_TRUE(host->bootVolumes());
    setBackend(host);

    struct Attach {
        AttachedImage image;
        bool browsable;
    };
    for (const Attach& a : { Attach { { "disk1", "lab1", "/Volumes/lab1", {} }, true },
             Attach { { "disk2", "hidden", "/Volumes/hidden", { "nobrowse", "rdonly" } }, false } }) {
        SCOPED_TRACE(a.image.bsdName);
        ASSERT_TRUE(host->addAttachedImage(a.image));
        EXPECT_FALSE(host->addAttachedImage(a.image)) << "known already";
        // The mount point exists once the kernel mounted there.
        ASSERT_TRUE(files::makeFolders(files::HostPath { dir.path() + "/fs" + a.image.mountPoint }));
        auto values = volumeValues(a.image.mountPoint);
        ASSERT_TRUE(values) << values.error().localizedDescription();
        EXPECT_EQ(values->name, a.image.name);
        EXPECT_EQ(values->browsable, a.browsable);
        EXPECT_FALSE(values->internal);
    }
    auto all = mountedVolumePaths(false);
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, (std::vector<std::string> { "/", "/Volumes/Lab Data", "/Volumes/lab1", "/Volumes/hidden" }));
    EXPECT_EQ(*mountedVolumePaths(true), (std::vector<std::string> { "/", "/Volumes/Lab Data", "/Volumes/lab1" }));
    EXPECT_FALSE(files::exists(files::HostPath { dir.path() + "/fs/Volumes/Lab Data" })) << "the kernel makes its mount point";

    auto session = DASessionCreate();
    ASSERT_TRUE(session);
    struct Described {
        const char* bsd;
        const char* name;
        const char* path;
        bool internal, whole, writable;
        const char* protocol;
    };
    for (const Described& d : { Described { "disk0s3", "Lab Data", "/Volumes/Lab Data", true, false, true, "PCI-Express" },
             Described { "disk1", "lab1", "/Volumes/lab1", false, true, true, "Virtual Interface" },
             Described { "disk2", "hidden", "/Volumes/hidden", false, true, false, "Virtual Interface" } }) {
        SCOPED_TRACE(d.bsd);
        auto desc = DADiskCopyDescription(DADiskCreateFromBSDName(session, d.bsd));
        ASSERT_TRUE(desc);
        const Dictionary expected { { kDADiskDescriptionVolumeNameKey, d.name }, { kDADiskDescriptionVolumeKindKey, "hfs" },
            { kDADiskDescriptionVolumePathKey, directoryFileUrl(d.path) }, { kDADiskDescriptionDeviceInternalKey, d.internal },
            { kDADiskDescriptionMediaWholeKey, d.whole }, { kDADiskDescriptionMediaWritableKey, d.writable },
            { kDADiskDescriptionDeviceProtocolKey, d.protocol } };
        for (const auto& [key, value] : expected) {
            SCOPED_TRACE(key);
            const Value* got = find(*desc, key);
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, value);
        }
        // The kernel mounts and unmounts them.
        EXPECT_TRUE(isPosixError(host->unmountVolume(d.bsd, false).error(), DarwinErrno::kENOTSUP));
    }
    EXPECT_TRUE(isPosixError(host->mountVolume("disk0s3", std::nullopt, {}).error(), DarwinErrno::kENOTSUP));

    ASSERT_TRUE(host->removeAttachedImage("disk1"));
    EXPECT_TRUE(isPosixError(host->removeAttachedImage("disk1").error(), DarwinErrno::kENOENT));
    EXPECT_TRUE(isPosixError(host->removeAttachedImage("disk0s3").error(), DarwinErrno::kENOENT)) << "not an image";
    EXPECT_FALSE(DADiskCopyDescription(DADiskCreateFromBSDName(session, "disk1")));
    // A boot: the images went with the kernel; the further volume is mounted again.
    ASSERT_TRUE(host->bootVolumes());
    EXPECT_EQ(*mountedVolumePaths(false), (std::vector<std::string> { "/", "/Volumes/Lab Data" }));
    session.reset();
    setBackend(nullptr);
    PathMapper::reset();
}

// A further volume the kernel could not mount is recorded unmounted, as it said, at that boot and the
// ones after, until a kernel mounts it again: no description, listing or lookup by path finds it where
// nothing is mounted. Only the kernel's own volumes take such a record.
TEST(DiskArbitrationHfs, AVolumeTheKernelCouldNotMountIsRecordedUnmounted)
{
    qsx::testing::TempDir dir;
    ASSERT_TRUE(PathMapper::setRoot(dir.path() + "/fs"));
    auto opened = DiskHost::open(dir.path());
    ASSERT_TRUE(opened) << opened.error().localizedDescription();
    auto host = *opened;
    ASSERT_TRUE(host->createHfsBootVolume("disk0", 2, "Macintosh HD"));
    ASSERT_TRUE(host->addHfsVolume("disk0", 3, "Lab Data"));
    ASSERT_TRUE(host->addHfsVolume("disk0", 4, "Broken"));
    ASSERT_TRUE(host->bootVolumes());
    ASSERT_TRUE(host->addAttachedImage({ "disk1", "lab1", "/Volumes/lab1", {} }));
    setBackend(host);
    auto session = DASessionCreate();
    ASSERT_TRUE(session);
    auto pathOf = [&](const char* bsd) -> std::string {
        auto desc = DADiskCopyDescription(DADiskCreateFromBSDName(session, bsd));
        if (!desc)
            return "unknown";
        const Value* url = find(*desc, kDADiskDescriptionVolumePathKey);
        return url && url->url() ? pathOfFileUrl(*url->url()).value_or("?") : "-";
    };
    EXPECT_EQ(pathOf("disk0s4"), "/Volumes/Broken") << "as no kernel has said otherwise";

    struct Case {
        const char* bsd;
        std::optional<std::string> failure;
        std::optional<DarwinErrno> refused; // nothing: recorded
    };
    for (const Case& c : { Case { "disk0s3", std::nullopt, std::nullopt }, Case { "disk0s4", "no HFS+ volume", std::nullopt },
             Case { "disk0s2", std::nullopt, DarwinErrno::kEINVAL },
             Case { "disk1", "detached", DarwinErrno::kEINVAL }, Case { "disk0s9", std::nullopt, DarwinErrno::kENOENT } }) {
        SCOPED_TRACE(c.bsd);
        auto recorded = host->recordKernelMount(c.bsd, c.failure);
        if (!c.refused)
            EXPECT_TRUE(recorded) << recorded.error().localizedDescription();
        else
            EXPECT_TRUE(!recorded && isPosixError(recorded.error(), *c.refused));
    }
    ASSERT_TRUE(host->removeAttachedImage("disk1"));
    // At once, and at every boot after.
    for (int boot = 0; boot < 3; ++boot) {
        SCOPED_TRACE(boot);
        EXPECT_EQ(pathOf("disk0s4"), "-");
        EXPECT_EQ(pathOf("disk0s3"), "/Volumes/Lab Data");
        EXPECT_EQ(*mountedVolumePaths(false), (std::vector<std::string> { "/", "/Volumes/Lab Data" }));
        auto atPath = DADiskCreateFromVolumePath(session, "/Volumes/Broken");
        EXPECT_TRUE(!atPath || std::string(DADiskGetBSDName(atPath)) != "disk0s4");
        ASSERT_TRUE(host->bootVolumes());
    }
    auto stored = DiskHost::open(dir.path());
    ASSERT_TRUE(stored);
    auto world = (*stored)->world();
    ASSERT_TRUE(world);
    EXPECT_EQ(world->volumeByBSDName("disk0s4")->kernelMountFailure, "no HFS+ volume") << "kept in the records";

    // A kernel that mounts it again.
    ASSERT_TRUE(host->recordKernelMount("disk0s4", std::nullopt));
    ASSERT_TRUE(host->bootVolumes());
    EXPECT_EQ(pathOf("disk0s4"), "/Volumes/Broken");
    EXPECT_EQ(*mountedVolumePaths(false), (std::vector<std::string> { "/", "/Volumes/Lab Data", "/Volumes/Broken" }));
    session.reset();
    setBackend(nullptr);
    PathMapper::reset();
}

} // namespace
} // namespace qsx::disk::testing

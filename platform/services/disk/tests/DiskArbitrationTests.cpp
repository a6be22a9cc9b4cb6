#include "platform/services/disk/DiskArbitration.h"
#include "platform/services/disk/DiskRegistry.h"
#include "platform/services/disk/VolumeResources.h"
#include "DiskFixture.h"

namespace qsx::disk::testing {
namespace {

class DiskArbitration : public DiskFixture { };

std::string pathOf(const DADiskRef& disk)
{
    auto d = DADiskCopyDescription(disk);
    const Value* p = d ? find(*d, kDADiskDescriptionVolumePathKey) : nullptr;
    return p && p->url() ? pathOfFileUrl(*p->url()).value_or("?") : "none";
}

TEST_F(DiskArbitration, LateSessionHearsEveryPresentVolumeThenMountUnmountAndRename)
{
    // A volume added (and mounted) before the session exists is reported like the others.
    auto extra = host->addVolume(NewVolume { container, "Extra", {}, {}, std::nullopt, true });
    ASSERT_TRUE(extra);
    auto session = DASessionCreate();
    ASSERT_TRUE(session);
    Seen seen;
    const Dictionary match { { kDADiskDescriptionVolumeKindKey, "apfs" }, { kDADiskDescriptionDeviceInternalKey, true } };
    DARegisterDiskAppearedCallback(session, &match, [&](DADiskRef d) { seen.add("appeared " + d->bsdName()); });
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
    for (const auto& bsd : { std::string("disk1s1"), data, scratch, *extra })
        EXPECT_TRUE(seen.waitForItem("appeared " + bsd)) << bsd;

    ASSERT_TRUE(host->unmountVolume(scratch, false));
    EXPECT_TRUE(seen.waitForItem("changed " + scratch + " none keys 1"));
    ASSERT_TRUE(host->mountVolume(scratch, std::string("/Volumes/Elsewhere"), { "nobrowse" }));
    EXPECT_TRUE(seen.waitForItem("changed " + scratch + " /Volumes/Elsewhere keys 1"));
    ASSERT_TRUE(host->renameVolume(scratch, "Renamed"));
    EXPECT_TRUE(seen.waitForItem("renamed " + scratch + " Renamed"));

    // The same world through the resource values and the registry.
    EXPECT_TRUE(*isVolume("/Volumes/Elsewhere"));
    EXPECT_FALSE(*isVolume("/Volumes"));
    auto values = volumeValues("/Volumes/Elsewhere");
    ASSERT_TRUE(values);
    EXPECT_FALSE(values->browsable);
    EXPECT_EQ(values->uuid, uuidOf(scratch));
    auto visible = mountedVolumePaths(true);
    ASSERT_TRUE(visible);
    EXPECT_EQ(std::count(visible->begin(), visible->end(), "/Volumes/Elsewhere"), 0);
    EXPECT_EQ(std::count(visible->begin(), visible->end(), "/System/Volumes/Data"), 1);
}

TEST_F(DiskArbitration, RefusingApproverKeepsTheVolumeMounted)
{
    auto guard = DASessionCreate();
    auto other = DASessionCreate();
    ASSERT_TRUE(guard && other);
    const Dictionary match { { kDADiskDescriptionVolumeUUIDKey, uuidOf(scratch) } };
    DARegisterDiskUnmountApprovalCallback(guard, &match, [](DADiskRef) { return DADissenterCreate(kDAReturnNotPermitted, "Tessaril Holdbay"); });
    DARegisterDiskMountApprovalCallback(guard, &match, [](DADiskRef) { return DADissenterCreate(kDAReturnExclusiveAccess); });
    DASessionSetDispatchQueue(guard, dispatch::Queue::serial("guard"));
    DASessionSetDispatchQueue(other, dispatch::Queue::serial("other"));

    Seen seen;
    auto report = [&](const char* what) {
        return [&seen, what](DADiskRef, DADissenterRef d) {
            seen.add(std::string(what) + " " + (d ? std::to_string(static_cast<std::uint32_t>(DADissenterGetStatus(d))) : "ok"));
        };
    };
    DADiskUnmount(DADiskCreateFromBSDName(other, scratch), kDADiskUnmountOptionDefault, report("unmount"));
    EXPECT_TRUE(seen.waitForItem("unmount " + std::to_string(static_cast<std::uint32_t>(kDAReturnNotPermitted))));
    EXPECT_EQ(mountOf(scratch), "/Volumes/Scratch");
    // Another volume is not guarded.
    DADiskUnmount(DADiskCreateFromVolumePath(other, "/System/Volumes/Data"), 0, report("unmount-data"));
    EXPECT_TRUE(seen.waitForItem("unmount-data ok"));
    EXPECT_EQ(mountOf(data), "");
    // A DA mount of the guarded volume is refused; the mount tool's direct mount is not asked.
    ASSERT_TRUE(host->unmountVolume(scratch, true));
    DADiskMount(DADiskCreateFromBSDName(other, scratch), std::nullopt, 0, report("mount"));
    EXPECT_TRUE(seen.waitForItem("mount " + std::to_string(static_cast<std::uint32_t>(kDAReturnExclusiveAccess))));
    EXPECT_EQ(mountOf(scratch), "");
    EXPECT_TRUE(host->mountVolume(scratch, std::nullopt, {}));
}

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

TEST_F(DiskArbitration, ApproverMayMountTheVolumeItselfWithoutDeadlock)
{
    auto guard = DASessionCreate();
    ASSERT_TRUE(guard);
    ASSERT_TRUE(host->unmountVolume(scratch, true));
    ASSERT_EQ(::mkdir(hostOf("/Private").c_str(), 0700), 0);
    const Dictionary match { { kDADiskDescriptionVolumeUUIDKey, uuidOf(scratch) } };
    auto h = host;
    const std::string bsd = scratch;
    DARegisterDiskMountApprovalCallback(guard, &match, [h, bsd](DADiskRef) {
        EXPECT_TRUE(h->mountVolume(bsd, std::string("/Private"), { "nobrowse" }));
        return DADissenterCreate(kDAReturnExclusiveAccess, "Tessaril Holdbay");
    });
    DASessionSetDispatchQueue(guard, dispatch::Queue::serial("guard"));
    Seen seen;
    DADiskMount(DADiskCreateFromBSDName(guard, scratch), std::nullopt, 0, [&](DADiskRef, DADissenterRef d) {
        seen.add(d && d->statusString ? *d->statusString : "none");
    });
    EXPECT_TRUE(seen.waitForItem("Tessaril Holdbay"));
    EXPECT_EQ(mountOf(scratch), "/Private");
}

TEST_F(DiskArbitration, SessionFaultAndRegistryRoles)
{
    ASSERT_TRUE(host->setFault(kFaultSessionCreate, static_cast<int>(DarwinErrno::kENOMEM), {}, 1));
    EXPECT_EQ(DASessionCreate(), nullptr);
    auto session = DASessionCreate();
    ASSERT_TRUE(session);

    // "/" → its media's group → the member whose Role (searched up the parents) holds "Data".
    auto rootDisk = DADiskCreateFromVolumePath(session, "/");
    ASSERT_TRUE(rootDisk);
    auto groupValue = IORegistryEntrySearchProperty(DADiskCopyIOMedia(rootDisk), "VolGroupUUID", false);
    ASSERT_TRUE(groupValue);
    std::vector<IOMediaRef> members;
    ASSERT_EQ(IOServiceGetMatchingServices(
                  Dictionary { { kIOProviderClassKey, "IOService" }, { kIOPropertyMatchKey, Dictionary { { "VolGroupUUID", *groupValue } } } },
                  members),
        kIOReturnSuccess);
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
    EXPECT_STREQ(DADiskGetBSDName(whole), container.c_str());
    EXPECT_EQ(IORegistryEntrySearchProperty(DADiskCopyIOMedia(whole), "Role", true), std::nullopt);
}

} // namespace
} // namespace qsx::disk::testing

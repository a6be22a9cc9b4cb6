#pragma once
// What the Volumes page's tests share: the application fixture (scripted quiescord, authd, main queue)
// over a disk world of its own, served by an in-process host: a volume group "Macintosh HD" (System at
// "/", Data, and a Preboot volume mounted for the test), and "Scratch", a volume without roles.
//
// quiescord answers by default: no Keepvaults, every volume supports snapshots and is frozen.
#include "FakeServices.h"

#include "platform/core/PathMapper.h"
#include "platform/services/disk/DiskArbitration.h"
#include "platform/services/disk/DiskHost.h"
#include "platform/services/disk/VolumeResources.h"

#include <string>

namespace qsx::app::testing {

// The answer of volume:valuesForKeys: to both questions the page asks (support and state).
inline Dictionary volumeAnswer(bool supportsSnapshots, bool frozen, bool willBeThawed)
{
    return Dictionary {
        { kQSXSupportsSnapshotsKey, supportsSnapshots },
        { kQSXIsFrozenKey, frozen },
        { kQSXIsThawedKey, !frozen },
        { kQSXWillBeThawedKey, willBeThawed },
        { kQSXDateFrozenKey, Date::fromUnix(1700000000) },
    };
}

class VolumeFixture : public AppFixture {
protected:
    void SetUp() override
    {
        AppFixture::SetUp();
        ASSERT_TRUE(PathMapper::setRoot(machine.path() + "/fs"));
        auto opened = disk::DiskHost::open(machine.path());
        ASSERT_TRUE(opened) << opened.error().localizedDescription();
        host = *opened;
        disk::setBackend(host);
        auto c = host->createContainer();
        ASSERT_TRUE(c);
        container = *c;
        const std::string group = "11111111-2222-3333-4444-555555555555";
        ASSERT_TRUE(host->createRootVolume(container, "Macintosh HD", group));
        ASSERT_TRUE(host->addVolume(disk::NewVolume { container, "Macintosh HD - Data", { "Data" }, group, std::nullopt, false }));
        auto preboot = host->addVolume(disk::NewVolume { container, "Preboot", { "Preboot" }, group, std::nullopt, false });
        ASSERT_TRUE(preboot);
        auto s = host->addVolume(disk::NewVolume { container, "Scratch", {}, {}, std::nullopt, false });
        ASSERT_TRUE(s);
        scratch = *s;
        ASSERT_TRUE(host->bootVolumes());
        ASSERT_TRUE(host->mountVolume(*preboot, std::string("/System/Volumes/Preboot"), {}));

        quiescord->reply<daemonproto::GetKeepvaultsMethod>(daemonproto::OptArray(Array {}), daemonproto::Err());
        answerVolumes(volumeAnswer(true, true, false));
    }

    void TearDown() override
    {
        EXPECT_TRUE(drain());
        disk::setBackend(nullptr);
        host.reset();
        AppFixture::TearDown();
    }

    void answerVolumes(const Dictionary& answer)
    {
        quiescord->reply<daemonproto::VolumeValuesForKeysMethod>(daemonproto::OptDictionary(answer), daemonproto::Err());
    }
    void answerVolumesOnce(const Dictionary& answer)
    {
        quiescord->replyOnce<daemonproto::VolumeValuesForKeysMethod>(daemonproto::OptDictionary(answer), daemonproto::Err());
    }

    // A new volume mounted at /Volumes/<name>; its BSD name.
    std::string addVolume(const std::string& name, bool snapshotCapable = true)
    {
        disk::NewVolume spec { container, name, {}, {}, std::nullopt, true };
        spec.snapshotCapable = snapshotCapable;
        auto added = host->addVolume(spec);
        EXPECT_TRUE(added) << (added ? std::string() : added.error().localizedDescription());
        return added ? *added : std::string();
    }
    std::string uuidOf(const std::string& bsd)
    {
        auto w = host->world();
        return w->volumeByBSDName(bsd)->uuid;
    }

    // The volume:valuesForKeys: requests sent so far for the volume at `path`.
    std::size_t questionsFor(const std::string& path) const
    {
        std::size_t n = 0;
        for (const auto& call : quiescord->calls())
            if (call.selector == daemonproto::VolumeValuesForKeysMethod::selector && !call.args.empty() && call.args[0].url()
                && disk::pathOfFileUrl(*call.args[0].url()) == path)
                ++n;
        return n;
    }

    qsx::testing::TempDir machine;
    std::shared_ptr<disk::DiskHost> host;
    std::string container, scratch;
};

} // namespace qsx::app::testing

#pragma once
// An HFS+ machine with the build installed as `machine install` installs it (or only what the freeze
// driver needs), whose boots and restarts wait until the freeze driver's start-up has finished; how it
// boots written into the data file offline; the driver's registry properties as a program
// in the machine reads them, and the data file's records read offline.
#include "platform/testing/TestSupport.h"
#include "tests/E2EHfsMachine.h"
#include "tests/hfsplus/QSXDataFileOffline.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qsx::test {

inline constexpr std::uint64_t kMiB = 1ull << 20;

class InstalledHfsMachineTest : public HfsMachineTest {
protected:
    using HfsMachineTest::HfsMachineTest;

    // A machine of 256 MiB with the build installed.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(createInstalledHfsMachine(256 * kMiB)); }

    // A machine of `size` bytes with the build's kexts named in the description and the volume steps
    // run on the volume, as an install does, without the programs (so that its free space is the
    // volume's own: the installed programs take most of a small one).
    void createBareHfsMachine(std::uint64_t size, const std::string& buildTree)
    {
        ASSERT_NO_FATAL_FAILURE(createHfsMachine(size));
        auto manifest = machine::readInstallManifests(buildTree);
        ASSERT_TRUE(manifest.ok()) << errorObjectDescription(manifest.error());
        auto stepped = machine::onMachineVolume(layout, [&]() -> Result<void> {
            for (const auto& row : *manifest)
                if (row.step == machine::InstallStep::VolumeStep
                    && runOnHost({ machine::builtPath(buildTree, row), layout.fs() }).status != 0)
                    return posixError(DarwinErrno::kEIO, row.builtFile);
            return {};
        });
        ASSERT_TRUE(stepped.ok()) << errorObjectDescription(stepped.error());
        Array kexts;
        for (const auto& row : *manifest)
            if (row.step == machine::InstallStep::Kext)
                kexts.push_back(Value(machine::builtPath(buildTree, row)));
        ASSERT_NO_FATAL_FAILURE(setKexts(std::move(kexts)));
    }

    // The user's home as the machine's directory holds it.
    std::string homeOf(const std::string& user) const
    {
        const auto record = shell("root", "cat /private/var/db/dslocal/nodes/Default/users/" + user + ".plist");
        auto parsed = readPropertyList(std::string_view(record.out));
        if (!parsed.ok() || !parsed->dictionary())
            return {};
        const Value* home = find(*parsed->dictionary(), "NFSHomeDirectory");
        if (!home || !home->array() || home->array()->empty() || !home->array()->front().string())
            return {};
        return *home->array()->front().string();
    }

    // How the next boots run, written into the data file while the machine is down.
    void writeBootState(std::uint32_t bootHow, std::uint16_t howManyTimes)
    {
        auto v = OfflineBootVolume::open(layout.diskImage(), true);
        ASSERT_TRUE(v);
        auto stored = v->records();
        ASSERT_TRUE(stored);
        stored->data.bootHow = bootHow;
        stored->data.howManyTimes = howManyTimes;
        ASSERT_TRUE(v->writeData(stored->data));
    }

    // Boots and waits until the driver's start-up has finished.
    void boot()
    {
        ASSERT_NO_FATAL_FAILURE(HfsMachineTest::boot());
        ASSERT_NO_FATAL_FAILURE(waitForDriver());
    }
    // Until the driver's start-up has finished and it serves its data block.
    void waitForDriver()
    {
        ASSERT_TRUE(qsx::testing::waitUntil([&] { return driverProperty("PDB") == "Yes\n"; }, kDeadline))
            << driverProperty("PDB") << platformdOutput();
    }
    // The same restart as `shutdown -r now`, until the driver of the new boot has finished.
    void restart()
    {
        ASSERT_NO_FATAL_FAILURE(HfsMachineTest::restart());
        ASSERT_NO_FATAL_FAILURE(waitForDriver());
    }

    // What the registry probe in the machine prints for `args` (class, property and, for media, a name).
    std::string probe(std::vector<std::string> args) const
    {
        args.insert(args.begin(), QSX_REGISTRY_PROBE);
        return exec(std::move(args)).out;
    }
    std::string driverProperty(const std::string& property) const
    {
        return probe({ "com_tessaril_driver_QSXDriver", property });
    }

    // The data file's records, read offline while the machine is down.
    std::optional<DataFileRecords> records()
    {
        auto v = OfflineBootVolume::open(layout.diskImage(), false);
        EXPECT_TRUE(v);
        return v ? v->records() : std::nullopt;
    }
};

} // namespace qsx::test

#pragma once
// An HFS+ machine with the build installed as `machine install` installs it, whose boots and restarts
// wait until the freeze driver's start-up has finished; the driver's registry properties as a program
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

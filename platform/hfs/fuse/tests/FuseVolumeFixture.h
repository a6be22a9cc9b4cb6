#pragma once
// What the FUSE server's tests share: a folder others can reach, a volume image in it, and the image's
// volume served at a mount point while a test's body runs.
#include "platform/core/Errors.h"
#include "platform/hfs/BlockDevice.h"
#include "platform/hfs/Volume.h"
#include "platform/hfs/fuse/FuseServer.h"
#include "platform/testing/MountTestSupport.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>

namespace qsx::hfs {

class FuseVolumeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.ok());
        // Other users reach the mount (and any plain folder beside it) through it.
        ASSERT_EQ(::chmod(m_dir.path().c_str(), 0755), 0);
        m_image = m_dir.path() + "/volume.img";
        m_mountPoint = m_dir.path() + "/mnt";
        ASSERT_EQ(::mkdir(m_mountPoint.c_str(), 0755), 0);
    }

    void makeVolume(std::uint64_t size, const FormatOptions& options = {})
    {
        ASSERT_TRUE(createImageFile(m_image, size).ok());
        auto device = openImageFile(m_image, true);
        ASSERT_TRUE(device.ok());
        auto formatted = format(**device, options);
        ASSERT_TRUE(formatted.ok()) << errorDescription(formatted.error());
    }

    // Opens the image's volume and serves it at the mount point while `body` runs, then unmounts.
    void withMount(const std::function<void(const std::string&)>& body, const FuseMountOptions& options = {})
    {
        auto device = openImageFile(m_image, true);
        ASSERT_TRUE(device.ok());
        auto volume = Volume::open(**device, true);
        ASSERT_TRUE(volume.ok()) << errorDescription(volume.error());
        auto server = FuseServer::mount(**volume, m_mountPoint, options);
        ASSERT_TRUE(server.ok()) << errorDescription(server.error());
        EXPECT_TRUE(qsx::testing::isMounted(m_mountPoint));
        body(m_mountPoint);
        auto unmounted = (*server)->unmount();
        EXPECT_TRUE(unmounted.ok()) << errorDescription(unmounted.error());
        EXPECT_FALSE(qsx::testing::isMounted(m_mountPoint));
    }

    qsx::testing::TempDir m_dir;
    std::string m_image;
    std::string m_mountPoint;
};

} // namespace qsx::hfs

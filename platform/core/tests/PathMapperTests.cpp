/*
 * Checks how absolute Mac paths are turned into host paths below a configured root. The mapper is
 * used through static calls only, so its configuration outlives a test; the fixture therefore
 * clears it and the QSX_ROOT variable before and after each one. Two tests run a table of paths
 * against a fixed root, one for exact results and one for Darwin error codes. The others vary the
 * source of the root: none, the environment, an explicit call or the identity setting.
 */
#include "platform/core/Errors.h"
#include "platform/core/PathMapper.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace qsx {
namespace {

class PathMapperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::unsetenv("QSX_ROOT");
        PathMapper::reset();
    }
    void TearDown() override
    {
        ::unsetenv("QSX_ROOT");
        PathMapper::reset();
    }
};

TEST_F(PathMapperTest, MapsMacPathsBelowTheRoot)
{
    // The root ends in a slash here, yet the expected paths hold a single slash after fs, and "/"
    // maps to the root without one.
    ASSERT_TRUE(PathMapper::setRoot("/tmp/qsx-m1/fs/").ok());
    struct Case {
        const char* mac;
        const char* host;
    } cases[] = {
        { "/Library/Preferences/x.plist", "/tmp/qsx-m1/fs/Library/Preferences/x.plist" },
        { "/Users/a", "/tmp/qsx-m1/fs/Users/a" },
        { "/Volumes/X/", "/tmp/qsx-m1/fs/Volumes/X" },
        { "/.qsxdata.dat", "/tmp/qsx-m1/fs/.qsxdata.dat" },
        { "/sbin/shutdown", "/tmp/qsx-m1/fs/sbin/shutdown" },
        { "/", "/tmp/qsx-m1/fs" },
        { "//Library/./Keepvaults//a", "/tmp/qsx-m1/fs/Library/Keepvaults/a" },
        { "/Library/../Users/b", "/tmp/qsx-m1/fs/Users/b" },
        { "/Users/..", "/tmp/qsx-m1/fs" },
        { "/Volumes/My Disk/..hidden", "/tmp/qsx-m1/fs/Volumes/My Disk/..hidden" },
    };
    for (const auto& c : cases) {
        auto mapped = PathMapper::map(c.mac);
        ASSERT_TRUE(mapped.ok()) << c.mac;
        EXPECT_EQ(*mapped, c.host) << c.mac;
    }
}

TEST_F(PathMapperTest, RejectsPathsThatAreRelativeOrEscapeTheRoot)
{
    ASSERT_TRUE(PathMapper::setRoot("/tmp/qsx-m1/fs").ok());
    struct Case {
        // A std::string, because one case holds a NUL among its 12 bytes; a char pointer would end
        // there and leave the acceptable path "/Library/a".
        std::string mac;
        DarwinErrno expected;
    } cases[] = {
        { "Library/x", DarwinErrno::kEINVAL },
        { "", DarwinErrno::kEINVAL },
        { "./x", DarwinErrno::kEINVAL },
        { std::string("/Library/a\0b", 12), DarwinErrno::kEINVAL },
        { "/..", DarwinErrno::kEPERM },
        { "/../etc/passwd", DarwinErrno::kEPERM },
        { "/Library/../../etc", DarwinErrno::kEPERM },
        { "/Users/a/../../../tmp", DarwinErrno::kEPERM },
    };
    // Climbing is judged along the way: "/Users/a/../../../tmp" goes two levels down and three up,
    // so it fails although it ends in a name.
    for (const auto& c : cases) {
        auto mapped = PathMapper::map(c.mac);
        ASSERT_FALSE(mapped.ok()) << c.mac << " mapped to " << *mapped;
        EXPECT_TRUE(isPosixError(mapped.error(), c.expected)) << c.mac << ": " << mapped.error().code;
    }
}

TEST_F(PathMapperTest, UnconfiguredFailsInsteadOfReturningAHostPath)
{
    auto mapped = PathMapper::map("/Library/Preferences/x.plist");
    ASSERT_FALSE(mapped.ok());
    EXPECT_TRUE(isPosixError(mapped.error(), DarwinErrno::kEPERM));
    EXPECT_FALSE(PathMapper::root().has_value());

    // A relative root is no root, from either source.
    EXPECT_FALSE(PathMapper::setRoot("tmp/machine").ok());
    ::setenv("QSX_ROOT", "relative/root", 1);
    EXPECT_FALSE(PathMapper::map("/Users").ok());
}

TEST_F(PathMapperTest, RootSources)
{
    ::setenv("QSX_ROOT", "/tmp/qsx-env/fs", 1);
    EXPECT_EQ(*PathMapper::map("/Users/a"), "/tmp/qsx-env/fs/Users/a");

    // An explicit setting wins over the environment.
    ASSERT_TRUE(PathMapper::setRoot("/tmp/qsx-set").ok());
    EXPECT_EQ(*PathMapper::map("/Users/a"), "/tmp/qsx-set/Users/a");

    // Inside a booted machine the mapping is the identity, and still normalises and rejects escapes.
    PathMapper::setIdentity();
    EXPECT_EQ(*PathMapper::map("/Library//Preferences/./x.plist"), "/Library/Preferences/x.plist");
    EXPECT_FALSE(PathMapper::map("/../x").ok());

    // Without this the identity setting would still be in force and the "/" from the environment
    // would not be what is tested. That root must not yield "//Volumes/X".
    PathMapper::reset();
    ::setenv("QSX_ROOT", "/", 1);
    EXPECT_EQ(*PathMapper::map("/Volumes/X"), "/Volumes/X");
}

} // namespace
} // namespace qsx

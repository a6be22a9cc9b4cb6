/*
 * Checks how a service name and connection options turn into a socket path or an error. One test
 * walks a table of cases with the run directory set in the environment, then removes that variable
 * to reach the fallback under the PathMapper root. Both settings belong to the whole process, so
 * each phase sets up its own before resolving.
 */
#include "platform/core/Errors.h"
#include "platform/core/PathMapper.h"
#include "platform/xpc/XpcServiceName.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

using namespace qsx;

namespace {

TEST(XpcServiceNameTests, NamesResolveToTheDomainTheOptionsSelect)
{
    ::setenv(kXpcRunDirectoryEnvironment, "/tmp/qsx-run/", 1);
    // The effective uid is part of the path, as in "/tmp/qsx-run/user/501/" for uid 501. The run
    // directory above ends in a slash, yet expected paths hold just one there.
    const std::string user = "/tmp/qsx-run/user/" + std::to_string(::geteuid()) + "/";
    struct Case {
        const char* name;
        std::uint64_t options;
        const char* expected; // nullptr: EINVAL / ENAMETOOLONG below
        DarwinErrno error;
    } cases[] = {
        { "com.tessaril.holdbayd", kXpcConnectionPrivileged, "/tmp/qsx-run/system/com.tessaril.holdbayd", {} },
        { "com.tessaril.holdbayd", kXpcConnectionNoOptions, "", {} },
        { "", 0, nullptr, DarwinErrno::kEINVAL },
        { "..", 0, nullptr, DarwinErrno::kEINVAL },
        { "a/b", kXpcConnectionPrivileged, nullptr, DarwinErrno::kEINVAL },
        { "com.tessaril.a-name-long-enough-to-overflow-the-socket-address-of-a-unix-socket-by-some-bytes", kXpcConnectionPrivileged, nullptr, DarwinErrno::kENAMETOOLONG },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = xpcServiceSocketPath(c.name, c.options);
        if (!c.expected) {
            ASSERT_FALSE(path.ok());
            EXPECT_TRUE(isPosixError(path.error(), c.error));
        } else {
            ASSERT_TRUE(path.ok());
            // A per-user path can't be a literal in the table, so it is composed here from the
            // prefix and the name.
            EXPECT_EQ(*path, *c.expected ? std::string(c.expected) : user + c.name);
        }
    }

    // Without a run directory the machine's "/var/run/qsx" is used, and without a machine, nothing.
    ::unsetenv(kXpcRunDirectoryEnvironment);
    ::unsetenv("QSX_ROOT");
    PathMapper::reset();
    EXPECT_TRUE(isPosixError(xpcServiceSocketPath("com.tessaril.quiescord", kXpcConnectionPrivileged).error(), DarwinErrno::kEPERM));
    ASSERT_TRUE(PathMapper::setRoot("/tmp/qsx-machine").ok());
    EXPECT_EQ(xpcServiceSocketPath("com.tessaril.quiescord", kXpcConnectionPrivileged).valueOr(std::string()),
              "/tmp/qsx-machine/var/run/qsx/system/com.tessaril.quiescord");
    // Drops the root so that later tests in this process don't resolve under it.
    PathMapper::reset();
}

} // namespace

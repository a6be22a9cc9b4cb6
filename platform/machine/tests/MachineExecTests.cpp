// How `machine exec` runs a command once it is inside the machine: the program's own exit status and
// output pass through untouched, and a program that cannot be run says so on stderr with 127 (not
// there) or 126 (there, but not runnable), never an exit that looks like the program's own.
#include "platform/machine/MachineInternal.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

using namespace qsx;
using namespace qsx::machine;

namespace {

TEST(MachineExec, AProgramThatCannotBeRunIsSaidSoAndNeverPassesForItsOwnStatus)
{
    // Entering a mount namespace and changing the root take root's privileges.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    qsx::testing::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string notRunnable = dir.path() + "/notes.txt";
    std::ofstream(notRunnable) << "echo should not run\n";
    ASSERT_EQ(::chmod(notRunnable.c_str(), 0644), 0);
    // This process's own namespace and "/" stand for the machine's.
    const int ns = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ns, 0);
    const MachineAccount account { "root", 0, 0, { 0 }, "/" };

    struct Case {
        std::vector<std::string> command;
        int status;
        std::string out, err;
    };
    const Case cases[] = {
        { { "/bin/sh", "-c", "echo ran; exit 7" }, 7, "ran\n", "" },
        { { "/bin/sh", "-c", "exit 127" }, 127, "", "" },
        { { "/no/such/program" }, 127, "", "machine exec: /no/such/program: no such program\n" },
        { { "qsx-no-such-program-on-the-path" }, 127, "",
            "machine exec: qsx-no-such-program-on-the-path: no such program\n" },
        { { notRunnable }, 126, "", "machine exec: " + notRunnable + ": Permission denied\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.front());
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        auto status = machine::detail::runEntered(ns, "/", account, c.command, { "PATH=/usr/bin:/bin" });
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(status.ok()) << errorObjectDescription(status.error());
        EXPECT_EQ(*status, c.status);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(err, c.err);
    }
    ::close(ns);
}

} // namespace

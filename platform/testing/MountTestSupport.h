#pragma once
// Tests that mount file systems: a test body run in a child process with a mount namespace of its own
// (nothing it mounts outlives it on the host), whether a path is a mount point now, and a file's bytes.
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>

namespace qsx::testing {

// Failed assertions of the running test so far: a forked child inherits its parent's, so it judges
// itself by the ones it adds.
inline int failuresSoFar()
{
    const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int failed = 0;
    for (int i = 0; i < result->total_part_count(); ++i)
        failed += result->GetTestPartResult(i).failed() ? 1 : 0;
    return failed;
}

// Runs `body` in a child process with a mount namespace of its own, so that nothing mounted there
// outlives it on the host; the test fails when the child reports a failure, dies, or overruns `limit`.
inline void inMountNamespace(const std::function<void()>& body, std::chrono::milliseconds limit = std::chrono::seconds(100))
{
    std::fflush(nullptr);
    const int failedBefore = failuresSoFar();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            std::perror("mount namespace");
            std::_Exit(2);
        }
        body();
        std::fflush(nullptr);
        std::_Exit(failuresSoFar() > failedBefore ? 1 : 0);
    }
    int status = 0;
    if (!qsx::testing::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "the child did not finish in time";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

inline bool isMounted(const std::string& path)
{
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, mountPoint;
        fields >> id >> parent >> dev >> root >> mountPoint;
        // The table spells spaces and other separators as octal escapes ("\040").
        std::string decoded;
        for (std::size_t i = 0; i < mountPoint.size(); ++i) {
            if (mountPoint[i] == '\\' && i + 3 < mountPoint.size()) {
                decoded += static_cast<char>(std::stoi(mountPoint.substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                decoded += mountPoint[i];
            }
        }
        if (decoded == path)
            return true;
    }
    return false;
}

inline std::string contentsOf(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace qsx::testing

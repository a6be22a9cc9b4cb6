// The kernel process as platformd runs it, with a stand-in kerneld (a shell script): a kernel started
// from a thread that ends right after (a dispatch worker) lives until it is stopped, and one that dies
// before it is ready is a failed boot, not a panic.
#include "platform/platformd/KernelHost.h"

#include "platform/core/Errors.h"
#include "platform/core/LogFormat.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace qsx::platformd {
namespace {

class KernelHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char made[] = "/tmp/qsx-kernelhost-XXXXXX";
        ASSERT_NE(::mkdtemp(made), nullptr);
        layout.root = made;
        fs::create_directories(layout.state());
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(layout.root, ec);
    }

    // A stand-in kerneld running `body` (sh; $2 is the machine's root, fd 3 the ready pipe).
    std::string kerneld(const std::string& body)
    {
        const std::string path = layout.root + "/kerneld";
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    bool panicRecorded() const
    {
        return fs::exists(layout.state() + "/panics") && !fs::is_empty(layout.state() + "/panics");
    }

    machine::Layout layout;
};

TEST_F(KernelHostTest, AKernelStartedFromAThreadThatEndsLivesUntilItIsStopped)
{
    // It says how it ended: a SIGTERM from stop() is trapped and noted, a SIGKILL leaves no note.
    // Short sleeps with their output elsewhere: nothing of it outlives the test or holds its output.
    const std::string program = kerneld("trap 'echo stopped > \"$2/state/ended\"; exit 0' TERM\n"
                                        "echo ready >&3; exec 3>&-\n"
                                        "while :; do sleep 1 </dev/null >/dev/null 2>&1 & wait $!; done");
    std::unique_ptr<KernelHost> kernel;
    pid_t starter = 0;
    std::thread([&] {
        starter = ::gettid();
        auto started = KernelHost::start(layout, program, std::chrono::seconds(30));
        ASSERT_TRUE(started.ok()) << errorObjectDescription(started.error());
        kernel = std::move(*started);
    }).join();
    ASSERT_NE(kernel, nullptr);
    // Linux sends a parent-death signal while the forking thread exits, before the thread leaves /proc.
    const std::string task = "/proc/self/task/" + std::to_string(starter);
    ASSERT_TRUE(qsx::testing::waitUntil([&] { return !fs::exists(task); }, std::chrono::seconds(30)));

    kernel->stop();
    std::ifstream ended(layout.state() + "/ended");
    std::string how;
    std::getline(ended, how);
    EXPECT_EQ(how, "stopped") << "kerneld was killed when the thread that started it ended";
    EXPECT_FALSE(panicRecorded());
}

TEST_F(KernelHostTest, AKernelThatDiesBeforeItIsReadyIsAFailedBootNotAPanic)
{
    auto started = KernelHost::start(layout, kerneld("exit 3"), std::chrono::seconds(30));
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().code, static_cast<std::int64_t>(DarwinErrno::kEIO));
    const Value* why = find(started.error().userInfo, kDebugDescriptionErrorKey);
    ASSERT_TRUE(why && why->string());
    EXPECT_NE(why->string()->find("exited with status 3"), std::string::npos) << *why->string();
    EXPECT_FALSE(panicRecorded());
}

} // namespace
} // namespace qsx::platformd

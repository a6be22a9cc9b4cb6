#pragma once
// The built `quiescor` run as a child against a kernel with the freeze driver served from the test
// process, on a machine root of its own. The stored record holds one product administrator,
// "admin" with the password "secret"; tests give the rest of the records.
#include "QSXData.h"
#include "QSXDataObject.h"
#include "QSXDriverKernel.h"

#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace quiescor::testing {

using qsx::testing::QSXDriverKernel;

inline constexpr const char* kAdmin = "admin";
inline constexpr const char* kAdminPassword = "secret";
inline constexpr uid_t kNobody = 65534;

struct ToolRun {
    std::string output;
    int status = -1; // the exit status, or 128 + the signal
};

inline QSXData withAdministrator(QSXData data)
{
    User& user = data.users[0];
    std::memset(&user, 0, sizeof user);
    user.isAdmin = 1;
    std::memcpy(user.uuid, "\x11\x22\x33\x44\x55\x66\x47\x88\x99\xaa\xbb\xcc\xdd\xee\xff\x01", 16);
    std::strcpy(user.name, kAdmin);
    EXPECT_TRUE(QSXMakePasswordRecord(kAdminPassword, &user.password));
    data.numberOfUsers = 1;
    return data;
}

// One schedule item as tests write them into the stored block.
inline QSXScheduleItem scheduleItem(const char* name, std::uint8_t uuidByte, bool active, std::uint16_t days, int start, int end,
                                    std::uint16_t warning = 0, const char* script = "")
{
    QSXScheduleItem item {};
    std::strncpy(item.name, name, sizeof item.name - 1);
    std::memset(item.uuid, uuidByte, sizeof item.uuid);
    item.active = active ? 1 : 0;
    item.dayOfWeek = days;
    item.startHour = static_cast<std::uint8_t>(start / 60);
    item.startMinute = static_cast<std::uint8_t>(start % 60);
    item.endHour = static_cast<std::uint8_t>(end / 60);
    item.endMinute = static_cast<std::uint8_t>(end % 60);
    item.warningMinutes = warning;
    std::strncpy(item.scriptName, script, sizeof item.scriptName - 1);
    return item;
}

inline QSXSchedule schedulesOf(const std::vector<QSXScheduleItem>& items)
{
    QSXSchedule block = QSXDriverKernel::freshSchedules();
    block.numberOfSchedules = static_cast<std::uint16_t>(items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
        block.schedules[i] = items[i];
    return block;
}

inline std::string text(const char* field, std::size_t size) { return std::string(field, ::strnlen(field, size)); }

class QuiescorTool : public ::testing::Test {
protected:
    QuiescorTool(const QSXData& data, const QSXSchedule& schedules)
        : m_kernel(withAdministrator(data), schedules)
    {
    }
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the tool's tests give scripts to root and run the tool as another user";
        ASSERT_TRUE(m_kernel.ok());
        ASSERT_TRUE(m_root.ok());
    }

    // Runs `quiescor` with `args` (after the program name), as root unless `uid` is given, with the
    // administrator's password in QSXPSWD.
    // `output`, when given, is the file the child's standard output goes to instead of the pipe.
    ToolRun run(std::vector<std::string> args, std::optional<uid_t> uid = std::nullopt, const char* output = nullptr)
    {
        std::string program = QSX_QUIESCOR_PROGRAM;
        std::optional<qsx::testing::ProgramForOthers> others;
        std::vector<std::string> env { "QSX_KERNEL_SOCKET=" + m_kernel.socketPath(), "QSX_ROOT=" + m_root.path(),
                                       std::string("QSXPSWD=") + kAdminPassword, "PATH=/usr/bin:/bin" };
        if (uid) {
            // The child reaches the machine root and the program's folder as another user.
            EXPECT_EQ(::chmod(m_root.path().c_str(), 0755), 0);
            others.emplace(program);
            EXPECT_TRUE(others->ok());
            program = others->path();
            env.push_back("LD_LIBRARY_PATH=" + others->libraries());
        }
        args.insert(args.begin(), program);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe";
            return {};
        }
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int target = output ? ::open(output, O_WRONLY) : out[1];
            if (target < 0 || ::dup2(target, STDOUT_FILENO) < 0)
                ::_exit(125);
            if (uid && (::setgid(*uid) != 0 || ::setuid(*uid) != 0))
                ::_exit(126);
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ToolRun result;
        char buffer[4096];
        ssize_t count;
        while ((count = ::read(out[0], buffer, sizeof buffer)) > 0 || (count < 0 && errno == EINTR))
            if (count > 0)
                result.output.append(buffer, static_cast<std::size_t>(count));
        ::close(out[0]);
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
            return result;
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return result;
    }

    // The usual first words: user, password flag and the command.
    ToolRun command(const std::vector<std::string>& words, std::optional<uid_t> uid = std::nullopt, const char* output = nullptr)
    {
        std::vector<std::string> args { "-u", kAdmin, "-p" };
        args.insert(args.end(), words.begin(), words.end());
        return run(args, uid, output);
    }

    // A file in the machine's scripts folder with this owner and mode.
    void script(const std::string& name, mode_t mode, uid_t owner = 0, gid_t group = 0)
    {
        const std::string folder = m_root.host("/Library/Application Support/Tessaril/Quiescor/Scripts");
        std::filesystem::create_directories(folder);
        const std::string path = folder + "/" + name;
        std::ofstream(path) << "#!/bin/sh\nexit 0\n";
        ASSERT_EQ(::chown(path.c_str(), owner, group), 0);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }
    std::string scriptPath(const std::string& name) const
    {
        return m_root.host("/Library/Application Support/Tessaril/Quiescor/Scripts/" + name);
    }

    qsx::testing::MachineRoot m_root;
    QSXDriverKernel m_kernel;
};

} // namespace quiescor::testing

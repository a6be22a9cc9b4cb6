#pragma once
// The schedule, script and status tests' machine: the built `quiescor` run as a child against a kernel
// with the freeze driver served from the test process (QuiescorProgram.h). The stored record holds the
// product administrator "admin" ("secret"); tests give the rest of the records. The test's own Mac
// paths map to the child's machine root, so that a test reaches the same directory and scripts folder.
#include "QuiescorProgram.h"

#include "platform/core/PathMapper.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace quiescor::testing {

inline constexpr const char* kAdmin = "admin";
inline constexpr const char* kAdminPassword = "secret";
inline constexpr uid_t kNobody = 65534;
inline constexpr const char* kScriptsFolderPath = "/Library/Application Support/Tessaril/Quiescor/Scripts/";

inline QSXData withAdministrator(QSXData data)
{
    std::memset(data.users, 0, sizeof data.users);
    data.users[0] = productUser(kAdmin, kAdminPassword, true, 1);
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
        : m_machine(withAdministrator(data), schedules)
    {
    }
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the tool's tests give scripts to root and run the tool as another user";
        ASSERT_TRUE(m_machine.ok());
        ASSERT_TRUE(qsx::PathMapper::setRoot(m_machine.root()));
    }
    void TearDown() override { qsx::PathMapper::reset(); }

    QSXDriverKernel& kernel() { return m_machine.kernel(); }
    // The host path of a Mac path of the child's machine.
    std::string host(const std::string& macPath) const { return m_machine.root() + macPath; }

    // `words` after "-u admin -p", with the administrator's password; as root unless `uid` is given.
    Outcome command(const std::vector<std::string>& words, std::optional<uid_t> uid = std::nullopt)
    {
        if (!uid)
            return m_machine.run(kAsAdmin + words);
        if (!m_forOthers)
            m_forOthers.emplace(QSX_QUIESCOR_PROGRAM);
        EXPECT_TRUE(m_forOthers->ok());
        return m_machine.run(kAsAdmin + words, kAdminPassword, std::nullopt, uid, m_forOthers->path(),
                             { { "LD_LIBRARY_PATH", m_forOthers->libraries() } });
    }
    // The same with the child's standard output sent to `file` (through a shell that execs the tool).
    Outcome commandWritingTo(const std::string& file, const std::vector<std::string>& words)
    {
        std::vector<std::string> arguments { "-c", "exec \"$0\" \"$@\" >" + file, QSX_QUIESCOR_PROGRAM };
        arguments = arguments + kAsAdmin + words;
        return m_machine.run(arguments, kAdminPassword, std::nullopt, std::nullopt, "/bin/sh");
    }

    // A file in the machine's scripts folder with this owner and mode.
    void script(const std::string& name, mode_t mode, uid_t owner = 0, gid_t group = 0)
    {
        std::filesystem::create_directories(host(kScriptsFolderPath));
        const std::string path = scriptPath(name);
        std::ofstream(path) << "#!/bin/sh\nexit 0\n";
        ASSERT_EQ(::chown(path.c_str(), owner, group), 0);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }
    std::string scriptPath(const std::string& name) const { return host(std::string(kScriptsFolderPath) + name); }

    QuiescorMachine m_machine;
    std::optional<qsx::testing::ProgramForOthers> m_forOthers;
};

} // namespace quiescor::testing

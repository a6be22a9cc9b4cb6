#pragma once
// Small scoped fixtures shared by the test programs. Header-only, so any test target can use them
// without linking anything new; each undoes on destruction what it set up.
//
// Setup failures are reported with ADD_FAILURE() (a constructor cannot ASSERT); a fixture that must stop
// there checks ok() in SetUp: ASSERT_TRUE(m_root.ok()).
#include "platform/core/PathMapper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <sys/stat.h>
#include <string>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <sstream>
#include <vector>

extern char** environ;

namespace qsx::testing {

// A fresh directory under /tmp, removed with everything in it. The name is short on purpose: socket
// paths below it must fit sun_path.
class TempDir {
public:
    TempDir()
    {
        char templ[] = "/tmp/qsx-XXXXXX";
        if (::mkdtemp(templ))
            m_path = templ;
        else
            ADD_FAILURE() << "mkdtemp failed";
    }
    ~TempDir()
    {
        if (m_path.empty())
            return;
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool ok() const { return !m_path.empty(); }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// Sets an environment variable; restores the earlier value (or its absence) on destruction.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::string& value)
        : m_name(std::move(name))
    {
        if (const char* old = ::getenv(m_name.c_str()))
            m_previous = old;
        ::setenv(m_name.c_str(), value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (m_previous)
            ::setenv(m_name.c_str(), m_previous->c_str(), 1);
        else
            ::unsetenv(m_name.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_previous;
};

// A temporary machine root: PathMapper maps Mac paths below a fresh directory until destruction, when
// the mapping is reset and the directory removed.
class MachineRoot {
public:
    MachineRoot()
    {
        if (m_dir.ok()) {
            m_mapped = static_cast<bool>(PathMapper::setRoot(m_dir.path()));
            EXPECT_TRUE(m_mapped) << "PathMapper::setRoot(" << m_dir.path() << ") failed";
        }
    }
    ~MachineRoot() { PathMapper::reset(); }
    MachineRoot(const MachineRoot&) = delete;
    MachineRoot& operator=(const MachineRoot&) = delete;

    bool ok() const { return m_mapped; }
    // The host directory that is the machine's "/".
    const std::string& path() const { return m_dir.path(); }
    // The host path of an absolute Mac path, by plain concatenation.
    std::string host(const std::string& macPath) const { return m_dir.path() + macPath; }

private:
    TempDir m_dir;
    bool m_mapped = false;
};

// A temporary directory named by an environment variable for the time of a test (by default the run
// directory, QSX_RUN_DIR, where services put their sockets).
class RunDirectory {
public:
    explicit RunDirectory(const char* variable = "QSX_RUN_DIR")
        : m_env(variable, m_dir.path())
    {
    }
    bool ok() const { return m_dir.ok(); }
    const std::string& path() const { return m_dir.path(); }

private:
    TempDir m_dir; // declared first: the variable names it
    ScopedEnv m_env;
};

// A child process started with a pipe to its standard input and one from its standard output. On
// destruction its input is closed (which ends the well-behaved children used in tests) and it is reaped.
class PipedChild {
public:
    PipedChild(const char* program, std::vector<std::string> args = {})
    {
        int in[2], out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> argv { const_cast<char*>(program) };
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&m_pid, program, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    ~PipedChild() { stop(); }
    PipedChild(const PipedChild&) = delete;
    PipedChild& operator=(const PipedChild&) = delete;

    pid_t pid() const { return m_pid; }
    int input() const { return m_in; } // write end of the child's standard input
    int output() const { return m_out; } // read end of the child's standard output

    // Closes its input, reaps it and returns its wait status (-1 when it was reaped before).
    int wait()
    {
        if (m_in >= 0)
            ::close(m_in);
        m_in = -1;
        int status = -1;
        if (m_pid > 0 && ::waitpid(m_pid, &status, 0) != m_pid)
            status = -1;
        m_pid = -1;
        stop();
        return status;
    }

    // Closes its input and reaps it.
    void stop()
    {
        if (m_in >= 0)
            ::close(m_in);
        m_in = -1;
        if (m_pid > 0)
            ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
        if (m_out >= 0)
            ::close(m_out);
        m_out = -1;
    }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
};

// Waits until `condition` holds, looking again every millisecond of real time, for at most `limit`.
// The limit only detects a failure: a passing test returns as soon as the condition holds.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The full path of a program found on $PATH, as a shell would find it; empty when there is none (a test
// that checks against a program we did not write skips itself then).
inline std::string programOnPath(const char* program)
{
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const std::string candidate = folder + "/" + program;
        // Raw access(2): a host program looked up on the test runner's PATH, outside any machine.
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

// The resident memory of process `pid` (VmRSS in /proc/<pid>/status), in bytes; 0 when it cannot be read.
inline std::size_t residentBytesOf(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// A program of the build tree that other users may run, though the tree may lie in a folder only root
// may enter (a checkout in a private temporary folder): the program and the shared libraries it loads
// from outside the system's folders, linked (or copied) into a folder everyone may enter. Run it as
// path() with LD_LIBRARY_PATH=libraries(). The folder goes with the object.
class ProgramForOthers {
public:
    explicit ProgramForOthers(const std::string& program)
    {
        char made[] = "/tmp/qsx-program-XXXXXX";
        // Raw mkdtemp/chmod: a host folder of the test runner that other users may enter.
        if (!::mkdtemp(made) || ::chmod(made, 0755) != 0)
            return;
        m_folder = made;
        const std::string name = std::filesystem::path(program).filename().string();
        if (!place(program, m_folder + "/" + name))
            return;
        // The dynamic loader says which libraries it takes from where.
        const std::string command = "ldd '" + program + "'";
        FILE* ldd = ::popen(command.c_str(), "r");
        if (!ldd)
            return;
        char line[4096];
        bool placed = true;
        while (std::fgets(line, sizeof line, ldd)) {
            const std::string text(line);
            const auto arrow = text.find("=> /");
            if (arrow == std::string::npos)
                continue;
            const std::string path = text.substr(arrow + 3, text.find(" (", arrow) - arrow - 3);
            if (path.rfind("/lib", 0) == 0 || path.rfind("/usr/", 0) == 0)
                continue;
            placed = place(path, m_folder + "/" + std::filesystem::path(path).filename().string()) && placed;
        }
        m_ok = ::pclose(ldd) == 0 && placed;
        m_path = m_folder + "/" + name;
    }
    ~ProgramForOthers()
    {
        std::error_code ec;
        if (!m_folder.empty())
            std::filesystem::remove_all(m_folder, ec);
    }
    ProgramForOthers(const ProgramForOthers&) = delete;
    ProgramForOthers& operator=(const ProgramForOthers&) = delete;

    bool ok() const { return m_ok; }
    const std::string& path() const { return m_path; }
    const std::string& libraries() const { return m_folder; }

private:
    static bool place(const std::string& from, const std::string& to)
    {
        std::error_code ec;
        // Raw link(2) on host paths of the test runner: the program as built, else a copy.
        if (::link(from.c_str(), to.c_str()) == 0)
            return true;
        return std::filesystem::copy_file(from, to, ec) && ::chmod(to.c_str(), 0755) == 0;
    }

    std::string m_folder;
    std::string m_path;
    bool m_ok = false;
};

} // namespace qsx::testing

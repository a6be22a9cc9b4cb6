#pragma once
// Runs the built `quiescor` as a child of the test against a kernel with the freeze driver served from
// the test process, and reads back what the driver stored. The child gets exactly the environment a
// case names plus the kernel's socket and the machine root: nothing of the test's own environment
// leaks into a case.
#include "QSXData.h"
#include "QSXDataObject.h"
#include "QSXDriverKernel.h"

#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quiescor::testing {

using qsx::testing::QSXDriverKernel;

// Lines of the tool's output that many cases expect.
inline const std::string kSucceeded = "COMMAND SUCCEEDED\n";
inline const std::string kFailed = "COMMAND FAILED\n";
inline const std::string kMissing = "Incorrect number of arguments for command\n";

struct Outcome {
    std::string output; // standard output, byte for byte
    int status = -1;    // the exit status, or 128 + the signal
};

// Where and as whom a child runs.
struct Child {
    std::string program = QSX_QUIESCOR_PROGRAM;
    std::map<std::string, std::string> environment;
    std::optional<uid_t> uid; // run as this user (and its own group) instead of root
};

inline Outcome runChild(const Child& child, const std::vector<std::string>& arguments)
{
    std::vector<std::string> args { child.program };
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env;
    for (const auto& [name, value] : child.environment)
        env.push_back(name + "=" + value);
    // Coverage records, when the build collects them, go where the test's own go.
    if (const char* records = std::getenv("QSX_CODE_RECORDS"))
        env.push_back(std::string("QSX_CODE_RECORDS=") + records);
    std::vector<char*> argv, envp;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only calls that are safe after fork in a threaded process.
        ::dup2(out[1], 1);
        if (child.uid && (::setgid(*child.uid) != 0 || ::setuid(*child.uid) != 0))
            ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    Outcome run;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            run.output.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// A product user with a password record the driver accepts.
inline User productUser(const char* name, const char* password, bool isAdmin, std::uint8_t uuidTag)
{
    User user {};
    std::strncpy(user.name, name, sizeof user.name - 1);
    user.isAdmin = isAdmin ? 1 : 0;
    user.uuid[0] = uuidTag;
    user.uuid[15] = 0x5a;
    EXPECT_TRUE(QSXMakePasswordRecord(password, &user.password));
    return user;
}

// The usual record of the cases: set up, thawed (so that root-only commands may run), with the
// administrator "admin" ("secret") and the user "staff" ("pass").
inline QSXData standardData()
{
    QSXData data = QSXDriverKernel::freshData();
    data.users[0] = productUser("admin", "secret", true, 1);
    data.users[1] = productUser("staff", "pass", false, 2);
    data.numberOfUsers = 2;
    return data;
}

inline const std::vector<std::string> kAsAdmin = { "-u", "admin", "-p" };
inline const std::vector<std::string> kAsStaff = { "-u", "staff", "-p" };

inline std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One kernel with the driver, a machine root for the child's Mac paths, and the child's environment.
class QuiescorMachine {
public:
    explicit QuiescorMachine(const QSXData& data = standardData(), const QSXSchedule& schedules = QSXDriverKernel::freshSchedules())
        : m_kernel(std::make_unique<QSXDriverKernel>(data, schedules))
    {
        if (m_root.ok())
            ::chmod(m_root.path().c_str(), 0755); // children run as other users too
    }

    bool ok() const { return m_root.ok() && m_kernel->ok(); }
    QSXDriverKernel& kernel() { return *m_kernel; }
    // The host folder that is the child's "/" (QSX_ROOT), unless a case names another.
    std::string root() const { return m_rootOverride.empty() ? m_root.path() : m_rootOverride; }
    void setRoot(const std::string& hostFolder) { m_rootOverride = hostFolder; }
    void setEnvironment(const std::string& name, const std::string& value) { m_environment[name] = value; }

    // Writes a file below the child's "/" (folders made as needed) with the given mode.
    void writeFile(const std::string& macPath, const std::string& text, mode_t mode = 0644)
    {
        const std::string path = root() + macPath;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        ::chmod(path.c_str(), mode);
    }
    std::string readFile(const std::string& macPath) const
    {
        std::ifstream in(root() + macPath, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Runs `arguments` with QSXPSWD and QSXNEWPSWD (when given) and any further variables.
    Outcome run(const std::vector<std::string>& arguments, std::optional<std::string> password = "secret",
        std::optional<std::string> newPassword = std::nullopt, std::optional<uid_t> uid = std::nullopt,
        const std::string& program = QSX_QUIESCOR_PROGRAM, const std::map<std::string, std::string>& more = {})
    {
        Child child;
        child.program = program;
        child.uid = uid;
        child.environment = m_environment;
        child.environment["QSX_KERNEL_SOCKET"] = m_kernel->socketPath();
        child.environment["QSX_ROOT"] = root();
        if (password)
            child.environment["QSXPSWD"] = *password;
        if (newPassword)
            child.environment["QSXNEWPSWD"] = *newPassword;
        for (const auto& [name, value] : more)
            child.environment[name] = value;
        return runChild(child, arguments);
    }

    QSXData stored() const { return m_kernel->storedData(); }

private:
    qsx::testing::TempDir m_root;
    std::string m_rootOverride;
    std::map<std::string, std::string> m_environment;
    std::unique_ptr<QSXDriverKernel> m_kernel;
};

inline bool sameRecord(const QSXData& a, const QSXData& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

} // namespace quiescor::testing

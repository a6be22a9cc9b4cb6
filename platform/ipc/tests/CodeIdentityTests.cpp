#include "platform/ipc/CodeIdentity.h"

#include "platform/core/Errors.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <functional>
#include <memory>
#include <fstream>
#include <iterator>
#include <csignal>
#include <poll.h>
#include <spawn.h>
#include <grp.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace qsx;
using namespace qsx::ipc;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::uint64_t get(const Bytes& b, std::size_t at, int n)
{
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i)
        v |= std::uint64_t(b.at(at + i)) << (8 * i);
    return v;
}

void put(Bytes& b, std::size_t at, std::uint64_t v, int n)
{
    for (int i = 0; i < n; ++i)
        b.at(at + i) = std::uint8_t(v >> (8 * i));
}

TEST(CodeIdentity, DeclaredNotePresentOrAbsent)
{
    struct Case {
        const char* path;
        CodeIdentity expected;
    };
    const Case cases[] = {
        { QSX_IPC_TEST_PEER, { "com.tessaril.ipc-test-peer", "ABCDE12345", QSX_IPC_TEST_PEER } },
        { QSX_IPC_TEST_PEER_UNSIGNED, { "", "", QSX_IPC_TEST_PEER_UNSIGNED } },
        { "/bin/sh", { "", "", "/bin/sh" } },
        { "/etc/hostname", { "", "", "/etc/hostname" } }, // not ELF
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        if (::access(c.path, R_OK) != 0)
            continue;
        auto id = declaredIdentityOfFile(c.path);
        ASSERT_TRUE(id.ok());
        EXPECT_EQ(*id, c.expected);
        EXPECT_EQ(id->description(), c.expected.known() ? "com.tessaril.ipc-test-peer (ABCDE12345)" : "unknown");
    }
    for (auto* lookUp : { &declaredIdentityOfFile, &codeIdentityOfFile }) {
        auto missing = lookUp("/nonexistent/qsx");
        ASSERT_FALSE(missing.ok());
        EXPECT_TRUE(isPosixError(missing.error(), DarwinErrno::kENOENT));
    }
}

// A folder of installation records of its own, consulted by this process while the fixture lives.
class InstalledCode : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.ok());
        std::filesystem::create_directories(file("bin"));
    }
    std::string file(const std::string& name) const { return m_dir.path() + "/" + name; }
    std::string records() const { return file("records"); }
    // Installs `program` at `path` as a machine's installer does: the file, then its record.
    void install(const std::string& program, const std::string& path)
    {
        std::filesystem::copy_file(program, path, std::filesystem::copy_options::overwrite_existing);
        ASSERT_TRUE(recordInstalledCode(records(), path, path).ok());
    }
    CodeIdentity identityOf(const std::string& path)
    {
        auto id = codeIdentityOfFile(path);
        EXPECT_TRUE(id.ok()) << path;
        return id.ok() ? *id : CodeIdentity {};
    }
    std::string recordFile() const
    {
        for (const auto& entry : std::filesystem::directory_iterator(records()))
            return entry.path().string();
        return {};
    }

    qsx::testing::TempDir m_dir;
    qsx::testing::ScopedEnv m_records { kCodeRecordsEnvironment, m_dir.path() + "/records" };
};

// Identity is the record of the installed file: a copy of it, a program with the same note that was
// never installed, a changed file, and records anyone but root could have written prove nothing.
TEST_F(InstalledCode, OnlyTheInstalledFileWithItsRecordedContentIsKnown)
{
    const std::string installed = file("bin/peer");
    install(QSX_IPC_TEST_PEER, installed);
    const CodeIdentity expected { "com.tessaril.ipc-test-peer", "ABCDE12345", installed };
    EXPECT_EQ(identityOf(installed), expected);

    // The same bytes elsewhere, and the build's own program carrying the same note.
    const std::string copy = file("copy");
    std::filesystem::copy_file(installed, copy);
    EXPECT_FALSE(identityOf(copy).known());
    EXPECT_FALSE(identityOf(QSX_IPC_TEST_PEER).known()) << "the note alone vouched for the program";

    struct Case {
        const char* name;
        std::function<void()> spoil;
    };
    const Case cases[] = {
        { "changed in place", [&] { std::ofstream(installed, std::ios::app) << "x"; } },
        { "records folder writable by others", [&] { std::filesystem::permissions(records(), std::filesystem::perms::others_write, std::filesystem::perm_options::add); } },
        { "record writable by its group", [&] { std::filesystem::permissions(recordFile(), std::filesystem::perms::group_write, std::filesystem::perm_options::add); } },
        { "record owned by another user", [&] { ASSERT_EQ(::chown(recordFile().c_str(), 4321, 4321), 0); } },
        { "record is a link", [&] {
              const std::string moved = file("moved.plist");
              const std::string at = recordFile();
              std::filesystem::rename(at, moved);
              std::filesystem::create_symlink(moved, at);
          } },
        // A program without identity replaces the installed one: the earlier record must not vouch for
        // whatever is put at that path afterwards.
        { "reinstalled without a note", [&] {
              install(QSX_IPC_TEST_PEER_UNSIGNED, installed);
              std::filesystem::copy_file(QSX_IPC_TEST_PEER, installed, std::filesystem::copy_options::overwrite_existing);
          } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(records());
        install(QSX_IPC_TEST_PEER, installed);
        ASSERT_EQ(identityOf(installed), expected);
        if (::geteuid() != 0 && std::string(c.name) == "record owned by another user")
            continue;
        c.spoil();
        EXPECT_FALSE(identityOf(installed).known());
    }
}

TEST(CodeIdentity, OfPid)
{
    // This test program carries no note.
    auto self = codeIdentityOfPid(::getpid());
    ASSERT_TRUE(self.ok());
    EXPECT_FALSE(self->known());
    EXPECT_EQ(self->executablePath, std::filesystem::read_symlink("/proc/self/exe").string());

    // A process that is gone.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(0);
    int status;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    for (pid_t pid : { child, pid_t(0), pid_t(-5) }) {
        auto gone = codeIdentityOfPid(pid);
        ASSERT_FALSE(gone.ok()) << pid;
        EXPECT_TRUE(isPosixError(gone.error(), DarwinErrno::kESRCH)) << pid;
    }
}

TEST(CodeIdentity, MalformedImagesAreUnknownNeverOutOfBounds)
{
    const Bytes good = readAll(QSX_IPC_TEST_PEER);
    ASSERT_GT(good.size(), 64u);
    ASSERT_EQ(good[4], 2); // the tests below edit a 64-bit little-endian image
    ASSERT_EQ(good[5], 1);
    ASSERT_TRUE(declaredIdentityFromElfImage(good).has_value());

    // Where things are in the good image.
    const std::size_t shoff = get(good, 0x28, 8);
    const std::size_t shnum = get(good, 0x3C, 2);
    const std::string marker = std::string("QSX\0", 4) + "com.tessaril";
    const auto it = std::search(good.begin(), good.end(), marker.begin(), marker.end());
    ASSERT_NE(it, good.end());
    const std::size_t note = static_cast<std::size_t>(it - good.begin()) - 12; // note header
    std::size_t section = 0;                                                    // its section header
    for (std::size_t i = 0; i < shnum; ++i)
        if (get(good, shoff + i * 64 + 24, 8) == note)
            section = shoff + i * 64;
    ASSERT_NE(section, 0u);

    struct Case {
        const char* name;
        std::function<void(Bytes&)> edit;
    };
    const Case cases[] = {
        { "cut inside the header", [](Bytes& b) { b.resize(40); } },
        { "cut before the section table", [&](Bytes& b) { b.resize(shoff - 1); } },
        { "cut inside the note", [&](Bytes& b) { b.resize(note + 20); } },
        { "not ELF", [](Bytes& b) { b[1] = 'X'; } },
        { "bad class", [](Bytes& b) { b[4] = 7; } },
        { "section table past the end", [](Bytes& b) { put(b, 0x28, ~std::uint64_t(0) - 100, 8); } },
        { "section entry too small", [](Bytes& b) { put(b, 0x3A, 8, 2); } },
        { "string table index out of range", [&](Bytes& b) { put(b, 0x3E, shnum, 2); } },
        { "note section offset past the end", [&](Bytes& b) { put(b, section + 24, b.size() + 1, 8); } },
        { "note section huge", [&](Bytes& b) { put(b, section + 32, ~std::uint64_t(0), 8); } },
        { "note descsz past the section", [&](Bytes& b) { put(b, note + 4, 0xFFFFFFF0u, 4); } },
        { "note namesz past the section", [&](Bytes& b) { put(b, note, 0xFFFFFFFFu, 4); } },
        { "wrong note type", [&](Bytes& b) { put(b, note + 8, 1, 4); } },
        { "wrong owner", [&](Bytes& b) { b[note + 12] = 'G'; } },
        { "desc without terminators", [&](Bytes& b) {
              const std::size_t descsz = get(b, note + 4, 4);
              std::memset(b.data() + note + 16, 'a', (descsz + 3) & ~std::size_t(3));
          } },
        { "control character in the team", [&](Bytes& b) { b[note + 16 + std::strlen("com.tessaril.ipc-test-peer") + 1] = '\n'; } },
        { "empty identifier", [&](Bytes& b) { b[note + 16] = '\0'; } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = good;
        c.edit(b);
        // Exact-size copy so that any read past the end is caught by the sanitizers.
        std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[b.size()]);
        std::memcpy(exact.get(), b.data(), b.size());
        EXPECT_FALSE(declaredIdentityFromElfImage(std::span(exact.get(), b.size())).has_value());
    }
}

// A running process is known only while it runs the installed file and no code its user could have
// written: not a copy of it, and not the installed file made to load a library anyone may change.
TEST_F(InstalledCode, ARunningProcessIsKnownOnlyRunningTheInstalledCode)
{
    const std::string installed = file("bin/peer");
    install(QSX_IPC_TEST_PEER, installed);
    const std::string copy = file("copy");
    std::filesystem::copy_file(installed, copy);
    const std::string library = file("libqsxipc.so");
    std::filesystem::copy_file(QSX_IPC_LIBRARY, library);
    std::filesystem::permissions(library, std::filesystem::perms::all);

    struct Case {
        const char* name;
        std::string program;
        std::string preload;
        bool known;
    };
    const Case cases[] = {
        { "the installed program", installed, "", true },
        { "a copy of it", copy, "", false },
        { "the installed program loading a library anyone may change", installed, library, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The peer connects once it runs its own code, every library loaded.
        const std::string socketPath = file("s");
        ::unlink(socketPath.c_str());
        const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listening, 0);
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size());
        ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(listening, 1), 0);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            env.emplace_back(*e);
        if (!c.preload.empty())
            env.push_back("LD_PRELOAD=" + c.preload);
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string mode = "connect";
        std::string argument = socketPath;
        char* argv[] = { const_cast<char*>(c.program.c_str()), mode.data(), argument.data(), nullptr };
        pid_t pid = 0;
        ASSERT_EQ(::posix_spawn(&pid, c.program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
        pollfd p { listening, POLLIN, 0 };
        ASSERT_EQ(::poll(&p, 1, 30'000), 1) << "the peer never connected";
        const int accepted = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(accepted, 0);

        auto identity = codeIdentityOfPid(pid);
        ASSERT_TRUE(identity.ok());
        EXPECT_EQ(identity->known(), c.known);

        ::close(accepted); // the peer ends when its connection does
        ::close(listening);
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

// A process of a user who is not root running the installed program is known only while no process of
// that user can write its memory: once it made itself non-dumpable, and not when its user traces it
// from its start (and so can make it connect and then take its connection) or when it stays dumpable.
TEST_F(InstalledCode, AProcessItsUserTracesOrMayWriteIsUnknown)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the peer as another user";
    constexpr uid_t kNobody = 65534;
    const std::string installed = file("bin/peer");
    install(QSX_IPC_TEST_PEER, installed);
    for (const std::string& folder : { m_dir.path(), file("bin") })
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    // As a user who is not root: the peer's libraries come from the build tree, which may lie where
    // other users cannot reach.
    pid_t probe = ::fork();
    if (probe == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(3);
        ::_exit(::access(QSX_IPC_LIBRARY, R_OK) == 0 && ::access(installed.c_str(), X_OK) == 0 ? 0 : 1);
    }
    int probeStatus = -1;
    ::waitpid(probe, &probeStatus, 0);
    if (!WIFEXITED(probeStatus) || WEXITSTATUS(probeStatus) != 0)
        GTEST_SKIP() << "other users cannot reach the build tree at " << QSX_IPC_LIBRARY;

    struct Case {
        const char* name;
        const char* mode; // the peer's: "connect" makes itself non-dumpable, "connect-dumpable" does not
        bool traced;      // started under ptrace by a process of the same user
        bool known;
    };
    const Case cases[] = {
        { "non-dumpable", "connect", false, true },
        { "traced from its start by its user", "connect", true, false },
        { "dumpable, so its user may write it", "connect-dumpable", false, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string socketPath = file("s");
        ::unlink(socketPath.c_str());
        const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listening, 0);
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size());
        ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::chmod(socketPath.c_str(), 0777), 0);
        ASSERT_EQ(::listen(listening, 1), 0);

        // The user's process: starts the peer, tracing it when asked, and keeps it running.
        pid_t user = ::fork();
        if (user == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
                ::_exit(3);
            pid_t peer = ::fork();
            if (peer == 0) {
                if (c.traced && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
                    ::_exit(4);
                char* argv[] = { const_cast<char*>(installed.c_str()), const_cast<char*>(c.mode), const_cast<char*>(socketPath.c_str()), nullptr };
                ::execve(installed.c_str(), argv, environ);
                ::_exit(127);
            }
            for (int status = 0; ::waitpid(peer, &status, 0) == peer;) {
                if (WIFEXITED(status) || WIFSIGNALED(status))
                    ::_exit(0);
                // A traced peer stops at its exec and at each signal: it goes on, with the signal.
                const int signal = WIFSTOPPED(status) && WSTOPSIG(status) != SIGTRAP ? WSTOPSIG(status) : 0;
                ::ptrace(PTRACE_CONT, peer, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
            }
            ::_exit(0);
        }
        ASSERT_GT(user, 0);
        pollfd p { listening, POLLIN, 0 };
        ASSERT_EQ(::poll(&p, 1, 30'000), 1) << "the peer never connected";
        const int accepted = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(accepted, 0);
        ucred peer {};
        socklen_t length = sizeof peer;
        ASSERT_EQ(::getsockopt(accepted, SOL_SOCKET, SO_PEERCRED, &peer, &length), 0);
        EXPECT_EQ(peer.uid, kNobody);

        auto identity = codeIdentityOfPid(peer.pid);
        ASSERT_TRUE(identity.ok());
        EXPECT_EQ(identity->known(), c.known);

        ::close(accepted); // the peer ends when its connection does
        ::close(listening);
        ::kill(peer.pid, SIGKILL);
        int status = 0;
        ::waitpid(user, &status, 0);
    }
}

TEST(CodeRequirement, TeamClause)
{
    struct Case {
        const char* text;
        const char* team; // nullptr: the text does not compile
    };
    const Case cases[] = {
        { "anchor apple generic and (certificate 1[field.1.2.840.113635.100.6.2.6] /* exists */ and certificate "
          "leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and certificate leaf[subject.OU] = ZQ7K4W2N8T)",
            "ZQ7K4W2N8T" },
        { "anchor apple generic and certificate leaf[subject.OU] = \"ABCDE12345\"", "ABCDE12345" },
        { "certificate leaf[subject.OU]=ABCDE12345", "ABCDE12345" },
        { "certificate leaf[subject.OU] =\t\"A B\" and x", "A B" },
        { "anchor apple generic", nullptr },
        { "certificate leaf[subject.OU] = \"\"", nullptr },
        { "certificate leaf[subject.OU] = \"ABCDE", nullptr },
        { "certificate leaf[subject.OU] ABCDE", nullptr },
        { "certificate leaf[subject.OU] = )", nullptr },
        { "", nullptr },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = CodeRequirement::compile(c.text);
        if (!c.team) {
            ASSERT_FALSE(r.ok());
            EXPECT_TRUE(isError(r.error(), kOSStatusErrorDomain, kRequirementInvalidStatus));
            continue;
        }
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->teamId(), c.team);
        EXPECT_EQ(r->text(), c.text);
    }
}

TEST(CodeRequirement, SatisfiedOnlyBySameTeam)
{
    auto r = CodeRequirement::compile("certificate leaf[subject.OU] = ABCDE12345");
    ASSERT_TRUE(r.ok());
    const std::pair<CodeIdentity, bool> cases[] = {
        { { "com.tessaril.quiescord", "ABCDE12345", "" }, true },
        { { "com.tessaril.quiescord", "ABCDE12346", "" }, false },
        { { "com.tessaril.quiescord", "abcde12345", "" }, false },
        { { "", "", "/usr/bin/python3" }, false },
    };
    for (const auto& [identity, satisfied] : cases)
        EXPECT_EQ(r->isSatisfiedBy(identity), satisfied) << identity.description();
    // The live peer program satisfies it; its unsigned twin does not.
    EXPECT_TRUE(r->isSatisfiedBy(*codeIdentityOfFile(QSX_IPC_TEST_PEER)));
    EXPECT_FALSE(r->isSatisfiedBy(*codeIdentityOfFile(QSX_IPC_TEST_PEER_UNSIGNED)));
}

} // namespace

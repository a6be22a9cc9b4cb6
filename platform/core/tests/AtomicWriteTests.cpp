#include "platform/core/Errors.h"
#include "platform/core/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <algorithm>
#include <span>
#include <utility>
#include <vector>

namespace qsx {
namespace {

class AtomicWrite : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qsx-atomic-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec); // folders included
    }

    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        if (DIR* d = opendir(m_dir.c_str())) {
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..")
                    names.push_back(n);
            }
            closedir(d);
        }
        return names;
    }

    std::string path(const std::string& name) const { return m_dir + "/" + name; }

    std::string m_dir;
};

std::string contentOf(const Data& d) { return std::string(d.begin(), d.end()); }

TEST_F(AtomicWrite, ReplacesContentAndAppliesModeRegardlessOfUmask)
{
    const std::string target = path("prefs.plist");
    ASSERT_TRUE(writeFileAtomically(target, std::string_view("old content, longer than the new"), 0600).ok());

    mode_t old = ::umask(077);
    Result<void> r = writeFileAtomically(target, std::string_view("new"), 0644);
    ::umask(old);
    ASSERT_TRUE(r.ok()) << r.error().code;

    auto read = readFile(target);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(contentOf(*read), "new");
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(entries(), std::vector<std::string> { "prefs.plist" }); // no temporary file left behind

    ASSERT_TRUE(writeFileAtomically(target, std::string_view(""), 0644).ok());
    EXPECT_TRUE(readFile(target)->empty());
}

TEST_F(AtomicWrite, FailuresReportDarwinErrnoAndLeaveNothingBehind)
{
    ASSERT_EQ(::mkdir(path("folder").c_str(), 0755), 0);
    struct Case {
        std::string target;
        DarwinErrno expected;
    } cases[] = {
        { path("missing/file"), DarwinErrno::kENOENT },
        { path("folder"), DarwinErrno::kEISDIR },
        { path("folder/"), DarwinErrno::kEISDIR },
        { path(std::string(300, 'n')), DarwinErrno::kENAMETOOLONG },
    };
    for (const auto& c : cases) {
        Result<void> r = writeFileAtomically(c.target, std::string_view("x"), 0644);
        ASSERT_FALSE(r.ok()) << c.target;
        EXPECT_EQ(r.error().domain, kPOSIXErrorDomain);
        EXPECT_EQ(r.error().code, static_cast<int>(c.expected)) << c.target;
    }
    EXPECT_EQ(entries(), std::vector<std::string> { "folder" });

    // A name at the limit still works: the temporary name is shortened, not the target's.
    const std::string longName(255, 'l');
    ASSERT_TRUE(writeFileAtomically(path(longName), std::string_view("fits"), 0644).ok());
    EXPECT_EQ(contentOf(*readFile(path(longName))), "fits");
}

TEST_F(AtomicWrite, ReadFileReportsDarwinErrno)
{
    ASSERT_EQ(::mkdir(path("folder").c_str(), 0755), 0);
    auto missing = readFile(path("nothing"));
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(isPosixError(missing.error(), DarwinErrno::kENOENT));
    auto folder = readFile(path("folder"));
    ASSERT_FALSE(folder.ok());
    EXPECT_TRUE(isPosixError(folder.error(), DarwinErrno::kEISDIR));
}

// A child rewrites a large file over and over, alternating two contents of different sizes, and
// tells the parent over a pipe each time it starts a write. The parent kills it with SIGKILL after a
// varying number of such reports, so the kill lands at different points of a write (while writing,
// at fsync, around the rename). After every kill the file must hold one whole content.
TEST_F(AtomicWrite, KilledWriterLeavesOldOrNewContentNeverATornFile)
{
    const std::string target = path("data");
    std::string first(4 << 20, '\0');
    std::string second((3 << 20) + 17, '\0');
    for (std::size_t i = 0; i < first.size(); ++i)
        first[i] = static_cast<char>('a' + i % 23);
    for (std::size_t i = 0; i < second.size(); ++i)
        second[i] = static_cast<char>('A' + i % 19);
    ASSERT_TRUE(writeFileAtomically(target, first, 0644).ok());

    for (int round = 0; round < 16; ++round) {
        int progress[2];
        ASSERT_EQ(::pipe(progress), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(progress[0]);
            for (unsigned n = 0;; ++n) {
                char tick = 1;
                if (::write(progress[1], &tick, 1) != 1)
                    _exit(1);
                if (!writeFileAtomically(target, n % 2 ? first : second, 0644).ok())
                    _exit(2);
            }
        }
        ::close(progress[1]);
        // Round r waits for r % 4 + 1 write starts, then kills: the kill comes right after a write
        // began, sometimes after earlier writes completed.
        for (int seen = 0; seen < round % 4 + 1;) {
            char tick;
            ssize_t n = ::read(progress[0], &tick, 1);
            ASSERT_EQ(n, 1) << "writer died on its own";
            ++seen;
        }
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::close(progress[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed with exit status " << WEXITSTATUS(status);

        auto now = readFile(target);
        ASSERT_TRUE(now.ok());
        std::string content = contentOf(*now);
        ASSERT_TRUE(content == first || content == second)
            << "round " << round << ": torn file of " << content.size() << " bytes";

        // A killed writer cannot remove its replacement folder; clear them so the rounds stay small.
        for (const auto& name : entries())
            if (name != "data")
                std::filesystem::remove_all(path(name));
    }
}

// A writer that has opened its replacement folder and then waits: killed, it leaves the folder behind
// as kill -9 or a power cut would; left running, it is a live writer of the same target.
class HeldWriter {
public:
    explicit HeldWriter(const std::string& target)
    {
        int ready[2], release[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(release), 0);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            auto writer = files::AtomicFileWriter::create(files::HostPath { target }, 0644);
            if (!writer || !writer->write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("half"), 4)))
                _exit(2);
            char tick = 1;
            if (::write(ready[1], &tick, 1) != 1)
                _exit(1);
            // Commits once told to, or when the test process ends.
            [[maybe_unused]] auto n = ::read(release[0], &tick, 1);
            _exit(writer->commit() ? 0 : 3);
        }
        ::close(ready[1]);
        ::close(release[0]);
        char tick;
        EXPECT_EQ(::read(ready[0], &tick, 1), 1) << "the writer did not open its file";
        ::close(ready[0]);
        m_release = release[1];
    }
    ~HeldWriter()
    {
        if (m_release >= 0)
            ::close(m_release);
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    void kill()
    {
        ASSERT_EQ(::kill(m_pid, SIGKILL), 0);
        ASSERT_EQ(::waitpid(m_pid, nullptr, 0), m_pid);
        m_pid = -1;
    }
    // Lets it commit; its exit status.
    int commit()
    {
        ::close(std::exchange(m_release, -1));
        int status = -1;
        EXPECT_EQ(::waitpid(m_pid, &status, 0), m_pid);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
    int m_release = -1;
};

// What a killed writer left is removed by the next write of the same target, never a live writer's
// folder, nor the folders of other targets (they go at their own next write).
TEST_F(AtomicWrite, TheNextWriteRemovesWhatAKilledWriterLeftButNeverALiveWritersFolder)
{
    const std::string target = path("prefs.plist");
    const std::string other = path("prefs.plist.other");
    ASSERT_TRUE(writeFileAtomically(target, std::string_view("first"), 0644).ok());
    HeldWriter live(target);
    {
        HeldWriter killed(target);
        killed.kill();
    }
    {
        HeldWriter killedOther(other);
        killedOther.kill();
    }
    ASSERT_EQ(entries().size(), 4u) << "a killed writer, one of another target, a live one and the file";

    ASSERT_TRUE(writeFileAtomically(target, std::string_view("second"), 0644).ok());
    auto left = entries();
    EXPECT_EQ(left.size(), 3u) << "the killed writer's folder is gone, the others stay";
    EXPECT_EQ(std::count_if(left.begin(), left.end(), [](const std::string& n) { return n.starts_with(".prefs.plist.other."); }), 1);

    EXPECT_EQ(live.commit(), 0) << "the live writer could no longer commit";
    EXPECT_EQ(contentOf(*readFile(target)), "half");
    ASSERT_TRUE(writeFileAtomically(other, std::string_view("other"), 0644).ok());
    auto sorted = entries();
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string> { "prefs.plist", "prefs.plist.other" }));
}

// At start, a whole folder is swept: the leftovers of killed writers of any target go; live writers'
// folders, and files and folders that only look like replacement folders, stay.
TEST_F(AtomicWrite, ASweepRemovesOnlyTheLeftoversOfWritersThatNoLongerRun)
{
    {
        HeldWriter killed(path("a"));
        killed.kill();
    }
    {
        HeldWriter killed(path("b.plist"));
        killed.kill();
    }
    HeldWriter live(path("c"));
    const std::vector<std::string> lookalikes = { ".x.replacing", ".y.notapid-abc.replacing", ".z.123-ab.replacing.txt" };
    for (const auto& name : lookalikes)
        ASSERT_EQ(::mkdir(path(name).c_str(), 0700), 0);
    // A link named like a dead writer's folder is not followed into what it names.
    const std::string outside = path("outside");
    ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
    ASSERT_TRUE(writeFileAtomically(outside + "/keep", std::string_view("keep"), 0644).ok());
    ASSERT_EQ(::symlink("outside", path(".d.999999999-abcdef.replacing").c_str()), 0);

    files::removeStaleReplacements(files::HostPath { m_dir });
    auto left = entries();
    std::sort(left.begin(), left.end());
    EXPECT_EQ(std::count_if(left.begin(), left.end(), [](const std::string& n) { return n.starts_with(".a.") || n.starts_with(".b.plist."); }), 0);
    EXPECT_EQ(std::count_if(left.begin(), left.end(), [](const std::string& n) { return n.starts_with(".c."); }), 1);
    for (const auto& name : lookalikes)
        EXPECT_NE(std::find(left.begin(), left.end(), name), left.end()) << name;
    EXPECT_EQ(contentOf(*readFile(outside + "/keep")), "keep");
    EXPECT_EQ(live.commit(), 0);
}

} // namespace
} // namespace qsx

/*
 * Mounts HFS+ volumes through the FUSE server and checks what host programs see there and what
 * they leave behind. A test usually makes a volume image, enters a mount namespace, works on the
 * mount by system calls or spawned programs, and then reads the image again with the volume code.
 * Where POSIX behaviour is the point, the same work runs first on a plain host folder, and its
 * outcome is the expectation. The last tests run the hfsmount program as a process of its own. The
 * image and the mount point belong to the fixture, so the steps of one test build on each other.
 */
#include "platform/hfs/fuse/FuseServer.h"
#include "platform/hfs/fuse/tests/FuseVolumeFixture.h"

#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/hfs/BlockDevice.h"
#include "platform/hfs/PartitionMap.h"
#include "platform/hfs/Volume.h"
#include "platform/testing/MountTestSupport.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program. It hands the test's own environment on to the
// programs spawned below.
extern char** environ;

namespace qsx::hfs {
namespace {

using namespace std::chrono_literals;
using qsx::testing::contentsOf;
using qsx::testing::inMountNamespace;
using qsx::testing::isMounted;
constexpr std::uint64_t kMiB = 1024 * 1024;

// ---- Helpers ---------------------------------------------------------------------------------------

// Waits for forked processes; true when every one exited 0 within the limit.
bool reapAll(const std::vector<pid_t>& pids, std::chrono::milliseconds limit = 60s)
{
    // The limit starts anew for each process, so eight slow ones may take up to eight limits in
    // all. One failure doesn't end the loop: the remaining processes are still collected, and none
    // is left running behind the test.
    bool allGood = true;
    for (pid_t pid : pids) {
        int status = 0;
        // WNOHANG makes waitpid return 0 while the child still runs, so the condition turns true
        // only by the call that collects the child and fills in its status. A child over the limit
        // is killed and then waited for without WNOHANG, since SIGKILL cannot be ignored.
        if (!testing::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            allGood = false;
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            allGood = false;
        }
    }
    return allGood;
}

// Reads a file's bytes straight from the volume, past any mount. The size is what the caller found
// in the item's attributes. A short read shortens the result, so it shows up as a mismatch; a
// failed read is recorded as a failure and gives that many zero bytes.
std::string contentsOf(Volume& volume, CatalogNodeID id, std::uint64_t size)
{
    std::string bytes(size, '\0');
    auto n = volume.read(id, 0, bytes.data(), bytes.size());
    EXPECT_TRUE(n.ok());
    if (n)
        bytes.resize(*n);
    return bytes;
}

// Writes a whole file in one call, replacing what it held. An ASSERT in here returns only from
// this helper, so the calling test goes on after a failure unless it asks HasFailure. The mode
// counts only when the file is created, and then loses the bits of the umask.
void writeFile(const std::string& path, const std::string& bytes, mode_t mode = 0644)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << std::strerror(errno);
    ASSERT_EQ(::close(fd), 0);
}

// Runs a program found through PATH and waits for it. The result is its exit status, or -1 when
// there is no pipe, when it can't be spawned, or when a signal ended it. Its standard output and
// standard error arrive together in output.
int runProgram(std::vector<std::string> args, std::string* output = nullptr)
{
    int out[2];
    if (::pipe(out) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // The pointers lead into the strings of args, which was taken by value: they are writable, as
    // the spawn call's type wants, and live until this function returns.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    // The end of the pipe is seen only when no write end is open, which is why the parent closed
    // its own copy first; with it open this loop would never finish. Reading before waitpid also
    // lets a program finish that prints more than the pipe can hold.
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    if (output)
        *output = text;
    // There is no child to wait for after a failed spawn. The loop above ended at once in that
    // case, because nobody held the write end any more.
    if (spawned != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The independent checker, where it is installed. Where it refuses even an empty volume fresh from
// format(), its word on ours says nothing about this server, so it is only noted.
void expectCheckerAccepts(const std::string& image)
{
    if (::access("/usr/bin/hpfsck", X_OK) != 0)
        return;
    std::string output;
    if (runProgram({ "hpfsck", image }, &output) == 0)
        return;
    const std::string fresh = image + ".fresh";
    std::string freshOutput;
    if (createImageFile(fresh, 8 * kMiB).ok()) {
        // The fresh volume is the control sample. If it can't be created, opened or formatted, or
        // if the checker accepts it, the refusal of the tested image stands and is reported as a
        // failure.
        if (auto device = openImageFile(fresh, true); device && format(**device).ok()
            && runProgram({ "hpfsck", fresh }, &freshOutput) != 0) {
            std::fprintf(stderr, "note: hpfsck refuses a freshly formatted volume too; its check is skipped\n");
            ::unlink(fresh.c_str());
            return;
        }
    }
    ::unlink(fresh.c_str());
    ADD_FAILURE() << "hpfsck: " << output;
}

// A file-system tree as a comparable text: path, type, mode, and for files size and contents.
std::map<std::string, std::string> treeOf(const std::string& root)
{
    std::map<std::string, std::string> tree;
    // A std::function, because the lambda has to call itself. It works with paths relative to
    // root, so that trees under two different roots have the same keys and can be compared as a
    // whole.
    std::function<void(const std::string&)> walk = [&](const std::string& relative) {
        DIR* d = ::opendir((root + relative).c_str());
        if (!d) {
            ADD_FAILURE() << "opendir " << root + relative << ": " << std::strerror(errno);
            return;
        }
        // The names are collected and the folder is closed before any subfolder is entered, so
        // only one folder stream is open at a time however deep the tree goes.
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        ::closedir(d);
        for (const auto& name : names) {
            const std::string path = relative + "/" + name;
            // lstat looks at a symbolic link itself. A link is therefore listed as "other", and
            // the walk never follows one out of the tree or round in a circle.
            struct stat st {};
            if (::lstat((root + path).c_str(), &st) != 0) {
                ADD_FAILURE() << "lstat " << root + path;
                continue;
            }
            std::ostringstream what;
            what << std::oct << (st.st_mode & 07777) << std::dec;
            if (S_ISDIR(st.st_mode)) {
                tree[path] = "dir " + what.str();
                walk(path);
            } else if (S_ISREG(st.st_mode)) {
                const std::string bytes = contentsOf(root + path);
                // std::hash promises equal results for equal strings only within one run of a
                // program. That is enough here, since both trees of a comparison are read by the
                // same test process; the text must not be stored for a later run.
                what << " " << st.st_size << " " << std::hash<std::string> {}(bytes);
                tree[path] = "file " + what.str();
            } else {
                tree[path] = "other " + what.str();
            }
        }
    };
    walk("");
    return tree;
}

class FuseServerTest : public FuseVolumeTest {
protected:

    // The image as the volume code reads it afresh, checked for soundness first.
    struct Reopened {
        // Members are destroyed in reverse order, so the volume goes first, while the device it
        // was opened on still exists. Swapping the two declarations would turn that round.
        std::unique_ptr<BlockDevice> device;
        std::unique_ptr<Volume> volume;
    };
    // Opens the image without write access and verifies it before a Volume is opened on it. After
    // a failure the volume stays null, so callers that go on to use it assert it first. Callers
    // that want only the checks can drop the result.
    Reopened reopen()
    {
        Reopened r;
        auto device = openImageFile(m_image, false);
        EXPECT_TRUE(device.ok());
        if (!device)
            return r;
        r.device = std::move(*device);
        const auto problems = verify(*r.device);
        EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
        auto volume = Volume::open(*r.device, false);
        EXPECT_TRUE(volume.ok());
        if (volume)
            r.volume = std::move(*volume);
        expectCheckerAccepts(m_image);
        return r;
    }
};

// ---- Shell-level work -------------------------------------------------------------------------------

TEST_F(FuseServerTest, ShellWorkThroughTheMountIsWhatTheVolumeHoldsAfterwards)
{
    // The work of one script is looked at three times: through the mount, in the image for the
    // node ids once the mount is over, and at the end in a reopened image for contents, modes and
    // owners. The two variables below carry the inode numbers out of the mount.
    makeVolume(32 * kMiB);
    ino_t noteInode = 0;
    std::map<std::string, ino_t> folderInodes;
    inMountNamespace([&] {
        withMount([&](const std::string& m) {
            const std::string script = m_dir.path() + "/work.sh";
            // The stream is a temporary that is destroyed at the end of this statement, so the
            // script is written out and closed before the shell starts. The shell runs it with -e
            // and stops at the first command that fails, which makes the exit status speak for the
            // whole script.
            std::ofstream(script) << "cd '" << m << "'\n"
                                  << "umask 022\n"
                                     "mkdir -p a/b/c\n"
                                     "printf hello > a/b/c/note.txt\n"
                                     "printf ' world' >> a/b/c/note.txt\n"
                                     "head -c 100000 /dev/zero | tr '\\0' x > big\n"
                                     "truncate -s 5000 big\n"
                                     "truncate -s 20000 grown\n"
                                     "printf old > target && printf new > source && mv source target\n"
                                     "printf gone > doomed && rm doomed\n"
                                     "mkdir empty && rmdir empty\n"
                                     "ln -s a/b/c/note.txt link\n"
                                     "printf moved > a/wanderer && mv a/wanderer a/b/wanderer\n"
                                     "chmod 0600 a/b/c/note.txt && chown 501:20 a/b/c/note.txt\n"
                                     "chmod 0750 a\n"
                                     "mkdir order && touch order/banana order/Cherry order/apple\n";
            std::string output;
            ASSERT_EQ(runProgram({ "sh", "-e", script }, &output), 0) << output;

            // What the host sees through the mount.
            struct stat st {};
            ASSERT_EQ(::stat(m.c_str(), &st), 0);
            EXPECT_EQ(st.st_ino, kRootFolderID);
            ASSERT_EQ(::stat((m + "/a/b/c/note.txt").c_str(), &st), 0);
            noteInode = st.st_ino;
            // "hello" is 5 bytes and the appended " world" 6, which makes 11; an append that
            // started at offset 0 would leave 6.
            EXPECT_EQ(st.st_size, 11);
            EXPECT_EQ(st.st_mode, S_IFREG | 0600);
            EXPECT_EQ(st.st_uid, 501u);
            EXPECT_EQ(st.st_gid, 20u);
            ASSERT_EQ(::stat((m + "/a").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode, S_IFDIR | 0750);
            EXPECT_EQ(st.st_gid, 80u); // the root folder's group, as on a Mac
            // lstat here must find the link itself, while reading through it below has to end at
            // the note, two steps the host kernel resolves from the target text the server gives
            // it.
            ASSERT_EQ(::lstat((m + "/link").c_str(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode));
            EXPECT_EQ(contentsOf(m + "/link"), "hello world");
            EXPECT_EQ(contentsOf(m + "/target"), "new");
            // With -f ls doesn't sort, so its output keeps the order in which the server lists the
            // folder. The text is cut at "apple" to drop the entries for the folder itself and its
            // parent. Plain byte order would put "Cherry" first, because capitals come before
            // small letters there.
            ASSERT_EQ(runProgram({ "ls", "-f", m + "/order" }, &output), 0);
            // The catalog's order: case folded on a case-insensitive volume.
            EXPECT_EQ(output.substr(output.find("apple")), "apple\nbanana\nCherry\n");
            struct statvfs vfs {};
            ASSERT_EQ(::statvfs(m.c_str(), &vfs), 0);
            EXPECT_EQ(vfs.f_bsize, 4096u);
            // 32 MiB in blocks of 4096 bytes make 8192 blocks: the whole volume is reported, the
            // space taken by its own structures included. That space is why fewer blocks than that
            // are free.
            EXPECT_EQ(vfs.f_blocks, 32 * kMiB / 4096);
            EXPECT_LT(vfs.f_bfree, vfs.f_blocks);
            DIR* d = ::opendir(m.c_str());
            ASSERT_NE(d, nullptr);
            // These numbers come from the folder listing, not from stat, so the two ways a program
            // can learn an inode number are both held against the catalog below.
            while (dirent* e = ::readdir(d))
                folderInodes[e->d_name] = e->d_ino;
            ::closedir(d);
        });
        // Inode numbers are the catalog's node ids.
        auto device = openImageFile(m_image, false);
        ASSERT_TRUE(device.ok());
        auto volume = Volume::open(**device, false);
        ASSERT_TRUE(volume.ok());
        auto note = (*volume)->resolve("/a/b/c/note.txt");
        ASSERT_TRUE(note.ok());
        EXPECT_EQ(noteInode, note->id);
        auto a = (*volume)->resolve("/a");
        ASSERT_TRUE(a.ok());
        EXPECT_EQ(folderInodes["a"], a->id);
        // The listing's own entries carry the root's catalog id 2, not the 1 by which FUSE knows
        // the root. The parent entry repeats it, since the root counts as its own parent.
        EXPECT_EQ(folderInodes["."], kRootFolderID);
        EXPECT_EQ(folderInodes[".."], kRootFolderID);
    });
    // A failed assertion inside the lambdas above ends only the lambda. Without this check the
    // test would go on to judge an image whose work was never finished.
    if (HasFailure())
        return;

    // From here on nothing comes from the mount or the host kernel's caches: the image is opened
    // afresh, and only what was really stored can answer.
    auto r = reopen();
    ASSERT_TRUE(r.volume);
    Volume& v = *r.volume;
    auto note = v.resolve("/a/b/c/note.txt");
    ASSERT_TRUE(note.ok());
    EXPECT_EQ(contentsOf(v, note->id, note->size), "hello world");
    EXPECT_EQ(note->mode, S_IFREG | 0600);
    EXPECT_EQ(note->uid, 501u);
    EXPECT_EQ(note->gid, 20u);
    auto big = v.resolve("/big");
    ASSERT_TRUE(big.ok());
    // The file held 100000 bytes before it was cut, so both the new size and the kept beginning
    // are checked.
    EXPECT_EQ(contentsOf(v, big->id, big->size), std::string(5000, 'x'));
    auto grown = v.resolve("/grown");
    ASSERT_TRUE(grown.ok());
    // Nothing was ever written to this file; truncate alone gave it its length. The whole range
    // must read as zeros and not as whatever the blocks held before.
    EXPECT_EQ(contentsOf(v, grown->id, grown->size), std::string(20000, '\0'));
    auto target = v.resolve("/target");
    ASSERT_TRUE(target.ok());
    EXPECT_EQ(contentsOf(v, target->id, target->size), "new");
    auto link = v.resolve("/link");
    ASSERT_TRUE(link.ok());
    EXPECT_TRUE(S_ISLNK(link->mode));
    auto linkTarget = v.readSymbolicLink(link->id);
    ASSERT_TRUE(linkTarget.ok());
    EXPECT_EQ(*linkTarget, "a/b/c/note.txt");
    auto wanderer = v.resolve("/a/b/wanderer");
    ASSERT_TRUE(wanderer.ok());
    EXPECT_EQ(contentsOf(v, wanderer->id, wanderer->size), "moved");
    // Names that were moved, removed or replaced along the way. The exact error matters: a damaged
    // catalog could also fail to resolve them, but not with ENOENT.
    for (const char* gone : { "/source", "/doomed", "/empty", "/a/wanderer" }) {
        auto a = v.resolve(gone);
        ASSERT_FALSE(a.ok()) << gone;
        EXPECT_TRUE(isPosixError(a.error(), DarwinErrno::kENOENT)) << gone;
    }
    auto root = v.list(kRootFolderID);
    ASSERT_TRUE(root.ok());
    std::vector<std::string> names;
    for (const auto& e : *root)
        names.push_back(e.name);
    // The whole list is compared, so any item beyond what the script left would fail here too. The
    // order is again the catalog's.
    EXPECT_EQ(names, (std::vector<std::string> { "a", "big", "grown", "link", "order", "target" }));
}

TEST_F(FuseServerTest, NamesFoldCaseAndUnsupportedOperationsSaySo)
{
    makeVolume(16 * kMiB);
    inMountNamespace([&] {
        withMount([&](const std::string& m) {
            ASSERT_EQ(::mkdir((m + "/Folder").c_str(), 0755), 0);
            writeFile(m + "/Folder/Note.txt", "note");
            writeFile(m + "/other", "other");
            // The path differs in case from the stored names in the folder part and in the file
            // part, so both lookups have to fold case.
            EXPECT_EQ(contentsOf(m + "/FOLDER/note.TXT"), "note");
            // errno is cleared first, since a successful call leaves it alone and an old value
            // could otherwise pass for the expected one.
            errno = 0;
            EXPECT_NE(::mkdir((m + "/folder").c_str(), 0755), 0);
            EXPECT_EQ(errno, EEXIST);

            // A call reports failure by returning -1 with errno set. The expected values are Linux
            // numbers, the ones a host program sees after the server's translation.
            struct Case {
                const char* what;
                std::function<int()> call;
                int expected;
            };
            // The cases run in this order on the same two files and must all be refused, so none
            // prepares anything for the next. The last name has 256 letters, one more than an HFS+
            // name can hold.
            const std::vector<Case> cases = {
                { "rename without replacing", [&] { return ::renameat2(AT_FDCWD, (m + "/other").c_str(), AT_FDCWD, (m + "/Folder/Note.txt").c_str(), RENAME_NOREPLACE); }, EEXIST },
                { "exchange", [&] { return ::renameat2(AT_FDCWD, (m + "/other").c_str(), AT_FDCWD, (m + "/Folder/Note.txt").c_str(), RENAME_EXCHANGE); }, EOPNOTSUPP },
                { "hard link", [&] { return ::link((m + "/other").c_str(), (m + "/hard").c_str()); }, EOPNOTSUPP },
                { "fifo", [&] { return ::mkfifo((m + "/fifo").c_str(), 0644); }, EOPNOTSUPP },
                { "set xattr outside the user namespace", [&] { return ::setxattr((m + "/other").c_str(), "trusted.a", "b", 1, 0); }, EOPNOTSUPP },
                { "get xattr that is not there", [&] { char b[8]; return static_cast<int>(::getxattr((m + "/other").c_str(), "user.a", b, sizeof b)); }, ENODATA },
                { "folder not empty", [&] { return ::rmdir((m + "/Folder").c_str()); }, ENOTEMPTY },
                { "name too long", [&] { return ::mkdir((m + "/" + std::string(256, 'n')).c_str(), 0755); }, ENAMETOOLONG },
            };
            for (const auto& c : cases) {
                SCOPED_TRACE(c.what);
                errno = 0;
                EXPECT_EQ(c.call(), -1);
                EXPECT_EQ(errno, c.expected) << std::strerror(errno);
            }
            // Nothing above changed anything.
            EXPECT_EQ(contentsOf(m + "/other"), "other");
            EXPECT_EQ(contentsOf(m + "/Folder/Note.txt"), "note");
            // The counterpart to the first case: with no item at the target, the same flag has to
            // let the rename through.
            ASSERT_EQ(::renameat2(AT_FDCWD, (m + "/other").c_str(), AT_FDCWD, (m + "/Folder/Moved").c_str(), RENAME_NOREPLACE), 0);
            EXPECT_EQ(contentsOf(m + "/Folder/Moved"), "other");
        });
    });
}

TEST_F(FuseServerTest, AFolderReadWhileItChangesSkipsAndRepeatsNothing)
{
    makeVolume(16 * kMiB);
    inMountNamespace([&] {
        withMount([&](const std::string& m) {
            constexpr int kFiles = 400; // several reads of the folder's entries
            // The number is padded to three digits, f000 to f399, so that the names' order in the
            // catalog is the order of their numbers.
            for (int i = 0; i < kFiles; ++i) {
                char name[16];
                std::snprintf(name, sizeof name, "/f%03d", i);
                writeFile(m + name, "");
            }
            DIR* d = ::opendir(m.c_str());
            ASSERT_NE(d, nullptr);
            std::map<std::string, int> seen;
            std::vector<std::string> early;
            // Sixty entries are taken, of which two can be the folder itself and its parent. At
            // least 58 files are then left in the list, more than the 40 to be removed below.
            while (early.size() < 60) {
                dirent* e = ::readdir(d);
                ASSERT_NE(e, nullptr);
                ++seen[e->d_name];
                early.push_back(e->d_name);
            }
            // Entries already read go away, and new ones come, while the folder is being read.
            int removed = 0;
            for (const auto& name : early) {
                if (name[0] == 'f' && removed < 40 && ::unlink((m + "/" + name).c_str()) == 0)
                    ++removed;
            }
            ASSERT_EQ(removed, 40);
            // This name sorts before the f names, so it goes in ahead of the place the reading has
            // reached and shifts what a plain position count would refer to. The removals shift it
            // the other way.
            writeFile(m + "/a-new-one", "");
            while (dirent* e = ::readdir(d))
                ++seen[e->d_name];
            for (int i = 0; i < kFiles; ++i) {
                char name[16];
                std::snprintf(name, sizeof name, "f%03d", i);
                // A removed file counts as well, since it was read before it went. A 0 means that
                // an entry was skipped, a 2 that it was repeated. Nothing is asked about the new
                // file here, because POSIX leaves open whether a reading under way shows it.
                EXPECT_EQ(seen[name], 1) << name;
            }

            // Starting over reads the folder as it is now.
            ::rewinddir(d);
            seen.clear();
            while (dirent* e = ::readdir(d))
                ++seen[e->d_name];
            ::closedir(d);
            // The folder's two own entries, 400 files less the 40 removed, and the new one make
            // 363.
            EXPECT_EQ(seen.size(), 2u + kFiles - 40 + 1);
            EXPECT_EQ(seen["a-new-one"], 1);
        });
    });
}

TEST_F(FuseServerTest, AnOpenFileKeepsItsContentsAfterItsNameGoes)
{
    makeVolume(16 * kMiB);
    inMountNamespace([&] {
        withMount([&](const std::string& m) {
            // Two ways for a name to go are covered: the first file is unlinked, and the second
            // loses its name to the third by a rename over it.
            writeFile(m + "/removed", "first");
            writeFile(m + "/replaced", "second");
            writeFile(m + "/replacement", "third");
            // The descriptors have to be open before the names go; an open file is what makes the
            // server keep the contents.
            const int removed = ::open((m + "/removed").c_str(), O_RDWR);
            const int replaced = ::open((m + "/replaced").c_str(), O_RDONLY);
            ASSERT_GE(removed, 0);
            ASSERT_GE(replaced, 0);
            ASSERT_EQ(::unlink((m + "/removed").c_str()), 0);
            ASSERT_EQ(::rename((m + "/replacement").c_str(), (m + "/replaced").c_str()), 0);

            // Those who had them open still read and write them; their names are gone or new.
            char buffer[16] = {};
            // Sixteen bytes are asked for and 5 come back, the file's length. The buffer started
            // as zeros, so what follows the text ends it as a string.
            EXPECT_EQ(::pread(removed, buffer, sizeof buffer, 0), 5);
            EXPECT_STREQ(buffer, "first");
            // The write begins at byte 5, right behind "first", so the nameless file still grows,
            // to 10 bytes.
            EXPECT_EQ(::pwrite(removed, "-more", 5, 5), 5);
            std::memset(buffer, 0, sizeof buffer);
            EXPECT_EQ(::pread(removed, buffer, sizeof buffer, 0), 10);
            EXPECT_STREQ(buffer, "first-more");
            struct stat st {};
            ASSERT_EQ(::fstat(removed, &st), 0);
            // No name leads to the file any more. fstat has to say so, although the server still
            // keeps the file in a folder of its own.
            EXPECT_EQ(st.st_nlink, 0u);
            std::memset(buffer, 0, sizeof buffer);
            EXPECT_EQ(::pread(replaced, buffer, sizeof buffer, 0), 6);
            EXPECT_STREQ(buffer, "second");
            // The open descriptor and the path now lead to different files: the descriptor to the
            // old one, the path to the one that took its name.
            EXPECT_EQ(contentsOf(m + "/replaced"), "third");
            EXPECT_NE(::access((m + "/removed").c_str(), F_OK), 0);
            // The folder that keeps them is nobody's business.
            EXPECT_EQ(treeOf(m).size(), 1u);
            ::close(removed);
            ::close(replaced);
        });
    });
    if (HasFailure())
        return;
    // After the last close nothing of them is left on the volume.
    auto r = reopen();
    ASSERT_TRUE(r.volume);
    const auto before = r.volume->statistics();
    // One file is left, the one that was renamed. A file still waiting in the private folder would
    // raise the count even though no listing shows it.
    EXPECT_EQ(before.fileCount, 1u);
    auto replaced = r.volume->resolve("/replaced");
    ASSERT_TRUE(replaced.ok());
    EXPECT_EQ(contentsOf(*r.volume, replaced->id, replaced->size), "third");
}

// ---- POSIX semantics against a plain folder -----------------------------------------------------------

// What a call gave: its result, or -1 and the error's name. Descriptors are only "fd": their numbers
// say nothing.
std::string resultOf(long result, bool descriptor = false)
{
    // errno is read here, so the result has to be passed in straight from the call; another call
    // between the two could change it. A missing file gives "-1 ENOENT".
    if (result < 0)
        return std::string("-1 ") + ::strerrorname_np(errno);
    return descriptor ? "fd" : std::to_string(result);
}

// A folder's items as a comparable text: type, mode, link count, and size and contents of files or
// the target of links. Owners are left out: new items take their folder's group on the volume, as on a
// Mac, and the caller's on a plain folder.
std::string itemsOf(const std::string& root)
{
    // A failure to list becomes part of the text instead of ending the test, so it shows as a
    // difference between the two folders, with its reason.
    auto entries = files::listTree(files::HostPath { root });
    if (!entries)
        return "listing: " + errorDescription(entries.error()) + "\n";
    std::ostringstream out;
    for (const files::TreeEntry& entry : *entries) {
        const std::string path = root + "/" + entry.relative;
        // The link count is compared along with type and mode, so a folder whose count doesn't
        // follow its subfolders is noticed in every case, not just in the one made for it.
        out << "/" << entry.relative << " " << std::oct << entry.status.mode << std::dec << " links " << entry.status.links;
        if (entry.status.type == files::FileType::Regular) {
            out << " size " << entry.status.size << " \"" << contentsOf(path) << "\"";
        } else if (entry.status.type == files::FileType::SymbolicLink) {
            auto target = files::readLink(files::HostPath { path });
            out << " -> " << (target ? *target : errorDescription(target.error()));
        }
        out << "\n";
    }
    return out.str();
}

// Makes the calls one after the other (the operands of + may be evaluated in any order) and gives
// their results.
std::string inOrder(std::initializer_list<std::function<long()>> calls)
{
    // Each result is turned into text before the next call is made, while errno still belongs to
    // it. A success followed by a missing file gives "0 -1 ENOENT".
    std::string results;
    for (const auto& call : calls) {
        const long result = call();
        results += (results.empty() ? "" : " ") + resultOf(result);
    }
    return results;
}

// Opens `path` with `flags`, writes `data` if it opened and there is any, and closes.
std::string openAndWrite(const std::string& path, int flags, const std::string& data = "")
{
    // The mode matters only when the flags create the file. Under the umask of 022 set by the
    // comparison test it comes through whole, since 0640 has none of those bits.
    const int fd = ::open(path.c_str(), flags, 0640);
    std::string result = "open " + resultOf(fd, true);
    // A refused open is a full result, such as "open -1 EEXIST"; no descriptor is left to close.
    if (fd < 0)
        return result;
    if (!data.empty())
        result += " write " + resultOf(::write(fd, data.data(), data.size()));
    // The structure starts as zeros, so if fstat fails the item doesn't count as a regular file
    // and no size is added. A good run reads like "open fd write 2 fstat 0 size 2 close 0".
    struct stat st {};
    result += " fstat " + resultOf(::fstat(fd, &st));
    // A folder's size is the file system's own business.
    if (S_ISREG(st.st_mode))
        result += " size " + std::to_string(st.st_size);
    return result + " close " + resultOf(::close(fd));
}

TEST_F(FuseServerTest, OpenFlagsAndNameChangesDoWhatTheyDoOnAPlainFolder)
{
    // Every case starts from the same items in a folder of its own: "ten" holds ten bytes, "empty"
    // nothing, "dir" a file, "vacant" is an empty folder, "link" points at "ten", "dangling" at an
    // absent "made".
    struct Case {
        const char* what;
        std::function<std::string(const std::string&)> run; // given the case's folder
    };
    // The cases hold no expected values. Each returns a text of what its calls gave, and the plain
    // folder supplies the text it is compared with, so a new case needs only its calls, written so
    // that the text is the same on each run.
    const std::vector<Case> cases = {
        { "write-only with truncation", [](const std::string& d) { return openAndWrite(d + "/ten", O_WRONLY | O_TRUNC, "ab"); } },
        { "read-write with truncation", [](const std::string& d) { return openAndWrite(d + "/ten", O_RDWR | O_TRUNC, "ab"); } },
        { "read-only with truncation", [](const std::string& d) { return openAndWrite(d + "/ten", O_RDONLY | O_TRUNC); } },
        { "a shell's > over a longer file", [](const std::string& d) { return openAndWrite(d + "/ten", O_WRONLY | O_CREAT | O_TRUNC, "ab"); } },
        { "truncation of an empty file", [](const std::string& d) { return openAndWrite(d + "/empty", O_WRONLY | O_TRUNC, "x"); } },
        { "truncation through a link", [](const std::string& d) { return openAndWrite(d + "/link", O_WRONLY | O_TRUNC, "via"); } },
        { "write without truncation", [](const std::string& d) { return openAndWrite(d + "/ten", O_WRONLY, "ab"); } },
        { "append", [](const std::string& d) { return openAndWrite(d + "/ten", O_WRONLY | O_APPEND, "ab"); } },
        { "append with truncation", [](const std::string& d) { return openAndWrite(d + "/ten", O_WRONLY | O_APPEND | O_TRUNC, "ab"); } },
        { "positioned write on an appending descriptor",
            [](const std::string& d) {
                // Linux appends on such a descriptor whatever offset pwrite is given, so the "P"
                // ends up behind the ten bytes and not at their start. The server has to come to
                // the same contents.
                const int fd = ::open((d + "/ten").c_str(), O_WRONLY | O_APPEND);
                std::string r = "open " + resultOf(fd, true);
                r += " pwrite " + resultOf(::pwrite(fd, "P", 1, 0));
                r += " close " + resultOf(::close(fd));
                return r;
            } },
        { "create over an existing file", [](const std::string& d) { return openAndWrite(d + "/ten", O_WRONLY | O_CREAT, "ab"); } },
        { "exclusive create over an existing file", [](const std::string& d) { return openAndWrite(d + "/ten", O_WRONLY | O_CREAT | O_EXCL, "ab"); } },
        { "exclusive create over a link", [](const std::string& d) { return openAndWrite(d + "/dangling", O_WRONLY | O_CREAT | O_EXCL, "ab"); } },
        { "create through a dangling link", [](const std::string& d) { return openAndWrite(d + "/dangling", O_WRONLY | O_CREAT, "ab"); } },
        { "exclusive create of a new file", [](const std::string& d) { return openAndWrite(d + "/new", O_RDWR | O_CREAT | O_EXCL, "ab"); } },
        { "folder-only open of a file", [](const std::string& d) { return openAndWrite(d + "/ten", O_RDONLY | O_DIRECTORY); } },
        { "folder-only open of a folder", [](const std::string& d) { return openAndWrite(d + "/dir", O_RDONLY | O_DIRECTORY); } },
        { "write open of a folder", [](const std::string& d) { return openAndWrite(d + "/dir", O_WRONLY); } },
        { "no-follow open of a link", [](const std::string& d) { return openAndWrite(d + "/link", O_RDONLY | O_NOFOLLOW); } },
        { "no-follow open of a file", [](const std::string& d) { return openAndWrite(d + "/ten", O_RDONLY | O_NOFOLLOW); } },
        { "open of what is not there", [](const std::string& d) { return openAndWrite(d + "/absent", O_RDONLY); } },
        { "truncation seen through a descriptor open before",
            [](const std::string& d) {
                // The reader takes 4 bytes before another descriptor cuts the file and writes
                // "ab". Its second read goes to offset 0 and has to find just these two bytes, not
                // the digits it saw first.
                const int reader = ::open((d + "/ten").c_str(), O_RDONLY);
                char before[4] = {};
                std::string r = inOrder({ [&] { return ::read(reader, before, sizeof before); } });
                r += " " + openAndWrite(d + "/ten", O_WRONLY | O_TRUNC, "ab");
                char after[16] = {};
                r += " " + inOrder({ [&] { return ::pread(reader, after, sizeof after, 0); }, [&] { return ::close(reader); } });
                return r + " " + std::string(after);
            } },
        // The host kernel may keep a file's pages from one open to the next: what it kept must not
        // outlive a change made through another descriptor, a truncating open or a truncate.
        { "a write seen by descriptors open before and after it",
            [](const std::string& d) {
                const int reader = ::open((d + "/ten").c_str(), O_RDONLY);
                char before[4] = {};
                std::string r = inOrder({ [&] { return ::read(reader, before, sizeof before); } });
                const int writer = ::open((d + "/ten").c_str(), O_WRONLY);
                // Two bytes at offset 8 change the end of the ten, giving "12345678ab". The length
                // stays the same, so a kept page can't be noticed by the size; both the old reader
                // and a later one must see the new end.
                r += " " + inOrder({ [&] { return ::pwrite(writer, "ab", 2, 8); }, [&] { return ::close(writer); } });
                char seen[16] = {}, reopened[16] = {};
                r += " " + inOrder({ [&] { return ::pread(reader, seen, sizeof seen, 0); }, [&] { return ::close(reader); } });
                const int later = ::open((d + "/ten").c_str(), O_RDONLY);
                r += " " + inOrder({ [&] { return ::pread(later, reopened, sizeof reopened, 0); }, [&] { return ::close(later); } });
                return r + " " + std::string(seen) + " " + std::string(reopened);
            } },
        { "bytes read before a truncating open are gone after a write past the new end",
            [](const std::string& d) {
                const int reader = ::open((d + "/ten").c_str(), O_RDONLY);
                char before[16] = {};
                std::string r = inOrder({ [&] { return ::read(reader, before, sizeof before); }, [&] { return ::close(reader); } });
                // The truncation empties the file and the write at offset 5 makes it 6 bytes long,
                // so bytes 0 to 4 are a hole and must read as zeros. The digits read before would
                // show up here if their page had been kept.
                const int fd = ::open((d + "/ten").c_str(), O_RDWR | O_TRUNC);
                char after[16] = {};
                r += " " + inOrder({ [&] { return ::pwrite(fd, "z", 1, 5); }, [&] { return ::pread(fd, after, sizeof after, 0); },
                               [&] { return ::close(fd); } });
                // The length is given because the text begins with zero bytes; without it the
                // string would end at the first and hide what follows.
                return r + " " + std::string(after, 6);
            } },
        { "bytes read before a truncate are gone after a write past the new end",
            [](const std::string& d) {
                const int reader = ::open((d + "/ten").c_str(), O_RDONLY);
                char before[16] = {}, after[16] = {};
                // Cut to 2 bytes and then written at offset 5, the file holds "12", three zeros
                // and "z". The reader stays open the whole time, so its own view has to follow
                // both changes.
                std::string r = inOrder({ [&] { return ::read(reader, before, sizeof before); },
                    [&] { return ::truncate((d + "/ten").c_str(), 2); } });
                const int writer = ::open((d + "/ten").c_str(), O_WRONLY);
                r += " " + inOrder({ [&] { return ::pwrite(writer, "z", 1, 5); }, [&] { return ::close(writer); },
                               [&] { return ::pread(reader, after, sizeof after, 0); }, [&] { return ::close(reader); } });
                return r + " " + std::string(after, 6);
            } },
        { "a write past the end after a truncation leaves a hole",
            [](const std::string& d) {
                const int fd = ::open((d + "/ten").c_str(), O_RDWR);
                // Nothing is read back here; the contents in the item listing afterwards show
                // whether bytes 2 to 4 are zeros.
                return inOrder({ [&] { return ::ftruncate(fd, 2); }, [&] { return ::pwrite(fd, "z", 1, 5); }, [&] { return ::close(fd); } });
            } },
        { "chmod and truncate through a link",
            [](const std::string& d) {
                // Both calls follow the link, so the mode and the size of "ten" change and the
                // link stays as it is.
                return inOrder({ [&] { return ::chmod((d + "/link").c_str(), 0600); }, [&] { return ::truncate((d + "/link").c_str(), 1); } });
            } },
        { "rename of a link over a file and of a file over a folder's link",
            [](const std::string& d) {
                // A rename never follows a link at either end. The first call moves the link
                // itself over "empty"; the second puts the file in the place of "dangling" and
                // must not create "made".
                return inOrder({ [&] { return ::rename((d + "/link").c_str(), (d + "/empty").c_str()); },
                    [&] { return ::rename((d + "/ten").c_str(), (d + "/dangling").c_str()); } });
            } },
        { "truncate shorter and longer",
            [](const std::string& d) {
                // The shorter length drops the last six digits, the longer one gives the empty
                // file three zero bytes.
                return inOrder({ [&] { return ::truncate((d + "/ten").c_str(), 4); }, [&] { return ::truncate((d + "/empty").c_str(), 3); } });
            } },
        { "truncate a folder or to a negative size",
            [](const std::string& d) {
                return inOrder({ [&] { return ::truncate((d + "/dir").c_str(), 0); }, [&] { return ::truncate((d + "/ten").c_str(), -1); } });
            } },
        { "ftruncate on writable and read-only descriptors",
            [](const std::string& d) {
                const int rw = ::open((d + "/ten").c_str(), O_RDWR);
                const int ro = ::open((d + "/empty").c_str(), O_RDONLY);
                // The calls come before the closes, and their results are the whole text. The
                // read-only descriptor must be refused and "empty" must keep its length, which the
                // listing shows.
                std::string r = inOrder({ [&] { return ::ftruncate(rw, 6); }, [&] { return ::ftruncate(ro, 6); } });
                ::close(rw);
                ::close(ro);
                return r;
            } },
        { "unlink of a file, a folder, a link and what is not there",
            [](const std::string& d) {
                // The link goes and its target is not touched; "ten" is already gone by the first
                // call, so the link was dangling by then.
                return inOrder({ [&] { return ::unlink((d + "/ten").c_str()); }, [&] { return ::unlink((d + "/dir").c_str()); },
                    [&] { return ::unlink((d + "/link").c_str()); }, [&] { return ::unlink((d + "/absent").c_str()); } });
            } },
        { "rmdir of a full folder, an empty one, a file and a link",
            [](const std::string& d) {
                // Only the empty folder may go. The others are refused for different reasons, and
                // the error names in the text keep those reasons apart.
                return inOrder({ [&] { return ::rmdir((d + "/dir").c_str()); }, [&] { return ::rmdir((d + "/vacant").c_str()); },
                    [&] { return ::rmdir((d + "/ten").c_str()); }, [&] { return ::rmdir((d + "/link").c_str()); } });
            } },
        { "rename of a file over a file", [](const std::string& d) { return resultOf(::rename((d + "/empty").c_str(), (d + "/ten").c_str())); } },
        { "rename of a file over a link", [](const std::string& d) { return resultOf(::rename((d + "/empty").c_str(), (d + "/link").c_str())); } },
        { "rename of a file onto itself", [](const std::string& d) { return resultOf(::rename((d + "/ten").c_str(), (d + "/ten").c_str())); } },
        { "rename of a file over a folder", [](const std::string& d) { return resultOf(::rename((d + "/ten").c_str(), (d + "/vacant").c_str())); } },
        { "rename of a folder over a file", [](const std::string& d) { return resultOf(::rename((d + "/vacant").c_str(), (d + "/ten").c_str())); } },
        { "rename of a folder over an empty folder", [](const std::string& d) { return resultOf(::rename((d + "/dir").c_str(), (d + "/vacant").c_str())); } },
        { "rename of a folder over a full folder", [](const std::string& d) { return resultOf(::rename((d + "/vacant").c_str(), (d + "/dir").c_str())); } },
        { "rename of a folder into itself", [](const std::string& d) { return resultOf(::rename((d + "/dir").c_str(), (d + "/dir/inner").c_str())); } },
        { "rename of what is not there", [](const std::string& d) { return resultOf(::rename((d + "/absent").c_str(), (d + "/ten").c_str())); } },
        { "mkdir over a file and over a dangling link",
            [](const std::string& d) {
                // mkdir doesn't follow a link in the last part of a path, so the dangling one
                // counts as an item that is in the way.
                return inOrder({ [&] { return ::mkdir((d + "/ten").c_str(), 0755); }, [&] { return ::mkdir((d + "/dangling").c_str(), 0755); } });
            } },
        { "symlink over a file", [](const std::string& d) { return resultOf(::symlink("ten", (d + "/empty").c_str())); } },
        { "link counts of folders as subfolders come and go",
            [](const std::string& d) {
                struct stat st {};
                // One subfolder is made and another moved one level down. By the usual Unix count,
                // two and one more for each subfolder, the case's folder goes from 4 links to 3
                // and "dir" from 2 to 4. The last call fills the structure read below, so it must
                // stay last.
                std::string r = inOrder({ [&] { return ::mkdir((d + "/dir/sub").c_str(), 0755); },
                    [&] { return ::rename((d + "/vacant").c_str(), (d + "/dir/moved").c_str()); }, [&] { return ::stat(d.c_str(), &st); } });
                return r + " " + std::to_string(st.st_nlink);
            } },
    };

    // The two folders get different modes, 0755 and 0700, so the listing after a rename of one
    // over the other tells which of them is left.
    auto populate = [](const std::string& d) {
        EXPECT_EQ(::mkdir(d.c_str(), 0755), 0) << d;
        writeFile(d + "/ten", "1234567890");
        writeFile(d + "/empty", "");
        EXPECT_EQ(::mkdir((d + "/dir").c_str(), 0755), 0);
        writeFile(d + "/dir/inside", "in");
        EXPECT_EQ(::mkdir((d + "/vacant").c_str(), 0700), 0);
        EXPECT_EQ(::symlink("ten", (d + "/link").c_str()), 0);
        EXPECT_EQ(::symlink("made", (d + "/dangling").c_str()), 0);
    };
    // Each case's calls and the items its folder holds afterwards.
    auto runAll = [&](const std::string& root) {
        // Each case gets a folder named after its index, so no case sees what another left behind,
        // and the same names come up under both roots.
        std::vector<std::string> results;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const std::string d = root + "/case" + std::to_string(i);
            populate(d);
            const std::string calls = cases[i].run(d);
            // What the calls returned and what they left are joined in one text: a call that
            // reports the right result but does the wrong thing still differs.
            results.push_back(calls + "\n" + itemsOf(d));
        }
        return results;
    };

    makeVolume(32 * kMiB);
    ::umask(022);
    const std::string plain = m_dir.path() + "/plain";
    ASSERT_EQ(::mkdir(plain.c_str(), 0755), 0);
    // The plain folder runs first and outside the mount. Both runs happen in this process under
    // the same umask, so their modes can be compared.
    const auto expected = runAll(plain);
    inMountNamespace([&] {
        withMount([&](const std::string& m) {
            const auto served = runAll(m);
            ASSERT_EQ(served.size(), cases.size());
            for (std::size_t i = 0; i < cases.size(); ++i)
                EXPECT_EQ(served[i], expected[i]) << cases[i].what;
        });
    });
    // Called for its checks alone: the image that took all the cases has to be sound, and the
    // reopened volume is dropped.
    if (!HasFailure())
        reopen();
}

// Every spelling that names one entry on a case-insensitive volume names what the entry is now, at
// once, whichever spellings the host kernel looked up before the entry went or was replaced. Served
// with folders' names kept by the kernel, and with no name kept.
class FuseServerNameCacheTest : public FuseServerTest, public ::testing::WithParamInterface<bool> { };

TEST_P(FuseServerNameCacheTest, EverySpellingOfAnEntryFollowsItsRenameOrRemoval)
{
    // A Linux kernel caches names byte by byte, so "Kept" and "KEPT" are two cached names for one
    // catalog entry. A change made under one spelling must also reach the others, or they would go
    // on naming what is gone.
    makeVolume(16 * kMiB);
    const std::string precomposed = "Caf\xC3\xA9";  // "Café" with one code point for the é
    const std::string decomposed = "cafe\xCC\x81";  // "café" with e and a combining accent
    // The same word in capitals, its É again one code point. It matches the other two only when
    // accents are split off and case is folded.
    const std::string upper = "CAF\xC3\x89";
    inMountNamespace([&] {
        withMount([&](const std::string& m) {
            // Gives the inode number as text or the error's name, so that a found name and a
            // missing one can be compared by the same means. stat follows links, but there are
            // none in this test.
            auto inodeOf = [&](const std::string& name) -> std::string {
                struct stat st {};
                return ::stat((m + "/" + name).c_str(), &st) == 0 ? std::to_string(st.st_ino) : resultOf(-1);
            };
            // Looking a name up leaves it in the host kernel's cache of names.
            auto lookUp = [&](std::initializer_list<std::string> names) {
                for (const auto& n : names)
                    EXPECT_NE(inodeOf(n), "-1 ENOENT") << n;
            };
            // The rounds use the same names again and again, so a name the kernel kept from one
            // round would answer wrongly in the next. That works only because each round ends with
            // the folder empty.
            for (int round = 0; round < 20; ++round) {
                SCOPED_TRACE("round " + std::to_string(round));

                // A rename over an entry looked up under several spellings.
                writeFile(m + "/Kept", "kept");
                writeFile(m + "/Other", "other");
                lookUp({ "Kept", "KEPT", "kept", "Other", "OTHER", "other" });
                // The inode number belongs to the item, not to the name. After the rename each
                // spelling of the target has to lead to this number, which also shows that the
                // replaced file is no longer reached.
                const std::string moved = inodeOf("Other");
                ASSERT_EQ(::rename((m + "/Other").c_str(), (m + "/Kept").c_str()), 0);
                for (const char* n : { "Kept", "KEPT", "kept" }) {
                    EXPECT_EQ(inodeOf(n), moved) << n;
                    EXPECT_EQ(contentsOf(m + "/" + n), "other") << n;
                }
                for (const char* n : { "Other", "OTHER", "other" })
                    EXPECT_EQ(inodeOf(n), "-1 ENOENT") << n;

                // A rename to another name, under a spelling other than the stored one.
                lookUp({ "Kept", "KEPT" });
                // The stored name is "Kept", but the call says "kept". The kernel drops what it
                // knows under the spelling it was given; the names it holds for "Kept" and "KEPT"
                // are the ones that could survive.
                ASSERT_EQ(::rename((m + "/kept").c_str(), (m + "/Renamed").c_str()), 0);
                for (const char* n : { "Kept", "KEPT", "kept" })
                    EXPECT_EQ(inodeOf(n), "-1 ENOENT") << n;
                EXPECT_EQ(inodeOf("RENAMED"), moved);

                // A removal; then a new file under another spelling is a new entry.
                writeFile(m + "/Foo", "foo");
                lookUp({ "Foo", "foo", "FOO" });
                ASSERT_EQ(::unlink((m + "/Foo").c_str()), 0);
                for (const char* n : { "Foo", "foo", "FOO" })
                    EXPECT_EQ(inodeOf(n), "-1 ENOENT") << n;
                // The flags have no O_EXCL, so a lookup that still found the old entry would open
                // it instead of making a new one. The text asks for a successful open, three bytes
                // written and a size of 3.
                EXPECT_EQ(openAndWrite(m + "/foo", O_WRONLY | O_CREAT, "new"), "open fd write 3 fstat 0 size 3 close 0");
                EXPECT_EQ(contentsOf(m + "/FOO"), "new");

                // Names that fold together only once decomposed.
                writeFile(m + "/" + precomposed, "accent");
                lookUp({ precomposed, decomposed, upper });
                // The file was made with the precomposed name and is removed by the decomposed
                // one. The two differ in bytes and in length and are one entry only because names
                // are compared decomposed.
                ASSERT_EQ(::unlink((m + "/" + decomposed).c_str()), 0);
                for (const auto& n : { precomposed, decomposed, upper })
                    EXPECT_EQ(inodeOf(n), "-1 ENOENT") << n;

                // A folder removed and made again.
                ASSERT_EQ(::mkdir((m + "/Gone").c_str(), 0755), 0);
                lookUp({ "Gone", "GONE" });
                ASSERT_EQ(::rmdir((m + "/gone").c_str()), 0);
                EXPECT_EQ(inodeOf("GONE"), "-1 ENOENT");
                ASSERT_EQ(::mkdir((m + "/GONE").c_str(), 0700), 0);
                struct stat st {};
                ASSERT_EQ(::stat((m + "/Gone").c_str(), &st), 0);
                // The first folder had the mode 0755 and the new one has 0700, so the mode tells
                // which of them the name "Gone" leads to.
                EXPECT_EQ(st.st_mode, S_IFDIR | 0700);

                for (const char* n : { "Renamed", "foo", "Gone" }) {
                    struct stat item {};
                    ASSERT_EQ(::lstat((m + "/" + n).c_str(), &item), 0) << n;
                    // Empties the folder for the next round. Spellings here needn't be the stored
                    // ones: the last folder was made as "GONE".
                    ASSERT_EQ(S_ISDIR(item.st_mode) ? ::rmdir((m + "/" + n).c_str()) : ::unlink((m + "/" + n).c_str()), 0) << n;
                }
                // A failed round may leave items behind that the next one would trip over, and
                // further rounds would only repeat the failure.
                if (HasFailure())
                    return;
            }
        }, { .keepFolderNames = GetParam() });
    });
}

// Runs the test once with each value of the parameter, which is passed on as the mount's
// keepFolderNames option, and gives the two runs readable names.
INSTANTIATE_TEST_SUITE_P(HostKernelCache, FuseServerNameCacheTest, ::testing::Bool(),
    [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "KeepingFolderNames" : "KeepingNoName"; });

// A machine binds host files and folders over items of its served volume (its /bin/sh, its /dev/null,
// the build tree): each stays bound when an entry goes or is renamed under a spelling other than the
// one the host kernel looked up, which leaves the kernel a name the entry no longer has.
TEST_F(FuseServerTest, WhatIsBoundOverTheVolumeStaysWhenAnEntryGoesUnderAnotherSpelling)
{
    // A Linux kernel takes off what is mounted on a name when that name is thrown out of its
    // cache. Dropping more than the one stale name would therefore unmount the host's items, and
    // that is what the cases watch for.
    makeVolume(16 * kMiB);
    const std::string hostFile = m_dir.path() + "/host-file";
    writeFile(hostFile, "the host's");
    const std::string hostFolder = m_dir.path() + "/host-folder";
    ASSERT_EQ(::mkdir(hostFolder.c_str(), 0755), 0);
    writeFile(hostFolder + "/inside", "inside");
    struct Case {
        const char* what;
        std::function<int(const std::string&)> run; // on the mount point, after "Looked" was looked up
    };
    const std::vector<Case> cases {
        { "removal", [](const std::string& m) { return ::unlink((m + "/LOOKED").c_str()); } },
        { "rename over it",
            [](const std::string& m) {
                writeFile(m + "/Other", "other");
                return ::rename((m + "/Other").c_str(), (m + "/looked").c_str());
            } },
        { "rename away",
            [](const std::string& m) { return ::rename((m + "/lOOKED").c_str(), (m + "/Away").c_str()); } },
    };
    inMountNamespace([&] {
        withMount([&](const std::string& m) {
            // The two places for the binds are made on the volume itself: an empty file in the
            // root and a folder one level down. A file can be bound only over a file, and a folder
            // only over a folder.
            writeFile(m + "/sh", "", 0755);
            ASSERT_EQ(::mkdir((m + "/Folder").c_str(), 0755), 0);
            ASSERT_EQ(::mkdir((m + "/Folder/bound").c_str(), 0755), 0);
            ASSERT_EQ(::mount(hostFile.c_str(), (m + "/sh").c_str(), nullptr, MS_BIND, nullptr), 0)
                << std::strerror(errno);
            ASSERT_EQ(::mount(hostFolder.c_str(), (m + "/Folder/bound").c_str(), nullptr, MS_BIND, nullptr), 0)
                << std::strerror(errno);
            for (const Case& c : cases) {
                SCOPED_TRACE(c.what);
                writeFile(m + "/Looked", "looked");
                // Reading the file under this spelling puts "Looked" into the kernel's cache of
                // names, which the case then changes under another spelling.
                EXPECT_EQ(contentsOf(m + "/Looked"), "looked");
                ASSERT_EQ(c.run(m), 0) << std::strerror(errno);
                // The file on the volume is empty and its folder too, so these contents can come
                // only from the host. The mount table is asked as well, since both binds have to
                // be there and not just readable.
                EXPECT_EQ(contentsOf(m + "/sh"), "the host's");
                EXPECT_EQ(contentsOf(m + "/Folder/bound/inside"), "inside");
                EXPECT_TRUE(isMounted(m + "/sh"));
                EXPECT_TRUE(isMounted(m + "/Folder/bound"));
                // Clears what the case left, so that the next can create "Looked" anew. Some of
                // the three names don't exist after a given case, which is why the results are
                // ignored.
                for (const char* n : { "Looked", "Other", "Away" })
                    (void)::unlink((m + "/" + n).c_str());
            }
            // Takes off one layer per turn until nothing is mounted there and the call fails. This
            // has to happen before the volume itself is unmounted, as the binds sit on top of it.
            while (::umount2((m + "/sh").c_str(), MNT_DETACH) == 0) { }
            while (::umount2((m + "/Folder/bound").c_str(), MNT_DETACH) == 0) { }
        });
    });
}

// ---- Concurrent processes against a plain folder -----------------------------------------------------

// One process's seeded file operations: its own subtree, plus files of its own in a shared folder that
// every process changes at once. What it does depends only on its seed, so two runs end alike.
int runWorkload(const std::string& root, int process, unsigned seed)
{
    ::umask(0);
    // The standard fixes the numbers this generator gives for a seed, and they are reduced by a
    // plain remainder, so the run on the plain folder and the one on the mount make the same
    // choices. Anything taken from the clock or from the process id would break the comparison.
    std::mt19937 rng(seed);
    // The list must not be empty, or the remainder would divide by zero. dirs always holds the
    // process's own folder; the other lists are checked before each use.
    auto pick = [&](const std::vector<std::string>& v) -> const std::string& { return v[rng() % v.size()]; };
    auto bytes = [&](std::size_t n) {
        std::string s(n, '\0');
        for (auto& c : s)
            c = static_cast<char>('a' + rng() % 26);
        return s;
    };
    // The value becomes the exit status of the forked process, by which the parent learns of the
    // failure; the reason goes to standard error.
    auto fail = [&](const std::string& what) {
        std::fprintf(stderr, "process %d: %s: %s\n", process, what.c_str(), std::strerror(errno));
        return 1;
    };
    auto put = [&](const std::string& path, int flags, off_t offset, const std::string& data) {
        int fd = ::open((root + path).c_str(), flags, 0644);
        if (fd < 0)
            return false;
        // An appending descriptor gets a plain write and any other one a positioned write. The
        // data has to be taken by a single call, so a short write counts as a failure. The
        // descriptor is closed in either case, and a failed close counts as well.
        bool ok = (flags & O_APPEND ? ::write(fd, data.data(), data.size()) : ::pwrite(fd, data.data(), data.size(), offset))
            == static_cast<ssize_t>(data.size());
        return ::close(fd) == 0 && ok;
    };

    const std::string own = "/p" + std::to_string(process);
    if (::mkdir((root + own).c_str(), 0755) != 0)
        return fail("mkdir " + own);
    std::vector<std::string> dirs { own }, files, shared;
    // The step number becomes part of each new name, as in f12, d12 or r12. Names therefore never
    // repeat within a process, and the exclusive creates below can't meet an existing file.
    for (int i = 0; i < 120; ++i) {
        const std::string n = std::to_string(i);
        // Eleven numbers for ten kinds of step: 0 and 1 both create a file, so files are made
        // about twice as often as they are removed and there is mostly something to work on.
        switch (rng() % 11) {
        case 0:
        case 1: {
            const std::string path = pick(dirs) + "/f" + n;
            if (!put(path, O_WRONLY | O_CREAT | O_EXCL, 0, bytes(rng() % 20000)))
                return fail("create " + path);
            files.push_back(path);
            break;
        }
        case 2:
            if (!files.empty()) {
                const std::string& path = pick(files);
                // The offset may lie well past the end of the file, which leaves a hole that must
                // read as zeros on both file systems.
                if (!put(path, O_WRONLY, rng() % 30000, bytes(rng() % 9000)))
                    return fail("write " + path);
            }
            break;
        case 3:
            if (!files.empty()) {
                const std::string& path = pick(files);
                if (!put(path, O_WRONLY | O_APPEND, 0, bytes(rng() % 5000)))
                    return fail("append " + path);
            }
            break;
        case 4:
            if (!files.empty()) {
                const std::string& path = pick(files);
                if (::truncate((root + path).c_str(), rng() % 40000) != 0)
                    return fail("truncate " + path);
            }
            break;
        case 5: {
            const std::string path = pick(dirs) + "/d" + n;
            // Both modes give the owner full access, so the process can go on working in the
            // folder whichever it gets.
            if (::mkdir((root + path).c_str(), rng() % 2 ? 0755 : 0700) != 0)
                return fail("mkdir " + path);
            dirs.push_back(path);
            break;
        }
        case 6:
            if (!files.empty()) {
                const std::size_t k = rng() % files.size();
                if (::unlink((root + files[k]).c_str()) != 0)
                    return fail("unlink " + files[k]);
                files.erase(files.begin() + static_cast<std::ptrdiff_t>(k));
            }
            break;
        case 7:
            if (!files.empty()) {
                const std::size_t k = rng() % files.size();
                // Half of the time over another file of ours, which is replaced.
                const bool over = files.size() > 1 && rng() % 2;
                // Picks any file but the k-th. With 5 files and k at 3, the sum runs from 4 to 7
                // and the remainder gives 4, 0, 1 or 2, never 3. The zero for the other branch
                // isn't used.
                const std::size_t victim = over ? (k + 1 + rng() % (files.size() - 1)) % files.size() : 0;
                const std::string to = over ? files[victim] : pick(dirs) + "/r" + n;
                if (::rename((root + files[k]).c_str(), (root + to).c_str()) != 0)
                    return fail("rename " + files[k] + " to " + to);
                // After a rename over another file the target's path is already in the list and
                // now holds the moved contents, so only the old path is taken out. Otherwise the
                // entry takes on the new path.
                if (over)
                    files.erase(files.begin() + static_cast<std::ptrdiff_t>(k));
                else
                    files[k] = to;
            }
            break;
        case 8:
            if (!files.empty()) {
                // A file with the mode 0444 may be written to by a later step. Opening it then
                // needs the right to override modes, as root has it, so the workload has to run as
                // root.
                static constexpr mode_t kModes[] = { 0600, 0644, 0640, 0755, 0444 };
                const std::string& path = pick(files);
                if (::chmod((root + path).c_str(), kModes[rng() % 5]) != 0)
                    return fail("chmod " + path);
            }
            break;
        case 9: {
            // The process number in the name keeps the processes apart: they change the same
            // folder at the same time, but none touches another's files, and the end result
            // doesn't depend on who comes first.
            const std::string path = "/shared/p" + std::to_string(process) + "-s" + n;
            if (!put(path, O_WRONLY | O_CREAT | O_EXCL, 0, bytes(rng() % 3000)))
                return fail("create " + path);
            shared.push_back(path);
            break;
        }
        case 10:
            if (!shared.empty()) {
                const std::size_t k = rng() % shared.size();
                // The new name has a "t" in place of the "s" and the number of this step, so it
                // can't meet a name given at creation or by an earlier rename.
                const std::string to = "/shared/p" + std::to_string(process) + "-t" + n;
                if (::rename((root + shared[k]).c_str(), (root + to).c_str()) != 0)
                    return fail("rename " + shared[k]);
                shared[k] = to;
            }
            break;
        }
    }
    // Folders left empty go, deepest first, as a tidy-up would.
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
        // A folder was added to the list after the one it lies in, so the walk from the end
        // reaches it first. One that still holds files stays, and any other error is a failure.
        if (::rmdir((root + *it).c_str()) != 0 && errno != ENOTEMPTY)
            return fail("rmdir " + *it);
    }
    return 0;
}

bool runWorkloads(const std::string& root)
{
    if (::mkdir((root + "/shared").c_str(), 0777) != 0)
        return false;
    std::vector<pid_t> pids;
    for (int p = 0; p < 8; ++p) {
        // Output that is still buffered would be copied into the child, which could then write it
        // a second time.
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        // The child leaves by _Exit, which runs no exit handlers and no destructors of static
        // objects, so it can't tear down the test program's state. Its seed depends on its number
        // alone: process 3 gets 1051 on either file system.
        if (pid == 0)
            std::_Exit(runWorkload(root, p, 1000 + 17 * p));
        pids.push_back(pid);
    }
    return reapAll(pids);
}

TEST_F(FuseServerTest, EightProcessesLeaveTheSameTreeAsOnAPlainFolder)
{
    makeVolume(64 * kMiB);
    const std::string plain = m_dir.path() + "/plain";
    ASSERT_EQ(::mkdir(plain.c_str(), 0755), 0);
    ASSERT_TRUE(runWorkloads(plain));
    const auto expected = treeOf(plain);
    // Guards the comparison itself: two nearly empty trees would be equal too and would prove
    // nothing.
    ASSERT_GT(expected.size(), 50u);

    inMountNamespace([&] {
        withMount([&](const std::string& m) {
            ASSERT_TRUE(runWorkloads(m));
            // Compares the complete trees: paths, types, modes, sizes and the hashes of the
            // contents.
            EXPECT_EQ(treeOf(m), expected);
        });
        // And the same once mounted afresh, when nothing the host kernel kept can answer.
        withMount([&](const std::string& m) { EXPECT_EQ(treeOf(m), expected); });
    });
    if (!HasFailure())
        reopen();
}

// ---- Owners and modes -----------------------------------------------------------------------------

TEST_F(FuseServerTest, TheHostKernelChecksAccessAgainstTheVolumesOwnersAndModes)
{
    makeVolume(16 * kMiB);
    inMountNamespace([&] {
        withMount([&](const std::string& m) {
            writeFile(m + "/locked", "root's", 0644);
            ASSERT_EQ(::mkdir((m + "/open").c_str(), 0777), 0);
            // The mode given to mkdir is reduced by the umask; chmod sets it in full, so that
            // others can create files in here.
            ASSERT_EQ(::chmod((m + "/open").c_str(), 0777), 0);

            std::fflush(nullptr);
            // The checks run in a child because it gives up root for good. The parent keeps its
            // rights for the checks afterwards and for the unmounting.
            const pid_t pid = ::fork();
            if (pid == 0) {
                // The order counts: once the user id is no longer root's, the process may not
                // change its groups any more. Real, effective and saved ids are all set, so there
                // is no way back to root. From here on, each exit code stands for one check.
                if (::setgroups(0, nullptr) != 0 || ::setresgid(20, 20, 20) != 0 || ::setresuid(501, 501, 501) != 0)
                    std::_Exit(10);
                errno = 0;
                if (::open((m + "/locked").c_str(), O_WRONLY) >= 0 || errno != EACCES)
                    std::_Exit(11);
                // The mode 0644 refuses others the write but grants them the read, so both sides
                // of the check are covered.
                if (contentsOf(m + "/locked") != "root's")
                    std::_Exit(12);
                // EPERM and not EACCES: changing a mode is the owner's right, which no permission
                // bit can give.
                if (::chmod((m + "/locked").c_str(), 0666) == 0 || errno != EPERM)
                    std::_Exit(13);
                if (::mkdir((m + "/mine").c_str(), 0755) == 0 || errno != EACCES)
                    std::_Exit(14);
                // The open folder lets anyone create a file, which must then belong to the caller.
                int fd = ::open((m + "/open/mine").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                if (fd < 0 || ::write(fd, "ok", 2) != 2 || ::close(fd) != 0)
                    std::_Exit(15);
                std::_Exit(0);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            // The message gives the exit code, which leads to the check that failed, for instance
            // 13 for the chmod.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "failed check " << WEXITSTATUS(status);

            struct stat st {};
            ASSERT_EQ(::stat((m + "/open/mine").c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 501u);
            EXPECT_EQ(st.st_gid, 80u); // the folder's group, not the caller's
            EXPECT_EQ(st.st_mode, S_IFREG | 0644);
        });
    });
}

// ---- Limits and ends --------------------------------------------------------------------------------

TEST_F(FuseServerTest, AFullVolumeReportsENOSPCAndStaysSound)
{
    makeVolume(4 * kMiB);
    inMountNamespace([&] {
        withMount([&](const std::string& m) {
            int fd = ::open((m + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
            ASSERT_GE(fd, 0);
            const std::string chunk(256 * 1024, 'z');
            off_t written = 0;
            int error = 0;
            // 64 pieces of 256 KiB make 16 MiB, four times the size of the volume, so the loop has
            // to run into the end. It stops at the first error.
            for (int i = 0; i < 64 && !error; ++i) {
                // A write may be cut short when the room runs out. Its part is added up like any
                // other, and the error then comes from the following call.
                const ssize_t n = ::write(fd, chunk.data(), chunk.size());
                if (n < 0)
                    error = errno;
                else
                    written += n;
            }
            EXPECT_EQ(error, ENOSPC);
            EXPECT_EQ(::close(fd), 0);
            struct stat st {};
            ASSERT_EQ(::stat((m + "/filler").c_str(), &st), 0);
            // The file must be just as long as what the writes reported as taken. A longer one
            // would claim bytes of the refused write, a shorter one would have lost data.
            EXPECT_EQ(st.st_size, written);
            EXPECT_GT(written, 0);
            // Room comes back with the file.
            ASSERT_EQ(::unlink((m + "/filler").c_str()), 0);
            // Half a megabyte fits only if the blocks of the removed file were really given back.
            writeFile(m + "/after", std::string(512 * 1024, 'a'));
        });
    });
    if (HasFailure())
        return;
    auto r = reopen();
    ASSERT_TRUE(r.volume);
    auto after = r.volume->resolve("/after");
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->size, 512 * 1024u);
}

// A rewrite in place writes its data at once and its dates when the file is synced or closed: what a
// program syncs is on the image before its sync returns, and a close puts the dates there without the
// program waiting for it.
TEST_F(FuseServerTest, ARewrittenFilesDatesReachTheImageWhenItIsSyncedOrClosed)
{
    makeVolume(16 * kMiB);
    // The modify date the volume's image holds for the item, read from the image as a second reader.
    auto onImage = [&](ino_t id) -> std::int64_t {
        // Opens the image a second time, without write access, while the server still has it
        // mounted. Each step hands its error on to the next, so a failure anywhere ends in the
        // check below and gives -1, which is older than any date asked for.
        auto device = openImageFile(m_image, false);
        auto volume = device ? Volume::open(**device, false) : Result<std::unique_ptr<Volume>>(posixError(DarwinErrno::kEIO));
        auto a = volume ? (*volume)->attributes(static_cast<CatalogNodeID>(id)) : Result<Attributes>(posixError(DarwinErrno::kEIO));
        EXPECT_TRUE(a.ok());
        return a ? a->modifyTime : -1;
    };
    // A fixed time far in the past. Any date set by a write during the test is later, so a plain
    // comparison tells whether it arrived.
    constexpr std::int64_t kLongAgo = 1'000'000'000;
    const timespec longAgo[2] = { { kLongAgo, 0 }, { kLongAgo, 0 } };
    inMountNamespace([&] {
        withMount([&](const std::string& m) {
            int fd = ::open((m + "/data").c_str(), O_RDWR | O_CREAT, 0644);
            ASSERT_GE(fd, 0);
            const std::string block(4096, 'a');
            // Both blocks are written once before the dates are set, so the writes further down
            // replace existing bytes and neither lengthen the file nor need new room.
            for (off_t at : { 0, 4096 })
                ASSERT_EQ(::pwrite(fd, block.data(), block.size(), at), 4096);
            struct stat st {};
            ASSERT_EQ(::fstat(fd, &st), 0);
            ASSERT_EQ(::futimens(fd, longAgo), 0);
            // Dates that are set explicitly reach the image at once. This also gives the following
            // checks their starting point: the old date is really on the image.
            EXPECT_EQ(onImage(st.st_ino), kLongAgo);

            ASSERT_EQ(::pwrite(fd, block.data(), block.size(), 4096), 4096);
            ASSERT_EQ(::fstat(fd, &st), 0);
            EXPECT_GT(st.st_mtim.tv_sec, kLongAgo) << "the mount shows the rewrite's date at once";
            ASSERT_EQ(::fsync(fd), 0);
            EXPECT_GT(onImage(st.st_ino), kLongAgo) << "a sync writes the dates before it returns";

            // The date is put back again, so that the close is judged alone and can't pass on what
            // the sync has written.
            ASSERT_EQ(::futimens(fd, longAgo), 0);
            ASSERT_EQ(::pwrite(fd, block.data(), block.size(), 0), 4096);
            ASSERT_EQ(::close(fd), 0);
            // The kernel sends the server its release of the file after close has returned, so the
            // date is waited for instead of being read once.
            EXPECT_TRUE(qsx::testing::waitUntil([&] { return onImage(st.st_ino) > kLongAgo; }, 30s))
                << "the close writes the dates";
        });
    });
    if (HasFailure())
        return;
    auto r = reopen();
    ASSERT_TRUE(r.volume);
    auto data = r.volume->resolve("/data");
    ASSERT_TRUE(data.ok());
    // Two blocks of 4096 bytes: the rewrites left the length as it was.
    EXPECT_EQ(data->size, 8192u);
    EXPECT_GT(data->modifyTime, kLongAgo);
}

TEST_F(FuseServerTest, UnmountEndsTheSessionEvenWithFilesOpenAndDestructionUnmounts)
{
    makeVolume(8 * kMiB);
    inMountNamespace([&] {
        // The device and the volume are opened here instead of by the fixture's helper, because
        // the test ends the session itself and serves the same volume more than once.
        auto device = openImageFile(m_image, true);
        ASSERT_TRUE(device.ok());
        auto volume = Volume::open(**device, true);
        ASSERT_TRUE(volume.ok());
        {
            auto server = FuseServer::mount(**volume, m_mountPoint);
            ASSERT_TRUE(server.ok()) << errorDescription(server.error());
            writeFile(m_mountPoint + "/kept", "kept");
            // The descriptor is held across the unmount, which has to succeed all the same.
            int fd = ::open((m_mountPoint + "/kept").c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            ASSERT_TRUE((*server)->unmount().ok());
            EXPECT_FALSE(isMounted(m_mountPoint));
            char byte;
            // Either an error or the end of the file will do; what must not happen is that a byte
            // still arrives from a session that has ended.
            EXPECT_LT(::read(fd, &byte, 1), 1);
            ::close(fd);
            EXPECT_TRUE((*server)->unmount().ok()); // again: nothing left to do
        }
        {
            // The volume stays writable and only the mount is read-only, so the refusal below
            // comes from the mount's option. unmount isn't called in this block: the server's
            // destructor has to do it, and the check behind the block shows whether it did.
            auto server = FuseServer::mount(**volume, m_mountPoint, { .readOnly = true, .fsName = "Backup Disk" });
            ASSERT_TRUE(server.ok());
            EXPECT_EQ(contentsOf(m_mountPoint + "/kept"), "kept");
            errno = 0;
            EXPECT_LT(::open((m_mountPoint + "/new").c_str(), O_WRONLY | O_CREAT, 0644), 0);
            EXPECT_EQ(errno, EROFS);
            std::string mounts = contentsOf("/proc/self/mounts");
            // The kernel writes a space in its mount table as \040, so the name is looked for in
            // that form. The rest of the line gives the mount point, the type and the read-only
            // flag.
            EXPECT_NE(mounts.find("Backup\\040Disk " + m_mountPoint + " fuse.hfs ro,"), std::string::npos) << mounts;
        }
        EXPECT_FALSE(isMounted(m_mountPoint));
        // Both earlier sessions are over by now, so the failure can only come from the missing
        // folder, and its error must be the volume code's ENOENT.
        auto missing = FuseServer::mount(**volume, m_dir.path() + "/nowhere");
        ASSERT_FALSE(missing.ok());
        EXPECT_TRUE(isPosixError(missing.error(), DarwinErrno::kENOENT));
    });
}

// ---- hfsmount ---------------------------------------------------------------------------------------

TEST_F(FuseServerTest, HfsmountServesAPartitionUntilTerminatedOrUnmounted)
{
    ASSERT_TRUE(createImageFile(m_image, 48 * kMiB).ok());
    std::uint64_t offset = 0, size = 0;
    {
        auto device = openImageFile(m_image, true);
        ASSERT_TRUE(device.ok());
        // A small partition comes first, so that the volume doesn't start where the image does and
        // a server that ignored the offset would find no volume.
        auto map = writePartitionMap(**device, PartitionScheme::GPT,
            { { kGptEfiSystemType, 8 * kMiB, "EFI", "" }, { kGptHfsPlusType, 0, "Macintosh HD", "" } });
        ASSERT_TRUE(map.ok());
        offset = map->partitions[1].offset;
        size = map->partitions[1].size;
        // Only the second partition's range is opened and formatted. The same offset and size
        // serve again below to read the volume without hfsmount.
        auto partition = openImageFile(m_image, true, offset, size);
        ASSERT_TRUE(partition.ok());
        ASSERT_TRUE(format(**partition).ok());
    }

    struct Case {
        const char* name;
        bool bySignal;
        bool readOnly;
    };
    // The order matters: the read-only run looks for "/signalled", the file that the first run has
    // written. Moved to the front, it would find nothing.
    for (const Case& c : { Case { "ended by SIGTERM", true, false }, Case { "unmounted from outside", false, false },
             Case { "read-only", true, true } }) {
        SCOPED_TRACE(c.name);
        const std::string file = std::string("/") + (c.bySignal ? "signalled" : "unmounted");
        inMountNamespace([&] {
            std::vector<std::string> args { QSX_HFSMOUNT, "--partition", "2", m_image, m_mountPoint };
            // Goes in right behind the program's name, before the other option.
            if (c.readOnly)
                args.insert(args.begin() + 1, "--read-only");
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            pid_t pid = 0;
            ASSERT_EQ(::posix_spawn(&pid, QSX_HFSMOUNT, nullptr, nullptr, argv.data(), environ), 0);
            // The spawn returns at once, while the program still has to open the image and mount
            // it. Working on the folder earlier would touch the host's own folder below the mount
            // point.
            ASSERT_TRUE(testing::waitUntil([&] { return isMounted(m_mountPoint); }));
            if (c.readOnly) {
                EXPECT_EQ(contentsOf(m_mountPoint + file), "through hfsmount");
                errno = 0;
                EXPECT_LT(::open((m_mountPoint + "/refused").c_str(), O_WRONLY | O_CREAT, 0644), 0);
                EXPECT_EQ(errno, EROFS);
            } else {
                writeFile(m_mountPoint + file, "through hfsmount");
            }
            if (c.bySignal)
                ::kill(pid, SIGTERM);
            else
                ASSERT_EQ(::umount(m_mountPoint.c_str()), 0);
            int status = 0;
            // Either way of ending must lead to the exit status 0. The wait also makes sure that
            // the program is done with the image before it is read below.
            ASSERT_TRUE(testing::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }));
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_FALSE(isMounted(m_mountPoint));
        });
        // The program has ended, so the partition is read as it was left. In the read-only round
        // this also shows that the volume is still sound and the file unchanged.
        auto partition = openImageFile(m_image, false, offset, size);
        ASSERT_TRUE(partition.ok());
        EXPECT_TRUE(verify(**partition).empty());
        auto volume = Volume::open(**partition, false);
        ASSERT_TRUE(volume.ok());
        auto a = (*volume)->resolve(file);
        ASSERT_TRUE(a.ok());
        EXPECT_EQ(contentsOf(**volume, a->id, a->size), "through hfsmount");
    }
}

TEST_F(FuseServerTest, HfsmountRefusesWhatItCannotServe)
{
    makeVolume(8 * kMiB);
    struct Case {
        std::vector<std::string> args;
        const char* expected;
    };
    // Wrong arguments must bring up the usage line, and things that can't be opened or mounted a
    // message with a reason. Both end with the status 1, so only the text tells them apart.
    const std::vector<Case> cases = {
        { {}, "usage: hfsmount" },
        { { "--bogus", m_image, m_mountPoint }, "usage: hfsmount" },
        { { m_image }, "usage: hfsmount" },
        { { "--partition", "x", m_image, m_mountPoint }, "usage: hfsmount" },
        { { m_dir.path() + "/missing.img", m_mountPoint }, "hfsmount: " },
        { { "--partition", "1", m_image, m_mountPoint }, "hfsmount: " }, // no partition map
        { { m_image, m_dir.path() + "/nowhere" }, "hfsmount: " },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::vector<std::string> args { QSX_HFSMOUNT };
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string output;
        EXPECT_EQ(runProgram(args, &output), 1);
        // Searching backwards from position 0 can match only at the very start, so this asks
        // whether the output begins with the expected text.
        EXPECT_EQ(output.rfind(c.expected, 0), 0u) << output;
    }
}

} // namespace
} // namespace qsx::hfs

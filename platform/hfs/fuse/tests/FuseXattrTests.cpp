// Extended attributes through the mount: the same calls on the mount and on a plain Linux folder give
// the same answers, errno included; what HFS+ keeps apart (the Finder information, the inline size
// limit, other namespaces) answers as a Mac's volume would.
#include "platform/hfs/fuse/FuseServer.h"
#include "platform/hfs/fuse/tests/FuseVolumeFixture.h"

#include "platform/core/Errors.h"
#include "platform/hfs/BlockDevice.h"
#include "platform/hfs/Volume.h"
#include "platform/testing/MountTestSupport.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace qsx::hfs {
namespace {

// Runs one workload on a plain folder and again on a mounted HFS+ volume, then compares the two
// lists of answers, so the host kernel supplies most of the expected results. Each system call is
// turned into a line of text, which lets results, errno values and bytes be compared as strings.
// Where HFS+ has answers of its own, a table of literal strings takes the plain folder's place. A
// test first works through the mount, and only after the unmount opens the image directly to check
// what was stored. Switching users and changing owners needs a privileged process.
constexpr std::uint64_t kVolumeSize = 16ull << 20;

// One call's answer: its result and errno when it failed, or the bytes it read.
std::string answer(ssize_t result, const std::string& bytes = {})
{
    // Reads errno as the call left it, so nothing that could change errno may come between the
    // system call and this function.
    if (result < 0)
        return std::string("error ") + std::strerror(errno);
    // The brackets appear only when bytes were read: a size query gives "ok 8", a read of the same
    // value "ok 8 [...]", and an empty value "ok 0".
    return "ok " + std::to_string(result) + (bytes.empty() ? "" : " [" + bytes + "]");
}

// A size of 0 passes a null buffer, which asks only for the value's length. With the 8-byte value
// "!#acl 1\n", size 0 gives "ok 8", size 3 fails with ERANGE, and size 64 gives "ok 8" and the
// bytes. The l-form of the call acts on a symbolic link itself, which the link steps depend on.
std::string getAttribute(const std::string& path, const char* name, std::size_t size)
{
    std::string buffer(size, '\0');
    errno = 0;
    const ssize_t n = ::lgetxattr(path.c_str(), name, size ? buffer.data() : nullptr, size);
    return answer(n, n > 0 && size ? buffer.substr(0, static_cast<std::size_t>(n)) : std::string());
}

// Passes the value by pointer and length, so zero bytes inside it are stored as well. Flags of 0
// create or replace, XATTR_CREATE fails if the name exists, and XATTR_REPLACE fails if it does
// not.
std::string setAttribute(const std::string& path, const char* name, const std::string& value, int flags)
{
    errno = 0;
    return answer(::lsetxattr(path.c_str(), name, value.data(), value.size(), flags));
}

std::string removeAttribute(const std::string& path, const char* name)
{
    errno = 0;
    return answer(::lremovexattr(path.c_str(), name));
}

// The names, in sorted order (the order of a listing is the file system's own); or the error.
std::string listAttributes(const std::string& path)
{
    errno = 0;
    // The first call asks for the length and the second fills a buffer of that length. For an item
    // without attributes both return 0, and the result is the bare word "names".
    const ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
    if (size < 0)
        return answer(size);
    std::string buffer(static_cast<std::size_t>(size), '\0');
    const ssize_t n = ::llistxattr(path.c_str(), buffer.data(), buffer.size());
    if (n < 0)
        return answer(n);
    std::set<std::string> names;
    // The list is a run of names, each ended by a zero byte. For "user.acl" and "user.empty" the
    // offset goes 0, 9, 20, and the loop stops at n = 20.
    for (std::size_t at = 0; at < static_cast<std::size_t>(n); at += std::strlen(buffer.c_str() + at) + 1)
        names.insert(buffer.c_str() + at);
    std::string out = "names";
    for (const auto& name : names)
        out += " " + name;
    // An empty list has no shorter buffer to try, and n - 1 would wrap to a huge size.
    if (n > 0) {
        // A buffer one byte short of the list is refused, as the size asked for says.
        std::string small(static_cast<std::size_t>(n - 1), '\0');
        errno = 0;
        if (::llistxattr(path.c_str(), small.data(), small.size()) >= 0 || errno != ERANGE)
            out += " (a short buffer was not refused with ERANGE)";
    }
    return out;
}

// The workload both folders run: every answer, in order.
std::vector<std::string> attributeWorkload(const std::string& root)
{
    std::vector<std::string> answers;
    // Labels each answer with its step, so a mismatch between the folders names the call that
    // differed.
    auto note = [&](const std::string& what, const std::string& result) { answers.push_back(what + ": " + result); };
    const std::string file = root + "/file", folder = root + "/folder", link = root + "/link";
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0644);
    EXPECT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(::mkdir(folder.c_str(), 0755), 0);
    EXPECT_EQ(::symlink("file", link.c_str()), 0);
    // The explicit length keeps all four bytes; without it the string would end at the zero byte,
    // as "a". The last byte is not valid UTF-8, so the value has to be carried as raw bytes.
    const std::string binary("a\0b\xff", 4);

    for (const std::string& item : { file, folder }) {
        // Cuts off the root, which differs between the two runs and would make every label
        // unequal: "/x/mnt/file" under "/x/mnt" becomes "file ".
        const std::string at = item.substr(root.size() + 1) + " ";
        note(at + "list empty", listAttributes(item));
        note(at + "get absent", getAttribute(item, "user.acl", 64));
        note(at + "remove absent", removeAttribute(item, "user.acl"));
        note(at + "replace absent", setAttribute(item, "user.acl", "x", XATTR_REPLACE));
        note(at + "create", setAttribute(item, "user.acl", "!#acl 1\n", XATTR_CREATE));
        note(at + "create again", setAttribute(item, "user.acl", "other", XATTR_CREATE));
        note(at + "size", getAttribute(item, "user.acl", 0));
        note(at + "short buffer", getAttribute(item, "user.acl", 3));
        note(at + "get", getAttribute(item, "user.acl", 64));
        // The value grows from 8 bytes to 24 and then shrinks to 1. The read after the last step
        // must give "ok 1 [s]", with no tail of the longer value.
        note(at + "replace", setAttribute(item, "user.acl", "longer value than before", XATTR_REPLACE));
        note(at + "get replaced", getAttribute(item, "user.acl", 64));
        note(at + "set shorter", setAttribute(item, "user.acl", "s", 0));
        note(at + "get shorter", getAttribute(item, "user.acl", 64));
        note(at + "binary", setAttribute(item, "user.binary", binary, 0));
        note(at + "get binary", getAttribute(item, "user.binary", 64));
        note(at + "empty value", setAttribute(item, "user.empty", "", 0));
        note(at + "get empty", getAttribute(item, "user.empty", 64));
        note(at + "utf-8 name", setAttribute(item, "user.caf\xc3\xa9", "1", 0));
        note(at + "list", listAttributes(item));
        note(at + "remove", removeAttribute(item, "user.binary"));
        note(at + "get removed", getAttribute(item, "user.binary", 64));
        note(at + "list after remove", listAttributes(item));
    }
    // A link has no user attributes of its own, on any Linux file system.
    note("link set", setAttribute(link, "user.a", "1", 0));
    note("link get", getAttribute(link, "user.a", 8));
    // Attributes stay with their item through a rename, and go with it.
    EXPECT_EQ(::rename(file.c_str(), (root + "/renamed").c_str()), 0);
    note("renamed get", getAttribute(root + "/renamed", "user.acl", 64));
    note("renamed list", listAttributes(root + "/renamed"));
    // Moves the file to another parent folder, where the rename before it only changed the name.
    EXPECT_EQ(::rename((root + "/renamed").c_str(), (root + "/folder/inside").c_str()), 0);
    note("moved get", getAttribute(root + "/folder/inside", "user.acl", 64));
    EXPECT_EQ(::unlink((root + "/folder/inside").c_str()), 0);
    // Creates a new file at the path just unlinked. Its list must be empty, which would fail if
    // attributes stayed behind under the old name.
    const int again = ::open((root + "/folder/inside").c_str(), O_CREAT | O_WRONLY, 0644);
    EXPECT_GE(again, 0);
    ::close(again);
    note("new file of the same name", listAttributes(root + "/folder/inside"));
    return answers;
}

// Runs `body` in a child process as user 501, group 20 (no other groups, no capabilities); true when
// it returned true.
bool asUser(const std::function<bool()>& body)
{
    // Empties the stdio buffers first, since the child gets a copy of them and could print pending
    // output a second time.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The groups go first and the user last, because giving up user 0 also gives up the right
        // to change groups. Setting the real, effective and saved IDs together leaves no way back
        // to root.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(20, 20, 20) != 0 || ::setresuid(501, 501, 501) != 0)
            std::_Exit(10);
        // _Exit skips the exit handlers and static destructors copied from the parent, which must
        // run only there.
        std::_Exit(body() ? 0 : 11);
    }
    int status = 0;
    // A failed fork, a child ended by a signal and any exit status but 0 all count as false.
    // Testing pid first keeps waitpid from being called with -1, which would wait for any child.
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// True only if the open, the one-byte write and the close all succeed. The close comes first in
// the last line so that it also runs after a failed write.
bool writeSome(const std::string& path, int flags)
{
    const int fd = ::open(path.c_str(), O_WRONLY | flags);
    const bool written = fd >= 0 && ::write(fd, "x", 1) == 1;
    return ::close(fd) == 0 && written;
}

// Where a write, a truncation or a change of owner takes a file's set-user-ID and set-group-ID bits:
// each file's mode afterwards.
std::vector<std::string> setIdWorkload(const std::string& root)
{
    // The mode and group are set up before the change runs; the name serves as both the file's
    // name and its label in the result.
    struct Case {
        const char* name;
        mode_t mode;
        gid_t group;
        std::function<bool(const std::string&)> change;
    };
    // User 501 owns every item, so what varies is the bits, the group and who acts. Group 20 is
    // the one asUser runs with and 30 is one it lacks; in 02745 the group digit 4 has no execute
    // bit, unlike the 5 in 02755.
    const std::vector<Case> cases = {
        { "user writes set-user-ID", 04755, 20,
            [](const std::string& p) { return asUser([&] { return writeSome(p, 0); }); } },
        { "user writes set-group-ID, group executes", 02755, 20,
            [](const std::string& p) { return asUser([&] { return writeSome(p, 0); }); } },
        { "user of the group writes set-group-ID", 02745, 20,
            [](const std::string& p) { return asUser([&] { return writeSome(p, 0); }); } },
        { "user of another group writes set-group-ID", 02745, 30,
            [](const std::string& p) { return asUser([&] { return writeSome(p, 0); }); } },
        { "user truncates", 06755, 20,
            [](const std::string& p) { return asUser([&] { return ::truncate(p.c_str(), 0) == 0; }); } },
        { "user opens to truncate", 04755, 20,
            [](const std::string& p) { return asUser([&] { return writeSome(p, O_TRUNC); }); } },
        { "root writes", 06755, 20, [](const std::string& p) { return writeSome(p, 0); } },
        { "root gives it away", 06755, 20, [](const std::string& p) { return ::chown(p.c_str(), 502, 20) == 0; } },
        { "folder", 02755, 20,
            [](const std::string& p) { return asUser([&] { return writeSome(p + "/inner", O_CREAT); }); } },
    };
    std::vector<std::string> modes;
    for (const auto& c : cases) {
        const std::string path = root + "/" + c.name;
        const bool folder = std::string_view(c.name) == "folder";
        // Closing the result of open folds both checks into one, as close(-1) fails too.
        const int made = folder ? ::mkdir(path.c_str(), 0755) : ::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0644));
        EXPECT_EQ(made, 0) << path;
        EXPECT_EQ(::chown(path.c_str(), 501, c.group), 0) << path;
        // The mode is set after the owner, since a change of owner can itself clear set-ID bits.
        EXPECT_EQ(::chmod(path.c_str(), c.mode), 0) << path;
        const bool changed = c.change(path);
        struct stat st { };
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        char mode[16];
        // The mask drops the file type and keeps the set-ID, sticky and permission bits: 0104755
        // prints as "4755", and with the set-user-ID bit gone as "0755".
        std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
        modes.push_back(std::string(c.name) + (changed ? ": " : ": (refused) ") + mode);
    }
    return modes;
}

class FuseXattrTest : public FuseVolumeTest {
protected:
    // A fatal assertion returns only from the function it is in, so each step is wrapped to stop
    // here too; makeVolume needs the image path that the base class sets.
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(FuseVolumeTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(makeVolume(kVolumeSize));
    }

    // The volume is unmounted before withMount returns, so callers can open the image afterwards.
    // An ASSERT that fails inside the body leaves only the body, and the unmount still runs.
    void served(const std::function<void(const std::string&)>& body)
    {
        qsx::testing::inMountNamespace([&] { withMount(body); });
    }

    // An empty list means verify found nothing wrong. An image that cannot be opened yields an
    // entry of its own, so it can't pass for a consistent volume. Call it after served has
    // returned.
    std::vector<std::string> problems()
    {
        auto device = openImageFile(m_image, false);
        EXPECT_TRUE(device.ok());
        return device ? verify(**device) : std::vector<std::string> { "no image" };
    }
};

TEST_F(FuseXattrTest, UserAttributesAnswerAsOnAPlainFolderAndStayOnTheVolume)
{
    const std::string plain = m_dir.path() + "/plain";
    ASSERT_EQ(::mkdir(plain.c_str(), 0755), 0);
    const auto expected = attributeWorkload(plain);
    served([&](const std::string& mount) {
        const auto answers = attributeWorkload(mount);
        // Fatal, because the loop below indexes both lists by the same position.
        ASSERT_EQ(answers.size(), expected.size());
        for (std::size_t i = 0; i < answers.size(); ++i)
            EXPECT_EQ(answers[i], expected[i]);
    });
    EXPECT_EQ(problems(), std::vector<std::string> {});
    // The volume itself holds them, by their names without the namespace.
    auto device = openImageFile(m_image, false);
    ASSERT_TRUE(device.ok());
    auto volume = Volume::open(**device, false);
    ASSERT_TRUE(volume.ok());
    auto folder = (*volume)->resolve("/folder");
    ASSERT_TRUE(folder.ok());
    // The folder outlives the workload while the file is unlinked, and "s" is the last value its
    // user.acl was given.
    auto value = (*volume)->attribute(folder->id, "acl");
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(std::string(value->begin(), value->end()), "s");
}

TEST_F(FuseXattrTest, FinderInfoIsTheRecordsBytesAndOtherNamespacesAreAnsweredAtOnce)
{
    served([&](const std::string& m) {
        const std::string folder = m + "/Vault";
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        std::array<char, 32> info {};
        info[8] = 0x04; // the Finder flags' custom-icon bit (0x0400)
        // Built with a length because the value is nearly all zero bytes.
        const std::string bytes(info.data(), info.size());
        struct Case {
            const char* what;
            std::function<std::string()> call;
            std::string expected;
        };
        // The rows run in order on one folder and build on each other: "absent while zero" must
        // precede "set", and "removed again" needs "removed". The size rows try one byte over the
        // inline limit and then exactly the limit. The long name has 128 characters after "user.",
        // one more than HFS+ allows, while its 133 bytes stay under Linux's own limit of 255.
        const std::vector<Case> cases = {
            { "absent while zero", [&] { return getAttribute(folder, "user.com.apple.FinderInfo", 32); },
                "error No data available" },
            { "not listed while zero", [&] { return listAttributes(folder); }, "names" },
            { "31 bytes", [&] { return setAttribute(folder, "user.com.apple.FinderInfo", bytes.substr(1), 0); },
                "error Numerical result out of range" },
            { "replace while zero",
                [&] { return setAttribute(folder, "user.com.apple.FinderInfo", bytes, XATTR_REPLACE); },
                "error No data available" },
            { "set", [&] { return setAttribute(folder, "user.com.apple.FinderInfo", bytes, 0); }, "ok 0" },
            { "create when set", [&] { return setAttribute(folder, "user.com.apple.FinderInfo", bytes, XATTR_CREATE); },
                "error File exists" },
            { "size", [&] { return getAttribute(folder, "user.com.apple.FinderInfo", 0); }, "ok 32" },
            { "listed", [&] { return listAttributes(folder); }, "names user.com.apple.FinderInfo" },
            { "too large",
                [&] { return setAttribute(folder, "user.big", std::string(kMaxInlineAttributeSize + 1, 'b'), 0); },
                "error Argument list too long" },
            { "largest", [&] { return setAttribute(folder, "user.big", std::string(kMaxInlineAttributeSize, 'b'), 0); },
                "ok 0" },
            { "name too long", [&] { return setAttribute(folder, ("user." + std::string(128, 'n')).c_str(), "1", 0); },
                "error File name too long" },
            { "security get", [&] { return getAttribute(m + "/Vault", "security.capability", 32); },
                "error No data available" },
            { "security set", [&] { return setAttribute(folder, "security.test", "1", 0); },
                "error Operation not supported" },
            { "trusted set", [&] { return setAttribute(folder, "trusted.test", "1", 0); },
                "error Operation not supported" },
            { "listed with the B-tree's", [&] { return listAttributes(folder); },
                "names user.big user.com.apple.FinderInfo" },
            { "removed", [&] { return removeAttribute(folder, "user.com.apple.FinderInfo"); }, "ok 0" },
            { "removed again", [&] { return removeAttribute(folder, "user.com.apple.FinderInfo"); },
                "error No data available" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            // The call is made here and not when the table is built, so it sees the state the
            // earlier rows left. A mismatch doesn't stop the rows after it.
            EXPECT_EQ(c.call(), c.expected);
        }
        // What the file layer reads back is what it set, byte for byte.
        ASSERT_EQ(setAttribute(folder, "user.com.apple.FinderInfo", bytes, 0), "ok 0");
        // The value had to be set again because the table ends by removing it, and this copy is
        // the one looked for in the image below. A 64-byte buffer shows that 32 is the value's
        // length and not the buffer's.
        EXPECT_EQ(getAttribute(folder, "user.com.apple.FinderInfo", 64), answer(32, bytes));
    });
    auto device = openImageFile(m_image, false);
    ASSERT_TRUE(device.ok());
    auto volume = Volume::open(**device, false);
    ASSERT_TRUE(volume.ok());
    auto folder = (*volume)->resolve("/Vault");
    ASSERT_TRUE(folder.ok());
    auto info = (*volume)->attribute(folder->id, "com.apple.FinderInfo");
    ASSERT_TRUE(info.ok());
    // The flags word is stored high byte first, so 0x0400 has its 0x04 at byte 8.
    EXPECT_EQ((*info)[8], 0x04);
    EXPECT_EQ(verify(**device), std::vector<std::string> {});
}

// The server clears set-ID bits where the host kernel would have (it leaves them to the server, so that
// it need not ask for a file's security attributes before each write): the same modes as on a plain
// folder after the same writes, truncations and changes of owner.
TEST_F(FuseXattrTest, SetIdBitsGoWhereAPlainFoldersGo)
{
    const std::string plain = m_dir.path() + "/plain";
    ASSERT_EQ(::mkdir(plain.c_str(), 0755), 0);
    // The host's rules decide the expected modes, so none are written out here. A change refused
    // on one side only also shows up as a difference.
    const auto expected = setIdWorkload(plain);
    served([&](const std::string& mount) { EXPECT_EQ(setIdWorkload(mount), expected); });
    EXPECT_EQ(problems(), std::vector<std::string> {});
}

} // namespace
} // namespace qsx::hfs

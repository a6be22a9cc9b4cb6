// fs-workload FOLDER SEED: eight processes change files under FOLDER at once, then the listing of what
// FOLDER holds is printed, one line per item, in path order: "<path> d <mode>" for a folder,
// "<path> f <mode> <size> <hash of the contents>" for a file. Each process works on names of its own
// (its own folder, and names with its own prefix in one folder all share), so the outcome depends only
// on SEED: the same run on two file systems must print the same listing.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// Also the number of pN folders that main makes before it forks; changing it changes the listing
// for every seed.
constexpr int kProcesses = 8;
// Steps per process. Each does at most one operation, and a step that draws a folder removal may
// do nothing.
constexpr int kSteps = 250;

// Never returns. In a forked child it ends only that child, whose status 2 main then counts as a
// failure.
bool fail(const std::string& what)
{
    std::perror(what.c_str());
    std::exit(2);
}

// Draws once per byte, so the size decides how far the generator advances and, with it, each later
// choice of the same process.
std::vector<char> bytes(std::mt19937_64& random, std::size_t size)
{
    std::vector<char> data(size);
    for (auto& c : data)
        c = static_cast<char>(random());
    return data;
}

// The caller's flags choose between creating, appending and overwriting in place; the mode counts
// only when O_CREAT makes the file.
void writeAt(const std::string& path, int flags, off_t offset, const std::vector<char>& data)
{
    const int fd = ::open(path.c_str(), O_WRONLY | flags, 0644);
    if (fd < 0)
        fail("open " + path);
    // With no data the open alone has done the work, such as making an empty file. A short write
    // counts as a failure too.
    if (!data.empty() && ::pwrite(fd, data.data(), data.size(), offset) != static_cast<ssize_t>(data.size()))
        fail("write " + path);
    ::close(fd);
}

// A file that cannot be examined counts as empty.
off_t sizeOf(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// One process's work: files and folders it alone names, in its folder and in the shared one.
void work(const std::string& root, int index, std::uint64_t seed)
{
    // Seed 7 gives the processes 7000 to 7007, so no two share a sequence, and neighbouring seeds
    // do not overlap.
    std::mt19937_64 random(seed * 1000 + static_cast<std::uint64_t>(index));
    const std::string own = root + "/p" + std::to_string(index);
    const std::string shared = root + "/shared";
    // Both lists mirror what is on disk and change only after the call succeeded. The process's
    // own folder is never removed, so there is always a folder to pick.
    std::vector<std::string> files, folders { own };
    // A decomposed accent: the form HFS+ stores, so both file systems keep the same bytes.
    const std::string accent = "e\xCC\x81";
    // Shared by new files, renames and new folders and never reused, so no operation meets a name
    // already taken.
    int next = 0;
    // The list must not be empty, since the index is a remainder by its size.
    auto pick = [&](const std::vector<std::string>& list) { return list[random() % list.size()]; };
    for (int step = 0; step < kSteps; ++step) {
        const int op = static_cast<int>(random() % 100);
        // With no files left any draw creates one, so the branches below can pick a file without
        // checking.
        if (op < 30 || files.empty()) {
            const std::string folder = random() % 3 == 0 ? shared : pick(folders);
            const std::string name = folder + "/p" + std::to_string(index) + "-f" + std::to_string(next++) + (random() % 5 == 0 ? accent : "");
            writeAt(name, O_CREAT | O_TRUNC, 0, bytes(random, random() % 4 == 0 ? 0 : random() % 200000));
            ::chmod(name.c_str(), random() % 2 ? 0644 : 0600);
            files.push_back(name);
        } else if (op < 45) {
            const std::string name = pick(files);
            writeAt(name, O_APPEND, 0, bytes(random, random() % 70000));
        } else if (op < 60) {
            const std::string name = pick(files);
            const off_t size = sizeOf(name);
            // The offset lies inside the file, or is 0 for an empty one, but the data may run past
            // the end: 5000 bytes at offset 900 of a 1000-byte file leave 5900.
            writeAt(name, 0, size ? static_cast<off_t>(random() % static_cast<std::uint64_t>(size)) : 0, bytes(random, random() % 9000));
        } else if (op < 68) {
            const std::string name = pick(files);
            // This can lengthen the file as well as cut it; the added part reads as zeros.
            if (::truncate(name.c_str(), static_cast<off_t>(random() % 150000)) != 0)
                fail("truncate " + name);
        } else if (op < 80) {
            auto it = files.begin() + static_cast<long>(random() % files.size());
            const std::string folder = random() % 2 ? shared : pick(folders);
            const std::string to = folder + "/p" + std::to_string(index) + "-r" + std::to_string(next++);
            if (::rename(it->c_str(), to.c_str()) != 0)
                fail("rename " + *it);
            *it = to;
        } else if (op < 90) {
            auto it = files.begin() + static_cast<long>(random() % files.size());
            if (::unlink(it->c_str()) != 0)
                fail("unlink " + *it);
            files.erase(it);
        } else if (op < 96) {
            // The parent may be any folder made so far, so folders nest, and a parent always
            // stands before its children in the list.
            const std::string folder = pick(folders) + "/d" + std::to_string(next++);
            if (::mkdir(folder.c_str(), 0755) != 0)
                fail("mkdir " + folder);
            folders.push_back(folder);
        } else if (folders.size() > 1) {
            // The newest folder goes when nothing lies in it.
            const std::string folder = folders.back();
            // Any subfolder would stand later in the list, so the newest folder can hold only
            // files, and those are looked up by path prefix.
            if (std::none_of(files.begin(), files.end(), [&](const std::string& f) { return f.rfind(folder + "/", 0) == 0; })
                && ::rmdir(folder.c_str()) == 0)
                folders.pop_back();
        }
    }
}

// Mixes in one byte at a time by exclusive or and multiplication modulo 2^64, so the order of
// bytes matters but the size of each read does not. The cast keeps bytes from 0x80 up from being
// sign-extended.
std::uint64_t hashOf(const std::string& path)
{
    std::uint64_t hash = 1469598103934665603ull;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        fail("read " + path);
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        for (ssize_t i = 0; i < n; ++i)
            hash = (hash ^ static_cast<unsigned char>(buffer[i])) * 1099511628211ull;
    ::close(fd);
    return hash;
}

// Paths are relative to root, which gets no line itself, so listings made under different folders
// can be compared.
void list(const std::string& root, const std::string& relative, std::vector<std::string>& lines)
{
    DIR* dir = ::opendir((root + relative).c_str());
    if (!dir)
        fail("opendir " + root + relative);
    // Names are gathered first so that the directory is closed before the recursion opens another.
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir))
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
            names.emplace_back(entry->d_name);
    ::closedir(dir);
    for (const auto& name : names) {
        const std::string path = relative + "/" + name;
        struct stat st {};
        if (::lstat((root + path).c_str(), &st) != 0)
            fail("stat " + path);
        char line[512];
        if (S_ISDIR(st.st_mode)) {
            // The mask drops the file type: 040755 prints as 755.
            std::snprintf(line, sizeof line, "%s d %o", path.c_str(), st.st_mode & 07777);
            lines.emplace_back(line);
            list(root, path, lines);
        } else {
            std::snprintf(line, sizeof line, "%s f %o %lld %016llx", path.c_str(), st.st_mode & 07777,
                static_cast<long long>(st.st_size), static_cast<unsigned long long>(hashOf(root + path)));
            lines.emplace_back(line);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: fs-workload FOLDER SEED\n");
        return 64;
    }
    const std::string root = argv[1];
    const std::uint64_t seed = std::strtoull(argv[2], nullptr, 10);
    ::umask(022);
    // FOLDER must not exist yet, though its parent must; leftovers from an earlier run would alter
    // the listing.
    if (::mkdir(root.c_str(), 0755) != 0 || ::mkdir((root + "/shared").c_str(), 0755) != 0)
        fail("mkdir " + root);
    for (int i = 0; i < kProcesses; ++i)
        if (::mkdir((root + "/p" + std::to_string(i)).c_str(), 0755) != 0)
            fail("mkdir");
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        const pid_t pid = ::fork();
        if (pid < 0)
            fail("fork");
        // The child must exit inside this block; otherwise it would carry on with the loop and
        // fork processes of its own.
        if (pid == 0) {
            work(root, i, seed);
            // _exit does not flush stdio, hence the explicit flush.
            std::fflush(nullptr);
            ::_exit(0);
        }
        children.push_back(pid);
    }
    int failed = 0;
    // Every child is waited for, even after one has failed, so nothing is still changing the tree
    // when it is listed. A child ended by a signal counts as failed.
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        failed += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
    }
    if (failed) {
        std::fprintf(stderr, "fs-workload: %d processes failed\n", failed);
        return 1;
    }
    std::vector<std::string> lines;
    list(root, "", lines);
    // Directory order differs between file systems; sorting removes that difference.
    std::sort(lines.begin(), lines.end());
    for (const auto& line : lines)
        std::printf("%s\n", line.c_str());
    return 0;
}

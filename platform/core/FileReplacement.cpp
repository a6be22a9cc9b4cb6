// The file-system layer's atomic replacement (AtomicFileWriter, writeFileAtomically, updateFileLocked)
// and whole-file reads on host paths, built from the primitives of FilePrimitives.cpp.
#include "platform/core/Files.h"

#include "platform/core/Errors.h"
#include "platform/core/FilePrimitives.h"
#include "platform/core/PathMapper.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <signal.h>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qsx::files {

using sys::nameOf;
using sys::parentOf;

namespace {

constexpr std::string_view kReplacingSuffix = ".replacing";
// Room kept for ".<pid>-<random>.replacing" after the target's name.
constexpr std::size_t kReplacingTagRoom = 64;

// The part of a target's name that its replacement folders carry.
std::string replacementBase(const std::string& name)
{
    return name.substr(0, std::min(name.size(), NAME_MAX - 1 - kReplacingTagRoom));
}

// A name for the replacement folder, ".<name>.<pid>-<random>.replacing": the pid says whether its
// writer still runs, so that what a killed writer left can be told from a live writer's folder. Never
// longer than NAME_MAX.
std::string replacementFolderName(const std::string& name)
{
    std::string random = sys::randomName();
    std::replace(random.begin(), random.end(), '.', '-');
    std::string tag = std::to_string(::getpid()) + "-" + random;
    tag.resize(std::min(tag.size(), kReplacingTagRoom - 1 - kReplacingSuffix.size()));
    return "." + replacementBase(name) + "." + tag + std::string(kReplacingSuffix);
}

// The writer's pid in the name of a replacement folder for targets whose base is `base` (any target
// when empty); nothing when the name is not such a folder's.
std::optional<pid_t> replacementWriter(std::string_view entry, std::string_view base)
{
    if (entry.size() < 2 + kReplacingSuffix.size() || entry.front() != '.' || !entry.ends_with(kReplacingSuffix))
        return std::nullopt;
    const std::string_view inner = entry.substr(1, entry.size() - 1 - kReplacingSuffix.size());
    const auto dot = inner.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return std::nullopt;
    if (!base.empty() && inner.substr(0, dot) != base)
        return std::nullopt;
    const std::string_view tag = inner.substr(dot + 1);
    const auto dash = tag.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash > 10 || dash + 1 == tag.size())
        return std::nullopt;
    long long pid = 0;
    for (char c : tag.substr(0, dash)) {
        if (c < '0' || c > '9')
            return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    for (char c : tag.substr(dash + 1)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-')
            return std::nullopt;
    }
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max())
        return std::nullopt;
    return static_cast<pid_t>(pid);
}

// Whether the process may still be writing: anything but "no such process" counts as running.
bool writerRuns(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Removes one replacement folder and the files in it, never following a link: a folder that holds
// anything else stays.
void removeReplacement(int parent, const std::string& entry)
{
    int fd = ::openat(parent, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        ::close(fd);
        return;
    }
    while (dirent* e = ::readdir(listing)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..")
            (void)::unlinkat(::dirfd(listing), e->d_name, 0);
    }
    ::closedir(listing);
    (void)::unlinkat(parent, entry.c_str(), AT_REMOVEDIR);
}

// Removes the replacement folders in `folder` (of targets with `base`, or of any target when empty)
// whose writers no longer run.
void removeStaleReplacementsIn(const std::string& folder, std::string_view base)
{
    int parent = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0)
        return;
    int listFd = ::dup(parent);
    DIR* listing = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!listing) {
        if (listFd >= 0)
            ::close(listFd);
        ::close(parent);
        return;
    }
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(listing)) {
        if (auto writer = replacementWriter(e->d_name, base); writer && !writerRuns(*writer))
            stale.emplace_back(e->d_name);
    }
    ::closedir(listing);
    for (const auto& entry : stale)
        removeReplacement(parent, entry);
    ::close(parent);
}

} // namespace

// ---- atomic replacement ----

AtomicFileWriter::AtomicFileWriter(
    std::string target, std::string folder, std::string temporary, int fd, std::uint32_t mode)
    : m_target(std::move(target))
    , m_folder(std::move(folder))
    , m_temporary(std::move(temporary))
    , m_fd(fd)
    , m_mode(mode)
    , m_open(true)
{
}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : m_target(std::move(other.m_target))
    , m_folder(std::move(other.m_folder))
    , m_temporary(std::move(other.m_temporary))
    , m_fd(std::exchange(other.m_fd, -1))
    , m_mode(other.m_mode)
    , m_open(std::exchange(other.m_open, false))
{
}

AtomicFileWriter& AtomicFileWriter::operator=(AtomicFileWriter&& other) noexcept
{
    if (this != &other) {
        discard();
        m_target = std::move(other.m_target);
        m_folder = std::move(other.m_folder);
        m_temporary = std::move(other.m_temporary);
        m_fd = std::exchange(other.m_fd, -1);
        m_mode = other.m_mode;
        m_open = std::exchange(other.m_open, false);
    }
    return *this;
}

AtomicFileWriter::~AtomicFileWriter()
{
    assert(!m_open && "an atomic file writer must end in commit() or abandon()");
    discard();
}

Result<AtomicFileWriter> AtomicFileWriter::create(const std::string& macPath, std::uint32_t mode)
{
    QSX_TRY_ASSIGN(auto host, PathMapper::map(macPath));
    return create(HostPath { host }, mode);
}

Result<AtomicFileWriter> AtomicFileWriter::create(const HostPath& target, std::uint32_t mode)
{
    const std::string& path = target.path;
    if (path.empty() || path.back() == '/')
        return posixError(DarwinErrno::kEISDIR, "not a file path: " + path);
    const std::string dir = parentOf(path);
    const std::string name = nameOf(path);
    if (name == "." || name == "..")
        return posixError(DarwinErrno::kEISDIR, "not a file path: " + path);
    // rename() would happily replace an empty folder; a file write must not.
    if (auto st = sys::status(path, Follow::NotLinks); st && st->isFolder())
        return posixError(DarwinErrno::kEISDIR, "target is a folder: " + path);

    // What earlier writers of this target left when they were killed goes first.
    removeStaleReplacementsIn(dir, replacementBase(name));

    // A private folder beside the target: nobody else can open the half-written file, and a crash
    // leaves one recognisable folder instead of a file that looks like the real one.
    std::string folder;
    for (int attempt = 0;; ++attempt) {
        folder = dir + "/" + replacementFolderName(name);
        auto made = sys::makeFolder(folder, 0700);
        if (made)
            break;
        if (!isPosixError(made.error(), DarwinErrno::kEEXIST) || attempt == 100)
            return std::move(made).error();
    }
    const std::string temporary = folder + "/" + name;
    auto fd = sys::openFile(temporary, Access::Write, Creation::CreateNew, 0600, OpenFlags::None);
    if (!fd) {
        (void)sys::removeFolder(folder);
        return std::move(fd).error();
    }
    return AtomicFileWriter(path, folder, temporary, *fd, mode);
}

Result<void> AtomicFileWriter::write(std::span<const std::uint8_t> bytes)
{
    if (!m_open || m_fd < 0)
        return posixError(DarwinErrno::kEBADF, "write to a finished writer for " + m_target);
    auto written = sys::writeAll(m_fd, bytes.data(), bytes.size(), m_temporary);
    if (!written) {
        sys::closeFile(m_fd);
        m_fd = -1;
    }
    return written;
}

Result<void> AtomicFileWriter::commit()
{
    if (!m_open || m_fd < 0) {
        discard();
        return posixError(DarwinErrno::kEBADF, "commit of a finished writer for " + m_target);
    }
    auto finish = [this]() -> Result<void> {
        QSX_TRY(sys::setModeOf(m_fd, m_mode, m_temporary));
        QSX_TRY(sys::syncFile(m_fd, m_temporary));
        int fd = std::exchange(m_fd, -1);
        QSX_TRY(sys::closeChecked(fd, m_temporary));
        QSX_TRY(sys::renameEntry(m_temporary, m_target));
        m_temporary.clear();
        return {};
    };
    auto done = finish();
    discard();
    if (!done)
        return done;
    // Make the rename itself durable.
    const std::string dir = parentOf(m_target);
    QSX_TRY_ASSIGN(auto dirFd, sys::openFolder(dir));
    auto synced = sys::syncFile(dirFd, dir);
    sys::closeFile(dirFd);
    return synced;
}

void AtomicFileWriter::abandon() { discard(); }

void removeStaleReplacements(const HostPath& folder) { removeStaleReplacementsIn(folder.path, {}); }

void AtomicFileWriter::discard()
{
    m_open = false;
    if (m_fd >= 0)
        sys::closeFile(std::exchange(m_fd, -1));
    if (!m_temporary.empty())
        (void)sys::removeFile(m_temporary);
    m_temporary.clear();
    if (!m_folder.empty())
        (void)sys::removeFolder(m_folder);
    m_folder.clear();
}

} // namespace qsx::files

namespace qsx {

Result<void> writeFileAtomically(const std::string& path, std::span<const std::uint8_t> bytes, mode_t mode)
{
    QSX_TRY_ASSIGN(auto writer, files::AtomicFileWriter::create(files::HostPath { path }, mode));
    if (auto written = writer.write(bytes); !written) {
        writer.abandon();
        return written;
    }
    return writer.commit();
}

Result<void> writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode)
{
    return writeFileAtomically(
        path, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), mode);
}

Result<void> updateFileLocked(const std::string& path, const std::function<Result<Data>()>& produce, mode_t mode)
{
    auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    QSX_TRY(files::makeFolders(files::HostPath { folder }));
    QSX_TRY_ASSIGN(auto fd, files::sys::openFolder(folder));
    Result<void> locked = files::sys::lockExclusive(fd, folder);
    if (!locked) {
        files::sys::closeFile(fd);
        return locked;
    }
    auto bytes = produce();
    Result<void> written = bytes ? writeFileAtomically(path, std::span<const std::uint8_t>(*bytes), mode)
                                 : Result<void>(std::move(bytes).error());
    files::sys::closeFile(fd);
    return written;
}

Result<Data> readFile(const std::string& path)
{
    QSX_TRY_ASSIGN(auto fd, files::sys::openFile(path, files::Access::Read, files::Creation::OpenExisting, 0, files::OpenFlags::None));
    Data data;
    if (auto st = files::sys::statusOf(fd, path); st && st->type == files::FileType::Regular && st->size > 0)
        data.reserve(static_cast<std::size_t>(st->size));
    std::uint8_t buffer[65536];
    for (;;) {
        auto n = files::sys::readSome(fd, buffer, sizeof buffer, path);
        if (!n) {
            files::sys::closeFile(fd);
            return std::move(n).error();
        }
        if (*n == 0)
            break;
        data.insert(data.end(), buffer, buffer + *n);
    }
    files::sys::closeFile(fd);
    return data;
}

} // namespace qsx

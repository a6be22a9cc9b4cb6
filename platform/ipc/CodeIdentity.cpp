#include "platform/ipc/CodeIdentity.h"

#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/PropertyList.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <tuple>
#include <vector>
#include <unistd.h>

namespace qsx::ipc {

namespace {

// Random access to the bytes of an ELF image; read() fails rather than reading past `size`.
class ByteSource {
public:
    explicit ByteSource(std::uint64_t size) : m_size(size) { }
    virtual ~ByteSource() = default;
    std::uint64_t size() const { return m_size; }
    bool read(std::uint64_t offset, void* out, std::size_t length) const
    {
        if (offset > m_size || length > m_size - offset)
            return false;
        return readRaw(offset, out, length);
    }

private:
    virtual bool readRaw(std::uint64_t offset, void* out, std::size_t length) const = 0;
    std::uint64_t m_size;
};

class SpanSource final : public ByteSource {
public:
    explicit SpanSource(std::span<const std::uint8_t> bytes) : ByteSource(bytes.size()), m_bytes(bytes) { }

private:
    bool readRaw(std::uint64_t offset, void* out, std::size_t length) const override
    {
        if (length)
            std::memcpy(out, m_bytes.data() + offset, length);
        return true;
    }
    std::span<const std::uint8_t> m_bytes;
};

class FileSource final : public ByteSource {
public:
    FileSource(int fd, std::uint64_t size) : ByteSource(size), m_fd(fd) { }

private:
    bool readRaw(std::uint64_t offset, void* out, std::size_t length) const override
    {
        auto* p = static_cast<std::uint8_t*>(out);
        while (length > 0) {
            // Raw: the bare descriptor whose checks were made on it; false, not an error, at the end.
            const ssize_t n = ::pread(m_fd, p, length, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            p += n;
            offset += static_cast<std::uint64_t>(n);
            length -= static_cast<std::size_t>(n);
        }
        return true;
    }
    int m_fd;
};

struct Endian {
    bool little = true;
    std::uint64_t get(const std::uint8_t* p, int bytes) const
    {
        std::uint64_t v = 0;
        for (int i = 0; i < bytes; ++i)
            v |= std::uint64_t(p[little ? i : bytes - 1 - i]) << (8 * i);
        return v;
    }
};

struct Section {
    std::uint32_t name = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

constexpr std::uint64_t kMaxSections = 0xff00; // below SHN_LORESERVE; extended numbering is not used here

bool textIsClean(std::string_view s)
{
    if (s.empty() || s.size() > 255)
        return false;
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

// The identity in the notes of one section's bytes.
std::optional<CodeIdentity> identityFromNotes(std::span<const std::uint8_t> notes, const Endian& e)
{
    std::size_t pos = 0;
    auto pad = [](std::uint64_t n) { return (n + 3) & ~std::uint64_t(3); };
    while (notes.size() - pos >= 12) {
        const std::uint64_t namesz = e.get(notes.data() + pos, 4);
        const std::uint64_t descsz = e.get(notes.data() + pos + 4, 4);
        const std::uint64_t type = e.get(notes.data() + pos + 8, 4);
        pos += 12;
        const std::uint64_t left = notes.size() - pos;
        if (pad(namesz) > left || pad(descsz) > left - pad(namesz))
            return std::nullopt;
        const std::uint8_t* name = notes.data() + pos;
        const std::uint8_t* desc = name + pad(namesz);
        pos += static_cast<std::size_t>(pad(namesz) + pad(descsz));
        if (type != kIdentityNoteType || namesz != 4 || std::memcmp(name, "QSX", 4) != 0)
            continue;
        // desc: identifier NUL team NUL
        const std::string_view d(reinterpret_cast<const char*>(desc), static_cast<std::size_t>(descsz));
        const auto first = d.find('\0');
        if (first == std::string_view::npos)
            return std::nullopt;
        const auto second = d.find('\0', first + 1);
        if (second == std::string_view::npos)
            return std::nullopt;
        CodeIdentity identity;
        identity.identifier = std::string(d.substr(0, first));
        identity.teamId = std::string(d.substr(first + 1, second - first - 1));
        if (!textIsClean(identity.identifier) || !textIsClean(identity.teamId))
            return std::nullopt;
        return identity;
    }
    return std::nullopt;
}

std::optional<CodeIdentity> identityFromElf(const ByteSource& src)
{
    std::uint8_t ident[16];
    if (!src.read(0, ident, sizeof ident) || std::memcmp(ident, "\x7f" "ELF", 4) != 0)
        return std::nullopt;
    const bool is64 = ident[4] == 2;
    if ((ident[4] != 1 && ident[4] != 2) || (ident[5] != 1 && ident[5] != 2))
        return std::nullopt;
    Endian e { ident[5] == 1 };

    std::uint8_t header[64];
    const std::size_t headerLength = is64 ? 64 : 52;
    if (!src.read(0, header, headerLength))
        return std::nullopt;
    const std::uint64_t shoff = is64 ? e.get(header + 0x28, 8) : e.get(header + 0x20, 4);
    const std::uint64_t shentsize = e.get(header + (is64 ? 0x3A : 0x2E), 2);
    const std::uint64_t shnum = e.get(header + (is64 ? 0x3C : 0x30), 2);
    const std::uint64_t shstrndx = e.get(header + (is64 ? 0x3E : 0x32), 2);
    const std::uint64_t minEntry = is64 ? 64 : 40;
    if (shoff == 0 || shnum == 0 || shnum > kMaxSections || shentsize < minEntry || shstrndx >= shnum)
        return std::nullopt;

    auto sectionAt = [&](std::uint64_t index) -> std::optional<Section> {
        std::uint8_t sh[64];
        const std::uint64_t at = shoff + index * shentsize; // no overflow: shnum, shentsize < 2^16
        if (at < shoff || !src.read(at, sh, minEntry))
            return std::nullopt;
        Section s;
        s.name = static_cast<std::uint32_t>(e.get(sh, 4));
        s.offset = is64 ? e.get(sh + 24, 8) : e.get(sh + 16, 4);
        s.size = is64 ? e.get(sh + 32, 8) : e.get(sh + 20, 4);
        return s;
    };

    const auto strtab = sectionAt(shstrndx);
    if (!strtab)
        return std::nullopt;
    const std::string_view wanted = kIdentitySectionName;
    for (std::uint64_t i = 1; i < shnum; ++i) {
        const auto s = sectionAt(i);
        if (!s)
            return std::nullopt;
        if (s->name >= strtab->size || strtab->size - s->name < wanted.size() + 1)
            continue;
        char name[64];
        if (!src.read(strtab->offset + s->name, name, wanted.size() + 1))
            continue;
        if (std::string_view(name, wanted.size()) != wanted || name[wanted.size()] != '\0')
            continue;
        if (s->size > kMaxIdentitySectionSize)
            return std::nullopt;
        std::vector<std::uint8_t> notes(static_cast<std::size_t>(s->size));
        if (!src.read(s->offset, notes.data(), notes.size()))
            return std::nullopt;
        return identityFromNotes(notes, e);
    }
    return std::nullopt;
}

struct FileKey {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtimeSec = 0;
    long mtimeNsec = 0;
    std::int64_t ctimeSec = 0;
    long ctimeNsec = 0;

    static FileKey of(const struct stat& st)
    {
        return { st.st_dev, st.st_ino, st.st_size, static_cast<std::int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
            static_cast<std::int64_t>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec };
    }
    friend bool operator<(const FileKey& a, const FileKey& b)
    {
        return std::tie(a.dev, a.ino, a.size, a.mtimeSec, a.mtimeNsec, a.ctimeSec, a.ctimeNsec)
            < std::tie(b.dev, b.ino, b.size, b.mtimeSec, b.mtimeNsec, b.ctimeSec, b.ctimeNsec);
    }
    friend bool operator==(const FileKey&, const FileKey&) = default;
};

using Record = CodeRecord;

constexpr std::size_t kMaxCacheEntries = 256;
constexpr std::size_t kMaxRecords = 4096;

std::mutex gCacheMutex;
// Never destroyed: readers may run at exit.
std::map<FileKey, std::string>& hashCache()
{
    static auto* c = new std::map<FileKey, std::string>;
    return *c;
}
struct RecordsCache {
    std::string folder;
    FileKey key;                                           // the folder's
    std::vector<std::pair<std::string, FileKey>> files;   // each record file's, by name
    std::shared_ptr<const std::vector<Record>> records;
};
RecordsCache& recordsCache()
{
    static auto* c = new RecordsCache;
    return *c;
}

// Trusted: owned by root or by this process's user, and writable by no one else.
bool trustedOwner(const struct stat& st)
{
    return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::optional<std::string> sha256OfFile(int fd)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx)
        return std::nullopt;
    bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    std::vector<std::uint8_t> buffer(1 << 16);
    off_t offset = 0;
    while (ok) {
        // Raw: hashes the very descriptor whose identity was checked, piece by piece to its end.
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        ok = EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(n)) == 1;
        offset += n;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, digest, &length) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok)
        return std::nullopt;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 15]);
    }
    return hex;
}

// The content hash of an open file, cached by its key.
std::optional<std::string> cachedSha256(int fd, const FileKey& key)
{
    {
        std::lock_guard lock(gCacheMutex);
        if (auto it = hashCache().find(key); it != hashCache().end())
            return it->second;
    }
    auto hash = sha256OfFile(fd);
    if (hash) {
        std::lock_guard lock(gCacheMutex);
        if (hashCache().size() >= kMaxCacheEntries)
            hashCache().clear();
        hashCache()[key] = *hash;
    }
    return hash;
}

bool isSha256Hex(std::string_view s)
{
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

const std::string* stringIn(const Dictionary& d, const char* key)
{
    const Value* v = find(d, key);
    return v ? v->string() : nullptr;
}

// One record file, opened below the records folder without following a link; nothing when it is not a
// trustworthy, well-formed record. Raw openat/fstatat here and below: each check and the use that
// follows it go through one held descriptor, so no path is resolved twice between them.
std::optional<Record> readRecord(int folderFd, const char* name)
{
    // Raw: relative to the checked folder's descriptor, O_NOFOLLOW, O_NONBLOCK against a planted FIFO.
    const int fd = ::openat(folderFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    std::string bytes;
    // TOCTOU: type, owner and size of the record file just opened, the one then read.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && trustedOwner(st) && static_cast<std::size_t>(st.st_size) <= kMaxCodeRecordSize) {
        bytes.resize(static_cast<std::size_t>(st.st_size));
        FileSource src(fd, static_cast<std::uint64_t>(st.st_size));
        if (!src.read(0, bytes.data(), bytes.size()))
            bytes.clear();
    }
    ::close(fd);
    if (bytes.empty())
        return std::nullopt;
    return codeRecordFromBytes(bytes);
}

// Whether every record file the cache read is still the file it read (a change of mode or owner
// changes its change time).
bool recordFilesUnchanged(int folderFd, const RecordsCache& c)
{
    for (const auto& [name, key] : c.files) {
        struct stat st {};
        // TOCTOU: fstatat relative to the folder descriptor already checked, never through its path.
        if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !(FileKey::of(st) == key))
            return false;
    }
    return true;
}

// The trustworthy records of `folder`, read again only when the folder or one of its files changed.
std::shared_ptr<const std::vector<Record>> loadRecords(const std::string& folder)
{
    static const auto kNone = std::make_shared<const std::vector<Record>>();
    // Raw: one held descriptor of the folder, which every check and read below goes through.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return kNone;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !trustedOwner(st)) { // TOCTOU: the owner of the folder held, not its path
        ::close(fd);
        return kNone;
    }
    const FileKey key = FileKey::of(st);
    {
        std::lock_guard lock(gCacheMutex);
        const RecordsCache& c = recordsCache();
        if (c.records && c.folder == folder && c.key == key && recordFilesUnchanged(fd, c)) {
            ::close(fd);
            return c.records;
        }
    }
    auto records = std::make_shared<std::vector<Record>>();
    std::vector<std::pair<std::string, FileKey>> files;
    const int listFd = ::dup(fd);
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr; // raw: lists the folder held, not its path now
    if (!dir && listFd >= 0)
        ::close(listFd);
    while (dir && records->size() < kMaxRecords) {
        const dirent* entry = ::readdir(dir); // the folder held, as above
        if (!entry)
            break;
        const std::string_view name = entry->d_name;
        if (name.size() <= 6 || name.substr(name.size() - 6) != ".plist" || name.front() == '.')
            continue;
        // Its key before its content: a file replaced meanwhile shows as changed at the next lookup.
        struct stat st {};
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) // TOCTOU: relative to the folder held
            continue;
        files.emplace_back(std::string(name), FileKey::of(st));
        if (auto record = readRecord(fd, entry->d_name))
            records->push_back(std::move(*record));
    }
    if (dir)
        ::closedir(dir);
    ::close(fd);
    std::lock_guard lock(gCacheMutex);
    recordsCache() = RecordsCache { folder, key, std::move(files), records };
    return records;
}

// The identity of an open executable: the record naming this very file with this content; `path` is
// what it is reported as.
CodeIdentity identityOfOpenFile(int fd, std::string path)
{
    CodeIdentity identity { {}, {}, std::move(path) };
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) // TOCTOU: the file the process runs, held open
        return identity;
    const auto records = loadRecords(codeRecordsFolder());
    std::optional<std::string> hash;
    for (const Record& record : *records) {
        struct stat at {};
        // Raw stat for device and inode, compared with those of the file held open: the match is by identity.
        if (::stat(record.path.c_str(), &at) != 0 || at.st_dev != st.st_dev || at.st_ino != st.st_ino)
            continue;
        if (!hash)
            hash = cachedSha256(fd, FileKey::of(st));
        if (hash && *hash == record.sha256) {
            identity.identifier = record.identifier;
            identity.teamId = record.teamId;
            return identity;
        }
    }
    return identity;
}

// The uids of process `pid` (real, effective, saved, file system); nothing when they cannot be read.
std::optional<std::vector<uid_t>> uidsOf(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status"); // /proc: the process's credentials
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("Uid:"))
            continue;
        std::istringstream fields(line.substr(4));
        std::vector<uid_t> uids;
        for (unsigned long uid; fields >> uid;)
            uids.push_back(static_cast<uid_t>(uid));
        return uids.empty() ? std::nullopt : std::optional(uids);
    }
    return std::nullopt;
}

// Whether every file process `pid` maps as code could not have been written by the process's own user:
// an installed program made to load a library its user wrote (LD_PRELOAD and the like) runs that
// user's code, and is not the installed program any more. A file is such code when it is writable by
// everyone, is gone or renamed away (" (deleted)"), or belongs to one of the process's uids other than
// root and the user this process runs as (who trusts its own files, as with the records).
bool mappedCodeIsTrusted(pid_t pid)
{
    const auto uids = uidsOf(pid);
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps"); // /proc: what the process has mapped
    if (!uids || !maps)
        return false;
    std::set<std::string> seen;
    for (std::string line; std::getline(maps, line);) {
        // address perms offset dev inode path
        std::istringstream fields(line);
        std::string address, perms, offset, device, inode;
        if (!(fields >> address >> perms >> offset >> device >> inode) || perms.size() < 3 || perms[2] != 'x')
            continue;
        std::string path;
        std::getline(fields >> std::ws, path);
        if (path.empty() || path.front() != '/')
            continue; // anonymous code, [vdso] and the like
        if (!seen.insert(path).second)
            continue;
        struct stat st {};
        // A path of /proc/<pid>/maps: owner and mode of what the process mapped, as the host sees it.
        if (path.ends_with(" (deleted)") || ::stat(path.c_str(), &st) != 0 || (st.st_mode & S_IWOTH))
            return false;
        if (st.st_uid != 0 && st.st_uid != ::geteuid() && std::find(uids->begin(), uids->end(), st.st_uid) != uids->end())
            return false;
    }
    return true;
}

// Whether no other process may write the memory of process `pid`: a process whose code another rewrites
// runs that other's code, and one whose descriptors another may take (ptrace, /proc/<pid>/mem,
// pidfd_getfd) lends its connections to it, so neither is the program it runs. That is so when nothing
// traces it (TracerPid 0) and it is not dumpable by a user other than root and the user this process
// runs as (who can write this process's own memory as well). The kernel makes the files of /proc/<pid>
// root's while a process is not dumpable, and its effective user's while it is: the owner of its status
// file tells which (not the folder's, which always shows the effective user). What a process was before
// this check is not seen here: an installed program is execute-only for users, which makes its
// processes non-dumpable from their exec on (the machine's installFile), and each product makes itself
// non-dumpable first thing as well (makeProcessNonDumpable, Process.h).
bool memoryIsItsOwn(pid_t pid)
{
    const std::string folder = "/proc/" + std::to_string(pid);
    std::ifstream status(folder + "/status"); // /proc: who traces the process
    bool tracerSeen = false;
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("TracerPid:"))
            continue;
        std::istringstream field(line.substr(10));
        long tracer = -1;
        if (!(field >> tracer) || tracer != 0)
            return false;
        tracerSeen = true;
        break;
    }
    if (!tracerSeen)
        return false;
    struct stat st {};
    // /proc: the owner the kernel gives the process's files, which shows whether it is dumpable.
    if (::stat((folder + "/status").c_str(), &st) != 0)
        return false;
    return st.st_uid == 0 || st.st_uid == ::geteuid();
}

// The record's file name for a program installed at `installedPath`: the path with every character
// other than letters, digits, '.', '_' and '-' written as %XX, so that two paths never share a name.
std::string recordFileName(std::string_view installedPath)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string name;
    for (unsigned char c : installedPath) {
        if (std::isalnum(c) || c == '.' || c == '_' || c == '-') {
            name.push_back(static_cast<char>(c));
        } else {
            name.push_back('%');
            name.push_back(kHex[c >> 4]);
            name.push_back(kHex[c & 15]);
        }
    }
    return name + ".plist";
}

} // namespace

std::string CodeIdentity::description() const
{
    if (!known())
        return "unknown";
    return identifier + " (" + teamId + ")";
}

std::optional<CodeIdentity> declaredIdentityFromElfImage(std::span<const std::uint8_t> image)
{
    return identityFromElf(SpanSource(image));
}

Result<CodeIdentity> declaredIdentityOfFile(const std::string& path)
{
    // Raw: a bare descriptor for FileSource; type and size below are of the file opened, not its path.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return posixErrorFromErrno("cannot open " + path);
    struct stat st {};
    CodeIdentity identity;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) // TOCTOU: the file opened, as above
        identity = identityFromElf(FileSource(fd, static_cast<std::uint64_t>(st.st_size))).value_or(CodeIdentity {});
    ::close(fd);
    identity.executablePath = path;
    return identity;
}

std::optional<CodeRecord> codeRecordFromBytes(std::string_view bytes)
{
    if (bytes.empty() || bytes.size() > kMaxCodeRecordSize)
        return std::nullopt;
    auto plist = readPropertyList(bytes);
    const Dictionary* d = plist ? plist->dictionary() : nullptr;
    if (!d)
        return std::nullopt;
    const std::string* path = stringIn(*d, "Path");
    const std::string* hash = stringIn(*d, "SHA256");
    const std::string* identifier = stringIn(*d, "Identifier");
    const std::string* team = stringIn(*d, "TeamIdentifier");
    if (!path || !hash || !identifier || !team || path->empty() || (*path)[0] != '/' || path->find('\0') != std::string::npos
        || !isSha256Hex(*hash) || !textIsClean(*identifier) || !textIsClean(*team))
        return std::nullopt;
    return CodeRecord { *path, *hash, *identifier, *team };
}

std::string codeRecordsFolder()
{
    const char* folder = std::getenv(kCodeRecordsEnvironment);
    return folder && *folder ? std::string(folder) : std::string(kCodeRecordsFolder);
}

Result<CodeIdentity> codeIdentityOfFile(const std::string& path)
{
    // Raw: one held descriptor, which identityOfOpenFile checks and hashes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return posixErrorFromErrno("cannot open " + path);
    CodeIdentity identity = identityOfOpenFile(fd, path);
    ::close(fd);
    return identity;
}

Result<CodeIdentity> codeIdentityOfPid(pid_t pid)
{
    if (pid <= 0)
        return posixError(DarwinErrno::kESRCH, "no process " + std::to_string(pid));
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    // /proc: the process's executable itself, whatever became of its path.
    const int fd = ::open(link.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT || err == ESRCH)
            return posixError(DarwinErrno::kESRCH, "process " + std::to_string(pid) + " is gone or has no executable");
        return posixErrorFromLinux(err, "cannot open the executable of process " + std::to_string(pid));
    }
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1); // /proc: what it is reported as
    std::string path = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
    CodeIdentity identity = identityOfOpenFile(fd, std::move(path));
    ::close(fd);
    // Read after the executable and the mappings: a tracer that attaches or a dumpable state that
    // returns later than this could not have been seen by any check.
    if (identity.known() && (!mappedCodeIsTrusted(pid) || !memoryIsItsOwn(pid))) {
        identity.identifier.clear();
        identity.teamId.clear();
    }
    return identity;
}

Result<void> recordInstalledCode(const std::string& recordsFolder, const std::string& installedPath, const std::string& file)
{
    if (installedPath.empty() || installedPath[0] != '/')
        return posixError(DarwinErrno::kEINVAL, "an installed program's path must be absolute: " + installedPath);
    const std::string recordPath = recordsFolder + "/" + recordFileName(installedPath);
    // Raw: one held descriptor, whose identity and hash are the file's whatever its path meanwhile names.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return posixErrorFromErrno("cannot open " + file);
    struct stat st {};
    std::optional<CodeIdentity> declared;
    std::optional<std::string> hash;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) { // TOCTOU: the file opened, as above
        declared = identityFromElf(FileSource(fd, static_cast<std::uint64_t>(st.st_size)));
        if (declared)
            hash = sha256OfFile(fd);
    }
    ::close(fd);
    if (!declared) {
        // A program without identity replaces one that had it: its old record must not vouch for it.
        if (auto removed = files::removeFile(files::HostPath { recordPath }); !removed && !isPosixError(removed.error(), DarwinErrno::kENOENT))
            return removed;
        return {};
    }
    if (!hash)
        return posixError(DarwinErrno::kEIO, "cannot read " + file);
    QSX_TRY(files::makeFolders(files::HostPath { recordsFolder }));
    // Made under any umask, the folder must still be writable by its owner alone to be trusted.
    QSX_TRY(files::setMode(files::HostPath { recordsFolder }, 0755));
    Dictionary record { { "Path", Value(installedPath) }, { "SHA256", Value(*hash) }, { "Identifier", Value(declared->identifier) },
        { "TeamIdentifier", Value(declared->teamId) } };
    QSX_TRY_ASSIGN(auto bytes, writePropertyList(Value(std::move(record)), PropertyListFormat::Xml));
    return writeFileAtomically(recordPath, bytes, 0644);
}

Result<CodeRequirement> CodeRequirement::compile(std::string_view text)
{
    auto invalid = [&](const char* why) {
        ErrorObject e = osStatusError(kRequirementInvalidStatus);
        e.userInfo[kDebugDescriptionErrorKey] = Value(std::string(why));
        return e;
    };
    constexpr std::string_view clause = "subject.OU]";
    const auto at = text.find(clause);
    if (at == std::string_view::npos)
        return invalid("requirement has no team clause");
    std::size_t i = at + clause.size();
    auto skipSpace = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            ++i;
    };
    skipSpace();
    if (i >= text.size() || text[i] != '=')
        return invalid("team clause has no '='");
    ++i;
    skipSpace();
    std::string team;
    if (i < text.size() && text[i] == '"') {
        const auto close = text.find('"', i + 1);
        if (close == std::string_view::npos)
            return invalid("unterminated quoted team id");
        team = std::string(text.substr(i + 1, close - i - 1));
    } else {
        while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '.' || text[i] == '_' || text[i] == '-'))
            team.push_back(text[i++]);
    }
    if (team.empty())
        return invalid("empty team id");
    CodeRequirement r;
    r.m_text = std::string(text);
    r.m_teamId = std::move(team);
    return r;
}

bool CodeRequirement::isSatisfiedBy(const CodeIdentity& identity) const
{
    return identity.known() && !identity.teamId.empty() && identity.teamId == m_teamId;
}

} // namespace qsx::ipc

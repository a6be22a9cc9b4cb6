#include "platform/ipc/CodeIdentity.h"

#include "platform/core/Errors.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <tuple>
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

struct CacheKey {
    dev_t dev;
    ino_t ino;
    off_t size;
    std::int64_t mtimeSec;
    long mtimeNsec;
    friend bool operator<(const CacheKey& a, const CacheKey& b)
    {
        return std::tie(a.dev, a.ino, a.size, a.mtimeSec, a.mtimeNsec) < std::tie(b.dev, b.ino, b.size, b.mtimeSec, b.mtimeNsec);
    }
};

std::mutex gCacheMutex;
std::map<CacheKey, CodeIdentity>& cache()
{
    static auto* c = new std::map<CacheKey, CodeIdentity>; // never destroyed: readers may run at exit
    return *c;
}
constexpr std::size_t kMaxCacheEntries = 256;

// The identity of an open executable; `path` is what it is reported as.
CodeIdentity identityOfOpenFile(int fd, std::string path)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return CodeIdentity { {}, {}, std::move(path) };
    const CacheKey key { st.st_dev, st.st_ino, st.st_size, static_cast<std::int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec };
    {
        std::lock_guard lock(gCacheMutex);
        if (auto it = cache().find(key); it != cache().end()) {
            CodeIdentity found = it->second;
            found.executablePath = std::move(path);
            return found;
        }
    }
    FileSource src(fd, static_cast<std::uint64_t>(st.st_size));
    CodeIdentity identity = identityFromElf(src).value_or(CodeIdentity {});
    {
        std::lock_guard lock(gCacheMutex);
        if (cache().size() >= kMaxCacheEntries)
            cache().clear();
        cache()[key] = identity;
    }
    identity.executablePath = std::move(path);
    return identity;
}

} // namespace

std::string CodeIdentity::description() const
{
    if (!known())
        return "unknown";
    return identifier + " (" + teamId + ")";
}

std::optional<CodeIdentity> identityFromElfImage(std::span<const std::uint8_t> image)
{
    return identityFromElf(SpanSource(image));
}

Result<CodeIdentity> codeIdentityOfFile(const std::string& path)
{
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
    const int fd = ::open(link.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT || err == ESRCH)
            return posixError(DarwinErrno::kESRCH, "process " + std::to_string(pid) + " is gone or has no executable");
        return posixErrorFromLinux(err, "cannot open the executable of process " + std::to_string(pid));
    }
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    std::string path = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
    CodeIdentity identity = identityOfOpenFile(fd, std::move(path));
    ::close(fd);
    return identity;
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

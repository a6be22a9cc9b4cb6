// fuzz-libs: qsxipc
// One installation record file, as the code identity reader takes it from the records folder. Records
// are root's, yet their bytes are outside bytes to the reader: it must stay inside them, and as a
// record decides trust it must never yield a known identity unless it names an absolute path, a
// well-formed hash, an identifier and a team. A record that parses, written again by the installer
// for its path and identity, must read back the same.
//
// So that an input can name a program of this run, "@PROGRAM@" in it stands for the host path of a
// program file the harness made, whose content is kProgramContent (SHA-256 kProgramSha256).
#include "fuzz/FuzzSupport.h"
#include "platform/ipc/CodeIdentity.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sys/stat.h>
#include <vector>

using namespace qsx;
using namespace qsx::ipc;

namespace {

constexpr std::string_view kProgramContent = "installed program\n";
constexpr std::string_view kProgramSha256 = "21588b5a848499f9e2117633f06d37f5c60976555d0196b919ca96d044c852ba";
constexpr std::string_view kPlaceholder = "@PROGRAM@";

bool printable(const std::string& s)
{
    if (s.empty() || s.size() > 255)
        return false;
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

bool wellFormedHash(const std::string& s)
{
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void checkFields(const CodeRecord& r, std::string_view where)
{
    if (r.path.empty() || r.path[0] != '/' || r.path.find('\0') != std::string::npos)
        fuzz::broken("a record without an absolute path was read", where);
    if (!wellFormedHash(r.sha256))
        fuzz::broken("a record with a malformed hash was read", r.sha256);
    if (!printable(r.identifier) || !printable(r.teamId))
        fuzz::broken("a record without a printable identifier and team was read", where);
}

// The record the reader takes from exactly these bytes (a copy of their size, so that a read past the
// end is caught).
std::optional<CodeRecord> parse(std::string_view bytes)
{
    auto copy = std::make_unique<char[]>(bytes.size() ? bytes.size() : 1);
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    return codeRecordFromBytes({ copy.get(), bytes.size() });
}

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = std::uint8_t(v >> (8 * i));
}
void put64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        b[at + i] = std::uint8_t(v >> (8 * i));
}

// The smallest 64-bit little-endian ELF file declaring `identifier` and `team`: its header, the section
// names, the identity note, and the section headers (none, the note's, the names').
std::vector<std::uint8_t> elfDeclaring(const std::string& identifier, const std::string& team)
{
    const std::string names = std::string("\0", 1) + kIdentitySectionName + std::string("\0", 1);
    const std::string desc = identifier + std::string("\0", 1) + team + std::string("\0", 1);
    auto pad = [](std::size_t n) { return (n + 7) & ~std::size_t(7); };
    const std::size_t namesAt = 64, noteAt = pad(namesAt + names.size());
    const std::size_t noteSize = 12 + 4 + ((desc.size() + 3) & ~std::size_t(3));
    const std::size_t shoff = pad(noteAt + noteSize);
    std::vector<std::uint8_t> b(shoff + 3 * 64, 0);
    std::memcpy(b.data(), "\x7f" "ELF\x02\x01\x01", 7);
    b[16] = 2; // ET_EXEC
    put64(b, 0x28, shoff);
    b[0x34] = 64;  // e_ehsize
    b[0x3A] = 64;  // e_shentsize
    b[0x3C] = 3;   // e_shnum
    b[0x3E] = 2;   // e_shstrndx
    std::memcpy(b.data() + namesAt, names.data(), names.size());
    put32(b, noteAt, 4);
    put32(b, noteAt + 4, static_cast<std::uint32_t>(desc.size()));
    put32(b, noteAt + 8, kIdentityNoteType);
    std::memcpy(b.data() + noteAt + 12, "QSX", 4);
    std::memcpy(b.data() + noteAt + 16, desc.data(), desc.size());
    const std::size_t note = shoff + 64, strtab = shoff + 128;
    put32(b, note, 1);
    put32(b, note + 4, 7); // SHT_NOTE
    put64(b, note + 24, noteAt);
    put64(b, note + 32, noteSize);
    put32(b, strtab + 4, 3); // SHT_STRTAB
    put64(b, strtab + 24, namesAt);
    put64(b, strtab + 32, names.size());
    return b;
}

std::span<const std::uint8_t> bytesOf(std::string_view s)
{
    return { reinterpret_cast<const std::uint8_t*>(s.data()), s.size() };
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::string program = [] {
        const std::string path = fuzz::Scratch::path() + "/program";
        fuzz::putFile(path, bytesOf(kProgramContent));
        return path;
    }();
    static unsigned run = 0;

    const auto direct = parse(fuzz::text({ data, size }));
    if (direct)
        checkFields(*direct, "as given");

    std::string bytes(fuzz::text({ data, size }));
    for (auto at = bytes.find(kPlaceholder); at != std::string::npos; at = bytes.find(kPlaceholder, at + program.size()))
        bytes.replace(at, kPlaceholder.size(), program);
    const auto record = parse(bytes);
    if (record)
        checkFields(*record, "with the program's path");

    // The same bytes as the one record of a records folder: a folder of its own for each input, so that
    // no record read for an earlier one is still in the reader's cache.
    const std::string folder = fuzz::Scratch::path() + "/records-" + std::to_string(run++);
    fuzz::putFile(folder + "/record.plist", bytesOf(bytes));
    ::chmod(folder.c_str(), 0755);
    ::chmod((folder + "/record.plist").c_str(), 0644);
    ::setenv(kCodeRecordsEnvironment, folder.c_str(), 1);
    auto identity = codeIdentityOfFile(program);
    if (!identity.ok())
        fuzz::broken("the program's identity cannot be read", identity.error().localizedDescription());
    const bool names = record && record->path == program && record->sha256 == kProgramSha256;
    if (identity->known()) {
        if (!record)
            fuzz::broken("a record that does not parse gave the program an identity", identity->description());
        struct stat a {}, b {};
        if (::stat(record->path.c_str(), &a) != 0 || ::stat(program.c_str(), &b) != 0 || a.st_ino != b.st_ino
            || record->sha256 != kProgramSha256)
            fuzz::broken("a record naming another file or content gave the program an identity", record->path);
        if (identity->identifier != record->identifier || identity->teamId != record->teamId)
            fuzz::broken("the program's identity is not its record's", identity->description());
    } else if (names) {
        fuzz::broken("a record naming the program and its content gave it no identity", record->identifier);
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);

    // The installer writes the same record again for a program declaring the same identity.
    if (!record)
        return 0;
    const std::string elf = fuzz::Scratch::path() + "/declaring";
    fuzz::putFile(elf, elfDeclaring(record->identifier, record->teamId));
    const std::string written = fuzz::Scratch::path() + "/written";
    std::filesystem::remove_all(written, ec);
    auto wrote = recordInstalledCode(written, record->path, elf);
    if (!wrote.ok()) {
        // A path whose record file name is too long for the file system cannot be installed.
        if (record->path.size() > 80)
            return 0;
        fuzz::broken("a record that was read cannot be written again", wrote.error().localizedDescription());
    }
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(written, ec))
        files.push_back(entry.path());
    if (files.size() != 1)
        fuzz::broken("the installer did not write one record");
    const auto back = parse(readAll(files[0].string()));
    if (!back)
        fuzz::broken("a record the installer wrote does not read back", record->path);
    if (back->path != record->path || back->identifier != record->identifier || back->teamId != record->teamId)
        fuzz::broken("a record the installer wrote reads back different", back->path);
    return 0;
}

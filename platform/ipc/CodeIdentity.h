#pragma once
// Code identity of a process: which program it runs, and which team built it.
//
// Identity is what the platform recorded when it installed the program, never what a file says about
// itself. Installation (recordInstalledCode; `machine install` and installFile do it for every program
// they lay in a machine) writes one installation record per program into the records folder: the path
// the program was installed at, the SHA-256 of its content, its identifier and team id. A process's
// identity is the record whose path names the very file the process runs (same device and inode) and
// whose hash is that file's content; any other process, such as a copy of an installed program or a
// program a user built, has the "unknown" identity; so has a process running an installed program that
// maps as code a file its own user could have written (a library loaded with LD_PRELOAD, say), as that
// is the user's code. So has a process that is traced, or whose memory a process of a user other than
// root or the reading process's own may write (it is dumpable): what it runs is whatever that process
// makes it run, and its connections are that process's to take (programs with an identity call
// makeProcessNonDumpable of Process.h first thing). The records folder is trusted only
// when it and each record are owned by root (or by the user the reading process runs as) and writable
// by nobody else; records that are not are ignored.
//
// The records folder is, in the reading process's view of the file system, $QSX_CODE_RECORDS when set
// (the build tree's records, for the unit tests' programs), else kCodeRecordsFolder (inside a booted
// machine: the machine's own, on its System volume).
//
// The build declares a program's identifier and team in an ELF note in a section named
// ".note.qsx.identity" (the CMake function qsx_set_identity(<target> <identifier> <teamid>) of
// cmake/QsxIdentity.cmake compiles one in). The installer reads that declaration to write the record;
// by itself the note proves nothing, as anyone can put one in their own program. The note has the
// standard ELF note layout, in the byte order of the file:
//     u32 namesz (4), u32 descsz, u32 type (kIdentityNoteType), "QSX\0", desc padded to 4 bytes
// and desc holds two NUL-terminated UTF-8 strings: the identifier, then the team id.
//
// A requirement is the one-line text a product passes to decide which peers it trusts; only its team
// clause matters here: the peer satisfies it when its team id equals the text after `subject.OU] =`
// (quoted or bare).
//
// Pid reuse: read the identity when the connection is accepted (Connection does), while the peer is
// still connected, not later from a stored pid.
//
// Error contract:
// - codeIdentityOfPid: posix ESRCH when the process does not exist (or is gone), EACCES when its
//   executable cannot be opened; an executable that no record matches is success with the unknown
//   identity. codeIdentityOfFile: the error of opening the file, else as codeIdentityOfPid.
// - declaredIdentityOfFile: the error of opening the file; a file without a valid note is success
//   with the unknown identity.
// - recordInstalledCode: the error of reading the program or of writing the record.
// - CodeRequirement::compile: OSStatus -67052 (errSecCSReqInvalid) when the text has no team clause
//   or an empty team id.
// Parsing never reads outside the file: every offset and size is checked against the file's size, and
// a note section larger than kMaxIdentitySectionSize is ignored (unknown identity). Results are cached
// by the executable's device, inode, size, modification and change times, and the records by the
// records folder's; records are replaced by rename, so a change to them is seen at the next lookup.
#include "platform/core/Result.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace qsx::ipc {

inline constexpr const char* kIdentitySectionName = ".note.qsx.identity";
inline constexpr const char* kIdentityNoteName = "QSX"; // owner name in the note (namesz 4 with NUL)
inline constexpr std::uint32_t kIdentityNoteType = 0x51535849; // 'QSXI'
inline constexpr std::size_t kMaxIdentitySectionSize = 64 * 1024;
inline constexpr std::int32_t kRequirementInvalidStatus = -67052;
inline constexpr const char* kCodeRecordsFolder = "/System/Library/Security/CodeRecords";
inline constexpr const char* kCodeRecordsEnvironment = "QSX_CODE_RECORDS";
inline constexpr std::size_t kMaxCodeRecordSize = 64 * 1024;

struct CodeIdentity {
    std::string identifier;     // e.g. "com.tessaril.quiescord"; empty when unknown
    std::string teamId;         // empty when unknown
    std::string executablePath; // what /proc/<pid>/exe pointed at (informational)

    bool known() const { return !identifier.empty() || !teamId.empty(); }
    // "identifier (team)" or "unknown", for log lines.
    std::string description() const;
    friend bool operator==(const CodeIdentity&, const CodeIdentity&) = default;
};

// The identity of the running process `pid`: the installation record its executable matches (see the
// error contract).
Result<CodeIdentity> codeIdentityOfPid(pid_t pid);

// The identity of the executable file at `path`: the installation record it matches.
Result<CodeIdentity> codeIdentityOfFile(const std::string& path);

// The identity the build declared in the note of the ELF file at `path` (unknown when there is no
// valid note). Proves nothing: it is what the installer records.
Result<CodeIdentity> declaredIdentityOfFile(const std::string& path);

// The declared identity in an ELF image held in memory (the same parser over bytes). Nothing when the
// image is not ELF or has no valid note.
std::optional<CodeIdentity> declaredIdentityFromElfImage(std::span<const std::uint8_t> image);

// The records folder this process consults (see above).
std::string codeRecordsFolder();

// One installation record as read from its file.
struct CodeRecord {
    std::string path;       // absolute, where the program was installed
    std::string sha256;     // lower-case hex of its content
    std::string identifier;
    std::string teamId;
    friend bool operator==(const CodeRecord&, const CodeRecord&) = default;
};

// The record in one record file's bytes (a property list with the strings "Path", "SHA256",
// "Identifier" and "TeamIdentifier"): nothing unless it holds all four, the path absolute, the hash 64
// lower-case hex digits and identifier and team printable text of 1 to 255 bytes, and the bytes are
// at most kMaxCodeRecordSize. Whether the file may be trusted is the caller's to decide.
std::optional<CodeRecord> codeRecordFromBytes(std::string_view bytes);

// The installer's step: records the program just installed as `file` (a path this process can open)
// under `installedPath` (the path the machine's processes see it at) in `recordsFolder`, with the
// identity its note declares. A program without a note gets no record, and any earlier record for
// `installedPath` is removed. The record is written atomically, mode 0644, into a folder made 0755.
Result<void> recordInstalledCode(const std::string& recordsFolder, const std::string& installedPath, const std::string& file);

// A parsed requirement text.
class CodeRequirement {
public:
    static Result<CodeRequirement> compile(std::string_view text);

    const std::string& teamId() const { return m_teamId; }
    const std::string& text() const { return m_text; }
    // True when `identity` is known and its team equals the requirement's team.
    bool isSatisfiedBy(const CodeIdentity& identity) const;

private:
    std::string m_text;
    std::string m_teamId;
};

} // namespace qsx::ipc

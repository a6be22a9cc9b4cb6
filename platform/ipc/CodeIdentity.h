#pragma once
// Code identity of a process: which program it runs, and which team built it.
//
// Every product executable carries an ELF note in a section named ".note.qsx.identity" (the CMake
// function qsx_set_identity(<target> <identifier> <teamid>) of cmake/QsxIdentity.cmake compiles one
// in). The note has the standard ELF note layout, in the byte order of the file:
//     u32 namesz (4), u32 descsz, u32 type (kIdentityNoteType), "QSX\0", desc padded to 4 bytes
// and desc holds two NUL-terminated UTF-8 strings: the identifier, then the team id.
//
// A process whose executable has no such note (or an unreadable or malformed one) has the "unknown"
// identity: it is still a process with credentials, it just proves no origin. A requirement is the
// one-line text a product passes to decide which peers it trusts; only its team clause matters here:
// the peer satisfies it when its team id equals the text after `subject.OU] =` (quoted or bare).
//
// Pid reuse: read the identity when the connection is accepted (Connection does), while the peer is
// still connected, not later from a stored pid.
//
// Error contract:
// - codeIdentityOfPid: posix ESRCH when the process does not exist (or is gone), EACCES when its
//   executable cannot be opened; a readable executable without a valid note is success with the
//   unknown identity.
// - CodeRequirement::compile: OSStatus -67052 (errSecCSReqInvalid) when the text has no team clause
//   or an empty team id.
// Parsing never reads outside the file: every offset and size is checked against the file's size, and
// a note section larger than kMaxIdentitySectionSize is ignored (unknown identity).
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

struct CodeIdentity {
    std::string identifier;     // e.g. "com.tessaril.quiescord"; empty when unknown
    std::string teamId;         // empty when unknown
    std::string executablePath; // what /proc/<pid>/exe pointed at (informational)

    bool known() const { return !identifier.empty() || !teamId.empty(); }
    // "identifier (team)" or "unknown", for log lines.
    std::string description() const;
    friend bool operator==(const CodeIdentity&, const CodeIdentity&) = default;
};

// The identity of the running process `pid` (see the error contract). Results are cached by the
// executable's device, inode, size and modification time, so repeated peers cost one stat.
Result<CodeIdentity> codeIdentityOfPid(pid_t pid);

// The identity in an ELF file at `path` (unknown when there is no valid note; an error only when the
// file cannot be opened).
Result<CodeIdentity> codeIdentityOfFile(const std::string& path);

// The identity note in an ELF image held in memory (the same parser over bytes). Nothing when the
// image is not ELF or has no valid note.
std::optional<CodeIdentity> identityFromElfImage(std::span<const std::uint8_t> image);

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

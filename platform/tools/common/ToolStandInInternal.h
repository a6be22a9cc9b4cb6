#pragma once
// The internals the stand-in's files share (ToolStandIn.cpp: the tools folder and a call's run;
// ToolStandInScript.cpp: the script's rules; ToolStandInRecords.cpp: the records of calls). Not for use
// outside platform/tools/common.
#include "platform/core/Result.h"
#include "platform/core/Value.h"

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qsx::tools::detail {

// What chooseRule returns when no rule of the script's "rules" answers a call.
constexpr int kRuleTopLevel = -1; // the script's top-level response
constexpr int kRuleNone = -2; // no response: the built-in behaviour, else a silent 0

// Every record in a records file ends with this line.
constexpr const char* kRecordEnd = "</plist>\n";
constexpr const char* kUsersFolder = "users";

class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) { }
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) { }
    Fd& operator=(Fd&& other) noexcept
    {
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

// ---- script rules (ToolStandInScript.cpp) ----

std::optional<int> signalNumber(const Value& v);
bool validName(const std::string& name);
// Whether a rule has a response of its own.
bool answers(const Dictionary& rule);
// The rule that answers a call: its index, kRuleTopLevel or kRuleNone. The script is valid.
int chooseRule(const Value& script, const std::vector<std::string>& arguments);
const Dictionary* ruleAt(const Value& script, int rule);
std::string scriptSerial(const Value& script);

// ---- records (ToolStandInRecords.cpp) ----

// The records in the bytes of a records file; a torn last record (a writer that died mid-write) is skipped.
std::vector<Value> parseRecords(std::string_view bytes);
// The whole of a records file, read under a shared lock: a record being appended is read whole or not
// at all.
Result<std::string> readLocked(int fd);

// ---- the tools folder (ToolStandIn.cpp) ----

Result<std::string> readAll(int fd);
bool writeAll(int fd, std::string_view bytes);
// Makes the tools folder (root's, 0755) and its users' folder (01733: every user may add a records
// file of their own but see no other), when root and they are missing.
Result<void> makeToolsFolder(const std::string& stateDir);
// Opens a folder below `parent` (or the path when parent < 0) without following a link, and checks
// that only a trusted owner can change it.
Result<Fd> openTrustedFolder(int parent, const std::string& name, const std::string& shown, bool othersMayAdd);
Result<Fd> openToolsFolder(const std::string& stateDir);
// Opens a regular file in `folder` without following a link (O_NONBLOCK: a FIFO planted there cannot
// stall the opener); ENOENT is returned as it is.
Result<Fd> openRegularAt(int folder, const std::string& name, int flags, const std::string& shown);
bool isNoSuchFile(const ErrorObject& e);
int lockFile(int fd, int op);

} // namespace qsx::tools::detail

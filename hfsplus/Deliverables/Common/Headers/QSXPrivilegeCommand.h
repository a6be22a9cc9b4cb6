#pragma once
// The request and reply of the privileged task daemon (quiescorhelperd), shared by the daemon and by
// the administration application's client: one request and one reply per connection on a local stream
// socket.
//
// Request: a 4-byte body length in host byte order (1 to kQSXPrivilegeMaximumRequestSize), then that
// many bytes of a property list whose root is a dictionary: the command number, the client's
// authorization as a 32-byte external form, and the command's argument. Reply: an XML property list
// dictionary with no length prefix, ended by the end of the stream; its return code, and for commands
// 2 and 3 their result.
#include "platform/core/Value.h"
#include "platform/services/authorization/Authorization.h"

#include <cstddef>
#include <cstdint>

// Request keys.
inline constexpr const char* kQSXPrivilegeCommandKey = "commandKey";
inline constexpr const char* kQSXPrivilegeAuthorizationKey = "authorizationKey";
inline constexpr const char* kQSXPrivilegeKeepKeepvaultKey = "keepKeepvaultKey";
inline constexpr const char* kQSXPrivilegeDoMappingsKey = "doMappingsKey";
inline constexpr const char* kQSXPrivilegeKeepvaultDictionaryKey = "keepvaultDictionaryKey";
inline constexpr const char* kQSXPrivilegeScriptKey = "scriptKey";

// Reply keys.
inline constexpr const char* kQSXPrivilegeReturnCodeKey = "returnCodeKey";
inline constexpr const char* kQSXPrivilegeReturnCodeGetMappingKey = "returnCodeGetMappingKey";
inline constexpr const char* kQSXPrivilegeReturnCodeDoMappingKey = "returnCodeDoMappingKey";

// Command numbers (4 is none).
enum QSXPrivilegeCommand : std::uint32_t {
    kQSXPrivilegeCommandUninstall = 1,
    kQSXPrivilegeCommandGetMappings = 2,
    kQSXPrivilegeCommandDoMappings = 3,
    kQSXPrivilegeCommandCreateKeepvault = 5,
    kQSXPrivilegeCommandDeleteKeepvault = 6,
    kQSXPrivilegeCommandResizeKeepvault = 7,
    kQSXPrivilegeCommandAddScript = 8,
    kQSXPrivilegeCommandDeleteScript = 9,
};

// Values of kQSXPrivilegeReturnCodeKey. The daemon never sends StillRunning or NoReply: they are the
// client's while it waits and when the reply is missing or is not a dictionary.
enum QSXPrivilegeReturnCode : std::uint32_t {
    kQSXPrivilegeReturnSuccess = 0,
    kQSXPrivilegeReturnFailed = 1,
    kQSXPrivilegeReturnStillRunning = 2,
    kQSXPrivilegeReturnNotAuthorized = 3,
    kQSXPrivilegeReturnCancelled = 4,
    kQSXPrivilegeReturnUnknownCommand = 5,
    kQSXPrivilegeReturnMalformed = 6,
    kQSXPrivilegeReturnNoReply = 7,
};

inline constexpr std::size_t kQSXPrivilegeMaximumRequestSize = 8192;

// Where the daemon listens (its launchd job owns the socket).
inline constexpr const char* kQSXHelperSocketPath = "/var/run/com.tessaril.quiescorhelperd.socket";

// The folders and files the commands touch.
inline constexpr const char* kQSXScriptsFolderPath = "/Library/Application Support/Tessaril/Quiescor/Scripts";
inline constexpr const char* kQSXScriptsParentPath = "/Library/Application Support/";
inline constexpr const char* kQSXMappingPlanPath = "/Library/Preferences/com.tessaril.MappingData.plist";

// The authorization right a command needs; nullptr for a number that is no command.
const char* QSXPrivilegeRightForCommand(std::uint32_t command);

// The command number under kQSXPrivilegeCommandKey when it is a number (cut to 32 bits as an unsigned
// number is), else 0.
std::uint32_t QSXPrivilegeCommandOf(const qsx::Dictionary& request);
// The return code under kQSXPrivilegeReturnCodeKey when it is a number, else kQSXPrivilegeReturnNoReply.
std::uint32_t QSXPrivilegeReturnCodeOf(const qsx::Dictionary& reply);
// A reference made from the external form under kQSXPrivilegeAuthorizationKey when that is data of
// exactly 32 bytes that authd turns into a reference; else nullptr. The caller frees it.
qsx::AuthorizationRef QSXPrivilegeCopyAuthorization(const qsx::Dictionary& request);

#pragma once
// Darwin notifications: a process posts a name, every process that registered for it is told.
//
//     int token;
//     auto status = qsx::notify::notify_register_dispatch("com.example.changed", &token,
//                                                         dispatch::Queue::main(), [](int t) { ... });
//     qsx::notify::notify_post("com.example.changed");
//     qsx::notify::notify_cancel(token);
//
// Calls go to the process's backend (NotifyBackend.h): the machine's notify service by default, or an
// in-process NotifyHost a unit test installs.
//
// Semantics:
//   - Registration is in effect when notify_register_dispatch returns: a post made after that, from any
//     process of the machine, runs the handler once on `queue`. Posts reach handlers of the same queue
//     in the order they were posted.
//   - A post with nobody registered is not an error and is not remembered.
//   - After notify_cancel returns no further run of the handler is queued (one already queued may run).
//   - Names under "com.apple.system." may only be posted by root (a user process must not be able to
//     fake a shut-down or a logout): others get NOTIFY_STATUS_NOT_AUTHORIZED.
//
// Error contract: every call returns a status; nothing throws. NOTIFY_STATUS_NULL_INPUT for a null name
// or token pointer; NOTIFY_STATUS_INVALID_NAME for an empty name or one longer than kMaxNameLength;
// NOTIFY_STATUS_INVALID_REQUEST for an invalid queue or empty handler; NOTIFY_STATUS_INVALID_TOKEN for a
// token that is not registered; NOTIFY_STATUS_SERVER_NOT_FOUND when the machine's service cannot be
// reached; NOTIFY_STATUS_FAILED for anything else.
#include "platform/dispatch/Queue.h"

#include <cstdint>
#include <functional>

namespace qsx::notify {

inline constexpr std::uint32_t NOTIFY_STATUS_OK = 0;
inline constexpr std::uint32_t NOTIFY_STATUS_INVALID_NAME = 1;
inline constexpr std::uint32_t NOTIFY_STATUS_INVALID_STATE = 2;
inline constexpr std::uint32_t NOTIFY_STATUS_INVALID_PORT = 3;
inline constexpr std::uint32_t NOTIFY_STATUS_INVALID_FILE = 4;
inline constexpr std::uint32_t NOTIFY_STATUS_INVALID_SIGNAL = 5;
inline constexpr std::uint32_t NOTIFY_STATUS_INVALID_REQUEST = 6;
inline constexpr std::uint32_t NOTIFY_STATUS_NOT_AUTHORIZED = 7;
inline constexpr std::uint32_t NOTIFY_STATUS_OPT_DISABLE = 8;
inline constexpr std::uint32_t NOTIFY_STATUS_SERVER_NOT_FOUND = 9;
inline constexpr std::uint32_t NOTIFY_STATUS_NULL_INPUT = 10;
inline constexpr std::uint32_t NOTIFY_STATUS_INVALID_TOKEN = 11;
inline constexpr std::uint32_t NOTIFY_STATUS_FAILED = 1000000;

// The longest name accepted, in bytes.
inline constexpr std::size_t kMaxNameLength = 1024;
// Names only root may post.
inline constexpr const char* kReservedNamePrefix = "com.apple.system.";

using NotifyHandler = std::function<void(int token)>;

std::uint32_t notify_post(const char* name);
std::uint32_t notify_register_dispatch(const char* name, int* outToken, const dispatch::Queue& queue, NotifyHandler handler);
std::uint32_t notify_cancel(int token);

// Whether `name` is acceptable (non-empty, at most kMaxNameLength bytes, no NUL).
bool isValidName(std::string_view name);

} // namespace qsx::notify

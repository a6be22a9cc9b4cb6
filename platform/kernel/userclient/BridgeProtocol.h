#pragma once
// The protocol between a process's I/O Kit user side (platform/iokit) and the kernel's user-client
// bridge (UserClientBridge.h): Values in IPC frames over one Unix stream socket per process.
//
// Requests carry "op" (string) and "id" (u64, chosen by the client, unique among its pending requests);
// every request gets exactly one reply with the same "id" and a "status" (IOReturn). Replies of one
// connection may come in any order; events (no "id", an "event" key) come between them.
//
//   op "match"       {"matching": dict}                 -> {"entries": [u64]} registry entry ids
//   op "properties"  {"entry": u64, "key"?: string}     -> {"value"?: any} with a key (absent when the
//                                                          entry has no such property), else
//                                                          {"properties": dict}
//   op "entry"       {"entry": u64}                     -> {"class": string, "name": string,
//                                                          "parent"?: u64, "children": [u64]}
//   op "notify"      {"type": string, "matching": dict} -> {"entries": [u64]} the services that match
//                                                          already (for the matched and publish
//                                                          types); the notification is known by the
//                                                          request's id from then on, so the client
//                                                          can route its events before the reply
//                                                          comes (an id still in use: BadArgument)
//   op "cancel"      {"notification": u64}              -> {}
//   op "open"        {"entry": u64, "type": u64}        -> {"connection": u64}
//   op "call"        see CallFrame.h
//   op "close"       {"connection": u64}                -> {}
//   event "matched"  {"notification": u64, "entries": [u64]} services the notification found later
//   event "async"    {"connection": u64, "payload": any}  what a user client sent its process on its own
//                                                          (IOUserClient::sendAsyncEvent), such as a
//                                                          device's input report
//
// A request whose "id" cannot be read is malformed and the server ends the connection (it could not
// answer it). A request with a readable id but a wrong shape, or an unknown op, is answered with
// kIOReturnBadArgument (kIOReturnUnsupported for an unknown op).
#include "platform/kernel/userclient/CallFrame.h"

#include <string>

namespace qsx::bridge {

// Name of the kernel's socket in the machine's system run folder, and the variable that overrides the
// whole path (tests, tools run outside a machine).
inline constexpr const char* kKernelServiceName = "com.qsx.platform.kernel";
inline constexpr const char* kKernelSocketEnvironment = "QSX_KERNEL_SOCKET";

// Notification types as the user side names them.
inline constexpr const char* kMatchedNotification = "IOServiceMatched";
inline constexpr const char* kFirstMatchNotification = "IOServiceFirstMatch";
inline constexpr const char* kPublishNotification = "IOServicePublish";
inline constexpr const char* kFirstPublishNotification = "IOServiceFirstPublish";
inline constexpr const char* kTerminatedNotification = "IOServiceTerminate";

using EntryID = std::uint64_t;

struct MatchRequest {
    Dictionary matching;
    friend bool operator==(const MatchRequest&, const MatchRequest&) = default;
};
struct PropertiesRequest {
    EntryID entry = 0;
    std::optional<std::string> key;
    friend bool operator==(const PropertiesRequest&, const PropertiesRequest&) = default;
};
struct EntryRequest {
    EntryID entry = 0;
    friend bool operator==(const EntryRequest&, const EntryRequest&) = default;
};
struct NotifyRequest {
    std::string type;
    Dictionary matching;
    friend bool operator==(const NotifyRequest&, const NotifyRequest&) = default;
};
struct CancelRequest {
    std::uint64_t notification = 0;
    friend bool operator==(const CancelRequest&, const CancelRequest&) = default;
};
struct OpenRequest {
    EntryID entry = 0;
    std::uint32_t type = 0;
    friend bool operator==(const OpenRequest&, const OpenRequest&) = default;
};
struct CloseRequest {
    std::uint64_t connection = 0;
    friend bool operator==(const CloseRequest&, const CloseRequest&) = default;
};

using RequestBody = std::variant<MatchRequest, PropertiesRequest, EntryRequest, NotifyRequest, CancelRequest, OpenRequest,
    CallRequest, CloseRequest>;

struct Request {
    std::uint64_t id = 0;
    RequestBody body;
    friend bool operator==(const Request&, const Request&) = default;
};

// A request that has an id but cannot be served as sent: answered with `refusal.status`.
struct RefusedRequest {
    std::uint64_t id = 0;
    Refusal refusal;
};

Value encodeRequest(const Request&);
// nullopt: no readable id (malformed: end the connection).
std::optional<std::variant<Request, RefusedRequest>> decodeRequest(const Value&);

// Replies: the id, the status and the op's own results (see the table above).
struct Reply {
    std::uint64_t id = 0;
    IOReturn status = kIOReturnSuccess;
    Dictionary results;
};
Value encodeReply(const Reply&);
Value encodeReply(std::uint64_t id, IOReturn status);
// nullopt: not a reply (no id or no status).
std::optional<Reply> decodeReply(const Value&);

struct MatchedEvent {
    std::uint64_t notification = 0;
    std::vector<EntryID> entries;
    friend bool operator==(const MatchedEvent&, const MatchedEvent&) = default;
};
Value encodeMatchedEvent(const MatchedEvent&);
// nullopt: not a matched event.
std::optional<MatchedEvent> decodeMatchedEvent(const Value&);

struct AsyncEvent {
    std::uint64_t connection = 0;
    Value payload;
    friend bool operator==(const AsyncEvent&, const AsyncEvent&) = default;
};
Value encodeAsyncEvent(const AsyncEvent&);
// nullopt: not an async event.
std::optional<AsyncEvent> decodeAsyncEvent(const Value&);

// Helpers for the results of a reply.
Value encodeEntryList(const std::vector<EntryID>&);
// nullopt unless an array of unsigned numbers.
std::optional<std::vector<EntryID>> decodeEntryList(const Value*);
std::optional<std::uint64_t> unsignedField(const Dictionary&, std::string_view key);

} // namespace qsx::bridge

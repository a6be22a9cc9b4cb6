#pragma once
// The call frame of the user-client bridge: one external-method call of a connection and its answer,
// as Values inside IPC frames (platform/ipc/Frame.h).
//
//   request  {"op": "call", "id": u64, "connection": u64, "selector": u64 (< 2^32),
//             "scalars": [u64, ...], "structIn": data, "scalarOutputCount": u64,
//             "structOutputCapacity": u64}
//   reply    {"id": u64, "status": int (IOReturn), "scalars": [u64, ...], "structOut": data}
//
// Numbers are unsigned Values (the envelope keeps the kind), the status a signed one. A request is read
// in two steps: its shape (every key present with its kind; anything else is malformed and gets no
// answer, see BridgeProtocol.h) and then its limits: more than kMaxScalars scalars in or out, or a
// structure in or out larger than kMaxStructSize, is refused with kIOReturnBadArgument before anything
// is allocated for it (the answer buffers are made only after the limits pass). A reply is checked
// against what its request asked for: more scalars or structure bytes than requested is malformed,
// so a kernel that answers wrongly can never overrun the caller's buffers.
#include "platform/core/Errors.h"
#include "platform/core/Result.h"
#include "platform/core/Value.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace qsx::bridge {

inline constexpr std::size_t kMaxScalars = 16;
inline constexpr std::size_t kMaxStructSize = 4096 * 4;

struct CallRequest {
    std::uint64_t connection = 0;
    std::uint32_t selector = 0;
    std::vector<std::uint64_t> scalars;
    Data structIn;
    std::uint32_t scalarOutputCount = 0;
    std::uint32_t structOutputCapacity = 0;

    friend bool operator==(const CallRequest&, const CallRequest&) = default;
};

struct CallReply {
    IOReturn status = kIOReturnSuccess;
    std::vector<std::uint64_t> scalars;
    Data structOut;

    friend bool operator==(const CallReply&, const CallReply&) = default;
};

// A request that is well formed but asks for more than the bridge carries: answered with `status`.
struct Refusal {
    IOReturn status = kIOReturnBadArgument;
    friend bool operator==(const Refusal&, const Refusal&) = default;
};

// The fields of a call request (the "op" and "id" keys are the caller's, see BridgeProtocol.h).
Dictionary encodeCallRequestFields(const CallRequest&);
// nullopt: malformed. A Refusal: well formed, over a limit.
std::optional<std::variant<CallRequest, Refusal>> decodeCallRequestFields(const Dictionary&);

Dictionary encodeCallReplyFields(const CallReply&);
// nullopt: malformed, or more scalars / structure bytes than the request asked for.
std::optional<CallReply> decodeCallReplyFields(IOReturn status, const Dictionary& results, std::uint32_t scalarOutputCount,
    std::uint32_t structOutputCapacity);

// Checks a call against the limits as the caller builds it (so nothing too large is ever copied into a
// frame): kIOReturnBadArgument when over a limit, success otherwise.
IOReturn checkCallLimits(std::size_t scalarsIn, std::size_t structInSize, std::size_t scalarsOut, std::size_t structOutCapacity);

// Reads one whole IPC frame (length prefix and envelope, as it arrives on the socket) holding a call
// request: the id and the request or its refusal; an error for anything malformed (never a crash).
struct DecodedCall {
    std::uint64_t id = 0;
    std::variant<CallRequest, Refusal> call;
};
Result<DecodedCall> decodeCallFrame(std::span<const std::uint8_t> frameBytes);

} // namespace qsx::bridge

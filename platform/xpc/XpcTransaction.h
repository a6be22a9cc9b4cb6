#pragma once
// Transactions: the process-wide count of work that should keep the process alive (launchd's
// keep-alive). The daemons here never exit when idle, so the count only matters to tests, which read
// it to see that every transaction was closed.
//
// The XPC layer opens one transaction for every request a listener's connection receives and closes
// it when the request is answered (or its reply is dropped and answered with an error), as a Mac does.
//
// Error contract: an end without a begin leaves the count at zero and logs a fault.
#include <cstdint>

namespace qsx {

void xpcTransactionBegin();
void xpcTransactionEnd();
std::int64_t xpcTransactionCount();

} // namespace qsx

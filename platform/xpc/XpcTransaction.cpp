/*
 * Keeps one process-wide atomic count that a begin raises and an end lowers, never below zero.
 */
#include "platform/xpc/XpcTransaction.h"

#include "platform/core/Log.h"

#include <atomic>

namespace qsx {

namespace {
std::atomic<std::int64_t> g_transactions { 0 };
}

void xpcTransactionBegin() { g_transactions.fetch_add(1); }

void xpcTransactionEnd()
{
    std::int64_t n = g_transactions.load();
    // A failed exchange reloads n, so the zero test is repeated on the fresh count.
    while (n > 0 && !g_transactions.compare_exchange_weak(n, n - 1)) { }
    if (n <= 0)
        Logger("com.qsx.platform.xpc", "transaction").fault("transaction ended without a begin");
}

std::int64_t xpcTransactionCount() { return g_transactions.load(); }

} // namespace qsx

#pragma once
// What the connection (Connection.cpp) and the listener (Listener.cpp) share: the ipc log, the checks
// of a socket, and the per-uid account of accepted connections and the bytes they buffer.
#include "platform/core/Log.h"
#include "platform/core/Result.h"

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/types.h>
#include <sys/un.h>

namespace qsx::ipc::detail {

const Logger& ipcLog();
// EINVAL unless `fd` is a Unix stream socket; `listening` selects which kind is wanted.
Result<void> checkUnixStream(int fd, bool listening);
void setBlocking(int fd, bool blocking);

// An accepted connection's place under its uid's cap and its share of the uid's buffer budget.
struct UidSlot {
    uid_t uid = 0;
    std::size_t charged = 0; // bytes counted against the uid (never for root)
};

// Accepted connections and the bytes they buffer, per uid, for the limits. A slot is given back, with
// what it was charged, when its connection ends or is destroyed (or when the accepted socket is
// dropped before becoming one).
class UidSlots {
public:
    static UidSlots& shared()
    {
        static UidSlots* slots = new UidSlots; // leaked: connections may outlive static destruction
        return *slots;
    }

    // A slot for `uid`, or null when it is at the cap.
    std::shared_ptr<UidSlot> take(uid_t uid, pid_t pid, std::size_t cap)
    {
        if (uid == 0)
            return std::make_shared<UidSlot>();
        std::unique_lock lock(m_mutex);
        Usage& usage = m_usage[uid];
        if (usage.open >= cap) {
            const bool first = m_refusing.insert(uid).second;
            lock.unlock();
            if (first)
                ipcLog().error("Refusing connections of uid %u (pid %d): %zu open, the most one user may have",
                    static_cast<unsigned>(uid), static_cast<int>(pid), cap);
            return nullptr;
        }
        ++usage.open;
        return std::shared_ptr<UidSlot>(new UidSlot { uid, 0 }, [this](UidSlot* slot) {
            give(*slot);
            delete slot;
        });
    }

    // Counts `bytes` for `slot` instead of what it had; false (and nothing changes) when that would
    // take its uid past `budget`. Root is not counted.
    bool charge(UidSlot& slot, std::size_t bytes, std::size_t budget)
    {
        if (slot.uid == 0 || bytes == slot.charged)
            return true;
        std::lock_guard lock(m_mutex);
        std::size_t& buffered = m_usage[slot.uid].buffered;
        const std::size_t others = buffered - slot.charged;
        if (bytes > slot.charged && (bytes > budget || others > budget - bytes))
            return false;
        buffered = others + bytes;
        slot.charged = bytes;
        return true;
    }

    std::size_t buffered(uid_t uid)
    {
        std::lock_guard lock(m_mutex);
        auto it = m_usage.find(uid);
        return it == m_usage.end() ? 0 : it->second.buffered;
    }

private:
    struct Usage {
        std::size_t open = 0;
        std::size_t buffered = 0;
    };

    void give(const UidSlot& slot)
    {
        std::lock_guard lock(m_mutex);
        auto it = m_usage.find(slot.uid);
        if (it == m_usage.end())
            return;
        it->second.buffered -= slot.charged;
        if (--it->second.open == 0)
            m_usage.erase(it);
        m_refusing.erase(slot.uid);
    }

    std::mutex m_mutex;
    std::map<uid_t, Usage> m_usage;
    std::set<uid_t> m_refusing; // logged since it last went below the cap
};

} // namespace qsx::ipc::detail

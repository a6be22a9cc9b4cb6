#pragma once
// For the DiskHost*.cpp files only: the transaction every DiskHost call runs in, and the small helpers
// those files share.
//
// A transaction takes this process's mutex (several threads) and the state lock (several processes),
// loads the stored state, runs the call on it and, when the call marked the state dirty, saves it,
// also when the call failed half-way (what it did on disk by then is recorded). A state that cannot
// be loaded fails the call before it runs: nothing is saved over a file that could not be read.
#include "platform/core/Log.h"
#include "platform/services/disk/DiskHost.h"

#include <sys/types.h>

namespace qsx::disk {

const Logger& diskLog();

inline ErrorObject err(DarwinErrno e, const std::string& why) { return posixError(e, why); }

// Makes the folder `path` (its parent must exist); an existing folder is fine, anything else in its
// place is ENOTDIR.
Result<void> ensureDir(const std::string& path, mode_t mode = 0755);
// Makes `path` and every missing folder above it.
Result<void> ensureDirs(const std::string& path);

template <typename F>
auto DiskHost::transact(F&& f) -> decltype(f(std::declval<DiskState&>()))
{
    std::lock_guard guard(m_mutex);
    auto lock = m_store.lock();
    if (!lock)
        return std::move(lock).error();
    auto loaded = m_store.load();
    if (!loaded) {
        diskLog().error("%{public}@", loaded.error());
        return std::move(loaded).error();
    }
    DiskState& s = *loaded;
    auto result = f(s);
    if (s.dirty)
        if (auto saved = m_store.save(s); !saved) {
            diskLog().error("Cannot save the disk state: %{public}@", saved.error());
            if (result)
                return std::move(saved).error();
        }
    return result;
}

} // namespace qsx::disk

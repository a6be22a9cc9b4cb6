// Iterating over the registry: walks over a snapshot of the entries below or above one.
#include "platform/kernel/iokit/IORegistryEntry.h"

#include "platform/kernel/iokit/IORegistryEntryInternal.h"
#include "platform/kernel/iokit/RegistryState.h"
#include "platform/kernel/libkern/OSContainers.h"

#include <atomic>
#include <mutex>
#include <set>

namespace {

// Creations still to fail. Threads share the counter, so it changes only by an atomic store or a
// compare-exchange.
std::atomic<unsigned int> gFailIterators { 0 };

// The caller holds the registry lock. Each entry is added before its own links are followed, which
// gives the depth-first order: with A holding A1 and A2, and B after A, the output is A, A1, A2,
// B.
void walkLocked(IORegistryEntry* entry, const IORegistryPlane* plane, bool parents, bool recursive, OSArray* out,
    std::set<IORegistryEntry*>& seen)
{
    const auto* next = parents ? RegistryAccess::parents(entry, plane) : RegistryAccess::children(entry, plane);
    if (!next)
        return;
    for (auto* other : *next) {
        // The set starts with the walk's start, so the start is never listed, and an entry with
        // two parents appears once, where it was first reached.
        if (!seen.insert(other).second)
            continue; // reached again by another path
        // The array retains the entry, so it outlives a detach that happens after the lock is
        // dropped.
        out->setObject(other);
        if (recursive)
            walkLocked(other, plane, parents, recursive, out, seen);
    }
}

} // namespace

OSArray* qsx::kernel::detail::registrySnapshot(IORegistryEntry* start, const IORegistryPlane* plane, IOOptionBits options)
{
    OSArray* array = OSArray::withCapacity(16);
    std::set<IORegistryEntry*> seen { start };
    // Held for the whole walk, because walkLocked iterates the live link vectors.
    std::lock_guard guard(qsx::kernel::registry::lock());
    walkLocked(start, plane, options & kIORegistryIterateParents, options & kIORegistryIterateRecursively, array, seen);
    return array;
}

OSDefineMetaClassAndStructors(IORegistryIterator, OSIterator);

void qsx::kernel::failRegistryIterators(unsigned int count)
{
    gFailIterators.store(count);
}

IORegistryIterator* IORegistryIterator::iterateOver(IORegistryEntry* start, const IORegistryPlane* plane,
    IOOptionBits options)
{
    if (!start || !plane)
        return nullptr;
    // Each failing creation takes exactly one from the count. When another thread changes it
    // first, the exchange fails and the loop reloads; at 0 creation goes on.
    for (unsigned int left = gFailIterators.load(); left > 0; left = gFailIterators.load())
        if (gFailIterators.compare_exchange_weak(left, left - 1))
            return nullptr;
    auto* iterator = OSTypeAlloc(IORegistryIterator);
    if (!iterator->init()) {
        iterator->release();
        return nullptr;
    }
    // Kept until free(), since reset() walks from the start again.
    start->retain();
    iterator->m_start = start;
    iterator->m_plane = plane;
    iterator->m_options = options;
    iterator->m_snapshot = qsx::kernel::detail::registrySnapshot(start, plane, options);
    return iterator;
}

IORegistryIterator* IORegistryIterator::iterateOver(const IORegistryPlane* plane, IOOptionBits options)
{
    return iterateOver(IORegistryEntry::getRegistryRoot(), plane, options);
}

IORegistryEntry* IORegistryIterator::getNextObject()
{
    if (!m_snapshot)
        return nullptr;
    // Past the end getObject returns null, which ends the caller's loop. The entry is not retained
    // for the caller.
    return static_cast<IORegistryEntry*>(m_snapshot->getObject(m_next++));
}

void IORegistryIterator::reset()
{
    if (!m_start)
        return;
    if (m_snapshot)
        m_snapshot->release();
    m_snapshot = qsx::kernel::detail::registrySnapshot(m_start, m_plane, m_options);
    m_next = 0;
}

bool IORegistryIterator::isValid()
{
    return m_snapshot != nullptr;
}

// Continues from the current position and uses up the walk, so a second call gives an empty array
// until reset().
OSArray* IORegistryIterator::iterateAll()
{
    OSArray* array = OSArray::withCapacity(16);
    while (IORegistryEntry* entry = getNextObject())
        array->setObject(entry);
    return array;
}

void IORegistryIterator::free()
{
    // Both members are still null when init() failed in iterateOver.
    if (m_snapshot)
        m_snapshot->release();
    if (m_start)
        m_start->release();
    OSIterator::free();
}

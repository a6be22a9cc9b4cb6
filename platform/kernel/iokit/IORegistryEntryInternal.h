#pragma once
// What IORegistryEntry.cpp, IORegistryIterator.cpp and IORegistryDump.cpp share: an entry's links and
// the access to them. Not for use outside these files.
#include "platform/kernel/iokit/IORegistryEntry.h"

#include <deque>
#include <map>
#include <string>
#include <vector>

// Links of one entry: in each plane its parents and children in attach order. Guarded by the registry
// lock. Names are kept for the entry's life so that getName's pointers stay valid after a rename.
struct IORegistryEntry::Links {
    std::map<const IORegistryPlane*, std::vector<IORegistryEntry*>> parents;
    std::map<const IORegistryPlane*, std::vector<IORegistryEntry*>> children;
    std::deque<std::string> names;
    std::deque<std::string> locations;
    bool hasLocation = false;
};

struct RegistryAccess {
    static IORegistryEntry::Links* links(const IORegistryEntry* entry) { return entry->m_links; }
    static std::string component(const IORegistryEntry* entry)
    {
        auto* l = entry->m_links;
        // "name" or "name@location", read under the registry lock.
        std::string text = l->names.back();
        if (l->hasLocation)
            text += "@" + l->locations.back();
        return text;
    }
    static const std::vector<IORegistryEntry*>* parents(const IORegistryEntry* entry, const IORegistryPlane* plane)
    {
        auto* l = entry->m_links;
        if (!l)
            return nullptr;
        auto it = l->parents.find(plane);
        return it == l->parents.end() ? nullptr : &it->second;
    }
    static const std::vector<IORegistryEntry*>* children(const IORegistryEntry* entry, const IORegistryPlane* plane)
    {
        auto* l = entry->m_links;
        if (!l)
            return nullptr;
        auto it = l->children.find(plane);
        return it == l->children.end() ? nullptr : &it->second;
    }
    static bool tryRetain(const IORegistryEntry* entry) { return entry->tryRetain(); }
    static const char* pathPrefix(const IORegistryPlane* plane) { return plane->m_pathPrefix; }
};

namespace qsx::kernel::detail {

// The entries a walk from `start` in `plane` reaches (see IORegistryIterator), in a new array the
// caller releases. Takes the registry lock.
OSArray* registrySnapshot(IORegistryEntry* start, const IORegistryPlane* plane, IOOptionBits options);
// A string property's text, or a data property's up to its first NUL.
std::string dataText(const OSObject* value);

} // namespace qsx::kernel::detail

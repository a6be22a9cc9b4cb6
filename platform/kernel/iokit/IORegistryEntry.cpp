/*
 * Implements the registry's nodes: each has a property dictionary under a mutex of its own, and
 * names, locations and per-plane parent and child lists under the one registry lock. Attaching
 * records the link on both sides with a reference each way, and detaching undoes both. Lookups by
 * id or path take a reference under the registry lock, so an entry on its way out is not handed
 * out. Replaced values and detached entries are released after the lock is dropped, since a last
 * release runs free(). Changes to properties and links are announced through signalChange().
 */
#include "platform/kernel/iokit/IORegistryEntry.h"

#include "platform/kernel/iokit/IORegistryEntryInternal.h"
#include "platform/kernel/iokit/RegistryState.h"
#include "platform/kernel/libkern/OSContainers.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <unordered_map>

namespace {

IORegistryPlane gServicePlaneStorage("IOService", "IOService:");
IORegistryPlane gDTPlaneStorage("IODeviceTree", "IODeviceTree:");

// Ids are handed out by counting up, so the id of a freed entry is not given to a later one.
std::atomic<uint64_t> gNextEntryID { 0x100000100ull };

// Entries by id, for lookups by id; an entry removes itself when freed.
std::unordered_map<uint64_t, IORegistryEntry*>& entriesByID()
{
    // The table is never deleted, so an entry freed during process exit can still remove itself.
    // It holds plain pointers without references and is used under the registry lock.
    static auto* table = new std::unordered_map<uint64_t, IORegistryEntry*>;
    return *table;
}

// The caller owns a reference to the result in both cases: an existing symbol gains one, and a
// plain string is turned into a symbol. Null stays null.
const OSSymbol* symbolFor(const OSString* key)
{
    if (!key)
        return nullptr;
    if (auto* symbol = OSDynamicCast(const OSSymbol, key)) {
        symbol->retain();
        return symbol;
    }
    return OSSymbol::withString(key);
}

const IORegistryPlane* planeNamed(std::string_view name)
{
    if (name == gServicePlaneStorage.getName())
        return &gServicePlaneStorage;
    if (name == gDTPlaneStorage.getName())
        return &gDTPlaneStorage;
    return nullptr;
}

} // namespace

// Planes are told apart by address, so callers must pass these pointers and not a copy of a plane.
const IORegistryPlane* gIOServicePlane = &gServicePlaneStorage;
const IORegistryPlane* gIODTPlane = &gDTPlaneStorage;

// Kept apart from the registry lock, so reading a property does not wait for changes to the tree.
struct IORegistryEntry::Properties {
    mutable std::mutex mutex;
    OSDictionary* dictionary = nullptr;
};

OSDefineMetaClassAndStructors(IORegistryEntry, OSObject);

bool IORegistryEntry::init(OSDictionary* dictionary)
{
    if (!OSObject::init())
        return false;
    if (m_properties)
        return true; // init twice: keep what is there, as a second init of a live entry must not lose it
    m_properties = new Properties;
    // The caller's dictionary is copied, so later changes to it do not reach the entry.
    m_properties->dictionary = dictionary ? OSDictionary::withDictionary(dictionary) : OSDictionary::withCapacity(8);
    m_links = new Links;
    // The class name is the first name, so names.back() is valid even if setName() is never
    // called.
    m_links->names.emplace_back(getMetaClass()->getClassName());
    m_entryID = gNextEntryID.fetch_add(1);
    // Entered in the table only after the properties and links exist, because from here on another
    // thread can find the entry by its id.
    std::lock_guard guard(qsx::kernel::registry::lock());
    entriesByID()[m_entryID] = this;
    return m_properties->dictionary != nullptr;
}

void IORegistryEntry::free()
{
    // Leaves the table before anything is torn down, so a lookup by id cannot reach an entry whose
    // members are gone.
    if (m_entryID) {
        std::lock_guard guard(qsx::kernel::registry::lock());
        entriesByID().erase(m_entryID);
    }
    if (m_properties) {
        if (m_properties->dictionary)
            m_properties->dictionary->release();
        delete m_properties;
        m_properties = nullptr;
    }
    delete m_links;
    m_links = nullptr;
    OSObject::free();
}

// ---- properties ------------------------------------------------------------------------------------

OSObject* IORegistryEntry::getProperty(const OSSymbol* aKey) const
{
    // The value comes back without a reference of its own and lasts only as long as something else
    // holds it. Where another thread may replace or remove the property, copyProperty() is the
    // call to use.
    if (!aKey || !m_properties)
        return nullptr;
    std::lock_guard guard(m_properties->mutex);
    return m_properties->dictionary->getObject(aKey);
}

OSObject* IORegistryEntry::getProperty(const OSString* aKey) const
{
    // A null key gives a null symbol, which the symbol overload answers with null.
    const OSSymbol* symbol = symbolFor(aKey);
    OSObject* value = getProperty(symbol);
    if (symbol)
        symbol->release();
    return value;
}

OSObject* IORegistryEntry::getProperty(const char* aKey) const
{
    if (!aKey)
        return nullptr;
    const OSSymbol* symbol = OSSymbol::withCString(aKey);
    OSObject* value = getProperty(symbol);
    symbol->release();
    return value;
}

OSObject* IORegistryEntry::copyProperty(const OSSymbol* aKey) const
{
    if (!aKey || !m_properties)
        return nullptr;
    // Lookup and retain share one hold of the mutex, so the value cannot be replaced and freed
    // between them. The caller releases the result.
    std::lock_guard guard(m_properties->mutex);
    OSObject* value = m_properties->dictionary->getObject(aKey);
    if (value)
        value->retain();
    return value;
}

OSObject* IORegistryEntry::copyProperty(const OSString* aKey) const
{
    const OSSymbol* symbol = symbolFor(aKey);
    OSObject* value = copyProperty(symbol);
    if (symbol)
        symbol->release();
    return value;
}

OSObject* IORegistryEntry::copyProperty(const char* aKey) const
{
    if (!aKey)
        return nullptr;
    const OSSymbol* symbol = OSSymbol::withCString(aKey);
    OSObject* value = copyProperty(symbol);
    symbol->release();
    return value;
}

bool IORegistryEntry::setProperty(const OSSymbol* aKey, OSObject* anObject)
{
    if (!aKey || !anObject || !m_properties)
        return false;
    // The old value is released after the lock is dropped: freeing it may run code of any class.
    OSObject* old = nullptr;
    {
        std::lock_guard guard(m_properties->mutex);
        old = m_properties->dictionary->getObject(aKey);
        // The dictionary drops its own reference when the value is replaced; this one keeps the
        // old value alive until the mutex is free.
        if (old)
            old->retain();
        if (!m_properties->dictionary->setObject(aKey, anObject)) {
            if (old)
                old->release();
            return false;
        }
    }
    if (old)
        old->release();
    // Reached only when the value was stored, and after the property mutex is dropped.
    qsx::kernel::registry::signalChange();
    return true;
}

bool IORegistryEntry::setProperty(const OSString* aKey, OSObject* anObject)
{
    const OSSymbol* symbol = symbolFor(aKey);
    bool ok = setProperty(symbol, anObject);
    if (symbol)
        symbol->release();
    return ok;
}

bool IORegistryEntry::setProperty(const char* aKey, OSObject* anObject)
{
    if (!aKey)
        return false;
    const OSSymbol* symbol = OSSymbol::withCString(aKey);
    bool ok = setProperty(symbol, anObject);
    symbol->release();
    return ok;
}

bool IORegistryEntry::setProperty(const char* aKey, const char* aString)
{
    if (!aString)
        return false;
    OSString* value = OSString::withCString(aString);
    // The dictionary takes its own reference, so the temporary string is released whether or not
    // it was stored.
    bool ok = setProperty(aKey, value);
    if (value)
        value->release();
    return ok;
}

bool IORegistryEntry::setProperty(const char* aKey, bool aBoolean)
{
    // The two boolean objects are shared constants, so there is no temporary to release.
    return setProperty(aKey, aBoolean ? kOSBooleanTrue : kOSBooleanFalse);
}

bool IORegistryEntry::setProperty(const char* aKey, unsigned long long aValue, unsigned int aNumberOfBits)
{
    OSNumber* value = OSNumber::withNumber(aValue, aNumberOfBits);
    bool ok = setProperty(aKey, value);
    if (value)
        value->release();
    return ok;
}

bool IORegistryEntry::setProperty(const char* aKey, const void* bytes, unsigned int length)
{
    OSData* value = OSData::withBytes(bytes, length);
    bool ok = setProperty(aKey, value);
    if (value)
        value->release();
    return ok;
}

void IORegistryEntry::removeProperty(const OSSymbol* aKey)
{
    if (!aKey || !m_properties)
        return;
    OSObject* old = nullptr;
    {
        std::lock_guard guard(m_properties->mutex);
        old = m_properties->dictionary->getObject(aKey);
        // Removing a key that is not there changes nothing, so no change is signalled.
        if (!old)
            return;
        old->retain();
        m_properties->dictionary->removeObject(aKey);
    }
    old->release();
    qsx::kernel::registry::signalChange();
}

void IORegistryEntry::removeProperty(const OSString* aKey)
{
    const OSSymbol* symbol = symbolFor(aKey);
    removeProperty(symbol);
    if (symbol)
        symbol->release();
}

void IORegistryEntry::removeProperty(const char* aKey)
{
    if (!aKey)
        return;
    const OSSymbol* symbol = OSSymbol::withCString(aKey);
    removeProperty(symbol);
    symbol->release();
}

OSDictionary* IORegistryEntry::dictionaryWithProperties() const
{
    // The caller owns the result. It is a separate dictionary, so adding or removing keys in it
    // does not touch the entry, but the values are the same objects. An entry that was never
    // initialised gives an empty one.
    if (!m_properties)
        return OSDictionary::withCapacity(0);
    std::lock_guard guard(m_properties->mutex);
    return OSDictionary::withDictionary(m_properties->dictionary);
}

// ---- names -----------------------------------------------------------------------------------------

const char* IORegistryEntry::getName(const IORegistryPlane*) const
{
    // The plane makes no difference here: an entry goes by one name in all of them. Before init()
    // there is no name list, and the class name stands in.
    if (!m_links)
        return getMetaClass()->getClassName();
    std::lock_guard guard(qsx::kernel::registry::lock());
    return m_links->names.back().c_str();
}

void IORegistryEntry::setName(const char* name, const IORegistryPlane*)
{
    if (!name || !m_links)
        return;
    std::lock_guard guard(qsx::kernel::registry::lock());
    // A new name is appended and the last one counts, so the earlier names stay in the list.
    m_links->names.emplace_back(name);
}

const char* IORegistryEntry::getLocation(const IORegistryPlane*) const
{
    if (!m_links)
        return nullptr;
    std::lock_guard guard(qsx::kernel::registry::lock());
    // The flag keeps back() from being called on an empty list.
    return m_links->hasLocation ? m_links->locations.back().c_str() : nullptr;
}

void IORegistryEntry::setLocation(const char* location, const IORegistryPlane*)
{
    if (!location || !m_links)
        return;
    std::lock_guard guard(qsx::kernel::registry::lock());
    m_links->locations.emplace_back(location);
    m_links->hasLocation = true;
}

// Walks first parents from this entry up to the plane's root, then joins the components in
// reverse. Collected as b, a, they become the plane's prefix followed by /a/b; for the root itself
// the result is the prefix and a single slash.
bool IORegistryEntry::getPath(char* path, int* length, const IORegistryPlane* plane) const
{
    if (!path || !length || !plane)
        return false;
    std::string text;
    {
        // The root is made on first use, which takes the registry lock: fetch it before locking.
        const IORegistryEntry* top = plane == gIODTPlane ? qsx::kernel::registry::deviceTreeRoot()
                                                         : qsx::kernel::registry::root();
        std::lock_guard guard(qsx::kernel::registry::lock());
        std::vector<std::string> components;
        const IORegistryEntry* entry = this;
        while (entry != top) {
            const auto* parents = RegistryAccess::parents(entry, plane);
            if (!parents || parents->empty())
                return false; // not in this plane
            components.push_back(RegistryAccess::component(entry));
            entry = parents->front();
        }
        text = RegistryAccess::pathPrefix(plane);
        if (components.empty())
            text += "/";
        for (auto it = components.rbegin(); it != components.rend(); ++it)
            text += "/" + *it;
    }
    // On entry *length is the size of the buffer, on success the number of characters without the
    // NUL. A path of 10 characters needs 11; given 10, the call fails and leaves both path and
    // *length as they were.
    if (text.size() + 1 > static_cast<std::size_t>(*length))
        return false;
    std::memcpy(path, text.c_str(), text.size() + 1);
    *length = static_cast<int>(text.size());
    return true;
}

// ---- identity --------------------------------------------------------------------------------------

uint64_t IORegistryEntry::getRegistryEntryID() const
{
    return m_entryID;
}

IORegistryEntry* IORegistryEntry::fromRegistryEntryID(uint64_t entryID)
{
    // The table holds no references, so the retain must happen under the same lock that free()
    // takes to remove the entry. The caller releases the result.
    std::lock_guard guard(qsx::kernel::registry::lock());
    auto it = entriesByID().find(entryID);
    // An entry whose last reference is going away is not handed out again.
    if (it == entriesByID().end() || !RegistryAccess::tryRetain(it->second))
        return nullptr;
    return it->second;
}

IORegistryEntry* qsx::kernel::copyRegistryEntryForID(uint64_t entryID)
{
    return IORegistryEntry::fromRegistryEntryID(entryID);
}

// ---- planes ----------------------------------------------------------------------------------------

IORegistryEntry* IORegistryEntry::getRegistryRoot()
{
    return qsx::kernel::registry::root();
}

namespace {

// Expects the registry lock to be held. It follows every parent, as an entry may have several in
// one plane, and counts an entry as its own ancestor. The recursion ends because attachToParent()
// refuses links that would close a loop.
bool isAncestorLocked(const IORegistryEntry* candidate, const IORegistryEntry* entry, const IORegistryPlane* plane)
{
    if (candidate == entry)
        return true;
    const auto* parents = RegistryAccess::parents(entry, plane);
    if (!parents)
        return false;
    for (auto* parent : *parents)
        if (isAncestorLocked(candidate, parent, plane))
            return true;
    return false;
}

} // namespace

bool IORegistryEntry::attachToParent(IORegistryEntry* parent, const IORegistryPlane* plane)
{
    if (!parent || !plane || parent == this || !m_links || !parent->m_links)
        return false;
    {
        std::lock_guard guard(qsx::kernel::registry::lock());
        auto& myParents = m_links->parents[plane];
        // A link that exists already is refused before any reference is taken, so one detach is
        // enough to undo one successful attach.
        if (std::find(myParents.begin(), myParents.end(), parent) != myParents.end())
            return false;
        // If A is the parent of B, attaching A below B finds A above B and is refused.
        if (isAncestorLocked(this, parent, plane))
            return false; // would make a cycle
        // Both lists change in one hold of the lock, so no reader under it sees half a link.
        myParents.push_back(parent);
        parent->m_links->children[plane].push_back(this);
        // Each side of the link holds the other.
        parent->retain();
        retain();
    }
    qsx::kernel::registry::signalChange();
    return true;
}

void IORegistryEntry::detachFromParent(IORegistryEntry* parent, const IORegistryPlane* plane)
{
    if (!parent || !plane || !m_links || !parent->m_links)
        return;
    {
        std::lock_guard guard(qsx::kernel::registry::lock());
        auto& myParents = m_links->parents[plane];
        auto it = std::find(myParents.begin(), myParents.end(), parent);
        // Without such a link the call returns before the releases, so detaching twice does not
        // drop references twice.
        if (it == myParents.end())
            return;
        myParents.erase(it);
        auto& theirChildren = parent->m_links->children[plane];
        // The child is expected to be found: attachToParent() adds to both lists together, and
        // this method removes from both together.
        theirChildren.erase(std::find(theirChildren.begin(), theirChildren.end(), this));
    }
    qsx::kernel::registry::signalChange();
    // Released outside the lock: the last release frees the entry, which takes the lock.
    parent->release();
    release();
}

void IORegistryEntry::detachAll(const IORegistryPlane* plane)
{
    if (!m_links)
        return;
    retain(); // detaching may drop the last outside reference
    // Undoes one link per round, parents first and then children. The lock covers only the choice
    // of the next link, because detachFromParent() takes it again itself. The lists are read
    // afresh each time, so links that another thread removes in between do no harm.
    for (;;) {
        IORegistryEntry* parent = nullptr;
        IORegistryEntry* child = nullptr;
        {
            std::lock_guard guard(qsx::kernel::registry::lock());
            auto& ps = m_links->parents[plane];
            auto& cs = m_links->children[plane];
            if (!ps.empty())
                parent = ps.front();
            else if (!cs.empty())
                child = cs.front();
        }
        if (parent)
            detachFromParent(parent, plane);
        else if (child)
            child->detachFromParent(this, plane);
        else
            break;
    }
    release();
}

// Gives the parent that was attached first among those remaining, or null. It carries no
// reference; copyParentEntries() returns an array that holds them.
IORegistryEntry* IORegistryEntry::getParentEntry(const IORegistryPlane* plane) const
{
    std::lock_guard guard(qsx::kernel::registry::lock());
    const auto* parents = RegistryAccess::parents(this, plane);
    return parents && !parents->empty() ? parents->front() : nullptr;
}

IORegistryEntry* IORegistryEntry::getChildEntry(const IORegistryPlane* plane) const
{
    std::lock_guard guard(qsx::kernel::registry::lock());
    const auto* children = RegistryAccess::children(this, plane);
    return children && !children->empty() ? children->front() : nullptr;
}

// The array retains each child, so the result stays usable after the lock is dropped and even if a
// child is detached meanwhile. With no children it is empty, not null. The caller releases it.
OSArray* IORegistryEntry::copyChildEntries(const IORegistryPlane* plane) const
{
    OSArray* array = OSArray::withCapacity(4);
    std::lock_guard guard(qsx::kernel::registry::lock());
    if (const auto* children = RegistryAccess::children(this, plane))
        for (auto* child : *children)
            array->setObject(child);
    return array;
}

OSArray* IORegistryEntry::copyParentEntries(const IORegistryPlane* plane) const
{
    OSArray* array = OSArray::withCapacity(2);
    std::lock_guard guard(qsx::kernel::registry::lock());
    if (const auto* parents = RegistryAccess::parents(this, plane))
        for (auto* parent : *parents)
            array->setObject(parent);
    return array;
}

OSIterator* IORegistryEntry::getChildIterator(const IORegistryPlane* plane) const
{
    // The iterator runs over this private snapshot, so attaching or detaching children during the
    // walk does not disturb it. It keeps the array alive after our release.
    OSArray* array = copyChildEntries(plane);
    OSIterator* iterator = OSCollectionIterator::withCollection(array);
    array->release();
    return iterator;
}

OSIterator* IORegistryEntry::getParentIterator(const IORegistryPlane* plane) const
{
    OSArray* array = copyParentEntries(plane);
    OSIterator* iterator = OSCollectionIterator::withCollection(array);
    array->release();
    return iterator;
}

bool IORegistryEntry::inPlane(const IORegistryPlane* plane) const
{
    // Tested before the lock is taken, as root() may need that lock on first use. The root counts
    // as being in every plane, even with no children.
    if (this == qsx::kernel::registry::root())
        return true;
    std::lock_guard guard(qsx::kernel::registry::lock());
    if (!m_links)
        return false;
    // A null plane asks about any plane. A list may exist and still be empty, because indexing by
    // plane creates it and detaching leaves it behind, so its presence alone proves nothing.
    for (const auto& [p, list] : m_links->parents)
        if ((!plane || p == plane) && !list.empty())
            return true;
    for (const auto& [p, list] : m_links->children)
        if ((!plane || p == plane) && !list.empty())
            return true;
    return false;
}

// ---- paths -----------------------------------------------------------------------------------------

std::string qsx::kernel::detail::dataText(const OSObject* value)
{
    if (auto* string = OSDynamicCast(const OSString, value))
        return string->getCStringNoCopy();
    if (auto* data = OSDynamicCast(const OSData, value)) {
        const char* bytes = static_cast<const char*>(data->getBytesNoCopy());
        if (!bytes)
            return {};
        // Stops at the first NUL or at the end of the data, so the bytes need no terminator. The
        // bytes a, b, NUL, c give "ab".
        return std::string(bytes, strnlen(bytes, data->getLength()));
    }
    return {};
}

namespace {

// The child of `parent` in `plane` that the component "name[@location]" names, under the registry lock.
IORegistryEntry* childNamedLocked(IORegistryEntry* parent, const IORegistryPlane* plane, std::string_view component)
{
    // Without an "@" the location is ignored and the first child of that name wins. With one, both
    // must match: "disk@1" passes over a child named disk that is at 0 or has no location.
    std::string_view name = component;
    std::optional<std::string_view> location;
    if (auto at = component.find('@'); at != std::string_view::npos) {
        name = component.substr(0, at);
        location = component.substr(at + 1);
    }
    const auto* children = RegistryAccess::children(parent, plane);
    if (!children)
        return nullptr;
    for (auto* child : *children) {
        auto* links = RegistryAccess::links(child);
        if (!links)
            continue;
        if (links->names.back() != name)
            continue;
        if (location && (!links->hasLocation || links->locations.back() != *location))
            continue;
        return child;
    }
    return nullptr;
}

} // namespace

// Resolves a path in stages: an optional plane prefix, then an alias in the device tree, then a
// walk down the plane one component at a time under the registry lock. A step that fails gives
// null. The entry found is returned with a reference that the caller releases.
IORegistryEntry* IORegistryEntry::fromPath(const char* path, const IORegistryPlane* plane, char* residualPath,
    int* residualLength, IORegistryEntry* fromEntry)
{
    if (!path)
        return nullptr;
    std::string_view rest(path);
    // A plane prefix only counts when it names a plane: an alias may be followed by ":2" as well.
    if (auto colon = rest.find(':'); colon != std::string_view::npos) {
        // "IODeviceTree:/a" selects that plane and leaves "/a", overriding the plane argument. In
        // "d:2" the part before the colon names no plane, so the text is left whole for the alias
        // step.
        if (const IORegistryPlane* named = planeNamed(rest.substr(0, colon))) {
            plane = named;
            rest.remove_prefix(colon + 1);
        }
    }
    if (!plane)
        return nullptr;

    std::string expanded;
    if (!fromEntry && plane == gIODTPlane && !rest.empty() && rest.front() != '/') {
        // An alias: its first component stands for the path "/aliases" holds under that name.
        std::size_t end = rest.find_first_of("/:");
        std::string alias(rest.substr(0, end));
        // This nested call goes no deeper, since its path starts with a slash. It has to come
        // before the lock below, because it takes the registry lock itself.
        IORegistryEntry* aliases = fromPath("/aliases", gIODTPlane);
        if (!aliases)
            return nullptr;
        OSObject* value = aliases->copyProperty(alias.c_str());
        aliases->release();
        std::string target = qsx::kernel::detail::dataText(value);
        if (value)
            value->release();
        // Only an absolute target is accepted, so an alias cannot stand for another alias.
        if (target.empty() || target.front() != '/')
            return nullptr;
        // With alias d standing for "/a/b", "d/c:2" becomes "/a/b/c:2". The string is declared
        // outside this block because rest is only a view into it and is used until the walk ends.
        expanded = target + std::string(end == std::string_view::npos ? std::string_view() : rest.substr(end));
        rest = expanded;
    }

    // A given start entry replaces the root, even when the path begins with a slash. The root is
    // fetched before locking for the same reason as in getPath().
    IORegistryEntry* entry = fromEntry;
    if (!entry)
        entry = plane == gIODTPlane ? qsx::kernel::registry::deviceTreeRoot() : qsx::kernel::registry::root();
    std::lock_guard guard(qsx::kernel::registry::lock());
    if (!entry)
        return nullptr;
    std::string residual;
    while (!rest.empty()) {
        // Leading, doubled and trailing slashes are skipped one at a time, so "/" and an empty
        // path both lead to the start entry.
        if (rest.front() == '/') {
            rest.remove_prefix(1);
            continue;
        }
        std::size_t end = rest.find('/');
        std::string_view component = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        // "c:2" looks up c and keeps 2 as the residual, while "b:2/c" fails because more path
        // follows the colon.
        if (auto colon = component.find(':'); colon != std::string_view::npos) {
            if (!rest.empty())
                return nullptr; // ":" only in the last component
            residual = std::string(component.substr(colon + 1));
            component = component.substr(0, colon);
        }
        entry = childNamedLocked(entry, plane, component);
        if (!entry)
            return nullptr;
    }
    // The buffer must hold the residual and its NUL: for "2" the length passed in must be at least
    // 2, and 1 comes back. A path without a residual gives an empty string and 0. With no buffer,
    // only the length is reported.
    if (residualPath && residualLength) {
        if (residual.size() + 1 > static_cast<std::size_t>(*residualLength))
            return nullptr;
        std::memcpy(residualPath, residual.c_str(), residual.size() + 1);
        *residualLength = static_cast<int>(residual.size());
    } else if (residualLength) {
        *residualLength = static_cast<int>(residual.size());
    }
    // Done while the registry lock is still held, and refused for an entry whose last reference is
    // already going away.
    if (!RegistryAccess::tryRetain(entry))
        return nullptr;
    return entry;
}

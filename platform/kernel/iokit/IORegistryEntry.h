#pragma once
// The I/O registry: entries with properties, linked in planes.
//
// Model. An entry is an OSObject with a dictionary of properties and a name. Entries are linked to one
// another in planes: the service plane (gIOServicePlane: a provider is the parent of its clients) and the
// device-tree plane (gIODTPlane: the firmware's nodes, "/", "/chosen", "/options", "/aliases", ...). A
// link holds a reference on both ends, so an entry stays alive while it is attached anywhere; detaching
// the last link drops those references.
//
// Threads. Every call here may be made from any thread at any time. Properties have a lock per entry;
// the plane links have one registry lock. Neither lock is ever held while code of a subclass or of a
// driver runs, so a handler may set properties on any entry.
//
// Property values. getProperty returns an unretained pointer that stays valid while the property keeps
// that value; a caller that races with another thread replacing the value uses copyProperty (retained).
// A value may be any OSObject, an IOService included (the resource that names a driver object).
//
// Failures. setProperty returns false on a null key or value; fromPath returns null for an unknown path;
// creating an IORegistryIterator returns null when it cannot be made (a test control makes it fail).
#include "platform/kernel/libkern/OSContainers.h"
#include "platform/kernel/libkern/OSObject.h"

#include <cstdint>
#include <string>
#include <vector>

class IORegistryEntry;

// A plane: a named set of parent/child links. The two planes exist for the whole process.
class IORegistryPlane {
public:
    explicit IORegistryPlane(const char* name, const char* pathPrefix)
        : m_name(name)
        , m_pathPrefix(pathPrefix)
    {
    }
    IORegistryPlane(const IORegistryPlane&) = delete;
    IORegistryPlane& operator=(const IORegistryPlane&) = delete;

    // "IOService" or "IODeviceTree", the prefix of a path in this plane ("IODeviceTree:/chosen").
    const char* getName() const { return m_name; }

private:
    const char* m_name;
    const char* m_pathPrefix;
    friend struct RegistryAccess;
};

extern const IORegistryPlane* gIOServicePlane;
extern const IORegistryPlane* gIODTPlane;

// Options of IORegistryIterator::iterateOver.
enum : IOOptionBits {
    kIORegistryIterateRecursively = 0x00000001,
    kIORegistryIterateParents = 0x00000002,
};

class IORegistryEntry : public OSObject {
    OSDeclareDefaultStructors(IORegistryEntry);

public:
    // `dictionary`, when given, is copied as the initial properties.
    virtual bool init(OSDictionary* dictionary = nullptr);

    // ---- properties --------------------------------------------------------------------------------
    virtual OSObject* getProperty(const char* aKey) const;
    virtual OSObject* getProperty(const OSString* aKey) const;
    virtual OSObject* getProperty(const OSSymbol* aKey) const;
    // Retained; the caller releases.
    virtual OSObject* copyProperty(const char* aKey) const;
    virtual OSObject* copyProperty(const OSString* aKey) const;
    virtual OSObject* copyProperty(const OSSymbol* aKey) const;

    virtual bool setProperty(const char* aKey, OSObject* anObject);
    virtual bool setProperty(const OSString* aKey, OSObject* anObject);
    virtual bool setProperty(const OSSymbol* aKey, OSObject* anObject);
    // Conveniences that make the value object: a string, a boolean, a number of the given width, data.
    bool setProperty(const char* aKey, const char* aString);
    bool setProperty(const char* aKey, bool aBoolean);
    bool setProperty(const char* aKey, unsigned long long aValue, unsigned int aNumberOfBits);
    bool setProperty(const char* aKey, const void* bytes, unsigned int length);

    virtual void removeProperty(const char* aKey);
    virtual void removeProperty(const OSString* aKey);
    virtual void removeProperty(const OSSymbol* aKey);

    // A snapshot: a new dictionary (the caller releases) holding the values at the time of the call.
    virtual OSDictionary* dictionaryWithProperties() const;

    // ---- names -------------------------------------------------------------------------------------
    // The registry name: the class name until setName is called. The pointer stays valid while the entry
    // lives, even after a later setName.
    virtual const char* getName(const IORegistryPlane* plane = nullptr) const;
    virtual void setName(const char* name, const IORegistryPlane* plane = nullptr);
    // The location ("1f,2" in "SATA@1f,2"), or null when none was set.
    virtual const char* getLocation(const IORegistryPlane* plane = nullptr) const;
    virtual void setLocation(const char* location, const IORegistryPlane* plane = nullptr);
    // "IODeviceTree:/PCI0@0/SATA@1f,2" for an entry in `plane`; false when the entry is not in the plane
    // or the path does not fit `*length` bytes (with its terminator); `*length` receives the length used.
    bool getPath(char* path, int* length, const IORegistryPlane* plane) const;

    // ---- identity ----------------------------------------------------------------------------------
    // Unique in the process, never reused, never 0.
    uint64_t getRegistryEntryID() const;
    // The live entry with that id, retained; null when there is none (or it was freed).
    static IORegistryEntry* fromRegistryEntryID(uint64_t entryID);

    // ---- planes ------------------------------------------------------------------------------------
    // The root of the registry: the parent of the device tree's "/" and of the service plane's root.
    static IORegistryEntry* getRegistryRoot();

    // "IODeviceTree:/chosen", or "/chosen" with gIODTPlane. In the device tree a path that does not start
    // with "/" starts with an alias: its first component is looked up in "/aliases" and replaced by the
    // path found there ("sd/@0:2" with "sd" = "/PCI0@0/SATA@1f,2"). A component "name@loc" matches a
    // child named "name" located at "loc"; a component without "@" matches the first child of that name.
    // Returns the entry retained, or null. `residualPath`, when given, receives what follows a ":" in the
    // last component (the partition in "/@0:2"), `*residualLength` its size.
    static IORegistryEntry* fromPath(const char* path, const IORegistryPlane* plane = nullptr,
        char* residualPath = nullptr, int* residualLength = nullptr, IORegistryEntry* fromEntry = nullptr);

    // Links in a plane; both ends are retained by the link. attachToParent fails for a null parent, a
    // link that exists, or a link that would make a cycle.
    virtual bool attachToParent(IORegistryEntry* parent, const IORegistryPlane* plane);
    virtual void detachFromParent(IORegistryEntry* parent, const IORegistryPlane* plane);
    // Removes every link of this entry in `plane` (to parents and children).
    virtual void detachAll(const IORegistryPlane* plane);

    // The first parent / child in `plane` (in the order they were attached), unretained, or null.
    virtual IORegistryEntry* getParentEntry(const IORegistryPlane* plane) const;
    virtual IORegistryEntry* getChildEntry(const IORegistryPlane* plane) const;
    // Iterators over a snapshot of the links, in attach order; the caller releases them.
    virtual OSIterator* getParentIterator(const IORegistryPlane* plane) const;
    virtual OSIterator* getChildIterator(const IORegistryPlane* plane) const;
    // A new array of the children (or parents), retained by the array; the caller releases it.
    OSArray* copyChildEntries(const IORegistryPlane* plane) const;
    OSArray* copyParentEntries(const IORegistryPlane* plane) const;
    // In `plane` (any plane when null): has at least one link there, or is the registry root.
    virtual bool inPlane(const IORegistryPlane* plane = nullptr) const;

protected:
    void free() override;

private:
    struct Links;
    struct Properties;
    Links* m_links = nullptr;
    Properties* m_properties = nullptr;
    uint64_t m_entryID = 0;
    friend class IORegistryIterator;
    friend struct RegistryAccess;
};

// Walks the entries below (or, with kIORegistryIterateParents, above) an entry in one plane. The walk is
// depth first, each entry before its children, children in attach order; the starting entry itself is
// not returned. Without kIORegistryIterateRecursively only the direct children (parents) are returned.
// The iterator walks a snapshot taken when it is made (and again at reset()), so it is always valid.
class IORegistryIterator : public OSIterator {
    OSDeclareDefaultStructors(IORegistryIterator);

public:
    // Null when the iterator cannot be made; callers retry (see qsx::kernel::failRegistryIterators).
    static IORegistryIterator* iterateOver(IORegistryEntry* start, const IORegistryPlane* plane,
        IOOptionBits options = 0);
    // From the registry root.
    static IORegistryIterator* iterateOver(const IORegistryPlane* plane, IOOptionBits options = 0);

    IORegistryEntry* getNextObject() override;
    void reset() override;
    bool isValid() override;
    // Every remaining entry, in walk order, in a new array the caller releases.
    OSArray* iterateAll();

protected:
    void free() override;

private:
    IORegistryEntry* m_start = nullptr;
    const IORegistryPlane* m_plane = nullptr;
    IOOptionBits m_options = 0;
    OSArray* m_snapshot = nullptr;
    unsigned int m_next = 0;
};

namespace qsx::kernel {

// The live entry with that id, retained, or null.
IORegistryEntry* copyRegistryEntryForID(uint64_t entryID);

// Test control: the next `count` creations of an IORegistryIterator fail (return null).
void failRegistryIterators(unsigned int count);

// The registry as text, one line per entry of the service plane (indented by depth: class, name, id,
// properties), then the device tree; for failure messages.
std::string registryDump();

} // namespace qsx::kernel

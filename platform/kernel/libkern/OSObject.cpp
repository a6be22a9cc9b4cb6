/*
 * Keeps the table that maps class names to metaclasses, and runs the reference count that decides
 * when an object dies. A metaclass enters the table in its constructor and leaves it in its
 * destructor, both under one mutex. The by-name calls look up the metaclass first, then hand over
 * to its allocator or its walk up the superclass chain. Object constructors and `free()` keep the
 * metaclass's instance count in step.
 */
#include "platform/kernel/libkern/OSObject.h"

#include "platform/kernel/libkern/OSContainers.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

// Metaclasses register from static constructors, possibly before any other static of this file is
// built, so the registry is made on first use and never destroyed (metaclasses of shared objects
// unregister during exit too).
struct ClassRegistry {
    std::mutex mutex;
    std::map<std::string, const OSMetaClass*> byName;
};

ClassRegistry& registry()
{
    static auto* instance = new ClassRegistry;
    return *instance;
}

} // namespace

OSMetaClass::OSMetaClass(const char* className, const OSMetaClass* superClass, unsigned int classSize, Allocator allocator)
    : m_className(className)
    , m_superClass(superClass)
    , m_classSize(classSize)
    , m_allocator(allocator)
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.byName.emplace(className, this); // a name already taken keeps its first class
}

OSMetaClass::~OSMetaClass()
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.byName.find(m_className);
    // A class whose name was already taken has no entry of its own; without the `this` check its
    // destructor would remove the first class.
    if (it != r.byName.end() && it->second == this)
        r.byName.erase(it);
}

OSObject* OSMetaClass::alloc() const
{
    return m_allocator ? m_allocator() : nullptr;
}

bool OSMetaClass::isSubclassOf(const OSMetaClass* other) const
{
    for (const OSMetaClass* m = this; m; m = m->m_superClass) {
        if (m == other)
            return true;
    }
    return false;
}

const OSObject* OSMetaClass::checkMetaCast(const OSObject* object) const
{
    return object && object->getMetaClass()->isSubclassOf(this) ? object : nullptr;
}

const OSMetaClass* OSMetaClass::getMetaClassWithName(const char* name)
{
    if (!name)
        return nullptr;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.byName.find(name);
    return it == r.byName.end() ? nullptr : it->second;
}

const OSMetaClass* OSMetaClass::getMetaClassWithName(const OSString* name)
{
    return name ? getMetaClassWithName(name->getCStringNoCopy()) : nullptr;
}

OSObject* OSMetaClass::allocClassWithName(const char* name)
{
    // The lookup has dropped the registry lock before `alloc()` runs, so a constructor may itself
    // look up classes; the mutex is not recursive.
    const OSMetaClass* meta = getMetaClassWithName(name);
    return meta ? meta->alloc() : nullptr;
}

OSObject* OSMetaClass::allocClassWithName(const OSString* name)
{
    return name ? allocClassWithName(name->getCStringNoCopy()) : nullptr;
}

const OSObject* OSMetaClass::checkMetaCastWithName(const char* name, const OSObject* object)
{
    const OSMetaClass* meta = getMetaClassWithName(name);
    return meta ? meta->checkMetaCast(object) : nullptr;
}

// ---- OSObject ------------------------------------------------------------------------------------

const OSMetaClass OSObject::gMetaClass("OSObject", nullptr, sizeof(OSObject), &OSObject::allocInstance);
// Just an address, so it is set before any constructor runs. Metaclasses in other source files can
// read it while they are built, in whatever order that happens.
const OSMetaClass* const OSObject::metaClass = &OSObject::gMetaClass;

OSObject* OSObject::allocInstance()
{
    return new (std::nothrow) OSObject;
}

const OSMetaClass* OSObject::getMetaClass() const
{
    return &gMetaClass;
}

OSObject::OSObject() : OSObject(&gMetaClass) { }

// The macro-made constructors pass the most derived metaclass up unchanged, so an object is
// counted once, for its exact class.
OSObject::OSObject(const OSMetaClass* meta)
{
    meta->instanceConstructed();
}

OSObject::~OSObject() = default;

void OSObject::retain() const
{
    m_retainCount.fetch_add(1, std::memory_order_relaxed);
}

void OSObject::release() const
{
    // `fetch_sub` returns the count before the drop, so 1 marks the last holder. Acquire-release
    // order lets the freeing thread see what earlier holders wrote.
    if (m_retainCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
        const_cast<OSObject*>(this)->free();
}

bool OSObject::tryRetain() const
{
    int count = m_retainCount.load(std::memory_order_relaxed);
    while (count > 0) {
        // A failed exchange reloads `count`, so the loop ends once another thread brings it to 0.
        if (m_retainCount.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel))
            return true;
    }
    return false;
}

int OSObject::getRetainCount() const
{
    return m_retainCount.load(std::memory_order_relaxed);
}

bool OSObject::init()
{
    return true;
}

bool OSObject::isEqualTo(const OSObject* anObject) const
{
    return anObject == this;
}

bool OSObject::serialize(OSSerialize*) const
{
    return false;
}

void OSObject::free()
{
    // Fetched before the delete, because the virtual call needs a live object.
    const OSMetaClass* meta = getMetaClass();
    delete this;
    meta->instanceDestructed();
}

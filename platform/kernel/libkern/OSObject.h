#pragma once
// The kernel's object model: reference-counted objects and their run-time class information.
//
// Every kernel object derives from OSObject and is made through its class's metaclass (the macros
// below give each class an `allocInstance` that does `new`, null when memory is short, as kernel code
// expects); it starts with one reference. `release()` of the last reference calls the virtual
// `free()`, whose OSObject version deletes the object, so a class that owns resources overrides
// `free()`, releases them, and ends with `super::free()`.
//
// A class declares itself with OSDeclareDefaultStructors(cls) inside its body and defines its
// metaclass with OSDefineMetaClassAndStructors(cls, superclass) in one source file. The metaclass
// registers the class by name while the program or shared object that holds it is loaded, so classes
// of a kext loaded with dlopen are found by name (getMetaClassWithName, allocClassWithName) and
// OSDynamicCast works on them. Casting walks the metaclass chain, never C++ RTTI, so it behaves the
// same across shared objects. Only single inheritance from OSObject is supported, as in the kernel.
//
// A second class registering a name that is already registered is refused: the first stays the one
// found by name (its own objects still work, and casts to it still use its own metaclass).
//
// Thread safety: retain/release and the class registry may be used from any thread.
#include "platform/kernel/libkern/IOReturn.h"

#include <atomic>
#include <new>
#include <type_traits>

class OSObject;
class OSMetaClass;
class OSSerialize;
class OSString;
class OSSymbol;

// Code written for the kernel names the root class of casts OSMetaClassBase.
typedef OSObject OSMetaClassBase;

class OSMetaClass {
public:
    typedef OSObject* (*Allocator)();

    // Registers the class by name. `superClass` is null only for OSObject.
    OSMetaClass(const char* className, const OSMetaClass* superClass, unsigned int classSize, Allocator allocator);
    // Unregisters (when the shared object holding the class is unloaded).
    ~OSMetaClass();
    OSMetaClass(const OSMetaClass&) = delete;
    OSMetaClass& operator=(const OSMetaClass&) = delete;

    const char* getClassName() const { return m_className; }
    const OSMetaClass* getSuperClass() const { return m_superClass; }
    unsigned int getClassSize() const { return m_classSize; }
    // A new instance with one reference, or null for an abstract class.
    OSObject* alloc() const;

    // True when this class is `other` or derives from it.
    bool isSubclassOf(const OSMetaClass* other) const;
    // `object` when it is an instance of this class or of a subclass, else null.
    const OSObject* checkMetaCast(const OSObject* object) const;

    // Live instances made of exactly this class (made through its constructors, freed through free()).
    unsigned int getInstanceCount() const { return m_instanceCount.load(); }
    void instanceConstructed() const { m_instanceCount.fetch_add(1); }
    void instanceDestructed() const { m_instanceCount.fetch_sub(1); }

    // The registry of classes by name; null / nothing when no loaded class has that name.
    static const OSMetaClass* getMetaClassWithName(const char* name);
    static const OSMetaClass* getMetaClassWithName(const OSString* name);
    static OSObject* allocClassWithName(const char* name);
    static OSObject* allocClassWithName(const OSString* name);
    // `object` cast to the class called `name` (checked by the metaclass chain), or null.
    static const OSObject* checkMetaCastWithName(const char* name, const OSObject* object);

private:
    const char* m_className;
    const OSMetaClass* m_superClass;
    unsigned int m_classSize;
    Allocator m_allocator;
    mutable std::atomic<unsigned int> m_instanceCount { 0 };
};

// The common part of the two declaration macros. The copy operations are deleted because objects are
// shared by reference only.
#define OSDeclareCommonStructors(className)                                                              \
private:                                                                                                 \
    static const OSMetaClass gMetaClass;                                                                 \
                                                                                                         \
public:                                                                                                  \
    static const OSMetaClass* const metaClass;                                                           \
    static OSObject* allocInstance();                                                                    \
    const OSMetaClass* getMetaClass() const override;                                                    \
    className(const className&) = delete;                                                                \
    className& operator=(const className&) = delete;                                                     \
                                                                                                         \
protected:                                                                                               \
    explicit className(const OSMetaClass* meta);                                                         \
    ~className() override

#define OSDeclareDefaultStructors(className)                                                             \
    OSDeclareCommonStructors(className);                                                                 \
                                                                                                         \
public:                                                                                                  \
    className();                                                                                         \
                                                                                                         \
protected:                                                                                               \
    static_assert(true)

#define OSDeclareAbstractStructors(className)                                                            \
    OSDeclareCommonStructors(className);                                                                 \
                                                                                                         \
protected:                                                                                               \
    className();                                                                                         \
    static_assert(true)

#define OSDefineMetaClassCommon(className, superclassName, allocator)                                    \
    const OSMetaClass className::gMetaClass(#className, superclassName::metaClass, sizeof(className),     \
        allocator);                                                                                      \
    const OSMetaClass* const className::metaClass = &className::gMetaClass;                              \
    const OSMetaClass* className::getMetaClass() const { return &gMetaClass; }                           \
    className::className(const OSMetaClass* meta) : superclassName(meta) { }                             \
    className::className() : superclassName(&gMetaClass) { }                                             \
    className::~className() { }                                                                          \
    static_assert(true)

#define OSDefineMetaClassAndStructors(className, superclassName)                                         \
    OSDefineMetaClassCommon(className, superclassName, &className::allocInstance);                       \
    OSObject* className::allocInstance() { return new (std::nothrow) className; }                        \
    static_assert(true)

#define OSDefineMetaClassAndAbstractStructors(className, superclassName)                                 \
    OSDefineMetaClassCommon(className, superclassName, &className::allocInstance);                       \
    OSObject* className::allocInstance() { return nullptr; }                                             \
    static_assert(true)

class OSObject {
public:
    static const OSMetaClass* const metaClass;
    static OSObject* allocInstance();
    virtual const OSMetaClass* getMetaClass() const;

    virtual void retain() const;
    // Drops one reference; the last one calls free().
    virtual void release() const;
    virtual int getRetainCount() const;

    virtual bool init();
    // Identity unless a class compares contents (strings, numbers, data, containers).
    virtual bool isEqualTo(const OSObject* anObject) const;
    // Appends this object's property-list text; false for objects that have none (services, ...).
    virtual bool serialize(OSSerialize* serializer) const;

    OSObject(const OSObject&) = delete;
    OSObject& operator=(const OSObject&) = delete;

protected:
    OSObject();
    explicit OSObject(const OSMetaClass* meta);
    virtual ~OSObject();
    // Releases what the object holds and deletes it. Called once, by the last release().
    virtual void free();
    // Takes a reference only if the object is not already being freed (for weak tables such as the
    // symbol pool).
    bool tryRetain() const;

private:
    static const OSMetaClass gMetaClass;
    mutable std::atomic<int> m_retainCount { 1 };
};

namespace qsx::kernel {

template <typename T, typename U>
T* dynamicCast(U* object)
{
    static_assert(std::is_base_of_v<OSObject, T>, "OSDynamicCast to a class that is no OSObject");
    if (!object)
        return nullptr;
    const OSObject* base = object;
    if (!base->getMetaClass()->isSubclassOf(T::metaClass))
        return nullptr;
    return static_cast<T*>(const_cast<OSObject*>(base));
}

template <typename T>
T* dynamicCast(std::nullptr_t)
{
    return nullptr;
}

// One reference to a kernel object, released when the holder goes out of scope; for code that
// returns early from several places.
template <typename T>
struct Held {
    T* object = nullptr;
    explicit Held(T* o) : object(o) { }
    ~Held()
    {
        if (object)
            object->release();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    T* operator->() const { return object; }
    explicit operator bool() const { return object != nullptr; }
};

} // namespace qsx::kernel

#define OSTypeID(type) (type::metaClass)
#define OSDynamicCast(type, inst) (::qsx::kernel::dynamicCast<type>(inst))
#define OSTypeAlloc(type) (static_cast<type*>((type::metaClass)->alloc()))
#define OSSafeReleaseNULL(inst)                                                                          \
    do {                                                                                                 \
        if (inst)                                                                                        \
            (inst)->release();                                                                           \
        (inst) = nullptr;                                                                                \
    } while (0)

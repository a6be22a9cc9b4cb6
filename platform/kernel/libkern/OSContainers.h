#pragma once
// The kernel's value and container classes: strings, interned symbols, numbers, booleans, data,
// arrays, dictionaries and their iterators.
//
// Containers retain what they hold and release it when it is removed or when they are freed. Getters
// return the held object without a new reference (retain it to keep it past the container's change).
// Dictionary keys are symbols: a key given as a C string or an OSString is interned first. Dictionaries
// keep their entries in insertion order, which is the order of their iterators and of serialisation.
//
// Symbols are interned: OSSymbol::withCString of equal text gives the same object while one lives, so
// symbols compare by pointer. The two booleans are process-wide singletons that are never freed.
//
// A container changed while an iterator walks it invalidates the iterator: isValid() turns false and
// getNextObject() returns null until reset().
//
// Thread safety: as in the kernel, a container is not locked; its owner serialises changes (the
// registry locks its property tables). Symbols and booleans may be used from any thread.
#include "platform/kernel/libkern/OSObject.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class OSString : public OSObject {
    OSDeclareDefaultStructors(OSString);

public:
    static OSString* withCString(const char* cString);
    static OSString* withString(const OSString* aString);
    // The text is copied all the same; kept so code written for the kernel compiles.
    static OSString* withCStringNoCopy(const char* cString);

    virtual bool initWithCString(const char* cString);

    const char* getCStringNoCopy() const { return m_text.c_str(); }
    unsigned int getLength() const { return static_cast<unsigned int>(m_text.size()); }
    char getChar(unsigned int index) const { return index < m_text.size() ? m_text[index] : '\0'; }

    bool isEqualTo(const OSObject* anObject) const override;
    virtual bool isEqualTo(const char* cString) const;
    virtual bool isEqualTo(const OSString* aString) const;
    bool serialize(OSSerialize* serializer) const override;

protected:
    std::string m_text;
};

class OSSymbol : public OSString {
    OSDeclareDefaultStructors(OSSymbol);

public:
    // The one live symbol with this text, retained (made when none lives).
    static const OSSymbol* withCString(const char* cString);
    static const OSSymbol* withString(const OSString* aString);
    static const OSSymbol* withCStringNoCopy(const char* cString);
    // The live symbol with this text, retained, or null; makes none.
    static const OSSymbol* existingSymbolForCString(const char* cString);

    using OSString::isEqualTo;
    bool isEqualTo(const OSObject* anObject) const override;

protected:
    void free() override;
};

class OSNumber : public OSObject {
    OSDeclareDefaultStructors(OSNumber);

public:
    // `value` cut to `numberOfBits` (1..64; anything else is refused with null).
    static OSNumber* withNumber(unsigned long long value, unsigned int numberOfBits);
    virtual bool init(unsigned long long value, unsigned int numberOfBits);

    unsigned int numberOfBits() const { return m_bits; }
    unsigned int numberOfBytes() const { return (m_bits + 7) / 8; }
    unsigned char unsigned8BitValue() const { return static_cast<unsigned char>(m_value); }
    unsigned short unsigned16BitValue() const { return static_cast<unsigned short>(m_value); }
    unsigned int unsigned32BitValue() const { return static_cast<unsigned int>(m_value); }
    unsigned long long unsigned64BitValue() const { return m_value; }
    void setValue(unsigned long long value);
    void addValue(long long value);

    bool isEqualTo(const OSObject* anObject) const override;
    virtual bool isEqualTo(const OSNumber* aNumber) const;
    bool serialize(OSSerialize* serializer) const override;

private:
    using OSObject::init;
    unsigned long long m_value = 0;
    unsigned int m_bits = 64;
};

class OSBoolean : public OSObject {
    OSDeclareDefaultStructors(OSBoolean);

public:
    // One of the two singletons (not retained: they live for the whole process).
    static OSBoolean* withBoolean(bool value);

    bool isTrue() const { return m_value; }
    bool isFalse() const { return !m_value; }
    bool getValue() const { return m_value; }

    // The singletons ignore reference counting.
    void retain() const override { }
    void release() const override { }
    int getRetainCount() const override { return 1; }

    bool isEqualTo(const OSObject* anObject) const override;
    virtual bool isEqualTo(const OSBoolean* aBoolean) const { return aBoolean == this; }
    bool serialize(OSSerialize* serializer) const override;

    // Used once to make the singletons.
    void initSingleton(bool value) { m_value = value; }

private:
    bool m_value = false;
};

extern OSBoolean* const kOSBooleanTrue;
extern OSBoolean* const kOSBooleanFalse;

class OSData : public OSObject {
    OSDeclareDefaultStructors(OSData);

public:
    static OSData* withBytes(const void* bytes, unsigned int numBytes);
    static OSData* withCapacity(unsigned int capacity);
    static OSData* withData(const OSData* other);
    // The bytes are copied all the same; kept so code written for the kernel compiles.
    static OSData* withBytesNoCopy(void* bytes, unsigned int numBytes);

    // Null when empty (as the kernel does).
    const void* getBytesNoCopy() const { return m_bytes.empty() ? nullptr : m_bytes.data(); }
    // Null when the range does not lie inside the data.
    const void* getBytesNoCopy(unsigned int start, unsigned int numBytes) const;
    unsigned int getLength() const { return static_cast<unsigned int>(m_bytes.size()); }
    bool appendBytes(const void* bytes, unsigned int numBytes);
    bool appendBytes(const OSData* other);

    bool isEqualTo(const OSObject* anObject) const override;
    virtual bool isEqualTo(const OSData* aData) const;
    virtual bool isEqualTo(const void* bytes, unsigned int numBytes) const;
    bool serialize(OSSerialize* serializer) const override;

private:
    std::vector<std::uint8_t> m_bytes;
};

// The base of arrays and dictionaries: a count and an update stamp that iterators watch.
class OSCollection : public OSObject {
    OSDeclareAbstractStructors(OSCollection);

public:
    virtual unsigned int getCount() const = 0;
    virtual void flushCollection() = 0;
    // Changes with every modification; iterators compare it.
    unsigned int getUpdateStamp() const { return m_updateStamp; }
    // The object at an iteration position (an array's element, a dictionary's key), or null past the end.
    virtual OSObject* getObjectAtIteratorPosition(unsigned int position) const = 0;

protected:
    void haveUpdated() { ++m_updateStamp; }

private:
    unsigned int m_updateStamp = 0;
};

class OSArray : public OSCollection {
    OSDeclareDefaultStructors(OSArray);

public:
    static OSArray* withCapacity(unsigned int capacity);
    static OSArray* withObjects(const OSObject* objects[], unsigned int count, unsigned int capacity = 0);
    static OSArray* withArray(const OSArray* array, unsigned int capacity = 0);

    // Appends, retaining; false for null.
    virtual bool setObject(const OSObject* anObject);
    // Inserts before `index` (index == count appends); false for null or an index past the end.
    virtual bool setObject(unsigned int index, const OSObject* anObject);
    virtual bool merge(const OSArray* otherArray);
    virtual void replaceObject(unsigned int index, const OSObject* anObject);
    virtual void removeObject(unsigned int index);

    // Null past the end.
    OSObject* getObject(unsigned int index) const;
    OSObject* getLastObject() const;
    // The first index at or after `index` holding `anObject` (by pointer), or -1u.
    unsigned int getNextIndexOfObject(const OSObject* anObject, unsigned int index) const;

    unsigned int getCount() const override { return static_cast<unsigned int>(m_objects.size()); }
    void flushCollection() override;
    OSObject* getObjectAtIteratorPosition(unsigned int position) const override { return getObject(position); }

    bool isEqualTo(const OSObject* anObject) const override;
    virtual bool isEqualTo(const OSArray* anArray) const;
    bool serialize(OSSerialize* serializer) const override;

protected:
    void free() override;

private:
    std::vector<const OSObject*> m_objects;
};

class OSDictionary : public OSCollection {
    OSDeclareDefaultStructors(OSDictionary);

public:
    static OSDictionary* withCapacity(unsigned int capacity);
    static OSDictionary* withDictionary(const OSDictionary* dict, unsigned int capacity = 0);

    // Adds or replaces, retaining the object; false for a null key or object.
    virtual bool setObject(const OSSymbol* aKey, const OSObject* anObject);
    virtual bool setObject(const OSString* aKey, const OSObject* anObject);
    virtual bool setObject(const char* aKey, const OSObject* anObject);
    virtual void removeObject(const OSSymbol* aKey);
    virtual void removeObject(const OSString* aKey);
    virtual void removeObject(const char* aKey);
    // Copies every entry of `other` in (replacing equal keys).
    virtual bool merge(const OSDictionary* other);

    OSObject* getObject(const OSSymbol* aKey) const;
    OSObject* getObject(const OSString* aKey) const;
    OSObject* getObject(const char* aKey) const;

    unsigned int getCount() const override { return static_cast<unsigned int>(m_entries.size()); }
    void flushCollection() override;
    // Iterating a dictionary yields its keys (OSSymbol).
    OSObject* getObjectAtIteratorPosition(unsigned int position) const override;

    bool isEqualTo(const OSObject* anObject) const override;
    // Same keys, and equal objects under each.
    virtual bool isEqualTo(const OSDictionary* aDictionary) const;
    bool serialize(OSSerialize* serializer) const override;

protected:
    void free() override;

private:
    std::vector<std::pair<const OSSymbol*, const OSObject*>> m_entries;
    std::size_t indexOf(const char* key) const;
};

class OSIterator : public OSObject {
    OSDeclareAbstractStructors(OSIterator);

public:
    virtual void reset() = 0;
    virtual bool isValid() = 0;
    // The next object (not retained), or null at the end or when the iterator is no longer valid.
    virtual OSObject* getNextObject() = 0;
};

class OSCollectionIterator : public OSIterator {
    OSDeclareDefaultStructors(OSCollectionIterator);

public:
    // Retains the collection.
    static OSCollectionIterator* withCollection(const OSCollection* collection);
    virtual bool initWithCollection(const OSCollection* collection);

    void reset() override;
    bool isValid() override;
    OSObject* getNextObject() override;

protected:
    void free() override;

private:
    using OSObject::init;
    const OSCollection* m_collection = nullptr;
    unsigned int m_position = 0;
    unsigned int m_stamp = 0;
};

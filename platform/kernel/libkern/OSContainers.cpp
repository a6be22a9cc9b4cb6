/*
 * Implements reference-counted values and the containers that hold them. Most factories allocate
 * an object, initialise it and pass the caller one reference, or return null on failure.
 * Containers take their own reference on insertion and drop it on removal, replacement or flush,
 * after their storage is already consistent. Symbols share one locked pool, and dictionary lookups
 * compare key text whichever key type the caller used. Container changes advance an update stamp
 * that iterators compare with the one they saved. Serialisation recurses from containers into
 * their elements and stops at the first failure.
 */
#include "platform/kernel/libkern/OSContainers.h"

#include "platform/kernel/libkern/OSSerialize.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

OSDefineMetaClassAndStructors(OSString, OSObject);
OSDefineMetaClassAndStructors(OSSymbol, OSString);
OSDefineMetaClassAndStructors(OSNumber, OSObject);
OSDefineMetaClassAndStructors(OSBoolean, OSObject);
OSDefineMetaClassAndStructors(OSData, OSObject);
OSDefineMetaClassAndAbstractStructors(OSCollection, OSObject);
OSDefineMetaClassAndStructors(OSArray, OSCollection);
OSDefineMetaClassAndStructors(OSDictionary, OSCollection);
OSDefineMetaClassAndAbstractStructors(OSIterator, OSObject);
OSDefineMetaClassAndStructors(OSCollectionIterator, OSIterator);

// ---- OSString ------------------------------------------------------------------------------------

OSString* OSString::withCString(const char* cString)
{
    auto* s = OSTypeAlloc(OSString);
    // Null text makes the initialiser fail; the release then disposes of the half-made object, so
    // the caller gets either a usable string or null.
    if (s && !s->initWithCString(cString)) {
        s->release();
        return nullptr;
    }
    return s;
}

OSString* OSString::withString(const OSString* aString)
{
    return aString ? withCString(aString->getCStringNoCopy()) : nullptr;
}

OSString* OSString::withCStringNoCopy(const char* cString)
{
    return withCString(cString);
}

bool OSString::initWithCString(const char* cString)
{
    if (!cString || !OSObject::init())
        return false;
    m_text = cString;
    return true;
}

bool OSString::isEqualTo(const OSObject* anObject) const
{
    // The cast gives null for an object of another class, so comparing with a number is simply
    // false. A symbol passes the cast, since OSSymbol derives from OSString, and is compared by
    // text.
    const auto* other = OSDynamicCast(OSString, anObject);
    return other && isEqualTo(other);
}

bool OSString::isEqualTo(const char* cString) const
{
    return cString && m_text == cString;
}

bool OSString::isEqualTo(const OSString* aString) const
{
    return aString && m_text == aString->m_text;
}

bool OSString::serialize(OSSerialize* s) const
{
    // The text goes through the escaping call because it may hold characters that have a meaning
    // in XML. The && chain stops at the first call that fails.
    return s->addXMLStartTag(this, "string") && s->addXMLEscapedString(m_text.c_str()) && s->addXMLEndTag("string");
}

// ---- OSSymbol ------------------------------------------------------------------------------------

namespace {

// The live symbols by text. A symbol being freed stays in the pool until its free() removes it, so a
// lookup only takes a symbol it can still retain.
struct SymbolPool {
    // Guards byText; held across lookup and insertion in withCString() and across removal in
    // free().
    std::mutex mutex;
    // These pointers carry no reference, so being in the pool does not keep a symbol alive. That
    // is why a lookup must win a reference with tryRetain() before it returns one.
    std::unordered_map<std::string, OSSymbol*> byText;
};

SymbolPool& symbolPool()
{
    // Never deleted, so a symbol released during process exit can still lock the pool and remove
    // itself.
    static auto* instance = new SymbolPool;
    return *instance;
}

} // namespace

const OSSymbol* OSSymbol::withCString(const char* cString)
{
    if (!cString)
        return nullptr;
    auto& pool = symbolPool();
    // One lock covers both the search and the insertion below. If it were dropped in between, two
    // threads asking for the same new text could each create a symbol, and comparing by pointer
    // would stop working.
    std::lock_guard lock(pool.mutex);
    auto it = pool.byText.find(cString);
    if (it != pool.byText.end() && it->second->tryRetain())
        return it->second;
    auto* symbol = OSTypeAlloc(OSSymbol);
    if (!symbol)
        return nullptr;
    if (!symbol->initWithCString(cString)) {
        // Deleted directly instead of released: the symbol is not in the pool yet, and free()
        // would try to lock the mutex this function already holds.
        delete symbol;
        return nullptr;
    }
    // Assignment, not insertion, because the text may still map to a symbol that is being freed
    // and refused tryRetain(). Its entry is overwritten with the new one.
    pool.byText[cString] = symbol;
    return symbol;
}

const OSSymbol* OSSymbol::withString(const OSString* aString)
{
    if (!aString)
        return nullptr;
    // A string that already is a symbol needs no pool lookup: it gets one more reference, so the
    // caller owes a release on either path.
    if (const auto* symbol = OSDynamicCast(OSSymbol, aString)) {
        symbol->retain();
        return symbol;
    }
    return withCString(aString->getCStringNoCopy());
}

const OSSymbol* OSSymbol::withCStringNoCopy(const char* cString)
{
    return withCString(cString);
}

const OSSymbol* OSSymbol::existingSymbolForCString(const char* cString)
{
    if (!cString)
        return nullptr;
    auto& pool = symbolPool();
    std::lock_guard lock(pool.mutex);
    auto it = pool.byText.find(cString);
    return it != pool.byText.end() && it->second->tryRetain() ? it->second : nullptr;
}

bool OSSymbol::isEqualTo(const OSObject* anObject) const
{
    if (anObject == this)
        return true;
    // Another symbol with the same text cannot be live at the same time; a plain string compares by text.
    const auto* other = OSDynamicCast(OSString, anObject);
    return other && !OSDynamicCast(OSSymbol, anObject) && OSString::isEqualTo(other);
}

void OSSymbol::free()
{
    {
        // The inner scope releases the lock before the base free() runs, while the lookup still
        // has m_text to search with.
        auto& pool = symbolPool();
        std::lock_guard lock(pool.mutex);
        auto it = pool.byText.find(m_text);
        // Between the last release and this lock, another thread may have stored a new symbol
        // under the same text. Erasing by text alone would drop that live symbol from the pool,
        // and the next withCString() would make a second one.
        if (it != pool.byText.end() && it->second == this)
            pool.byText.erase(it);
    }
    OSString::free();
}

// ---- OSNumber ------------------------------------------------------------------------------------

namespace {

// Keeps the low `bits` bits: 0x1ff with 8 bits gives 0xff. The full width is handled apart because
// shifting a 64-bit value by 64 is undefined.
unsigned long long maskToBits(unsigned long long value, unsigned int bits)
{
    return bits >= 64 ? value : value & ((1ull << bits) - 1);
}

} // namespace

OSNumber* OSNumber::withNumber(unsigned long long value, unsigned int numberOfBits)
{
    auto* n = OSTypeAlloc(OSNumber);
    if (n && !n->init(value, numberOfBits)) {
        n->release();
        return nullptr;
    }
    return n;
}

bool OSNumber::init(unsigned long long value, unsigned int numberOfBits)
{
    // The width is checked here once; setValue() and addValue() rely on m_bits staying within
    // 1..64.
    if (numberOfBits < 1 || numberOfBits > 64 || !OSObject::init())
        return false;
    m_bits = numberOfBits;
    m_value = maskToBits(value, numberOfBits);
    return true;
}

void OSNumber::setValue(unsigned long long value)
{
    m_value = maskToBits(value, m_bits);
}

void OSNumber::addValue(long long value)
{
    // The addition is unsigned and wraps modulo the width, so a negative value subtracts. Adding
    // -1 to an 8-bit 0 gives 0xff, and adding 1 to an 8-bit 255 gives 0.
    m_value = maskToBits(m_value + static_cast<unsigned long long>(value), m_bits);
}

bool OSNumber::isEqualTo(const OSObject* anObject) const
{
    const auto* other = OSDynamicCast(OSNumber, anObject);
    return other && isEqualTo(other);
}

bool OSNumber::isEqualTo(const OSNumber* aNumber) const
{
    // Only the values count, not the widths: an 8-bit 5 equals a 32-bit 5.
    return aNumber && aNumber->m_value == m_value;
}

bool OSNumber::serialize(OSSerialize* s) const
{
    char tag[32];
    // The width travels as an attribute in the start tag, while the end tag takes the bare name.
    // An 8-bit 255 is written with size 8 and the digits 0xff.
    std::snprintf(tag, sizeof tag, "integer size=\"%u\"", m_bits);
    char digits[24];
    std::snprintf(digits, sizeof digits, "0x%llx", m_value);
    return s->addXMLStartTag(this, tag) && s->addString(digits) && s->addXMLEndTag("integer");
}

// ---- OSBoolean -----------------------------------------------------------------------------------

namespace {

OSBoolean* makeBoolean(bool value)
{
    auto* b = new OSBoolean;
    b->initSingleton(value);
    return b;
}

} // namespace

OSBoolean* const kOSBooleanTrue = makeBoolean(true);
OSBoolean* const kOSBooleanFalse = makeBoolean(false);

OSBoolean* OSBoolean::withBoolean(bool value)
{
    return value ? kOSBooleanTrue : kOSBooleanFalse;
}

bool OSBoolean::isEqualTo(const OSObject* anObject) const
{
    // withBoolean() hands out just the two singletons, so identity is equality.
    return anObject == this;
}

bool OSBoolean::serialize(OSSerialize* s) const
{
    return s->addString(m_value ? "<true/>" : "<false/>");
}

// ---- OSData --------------------------------------------------------------------------------------

OSData* OSData::withBytes(const void* bytes, unsigned int numBytes)
{
    // A null pointer is accepted with a zero count and gives an empty object; withData() depends
    // on this, as an empty vector's data() may be null.
    if (!bytes && numBytes)
        return nullptr;
    auto* d = OSTypeAlloc(OSData);
    if (d && numBytes)
        d->m_bytes.assign(static_cast<const std::uint8_t*>(bytes), static_cast<const std::uint8_t*>(bytes) + numBytes);
    return d;
}

OSData* OSData::withCapacity(unsigned int capacity)
{
    auto* d = OSTypeAlloc(OSData);
    // Reserves room only; the length stays 0 until bytes are appended.
    if (d)
        d->m_bytes.reserve(capacity);
    return d;
}

OSData* OSData::withData(const OSData* other)
{
    return other ? withBytes(other->m_bytes.data(), other->getLength()) : nullptr;
}

OSData* OSData::withBytesNoCopy(void* bytes, unsigned int numBytes)
{
    return withBytes(bytes, numBytes);
}

const void* OSData::getBytesNoCopy(unsigned int start, unsigned int numBytes) const
{
    // The room left is computed by subtraction, after start is known to be within the data, so a
    // large start plus numBytes cannot wrap past the check. With 10 bytes, start 8 and numBytes 4,
    // 4 exceeds the 2 left and the result is null. An empty range gives null too.
    if (numBytes == 0 || start > m_bytes.size() || numBytes > m_bytes.size() - start)
        return nullptr;
    return m_bytes.data() + start;
}

bool OSData::appendBytes(const void* bytes, unsigned int numBytes)
{
    if (!numBytes)
        return true;
    if (bytes) {
        const auto* b = static_cast<const std::uint8_t*>(bytes);
        m_bytes.insert(m_bytes.end(), b, b + numBytes);
    } else {
        m_bytes.resize(m_bytes.size() + numBytes, 0); // the kernel appends zeroes for a null source
    }
    return true;
}

bool OSData::appendBytes(const OSData* other)
{
    if (!other)
        return false;
    // A vector must not insert a range of its own elements, since growing may move them while they
    // are being read.
    const std::vector<std::uint8_t> copy = other->m_bytes; // other may be this
    m_bytes.insert(m_bytes.end(), copy.begin(), copy.end());
    return true;
}

bool OSData::isEqualTo(const OSObject* anObject) const
{
    const auto* other = OSDynamicCast(OSData, anObject);
    return other && isEqualTo(other);
}

bool OSData::isEqualTo(const OSData* aData) const
{
    return aData && aData->m_bytes == m_bytes;
}

bool OSData::isEqualTo(const void* bytes, unsigned int numBytes) const
{
    // The length is compared first, so memcmp never reads past the stored bytes. For two empty
    // ranges it is skipped, which lets `bytes` be null.
    return numBytes == m_bytes.size() && (numBytes == 0 || std::memcmp(bytes, m_bytes.data(), numBytes) == 0);
}

bool OSData::serialize(OSSerialize* s) const
{
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    // Base64: each group of three bytes becomes a 24-bit number, cut into four 6-bit indexes into
    // the alphabet. Missing bytes at the end count as 0 and their characters become padding. The
    // single byte 0x4D gives 0x4D0000, indexes 19 and 16, and so "TQ==".
    for (std::size_t i = 0; i < m_bytes.size(); i += 3) {
        const std::uint32_t b0 = m_bytes[i];
        const std::uint32_t b1 = i + 1 < m_bytes.size() ? m_bytes[i + 1] : 0;
        const std::uint32_t b2 = i + 2 < m_bytes.size() ? m_bytes[i + 2] : 0;
        const std::uint32_t triple = (b0 << 16) | (b1 << 8) | b2;
        text += alphabet[(triple >> 18) & 63];
        text += alphabet[(triple >> 12) & 63];
        text += i + 1 < m_bytes.size() ? alphabet[(triple >> 6) & 63] : '=';
        text += i + 2 < m_bytes.size() ? alphabet[triple & 63] : '=';
    }
    return s->addXMLStartTag(this, "data") && s->addString(text.c_str()) && s->addXMLEndTag("data");
}

// ---- OSArray -------------------------------------------------------------------------------------

OSArray* OSArray::withCapacity(unsigned int capacity)
{
    auto* a = OSTypeAlloc(OSArray);
    if (a)
        a->m_objects.reserve(capacity);
    return a;
}

OSArray* OSArray::withObjects(const OSObject* objects[], unsigned int count, unsigned int capacity)
{
    if (!objects && count)
        return nullptr;
    // The capacity only reserves space: the larger of the two figures is used, and the array can
    // grow beyond it.
    auto* a = withCapacity(std::max(count, capacity));
    for (unsigned int i = 0; a && i < count; ++i) {
        // A null element makes setObject() fail. Releasing the array then also drops the
        // references taken on the elements before it, so a failed call leaves no counts raised.
        if (!a->setObject(objects[i])) {
            a->release();
            return nullptr;
        }
    }
    return a;
}

OSArray* OSArray::withArray(const OSArray* array, unsigned int capacity)
{
    if (!array)
        return nullptr;
    auto* a = withCapacity(std::max(array->getCount(), capacity));
    if (a)
        a->merge(array);
    return a;
}

bool OSArray::setObject(const OSObject* anObject)
{
    return setObject(getCount(), anObject);
}

bool OSArray::setObject(unsigned int index, const OSObject* anObject)
{
    if (!anObject || index > m_objects.size())
        return false;
    // Retained only after the checks, so a refused insertion leaves the object's count as it was.
    anObject->retain();
    m_objects.insert(m_objects.begin() + index, anObject);
    haveUpdated();
    return true;
}

bool OSArray::merge(const OSArray* otherArray)
{
    if (!otherArray)
        return false;
    const std::vector<const OSObject*> copy = otherArray->m_objects; // otherArray may be this
    // Each append retains the element and advances the stamp, so merging a non-empty array
    // invalidates iterators on this one, while merging an empty array does not.
    for (const OSObject* o : copy)
        setObject(o);
    return true;
}

void OSArray::replaceObject(unsigned int index, const OSObject* anObject)
{
    if (!anObject || index >= m_objects.size())
        return;
    // The new object is retained before the old one is released, because both may be the same
    // object and the slot may hold its last reference.
    anObject->retain();
    const OSObject* old = m_objects[index];
    m_objects[index] = anObject;
    haveUpdated();
    old->release();
}

void OSArray::removeObject(unsigned int index)
{
    if (index >= m_objects.size())
        return;
    const OSObject* old = m_objects[index];
    m_objects.erase(m_objects.begin() + index);
    haveUpdated();
    // Released last: this may free the object and run its cleanup, which then finds the array
    // already without it.
    old->release();
}

OSObject* OSArray::getObject(unsigned int index) const
{
    return index < m_objects.size() ? const_cast<OSObject*>(m_objects[index]) : nullptr;
}

OSObject* OSArray::getLastObject() const
{
    return m_objects.empty() ? nullptr : const_cast<OSObject*>(m_objects.back());
}

unsigned int OSArray::getNextIndexOfObject(const OSObject* anObject, unsigned int index) const
{
    for (unsigned int i = index; i < m_objects.size(); ++i) {
        if (m_objects[i] == anObject)
            return i;
    }
    return static_cast<unsigned int>(-1);
}

void OSArray::flushCollection()
{
    std::vector<const OSObject*> old;
    // The swap empties the array before anything is released, so cleanup code run by a release
    // never sees a list of objects partly gone. The stamp advances even if the array was already
    // empty.
    old.swap(m_objects);
    haveUpdated();
    for (const OSObject* o : old)
        o->release();
}

bool OSArray::isEqualTo(const OSObject* anObject) const
{
    const auto* other = OSDynamicCast(OSArray, anObject);
    return other && isEqualTo(other);
}

bool OSArray::isEqualTo(const OSArray* anArray) const
{
    if (!anArray || anArray->getCount() != getCount())
        return false;
    for (std::size_t i = 0; i < m_objects.size(); ++i) {
        // Compares position by position through the element's own isEqualTo(), so nested
        // containers are compared by content and order matters.
        if (!m_objects[i]->isEqualTo(anArray->m_objects[i]))
            return false;
    }
    return true;
}

bool OSArray::serialize(OSSerialize* s) const
{
    if (!s->addXMLStartTag(this, "array"))
        return false;
    for (const OSObject* o : m_objects) {
        if (!o->serialize(s))
            return false;
    }
    return s->addXMLEndTag("array");
}

void OSArray::free()
{
    // Gives back the references to the elements before the base class disposes of the array.
    flushCollection();
    OSCollection::free();
}

// ---- OSDictionary --------------------------------------------------------------------------------

OSDictionary* OSDictionary::withCapacity(unsigned int capacity)
{
    auto* d = OSTypeAlloc(OSDictionary);
    if (d)
        d->m_entries.reserve(capacity);
    return d;
}

OSDictionary* OSDictionary::withDictionary(const OSDictionary* dict, unsigned int capacity)
{
    if (!dict)
        return nullptr;
    auto* d = withCapacity(std::max(dict->getCount(), capacity));
    if (d)
        d->merge(dict);
    return d;
}

// Searches linearly and returns the entry count when the key is absent, so callers must test the
// result before using it as an index. `key` must not be null, as isEqualTo() would then match
// nothing.
std::size_t OSDictionary::indexOf(const char* key) const
{
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        if (m_entries[i].first->isEqualTo(key))
            return i;
    }
    return m_entries.size();
}

bool OSDictionary::setObject(const OSSymbol* aKey, const OSObject* anObject)
{
    if (!aKey || !anObject)
        return false;
    // Taken before the old object is released below, so setting a key to the object it already
    // holds cannot free it.
    anObject->retain();
    const std::size_t i = indexOf(aKey->getCStringNoCopy());
    if (i < m_entries.size()) {
        const OSObject* old = m_entries[i].second;
        // The existing key and its position are kept and no key reference is taken. After adding a
        // and b, replacing a still iterates as a, b.
        m_entries[i].second = anObject;
        haveUpdated();
        old->release();
        return true;
    }
    // The dictionary takes its own key reference only for a new entry; the caller's reference is
    // untouched.
    aKey->retain();
    m_entries.emplace_back(aKey, anObject);
    haveUpdated();
    return true;
}

bool OSDictionary::setObject(const OSString* aKey, const OSObject* anObject)
{
    if (!aKey)
        return false;
    // The symbol arrives with a reference owned by this function. It is released after the call
    // whether or not the entry was stored, since a stored entry holds its own.
    const OSSymbol* symbol = OSSymbol::withString(aKey);
    const bool ok = setObject(symbol, anObject);
    if (symbol)
        symbol->release();
    return ok;
}

bool OSDictionary::setObject(const char* aKey, const OSObject* anObject)
{
    if (!aKey)
        return false;
    const OSSymbol* symbol = OSSymbol::withCString(aKey);
    const bool ok = setObject(symbol, anObject);
    if (symbol)
        symbol->release();
    return ok;
}

void OSDictionary::removeObject(const char* aKey)
{
    if (!aKey)
        return;
    const std::size_t i = indexOf(aKey);
    if (i == m_entries.size())
        return;
    // A copy of the pair keeps both pointers after erase() destroys the slot.
    auto entry = m_entries[i];
    m_entries.erase(m_entries.begin() + static_cast<std::ptrdiff_t>(i));
    haveUpdated();
    entry.second->release();
    // aKey may point into this very symbol's text, as when the caller passes the stored key.
    // Releasing it last, after the lookup is done, keeps that text readable for as long as it is
    // needed.
    entry.first->release();
}

void OSDictionary::removeObject(const OSSymbol* aKey)
{
    if (aKey)
        removeObject(aKey->getCStringNoCopy());
}

void OSDictionary::removeObject(const OSString* aKey)
{
    if (aKey)
        removeObject(aKey->getCStringNoCopy());
}

bool OSDictionary::merge(const OSDictionary* other)
{
    if (!other)
        return false;
    // Merging with itself would change nothing, and returning here also leaves the stamp alone, so
    // iterators stay valid.
    if (other == this)
        return true;
    for (const auto& [key, object] : other->m_entries)
        setObject(key, object);
    return true;
}

OSObject* OSDictionary::getObject(const char* aKey) const
{
    if (!aKey)
        return nullptr;
    const std::size_t i = indexOf(aKey);
    return i < m_entries.size() ? const_cast<OSObject*>(m_entries[i].second) : nullptr;
}

OSObject* OSDictionary::getObject(const OSSymbol* aKey) const
{
    return aKey ? getObject(aKey->getCStringNoCopy()) : nullptr;
}

OSObject* OSDictionary::getObject(const OSString* aKey) const
{
    return aKey ? getObject(aKey->getCStringNoCopy()) : nullptr;
}

void OSDictionary::flushCollection()
{
    std::vector<std::pair<const OSSymbol*, const OSObject*>> old;
    // As with arrays, the entries are detached first and released afterwards, each with one
    // reference for the object and one for the key.
    old.swap(m_entries);
    haveUpdated();
    for (auto& [key, object] : old) {
        object->release();
        key->release();
    }
}

OSObject* OSDictionary::getObjectAtIteratorPosition(unsigned int position) const
{
    return position < m_entries.size() ? const_cast<OSSymbol*>(m_entries[position].first) : nullptr;
}

bool OSDictionary::isEqualTo(const OSObject* anObject) const
{
    const auto* other = OSDynamicCast(OSDictionary, anObject);
    return other && isEqualTo(other);
}

bool OSDictionary::isEqualTo(const OSDictionary* aDictionary) const
{
    if (!aDictionary || aDictionary->getCount() != getCount())
        return false;
    // Order is ignored: a=1, b=2 equals b=2, a=1. Checking one direction is enough, because keys
    // are unique and the counts already match.
    for (const auto& [key, object] : m_entries) {
        const OSObject* theirs = aDictionary->getObject(key);
        if (!theirs || !object->isEqualTo(theirs))
            return false;
    }
    return true;
}

bool OSDictionary::serialize(OSSerialize* s) const
{
    if (!s->addXMLStartTag(this, "dict"))
        return false;
    for (const auto& [key, object] : m_entries) {
        // Each entry is written as a key element followed by the object's own form, in the order
        // of m_entries.
        if (!s->addXMLStartTag(key, "key") || !s->addXMLEscapedString(key->getCStringNoCopy()) || !s->addXMLEndTag("key"))
            return false;
        if (!object->serialize(s))
            return false;
    }
    return s->addXMLEndTag("dict");
}

void OSDictionary::free()
{
    flushCollection();
    OSCollection::free();
}

// ---- OSCollectionIterator ------------------------------------------------------------------------

OSCollectionIterator* OSCollectionIterator::withCollection(const OSCollection* collection)
{
    auto* it = OSTypeAlloc(OSCollectionIterator);
    // A null collection makes the initialiser fail, and the release disposes of an iterator that
    // never got a collection; free() allows for that.
    if (it && !it->initWithCollection(collection)) {
        it->release();
        return nullptr;
    }
    return it;
}

bool OSCollectionIterator::initWithCollection(const OSCollection* collection)
{
    if (!collection || !OSObject::init())
        return false;
    // The reference keeps the collection alive while the iterator exists, even if the caller
    // releases its own.
    collection->retain();
    m_collection = collection;
    // Must follow the assignment of m_collection, whose stamp reset() reads.
    reset();
    return true;
}

void OSCollectionIterator::reset()
{
    // Restarts from the first position and adopts the current stamp, which is how an iterator
    // becomes usable again after a change.
    m_position = 0;
    m_stamp = m_collection ? m_collection->getUpdateStamp() : 0;
}

bool OSCollectionIterator::isValid()
{
    // If the stamp was 4 at reset() and one insertion made it 5, the iterator is invalid, even if
    // the change lay behind its position.
    return m_collection && m_collection->getUpdateStamp() == m_stamp;
}

OSObject* OSCollectionIterator::getNextObject()
{
    // Checked on every call, so a position that a change may have shifted is not used.
    if (!isValid())
        return nullptr;
    OSObject* o = m_collection->getObjectAtIteratorPosition(m_position);
    // The position stays put at the end, so further calls keep returning null.
    if (o)
        ++m_position;
    return o;
}

void OSCollectionIterator::free()
{
    if (m_collection)
        m_collection->release();
    m_collection = nullptr;
    OSIterator::free();
}

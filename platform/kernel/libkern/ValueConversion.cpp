/*
 * Copies property trees between kernel objects and Value, with one recursive function for each
 * direction. toValue tries the kernel classes one after another and copies what it finds;
 * fromValue switches on the kind and builds new objects, passing each child to its parent
 * container. An element with no counterpart is dropped while the rest of its container is still
 * converted, so a result can hold fewer elements than its source.
 */
#include "platform/kernel/libkern/ValueConversion.h"

namespace qsx::kernel {

std::optional<qsx::Value> toValue(const OSObject* object)
{
    if (!object)
        return std::nullopt;
    if (const auto* s = OSDynamicCast(OSString, object))
        return qsx::Value(std::string(s->getCStringNoCopy(), s->getLength()));
    // The number's own width is not carried over: a 32-bit 2 becomes the unsigned value 2, which
    // fromValue turns into a 64-bit number.
    if (const auto* n = OSDynamicCast(OSNumber, object))
        return qsx::Value(static_cast<std::uint64_t>(n->unsigned64BitValue()));
    if (const auto* b = OSDynamicCast(OSBoolean, object))
        return qsx::Value(b->isTrue());
    if (const auto* d = OSDynamicCast(OSData, object)) {
        const auto* bytes = static_cast<const std::uint8_t*>(d->getBytesNoCopy());
        return qsx::Value(qsx::Data(bytes, bytes + d->getLength()));
    }
    if (const auto* a = OSDynamicCast(OSArray, object)) {
        qsx::Array array;
        for (unsigned int i = 0; i < a->getCount(); ++i) {
            // A skipped element leaves no gap, so later ones move down: (string, service, number)
            // becomes a two-element array with the number at index 1.
            if (auto v = toValue(a->getObject(i)))
                array.push_back(std::move(*v));
        }
        return qsx::Value(std::move(array));
    }
    if (const auto* d = OSDynamicCast(OSDictionary, object)) {
        qsx::Dictionary dictionary;
        for (unsigned int i = 0; i < d->getCount(); ++i) {
            // Iterating a dictionary by position yields its keys, so each value takes a second
            // lookup.
            const auto* key = static_cast<const OSSymbol*>(d->getObjectAtIteratorPosition(i));
            if (auto v = toValue(d->getObject(key)))
                dictionary.emplace(key->getCStringNoCopy(), std::move(*v));
        }
        return qsx::Value(std::move(dictionary));
    }
    return std::nullopt;
}

OSObject* fromValue(const qsx::Value& value)
{
    switch (value.kind()) {
    case qsx::Value::Kind::Boolean:
        return value.boolValue() ? kOSBooleanTrue : kOSBooleanFalse;
    case qsx::Value::Kind::Integer:
    case qsx::Value::Kind::Unsigned:
        return OSNumber::withNumber(value.uint64Value(), 64);
    case qsx::Value::Kind::String:
        return OSString::withCString(value.string()->c_str());
    case qsx::Value::Kind::Data: {
        const auto& data = *value.data();
        return OSData::withBytes(data.data(), static_cast<unsigned int>(data.size()));
    }
    case qsx::Value::Kind::Array: {
        OSArray* array = OSArray::withCapacity(static_cast<unsigned int>(value.array()->size()));
        if (!array)
            return nullptr;
        for (const auto& element : *value.array()) {
            if (OSObject* o = fromValue(element); o) {
                array->setObject(o);
                // The container took its own reference in setObject, so this drops the one from
                // creation; without it the element would leak.
                o->release();
            }
        }
        return array;
    }
    case qsx::Value::Kind::Dictionary: {
        OSDictionary* dictionary = OSDictionary::withCapacity(static_cast<unsigned int>(value.dictionary()->size()));
        if (!dictionary)
            return nullptr;
        for (const auto& [key, element] : *value.dictionary()) {
            if (OSObject* o = fromValue(element); o) {
                dictionary->setObject(key.c_str(), o);
                o->release();
            }
        }
        return dictionary;
    }
    default:
        return nullptr;
    }
}

} // namespace qsx::kernel

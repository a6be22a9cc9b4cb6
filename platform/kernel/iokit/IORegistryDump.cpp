// The registry as text, for failure messages.
#include "platform/kernel/iokit/IORegistryEntry.h"

#include "platform/kernel/iokit/IORegistryEntryInternal.h"
#include "platform/kernel/iokit/RegistryState.h"
#include "platform/kernel/libkern/OSContainers.h"

#include <algorithm>
#include <sstream>

using qsx::kernel::detail::dataText;
using qsx::kernel::detail::registrySnapshot;

namespace {

// Writes one property value as text, recursing into arrays and dictionaries. The classes are tried
// in order, and a value of some other class is shown by its class name. A registry entry prints as
// class and id only, so a property that points back into the registry does not pull that entry's
// own properties into the output.
void describe(std::ostream& out, const OSObject* value, int depth)
{
    if (!value) {
        out << "null";
        return;
    }
    if (auto* string = OSDynamicCast(const OSString, value)) {
        out << '"' << string->getCStringNoCopy() << '"';
    } else if (auto* number = OSDynamicCast(const OSNumber, value)) {
        out << number->unsigned64BitValue();
    } else if (auto* boolean = OSDynamicCast(const OSBoolean, value)) {
        out << (boolean->isTrue() ? "true" : "false");
    } else if (auto* data = OSDynamicCast(const OSData, value)) {
        out << "<" << data->getLength() << " bytes";
        std::string text = dataText(data);
        // The text is added only when all of it, up to the first NUL, is printable ASCII. Four
        // bytes holding abc and a NUL print as 4 bytes "abc"; binary data shows just its length.
        if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; }))
            out << " \"" << text << "\"";
        out << ">";
    } else if (auto* array = OSDynamicCast(const OSArray, value)) {
        out << "(";
        for (unsigned int i = 0; i < array->getCount(); ++i) {
            if (i)
                out << ", ";
            describe(out, array->getObject(i), depth + 1);
        }
        out << ")";
    } else if (auto* dict = OSDynamicCast(const OSDictionary, value)) {
        out << "{";
        for (unsigned int i = 0; i < dict->getCount(); ++i) {
            // Iterating a dictionary yields its keys, so each value takes a second lookup.
            auto* key = static_cast<const OSSymbol*>(dict->getObjectAtIteratorPosition(i));
            out << (i ? ", " : "") << '"' << key->getCStringNoCopy() << "\"=";
            describe(out, dict->getObject(key), depth + 1);
        }
        out << "}";
    } else if (auto* entry = OSDynamicCast(const IORegistryEntry, value)) {
        // The hex setting stays on the stream until it is changed, so std::dec has to follow or
        // later numbers would print in hex.
        out << "<" << entry->getMetaClass()->getClassName() << " id 0x" << std::hex << entry->getRegistryEntryID()
            << std::dec << ">";
    } else {
        out << "<" << value->getMetaClass()->getClassName() << ">";
    }
}

void dumpPlane(std::ostream& out, IORegistryEntry* top, const IORegistryPlane* plane)
{
    // Not through IORegistryIterator: a dump must not use up the failures a test asked for.
    OSArray* entries = registrySnapshot(top, plane, kIORegistryIterateRecursively);
    for (unsigned int n = 0; n < entries->getCount(); ++n) {
        auto* entry = static_cast<IORegistryEntry*>(entries->getObject(n));
        // Counts the entries between this one and top along first parents. A direct child of top
        // has depth 0 and is indented by 2 spaces, a grandchild by 4. An entry with several
        // parents is indented by its first.
        int depth = 0;
        for (IORegistryEntry* up = entry->getParentEntry(plane); up && up != top; up = up->getParentEntry(plane))
            ++depth;
        out << std::string(2 * depth + 2, ' ') << "+-o " << entry->getName();
        if (const char* location = entry->getLocation())
            out << "@" << location;
        out << "  <class " << entry->getMetaClass()->getClassName() << ", id 0x" << std::hex
            << entry->getRegistryEntryID() << std::dec << ">\n";
        // This is a copy made under the entry's property mutex, so the mutex is not held while
        // printing and other threads may set properties meanwhile. The copy is ours to release.
        OSDictionary* properties = entry->dictionaryWithProperties();
        for (unsigned int i = 0; i < properties->getCount(); ++i) {
            auto* key = static_cast<const OSSymbol*>(properties->getObjectAtIteratorPosition(i));
            out << std::string(2 * depth + 6, ' ') << '"' << key->getCStringNoCopy() << "\" = ";
            describe(out, properties->getObject(key), 0);
            out << "\n";
        }
        properties->release();
    }
    entries->release();
}

} // namespace

// The service plane is always printed, while the device tree section appears only when that plane
// has a root. Both go into one string, so the result can be added to a message as it is.
std::string qsx::kernel::registryDump()
{
    std::ostringstream out;
    out << "Service plane:\n";
    dumpPlane(out, qsx::kernel::registry::root(), gIOServicePlane);
    if (IORegistryEntry* dt = qsx::kernel::registry::deviceTreeRoot()) {
        out << "Device tree:\n";
        dumpPlane(out, dt, gIODTPlane);
    }
    return out.str();
}

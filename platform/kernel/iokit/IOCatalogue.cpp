/*
 * Keeps one process-wide store, behind a mutex, of the dictionaries that driver matching reads.
 * Static BuiltinPersonality objects put maker functions into it before any boot, and
 * resetCatalogue() runs those makers to build the built-in list and start an empty kext list.
 * loadKext() validates a bundle, loads its code and hands its personalities to addPersonality().
 * copyPersonalities() merges both lists into a new array, so a reader can walk it without holding
 * the lock.
 */
#include "platform/kernel/iokit/IOCatalogue.h"

#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/PropertyList.h"
#include "platform/kernel/iokit/IOMatching.h"
#include "platform/kernel/libkern/OSContainers.h"
#include "platform/kernel/libkern/ValueConversion.h"

#include <dlfcn.h>
#include <mutex>
#include <vector>

namespace qsx::kernel {

namespace {

struct Catalogue {
    // Guards the three members below. It isn't recursive, so code that holds it must not call back
    // into the catalogue.
    std::mutex mutex;
    std::vector<PersonalityMaker> makers; // filled at static initialisation, kept for the process
    OSArray* builtin = nullptr;
    OSArray* kexts = nullptr;
};

Catalogue& catalogue()
{
    // Built on first use, because static BuiltinPersonality objects in other source files may run
    // before this file's own statics. It is never deleted, so it stays usable during static
    // destruction too.
    static auto* c = new Catalogue;
    return *c;
}

// Gives null both for an absent key and for a value that is not a string. The characters belong to
// the string object, so they are good only while the dictionary keeps it.
const char* stringValue(const OSDictionary* dict, const char* key)
{
    auto* string = OSDynamicCast(OSString, dict->getObject(key));
    return string ? string->getCStringNoCopy() : nullptr;
}

} // namespace

BuiltinPersonality::BuiltinPersonality(PersonalityMaker make)
{
    auto& c = catalogue();
    std::lock_guard guard(c.mutex);
    c.makers.push_back(make);
}

void resetCatalogue()
{
    auto& c = catalogue();
    std::vector<PersonalityMaker> makers;
    OSArray* oldBuiltin = nullptr;
    OSArray* oldKexts = nullptr;
    {
        // The lock covers only the copying and detaching. The old arrays are released and the
        // makers run outside it, so neither a destructor nor a maker that uses the catalogue can
        // deadlock.
        std::lock_guard guard(c.mutex);
        makers = c.makers;
        oldBuiltin = c.builtin;
        oldKexts = c.kexts;
        c.builtin = nullptr;
        c.kexts = nullptr;
    }
    if (oldBuiltin)
        oldBuiltin->release();
    if (oldKexts)
        oldKexts->release();
    OSArray* builtin = OSArray::withCapacity(8);
    for (PersonalityMaker make : makers)
        if (OSDictionary* personality = make()) {
            // The array takes its own reference, so the one from make() is dropped here. A maker
            // that returns null adds nothing.
            builtin->setObject(personality);
            personality->release();
        }
    std::lock_guard guard(c.mutex);
    c.builtin = builtin;
    c.kexts = OSArray::withCapacity(8);
}

void addPersonality(OSDictionary* personality)
{
    if (!personality)
        return;
    auto& c = catalogue();
    std::lock_guard guard(c.mutex);
    // Lets a personality be added before the first resetCatalogue().
    if (!c.kexts)
        c.kexts = OSArray::withCapacity(8);
    c.kexts->setObject(personality);
}

OSArray* copyPersonalities()
{
    auto& c = catalogue();
    std::lock_guard guard(c.mutex);
    // The array is new but the dictionaries in it are the catalogue's own, so a caller must not
    // modify them.
    OSArray* all = OSArray::withCapacity(16);
    if (c.builtin)
        all->merge(c.builtin);
    if (c.kexts)
        all->merge(c.kexts);
    return all;
}

Result<void> loadKext(const std::string& bundlePath)
{
    auto isFile = [](const std::string& path) {
        auto st = qsx::files::status(qsx::files::HostPath { path });
        return st && st->type == qsx::files::FileType::Regular;
    };
    // Drops one trailing slash, so "/x/A.kext/" gives "/x/A.kext/Contents/Info.plist". Error texts
    // keep the path as the caller wrote it.
    const std::string bundle = bundlePath.ends_with('/') ? bundlePath.substr(0, bundlePath.size() - 1) : bundlePath;
    const std::string infoPath = bundle + "/Contents/Info.plist";
    if (!isFile(infoPath))
        return posixError(DarwinErrno::kENOENT, "no Contents/Info.plist in " + bundlePath);
    auto info = readPropertyListFile(infoPath);
    if (!info)
        return posixError(DarwinErrno::kEINVAL, "unreadable Info.plist in " + bundlePath);

    // This function owns the converted tree, and infoDict, the strings and the listed
    // personalities all point into it. It must therefore live until the last loop is done; each
    // later error return goes through fail(), which releases it.
    OSObject* converted = fromValue(*info);
    auto* infoDict = OSDynamicCast(OSDictionary, converted);
    auto fail = [&](DarwinErrno code, const std::string& why) -> Result<void> {
        if (converted)
            converted->release();
        return posixError(code, why + " (" + bundlePath + ")");
    };
    if (!infoDict)
        return fail(DarwinErrno::kEINVAL, "Info.plist is no dictionary");
    const char* identifier = stringValue(infoDict, "CFBundleIdentifier");
    const char* executable = stringValue(infoDict, "CFBundleExecutable");
    if (!identifier || !executable)
        return fail(DarwinErrno::kEINVAL, "Info.plist lacks CFBundleIdentifier or CFBundleExecutable");
    OSObject* personalitiesValue = infoDict->getObject("IOKitPersonalities");
    auto* personalities = OSDynamicCast(OSDictionary, personalitiesValue);
    if (personalitiesValue && !personalities)
        return fail(DarwinErrno::kEINVAL, "IOKitPersonalities is no dictionary");
    std::vector<OSDictionary*> list;
    // A bundle without personalities skips this loop and the two over the list, so only its code
    // is loaded. Every personality is checked before dlopen, so a malformed one is refused without
    // running any bundle code.
    for (unsigned int i = 0; personalities && i < personalities->getCount(); ++i) {
        auto* key = static_cast<const OSSymbol*>(personalities->getObjectAtIteratorPosition(i));
        auto* personality = OSDynamicCast(OSDictionary, personalities->getObject(key));
        if (!personality || !stringValue(personality, kIOClassKey) || !stringValue(personality, kIOProviderClassKey))
            return fail(DarwinErrno::kEINVAL,
                std::string("personality ") + key->getCStringNoCopy() + " lacks IOClass or IOProviderClass");
        list.push_back(personality);
    }

    const std::string binary = bundle + "/Contents/MacOS/" + executable;
    if (!isFile(binary))
        return fail(DarwinErrno::kENOENT, "no executable " + binary);
    // Loading runs the kext's static initialisers, which register its classes.
    void* handle = ::dlopen(binary.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror() may return null, hence the fallback text.
        const char* why = ::dlerror();
        return fail(DarwinErrno::kENOEXEC, why ? why : "dlopen failed");
    }
    for (OSDictionary* personality : list) {
        // All classes are looked up before the first personality is added, so a bundle with one
        // good and one unknown class adds neither.
        if (!OSMetaClass::getMetaClassWithName(stringValue(personality, kIOClassKey))) {
            std::string className = stringValue(personality, kIOClassKey);
            ::dlclose(handle);
            return fail(DarwinErrno::kESRCH, "no class " + className + " after loading");
        }
    }
    // The bundle's code stays loaded for the process: objects of its classes may outlive a boot in a
    // test's hands, and a metaclass must outlive its objects.
    for (OSDictionary* personality : list) {
        // The identifier is filled in on a copy, leaving the parsed tree unchanged. The catalogue
        // retains the copy, which outlives the release of the tree below.
        OSDictionary* copy = OSDictionary::withDictionary(personality);
        if (!copy->getObject("CFBundleIdentifier"))
            copy->setObject("CFBundleIdentifier", infoDict->getObject("CFBundleIdentifier"));
        addPersonality(copy);
        copy->release();
    }
    converted->release();
    return {};
}

} // namespace qsx::kernel

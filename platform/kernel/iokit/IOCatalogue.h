#pragma once
// The driver catalogue: the personalities driver matching chooses from (IOService.h has the rules).
//
// Two sources. The kernel's own drivers (the storage stack) declare their personalities with a static
// BuiltinPersonality in their source file; every kernel boot starts from those. Kext bundles loaded at
// boot (loadKext) add theirs; they are dropped at shutdown (the bundle's code stays loaded in the
// process, and loading the same bundle again at the next boot reuses it).
//
// Kext bundles. A folder with Contents/Info.plist (XML property list) holding CFBundleIdentifier,
// CFBundleExecutable and IOKitPersonalities (a dictionary of personalities, each with "IOClass",
// "IOProviderClass", optional "IOProbeScore", "IOMatchCategory" and matching keys), and
// Contents/MacOS/<CFBundleExecutable>, a shared object whose classes register their metaclasses when it
// is loaded. Each personality gets "CFBundleIdentifier" from the bundle when it has none.
#include "platform/core/Result.h"
#include "platform/kernel/libkern/OSObject.h"

#include <string>

class OSArray;
class OSDictionary;

namespace qsx::kernel {

// A personality of a kernel driver. `make` builds the dictionary (the catalogue takes the reference); it
// runs at each boot, not at static initialisation.
using PersonalityMaker = OSDictionary* (*)();
struct BuiltinPersonality {
    explicit BuiltinPersonality(PersonalityMaker make);
};

// Loads a kext bundle: checks Info.plist, dlopen's the executable (RTLD_NOW | RTLD_LOCAL), adds the
// personalities. Errors: ENOENT (no Info.plist or no executable), EINVAL (Info.plist unreadable, no
// CFBundleIdentifier or CFBundleExecutable, IOKitPersonalities not a dictionary, or a personality
// without "IOClass" or "IOProviderClass"), ENOEXEC (dlopen failed; the loader's message is in the
// error's description), ESRCH (a personality's "IOClass" names no class registered after loading).
// A bundle without IOKitPersonalities (a library) only loads its code. Nothing is added on error.
Result<void> loadKext(const std::string& bundlePath);

// Adds one personality (retained by the catalogue) until shutdown.
void addPersonality(OSDictionary* personality);

// A snapshot of every personality, built-in first, then kexts in load order; the caller releases it.
OSArray* copyPersonalities();

// Drops the kexts' personalities and rebuilds the built-in ones (the boot harness calls it).
void resetCatalogue();

} // namespace qsx::kernel

// fuzz-libs: qsxcore
// The machine's SystemVersion.plist as every program reads it to learn the system's version (the
// product's code takes different roads on older systems). A file that holds a version of one to three
// numbers is believed; anything else is passed over for the default, never read as an older system.
// A version read writes back as text that reads as the same version.
#include "fuzz/FuzzSupport.h"
#include "platform/core/OSVersion.h"

#include <cstdlib>

using namespace qsx;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    ::unsetenv(kOperatingSystemVersionEnvironment);
    fuzz::putFile(fuzz::Scratch::path() + kSystemVersionPlistPath, { data, size });
    const OperatingSystemVersion version = operatingSystemVersion();

    std::optional<OperatingSystemVersion> stated;
    if (auto plist = readPropertyList(std::span<const std::uint8_t>(data, size)))
        if (const Value* text = plist->find("ProductVersion"); text && text->string())
            if (auto parsed = parseOperatingSystemVersion(*text->string()))
                stated = *parsed;
    if (stated ? version != *stated : version != kDefaultOperatingSystemVersion)
        fuzz::broken("a version other than the file's or the default", formatOperatingSystemVersion(version));
    if (version.majorVersion < 0 || version.minorVersion < 0 || version.patchVersion < 0)
        fuzz::broken("a negative version number");
    auto again = parseOperatingSystemVersion(formatOperatingSystemVersion(version));
    if (!again || *again != version)
        fuzz::broken("a version that does not read back from its text", formatOperatingSystemVersion(version));
    // The text itself, as the environment would give it.
    if (auto direct = parseOperatingSystemVersion(fuzz::text({ data, size }))) {
        auto back = parseOperatingSystemVersion(formatOperatingSystemVersion(*direct));
        if (!back || *back != *direct)
            fuzz::broken("a version text that does not read back", formatOperatingSystemVersion(*direct));
    }
    return 0;
}

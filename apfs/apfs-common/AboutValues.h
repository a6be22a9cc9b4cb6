#pragma once
// What an application's About window shows, read from a bundle's Info.plist.
#include "platform/core/Bundle.h"

#include <string>

namespace qsx {

struct AboutValues {
    std::string version;   // "CFBundleShortVersionString"
    std::string appName;   // "CFBundleDisplayName", else "CFBundleName"
    std::string copyright; // "NSHumanReadableCopyright"
};

AboutValues aboutValues(const Bundle& bundle = Bundle::main());

} // namespace qsx

// fuzz-libs: qsxpreferences
// A preferences domain's file as every reader and writer of the domain takes it: the programs of the
// machine share these files, so whatever one left, another reads. A read answers what the file holds
// (nothing when it is no dictionary), and setting one key writes back every other key as it was read,
// in the file's own format.
#include "fuzz/FuzzSupport.h"
#include "platform/services/preferences/Preferences.h"

using namespace qsx;
using namespace qsx::prefs;

namespace {

constexpr const char* kDomain = "com.qsx.fuzz";
constexpr const char* kAdded = "com.qsx.fuzz.added";

// The same values; a number that is not one (NaN) equals itself here.
bool same(const Dictionary& a, const Dictionary& b)
{
    return a == b || Value(a).description() == Value(b).description();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string file = fuzz::Scratch::path() + "/Library/Preferences/" + kDomain + ".plist";
    fuzz::putFile(file, { data, size });
    PropertyListFormat format = PropertyListFormat::Binary;
    auto plist = readPropertyList(std::span<const std::uint8_t>(data, size), &format);
    const Dictionary stated = plist && plist->dictionary() ? *plist->dictionary() : Dictionary {};

    const Dictionary read = CFPreferencesCopyMultiple({}, kDomain, kCFPreferencesAnyUser, kCFPreferencesCurrentHost);
    if (!same(read, stated))
        fuzz::broken("a domain read as other than its file holds");

    CFPreferencesSetValue(kAdded, Value(true), kDomain, kCFPreferencesAnyUser, kCFPreferencesCurrentHost);
    if (!CFPreferencesSynchronize(kDomain, kCFPreferencesAnyUser, kCFPreferencesCurrentHost)) {
        // What cannot be written stays with this process; the next input starts afresh.
        CFPreferencesSetValue(kAdded, Value(), kDomain, kCFPreferencesAnyUser, kCFPreferencesCurrentHost);
        (void)CFPreferencesSynchronize(kDomain, kCFPreferencesAnyUser, kCFPreferencesCurrentHost);
        return 0;
    }
    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> written { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
    PropertyListFormat writtenFormat = PropertyListFormat::Binary;
    auto back = readPropertyList(std::span<const std::uint8_t>(written), &writtenFormat);
    if (!back || !back->dictionary())
        fuzz::broken("setting a key left a file that reads as no dictionary");
    Dictionary expected = stated;
    expected[kAdded] = Value(true);
    if (!same(*back->dictionary(), expected))
        fuzz::broken("setting a key changed the others");
    if (plist && plist->dictionary() && writtenFormat != format)
        fuzz::broken("setting a key changed the file's format");
    return 0;
}

/*
 * Collects the About texts of one bundle, with a second choice for the name alone.
 */
#include "AboutValues.h"

namespace qsx {

AboutValues aboutValues(const Bundle& bundle)
{
    AboutValues values;
    values.version = bundle.stringForInfoDictionaryKey("CFBundleShortVersionString");
    values.appName = bundle.stringForInfoDictionaryKey("CFBundleDisplayName");
    // A display name that is present but blank also falls back.
    if (values.appName.empty())
        values.appName = bundle.stringForInfoDictionaryKey("CFBundleName");
    values.copyright = bundle.stringForInfoDictionaryKey("NSHumanReadableCopyright");
    return values;
}

} // namespace qsx

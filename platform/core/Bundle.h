#pragma once
// Bundles: a folder "<name>.app" (or any folder) holding Contents/Info.plist, Contents/MacOS/<program>
// and Contents/Resources/, with string tables in Contents/Resources/<language>.lproj/<table>.strings
// (property lists: a dictionary of key -> text, XML or binary).
//
// The main bundle is the one the running program lies in (its executable at Contents/MacOS/), found
// through /proc/self/exe; a program outside a bundle has its own folder as main bundle, with no
// Info.plist. Tests may point it elsewhere.
//
// Errors: nothing here fails loudly. A missing or unreadable Info.plist gives no values, a missing
// table or key gives the default (or the key itself when the default is empty, as the window system
// does), a missing resource gives nullopt.
#include "platform/core/Value.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qsx {

class Bundle {
public:
    explicit Bundle(std::string path); // the bundle's folder (host path)
    static const Bundle& main();
    static void setMainForTesting(const std::string& path);

    const std::string& bundlePath() const { return m_path; }
    // Info.plist's dictionary (empty when missing) and one of its values.
    const Dictionary& infoDictionary() const;
    std::optional<Value> objectForInfoDictionaryKey(std::string_view key) const;
    std::string stringForInfoDictionaryKey(std::string_view key) const; // "" when missing or not a string

    // The text for `key` in `table` ("Localizable" when empty) of the development language ("en",
    // then "English", then "Base"); `defaultValue` when missing, or `key` when that is empty too.
    std::string localizedString(std::string_view key, std::string_view defaultValue = {}, std::string_view table = {}) const;
    // Contents/Resources/<name>.<type> (or <name> alone when `type` is empty) if it exists; the
    // language folders are searched after Resources itself.
    std::optional<std::string> pathForResource(std::string_view name, std::string_view type) const;
    std::string resourcePath() const; // Contents/Resources

private:
    struct Cache;
    std::string m_path;
    std::shared_ptr<Cache> m_cache;
};

} // namespace qsx

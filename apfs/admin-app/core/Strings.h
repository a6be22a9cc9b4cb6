#pragma once
// The application's texts: the main bundle's "Localizable" table, keyed by the English text (or a
// key such as "FROZEN"), empty default, so a key the table lacks reads as itself.
#include <string>
#include <string_view>

namespace qsx::app {

std::string localized(std::string_view key);

} // namespace qsx::app

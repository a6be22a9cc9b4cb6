#pragma once
// The web-help address every help button opens.
#include "platform/core/Value.h"

#include <optional>

namespace qsx::app {

// The help redirector's address with the product's query (the "%" of the query percent-encoded once
// more, as URL components encode a plain query); nullopt when the base address cannot be parsed.
std::optional<Url> qsxWebHelpRedirectorURL();

} // namespace qsx::app

#pragma once
// Names as HFS+ stores and orders them. A name on disk is UTF-16 in the format's decomposed form:
// Unicode canonical decomposition, except that the characters of U+2000-U+2FFF, U+F900-U+FAFF and
// U+2F800-U+2FAFF are kept as they are (the format froze its decomposition before those ranges were
// settled, and a volume written otherwise would not be found by other readers).
//
// Catalog keys compare names in one of two orders, chosen per volume by the catalog's key compare type:
// case folding (0xCF, HFS+): ignorable characters skipped, each unit mapped through the format's
// lower-case table, then compared as unsigned units, a shorter name first when one is a prefix of the
// other (so the empty name ranks first), NUL ranking after every character; binary (0xBC, HFSX):
// unsigned units as they are. The volume code and the driver's catalog lookup both use this one
// implementation, so that they can never disagree about where a key belongs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qsx::hfs {

int compareCatalogNames(bool caseFolding, std::u16string_view a, std::u16string_view b);

// The unit a name's unit stands for under case folding: 0 for an ignorable unit, 0xFFFF for NUL.
char16_t foldForCompare(char16_t unit);

// UTF-8 to decomposed UTF-16. Invalid UTF-8 gives an empty result; use hfsDecomposeChecked to tell it
// from an empty name.
std::u16string hfsDecompose(std::string_view utf8);
std::optional<std::u16string> hfsDecomposeChecked(std::string_view utf8);

// Stored UTF-16 back to UTF-8 (unpaired surrogates become U+FFFD).
std::string hfsToUtf8(std::u16string_view name);

} // namespace qsx::hfs

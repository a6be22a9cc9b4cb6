#pragma once
// The two XML documents of the update check: the request that describes the installed product, and
// the reading of the update service's answer.
//
// The request is declared and encoded "UTF-16" as a Mac writes a document of that encoding: the
// byte-order mark FF FE, then little-endian code units (the byte order of every Mac the tool runs on).
//
// The answer comes from outside and is read strictly: it must be a well-formed XML 1.0 document in
// UTF-8, US-ASCII, ISO-8859-1 or UTF-16 (told by its byte-order mark or first bytes, and agreeing with
// its declaration), without a document type declaration (the only entities are the five predefined
// ones and character references). Anything else is no document. Nothing here throws or allocates
// without bound: the nesting depth is limited.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quiescor {

// The request document for the installed version `version` (UTF-8): the product's major, minor,
// hotfix and build numbers are the first four dot-separated parts of it (empty when missing), and the
// whole string is the version number; `language` names the answer's language (the tool always asks in
// English, QSXControl in its user's). Bytes that are not UTF-8, and characters XML cannot carry, are
// sent as U+FFFD.
std::vector<std::uint8_t> updateRequestDocument(std::string_view version, std::string_view language = "en");

// UTF-8 text as UTF-16 bytes: the byte-order mark FF FE, then little-endian code units; a byte that
// does not belong to a UTF-8 character becomes U+FFFD.
std::vector<std::uint8_t> utf16WithByteOrderMark(std::string_view utf8);

// The text (UTF-8) of the first element the path "/tessarilupdateresult/result" selects: the root
// element "tessarilupdateresult", its first child element "result", both in no namespace; the text
// is all character data inside that element. Nothing when `bytes` is no well-formed document or holds
// no such element.
std::optional<std::string> updateResultText(std::span<const std::uint8_t> bytes);

} // namespace quiescor

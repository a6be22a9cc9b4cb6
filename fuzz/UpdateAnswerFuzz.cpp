// fuzz-libs: qsxcore
// fuzz-sources: hfsplus/legacy-cli/QuiescorUpdateXml.cpp
// The update service's answer, as the command-line update check reads it: any bytes from the network.
// The reader must end on every input without a crash, give text only from a well-formed document, and
// read the same document alike whatever encoding it came in: a document of printable ASCII without
// declaration means the same in UTF-8, behind a UTF-8 byte-order mark and in UTF-16.
#include "fuzz/FuzzSupport.h"
#include "hfsplus/legacy-cli/QuiescorUpdateXml.h"

#include <algorithm>

using namespace qsx;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> bytes(data, size);
    const std::optional<std::string> text = quiescor::updateResultText(bytes);
    if (text && text->find('\r') != std::string::npos)
        fuzz::broken("a carriage return survived line-end normalisation");

    // Printable ASCII and line ends only: bytes with zeros among them may be UTF-16 already.
    const bool ascii = std::all_of(bytes.begin(), bytes.end(),
        [](std::uint8_t b) { return (b >= 0x20 && b < 0x7F) || b == '\t' || b == '\r' || b == '\n'; });
    if (!ascii || fuzz::text(bytes).starts_with("<?xml"))
        return 0;
    const std::vector<std::uint8_t> utf16 = quiescor::utf16WithByteOrderMark(fuzz::text(bytes));
    if (quiescor::updateResultText(utf16) != text)
        fuzz::broken("the document in UTF-16 reads otherwise than in ASCII");
    std::vector<std::uint8_t> marked { 0xEF, 0xBB, 0xBF };
    marked.insert(marked.end(), bytes.begin(), bytes.end());
    if (quiescor::updateResultText(marked) != text)
        fuzz::broken("the document behind a UTF-8 byte-order mark reads otherwise");
    return 0;
}

// fuzz-libs: qsxcore
// Outside bytes as a property list (XML or binary) and as an IPC envelope. Whatever decodes must
// encode again, and decode to the same value: a reader and writer that disagree corrupt stored
// preferences or messages quietly, so a disagreement aborts like a crash.
#include "platform/core/Envelope.h"
#include "platform/core/PropertyList.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

using namespace qsx;

namespace {

[[noreturn]] void disagree(const char* what, const Value& a, const Value& b)
{
    std::fprintf(stderr, "%s\n  first:  %s\n  second: %s\n", what, a.description().c_str(), b.description().c_str());
    std::abort();
}

[[noreturn]] void failed(const char* what, const Value& v)
{
    std::fprintf(stderr, "%s: %s\n", what, v.description().c_str());
    std::abort();
}

void checkPropertyList(std::span<const std::uint8_t> bytes)
{
    auto value = readPropertyList(bytes);
    if (!value)
        return;

    // Binary holds everything a property list read yields, exactly.
    auto binary = writePropertyList(*value, PropertyListFormat::Binary);
    if (!binary)
        failed("a value read from a property list cannot be written as binary", *value);
    auto fromBinary = readPropertyList(*binary);
    if (!fromBinary)
        failed("the binary written cannot be read", *value);
    if (!fromBinary->identical(*value))
        disagree("binary round trip changed the value", *value, *fromBinary);

    // XML may refuse (a NUL character, a date no XML text can spell) and holds whole seconds only;
    // what it writes must read back, and from then on stay as it is.
    auto xml = writePropertyList(*value, PropertyListFormat::Xml);
    if (!xml)
        return;
    auto fromXml = readPropertyList(*xml);
    if (!fromXml)
        failed("the XML written cannot be read", *value);
    auto xmlAgain = writePropertyList(*fromXml, PropertyListFormat::Xml);
    if (!xmlAgain)
        failed("a value read from XML cannot be written as XML", *fromXml);
    auto fromXmlAgain = readPropertyList(*xmlAgain);
    if (!fromXmlAgain || !fromXmlAgain->identical(*fromXml))
        disagree("XML round trip changed the value", *fromXml, fromXmlAgain ? *fromXmlAgain : Value());
}

void checkEnvelope(std::span<const std::uint8_t> bytes)
{
    auto value = decodeEnvelope(bytes, {});
    if (!value)
        return;
    // One encoding per value: what decoded encodes to the very same bytes.
    auto encoded = encodeEnvelope(*value);
    if (!encoded)
        failed("a decoded envelope cannot be encoded", *value);
    if (!encoded->fds.empty() || !std::equal(encoded->bytes.begin(), encoded->bytes.end(), bytes.begin(), bytes.end()))
        failed("re-encoding a decoded envelope gives other bytes", *value);
    auto again = decodeEnvelope(encoded->bytes, {});
    if (!again || !again->identical(*value))
        disagree("envelope round trip changed the value", *value, again ? *again : Value());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::span<const std::uint8_t> bytes(data, size);
    checkPropertyList(bytes);
    checkEnvelope(bytes);
    return 0;
}

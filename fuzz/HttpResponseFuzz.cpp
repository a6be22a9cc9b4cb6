// fuzz-libs: qsxnet
// Outside bytes as an HTTP server's answer, received in pieces as the client reads them. Input: byte 0 =
// piece size - 1, byte 1 = bit 0: the request was HEAD, bit 1: a body limit of 64 bytes instead of the
// default; then the stream. The answer read in pieces must come out as the answer read whole (a parser
// whose result depends on how the network splits the bytes would fail at random), and a whole answer
// must keep the parser's promises: a final status, a body within the limit.
#include "platform/net/HttpResponseParser.h"

#include "fuzz/FuzzSupport.h"

#include <cstdint>
#include <span>

using namespace qsx;
using namespace qsx::net;

namespace {

struct Outcome {
    bool ok = false;
    std::int64_t code = 0;
    HttpResponse response;
};

Outcome read(std::span<const std::uint8_t> stream, std::size_t piece, std::size_t limit, const char* method)
{
    HttpResponseParser parser(limit, method);
    Outcome out;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        if (auto fed = parser.feed(stream.subspan(at, std::min(piece, stream.size() - at))); !fed) {
            out.code = fed.error().code;
            return out;
        }
    }
    if (auto closed = parser.finish(); !closed) {
        out.code = closed.error().code;
        return out;
    }
    if (!parser.complete())
        fuzz::broken("finish() succeeded on an incomplete response");
    out.ok = true;
    out.response = parser.takeResponse();
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const std::size_t piece = std::size_t(data[0]) + 1;
    const char* method = (data[1] & 1) ? "HEAD" : "POST";
    const std::size_t limit = (data[1] & 2) ? 64 : kDefaultMaxResponseBodyBytes;
    const std::span<const std::uint8_t> stream(data + 2, size - 2);

    const Outcome whole = read(stream, stream.empty() ? 1 : stream.size(), limit, method);
    const Outcome pieces = read(stream, piece, limit, method);
    if (whole.ok != pieces.ok || whole.code != pieces.code)
        fuzz::broken("the answer read in pieces ends otherwise than read whole");
    if (!whole.ok)
        return 0;
    const HttpResponse& a = whole.response;
    const HttpResponse& b = pieces.response;
    if (a.status != b.status || a.reason != b.reason || a.headers != b.headers || a.body != b.body)
        fuzz::broken("the answer read in pieces differs from the answer read whole");
    if (a.status < 200 || a.status > 599)
        fuzz::broken("a complete answer without a final status");
    if (a.body.size() > limit)
        fuzz::broken("a body past the limit");
    return 0;
}

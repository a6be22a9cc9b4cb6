// The response parser on its own: each response of the table is fed whole and one byte at a time, and
// both must end the same way, since a server's bytes arrive in whatever pieces the network makes.
#include "platform/net/HttpResponseParser.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

using namespace qsx;
using namespace qsx::net;

namespace {

struct ParserCase {
    const char* name;
    std::string bytes;
    // What the parser makes of them: a status and body, or an error code.
    int status = 0;
    std::string body;
    std::optional<URLError> error = std::nullopt;
    bool needsClose = false; // complete only once the server closes (body framed by the close)
    std::size_t maxBody = 1024;
    const char* method = "POST";
};

// Names the case in test listings instead of its bytes.
void PrintTo(const ParserCase& c, std::ostream* os) { *os << c.name; }

std::vector<ParserCase> parserCases()
{
    const std::string big(2000, 'x');
    return {
        { "ContentLength", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello" },
        { "ErrorStatusIsAResponse", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", 404, "gone" },
        { "BinaryBody", std::string("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n\xff\0\r\n", 42), 200,
            std::string("\xff\0\r\n", 4) },
        { "Chunked",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;name=value\r\nhello\r\n6 \r\n "
            "world\r\n0\r\nX-Trailer: t\r\n\r\n",
            200, "hello world" },
        { "ChunkedWinsOverContentLength",
            "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", 200,
            "ok" },
        { "UntilClose", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nto the end", 200, "to the end", {}, true },
        { "EmptyUntilClose", "HTTP/1.1 500 Internal Server Error\r\n\r\n", 500, "", {}, true },
        { "BareLineFeeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", 200, "ok" },
        { "NoReasonPhrase", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", 200, "" },
        { "InterimAnswerSkipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200,
            "ok" },
        { "NoContentHasNoBody", "HTTP/1.1 204 No Content\r\n\r\n", 204, "" },
        { "HeadHasNoBody", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", 200, "", {}, false, 1024, "HEAD" },
        { "BytesAfterTheResponseIgnored", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA", 200, "ok" },
        { "AgreeingContentLengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\ncontent-length: 2\r\n\r\nok", 200, "ok" },
        { "BodyAtTheLimit", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfour", 200, "four", {}, false, 4 },

        { "GarbageStatusLine", "garbage\r\n\r\n", 0, "", URLError::BadServerResponse },
        { "WrongVersion", "HTTP/2 200 OK\r\n\r\n", 0, "", URLError::BadServerResponse },
        { "StatusTooLow", "HTTP/1.1 099 Low\r\n\r\n", 0, "", URLError::BadServerResponse },
        { "StatusTooHigh", "HTTP/1.1 600 High\r\n\r\n", 0, "", URLError::BadServerResponse },
        { "StatusOfFourDigits", "HTTP/1.1 2000 OK\r\n\r\n", 0, "", URLError::BadServerResponse },
        { "SwitchingProtocols", "HTTP/1.1 101 Switching Protocols\r\n\r\n", 0, "", URLError::BadServerResponse },
        { "FoldedHeader", "HTTP/1.1 200 OK\r\nX-A: a\r\n b\r\n\r\n", 0, "", URLError::BadServerResponse },
        { "HeaderWithoutColon", "HTTP/1.1 200 OK\r\nnot a header\r\n\r\n", 0, "", URLError::BadServerResponse },
        { "SpaceBeforeColon", "HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nok", 0, "", URLError::BadServerResponse },
        { "DisagreeingContentLengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok", 0, "",
            URLError::BadServerResponse },
        { "ContentLengthNotANumber", "HTTP/1.1 200 OK\r\nContent-Length: 2x\r\n\r\nok", 0, "",
            URLError::BadServerResponse },
        { "NegativeContentLength", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", 0, "",
            URLError::BadServerResponse },
        { "UnknownTransferCoding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 0, "",
            URLError::BadServerResponse },
        { "ChunkSizeNotHex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 0, "",
            URLError::BadServerResponse },
        { "ChunkSizeOverflows", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", 0, "",
            URLError::BadServerResponse },
        { "ChunkLongerThanItsSize", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhello\r\n0\r\n\r\n", 0,
            "", URLError::BadServerResponse },
        { "ContentLengthOverTheLimit", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 0, "",
            URLError::DataLengthExceedsMaximum, false, 4 },
        { "ChunkedOverTheLimit",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 0, "",
            URLError::DataLengthExceedsMaximum, false, 4 },
        { "UntilCloseOverTheLimit", "HTTP/1.1 200 OK\r\n\r\n" + big, 0, "", URLError::DataLengthExceedsMaximum },
        { "HeaderSectionTooLong", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(kMaxHeaderBytes, 'h') + "\r\n\r\n", 0, "",
            URLError::DataLengthExceedsMaximum },
        { "ClosedWithoutAnswer", "", 0, "", URLError::NetworkConnectionLost },
        { "ClosedInTheHeaders", "HTTP/1.1 200 OK\r\nContent-", 0, "", URLError::NetworkConnectionLost },
        { "ClosedInTheBody", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", 0, "",
            URLError::NetworkConnectionLost },
        { "ClosedInAChunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", 0, "",
            URLError::NetworkConnectionLost },
        { "ClosedBeforeTheLastChunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", 0, "",
            URLError::NetworkConnectionLost },
    };
}

// Feeds `bytes` in pieces of `piece` bytes (all at once for 0), then closes unless the response is
// whole already; returns the outcome and whether the response was whole before the close.
Result<HttpResponse> run(const ParserCase& c, std::size_t piece, bool& completeBeforeClose)
{
    HttpResponseParser parser(c.maxBody, c.method);
    const auto* data = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
    const std::size_t step = piece == 0 ? c.bytes.size() : piece;
    for (std::size_t at = 0; at < c.bytes.size(); at += step)
        QSX_TRY(parser.feed({ data + at, std::min(step, c.bytes.size() - at) }));
    completeBeforeClose = parser.complete();
    if (!parser.complete())
        QSX_TRY(parser.finish());
    return parser.takeResponse();
}

class HttpResponseParserTable : public ::testing::TestWithParam<ParserCase> { };

TEST_P(HttpResponseParserTable, WholeAndBytewiseFeedsAgree)
{
    const ParserCase& c = GetParam();
    for (std::size_t piece : { std::size_t(0), std::size_t(1) }) {
        SCOPED_TRACE(piece == 0 ? "fed whole" : "fed byte by byte");
        bool completeBeforeClose = false;
        auto result = run(c, piece, completeBeforeClose);
        if (c.error) {
            ASSERT_FALSE(result.ok()) << "status " << result->status;
            EXPECT_TRUE(isURLError(result.error(), *c.error)) << result.error().code;
            continue;
        }
        ASSERT_TRUE(result.ok()) << result.error().code;
        EXPECT_EQ(result->status, c.status);
        EXPECT_EQ(std::string(result->body.begin(), result->body.end()), c.body);
        EXPECT_EQ(completeBeforeClose, !c.needsClose);
    }
}

INSTANTIATE_TEST_SUITE_P(Responses, HttpResponseParserTable, ::testing::ValuesIn(parserCases()),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpResponseParser, KeepsHeadersOfTheFinalResponseInOrder)
{
    HttpResponseParser parser;
    const std::string bytes
        = "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
          "HTTP/1.1 200 Fine\r\nContent-Type: text/xml\r\nX-Two:  spaced value \r\nContent-Length: 0\r\n\r\n";
    ASSERT_TRUE(parser.feed({ reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size() }).ok());
    ASSERT_TRUE(parser.complete());
    const HttpResponse& r = parser.response();
    EXPECT_EQ(r.reason, "Fine");
    EXPECT_EQ(r.headers,
        (std::vector<HttpHeader> {
            { "Content-Type", "text/xml" }, { "X-Two", "spaced value" }, { "Content-Length", "0" } }));
    ASSERT_NE(r.header("content-type"), nullptr);
    EXPECT_EQ(*r.header("content-type"), "text/xml");
    EXPECT_EQ(r.header("Link"), nullptr);
}

TEST(HttpResponseParser, StaysFailedAfterAnError)
{
    HttpResponseParser parser;
    const std::string garbage = "nonsense\r\n";
    const std::string good = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    ASSERT_FALSE(parser.feed({ reinterpret_cast<const std::uint8_t*>(garbage.data()), garbage.size() }).ok());
    auto again = parser.feed({ reinterpret_cast<const std::uint8_t*>(good.data()), good.size() });
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(isURLError(again.error(), URLError::BadServerResponse));
    EXPECT_FALSE(parser.complete());
    auto closed = parser.finish();
    ASSERT_FALSE(closed.ok());
    EXPECT_TRUE(isURLError(closed.error(), URLError::BadServerResponse));
}

} // namespace

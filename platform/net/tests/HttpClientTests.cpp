// The client against the scripted test server: what it sends, and how each kind of answer (or its
// absence) reaches the caller: as a response with its status and body, or as a transport error.
#include "platform/net/HttpClient.h"

#include "platform/core/Errors.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoopDriver.h"
#include "platform/testing/HttpTestServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

using namespace qsx;
using namespace qsx::net;
using qsx::testing::HttpTestServer;
using namespace std::chrono_literals;

namespace {

std::string text(const Data& d) { return { d.begin(), d.end() }; }
Data bytes(std::string_view s) { return { s.begin(), s.end() }; }

// The request the update check makes: a UTF-16 document, whose bytes hold zeros.
HttpRequest updateCheck(const std::string& url)
{
    HttpRequest request;
    request.url = url;
    request.headers = { { "Content-Type", "text/xml; charset=utf-16" } };
    request.body = bytes(std::string_view("\xff\xfe<\0?\0x\0m\0l\0", 12));
    request.timeout = 10s;
    return request;
}

struct ClientCase {
    const char* name;
    HttpTestServer::Answer answer;
    // Expected: a status and body, or an error code.
    int status = 0;
    std::string body;
    std::optional<URLError> error = std::nullopt;
    std::chrono::milliseconds timeout = 10s;
    std::size_t maxBody = kDefaultMaxResponseBodyBytes;
};

// Names the case in test listings instead of its bytes.
void PrintTo(const ClientCase& c, std::ostream* os) { *os << c.name; }

std::vector<ClientCase> clientCases()
{
    using A = HttpTestServer::Answer;
    const std::string chunked
        = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nlate\r\n2\r\nst\r\n0\r\n\r\n";
    return {
        { "Status200WithBody", A::status(200, "<result>latest</result>"), 200, "<result>latest</result>" },
        { "Status404", A::status(404, "missing"), 404, "missing" },
        { "Status500", A::status(500, "broken"), 500, "broken" },
        { "Chunked", A::raw(chunked), 200, "latest" },
        { "ReadToClose", A::raw("HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\nuntil the close"), 200,
            "until the close" },
        { "InterimAnswerFirst", A::raw("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
            200, "ok" },
        { "DelayedWithinTheTimeOut", A::status(200, "slow").after(100ms), 200, "slow" },
        { "GarbageStatusLine", A::raw("\x16\x03\x01 this is not http\r\n\r\n"), 0, "", URLError::BadServerResponse },
        { "ClosesWithoutAnswer", A::closeWithoutAnswer(), 0, "", URLError::NetworkConnectionLost },
        { "ClosesInTheBody", A::raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"), 0, "",
            URLError::NetworkConnectionLost },
        { "BodyOverTheCap", A::status(200, std::string(2000, 'x')), 0, "", URLError::DataLengthExceedsMaximum, 10s,
            1000 },
        { "ChunkedOverTheCap", A::raw(chunked), 0, "", URLError::DataLengthExceedsMaximum, 10s, 5 },
        { "ReadToCloseOverTheCap", A::raw("HTTP/1.0 200 OK\r\n\r\n" + std::string(2000, 'x')), 0, "",
            URLError::DataLengthExceedsMaximum, 10s, 1000 },
        { "NeverAnswers", A::neverAnswer(), 0, "", URLError::TimedOut, 300ms },
        { "AnswersAfterTheTimeOut", A::status(200, "late").after(5s), 0, "", URLError::TimedOut, 300ms },
    };
}

class HttpClientAnswers : public ::testing::TestWithParam<ClientCase> { };

TEST_P(HttpClientAnswers, ReachTheCallerAsResponseOrTransportError)
{
    const ClientCase& c = GetParam();
    HttpTestServer server;
    server.answer(c.answer);
    HttpRequest request = updateCheck(server.url("/CheckFileXml.aspx"));
    request.timeout = c.timeout;
    request.maxResponseBodyBytes = c.maxBody;

    const auto start = std::chrono::steady_clock::now();
    auto result = sendHttpRequestSync(request);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(server.requests().size(), 1u);
    if (c.error) {
        ASSERT_FALSE(result.ok()) << "status " << result->status;
        EXPECT_TRUE(isURLError(result.error(), *c.error))
            << result.error().code << " " << errorDescription(result.error());
        const Value* failing = result.error().userInfo.count(kURLErrorFailingURLStringKey)
            ? &result.error().userInfo.at(kURLErrorFailingURLStringKey)
            : nullptr;
        ASSERT_NE(failing, nullptr);
        EXPECT_EQ(*failing, Value(request.url));
    } else {
        ASSERT_TRUE(result.ok()) << result.error().code << " " << errorDescription(result.error());
        EXPECT_EQ(result->status, c.status);
        EXPECT_EQ(text(result->body), c.body);
    }
    if (c.error == URLError::TimedOut) {
        // Ends at the time-out: not before it, and not much after (the margin only absorbs a busy machine).
        EXPECT_GE(elapsed, c.timeout);
        EXPECT_LT(elapsed, c.timeout + 2s);
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, HttpClientAnswers, ::testing::ValuesIn(clientCases()),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpClient, SendsOnePostWithTheBodyBytesAndItsOwnFraming)
{
    HttpTestServer server;
    server.answer(HttpTestServer::Answer::status(200, "ok"));
    const HttpRequest request = updateCheck(server.url("/CheckFileXml.aspx"));
    ASSERT_TRUE(sendHttpRequestSync(request).ok());

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/CheckFileXml.aspx");
    EXPECT_EQ(r.version, "HTTP/1.1");
    EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(r.header("Content-Type"), "text/xml; charset=utf-16");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(request.body.size()));
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_EQ(r.body, text(request.body));
    // Host first, the caller's header, then the framing: nothing else is added.
    ASSERT_EQ(r.headers.size(), 4u);
    EXPECT_EQ(r.headers[0].first, "Host");
    EXPECT_EQ(r.headers[1].first, "Content-Type");
}

TEST(HttpClient, NameLookupTriesEachAddressOfTheHost)
{
    // "localhost" comes from the hosts file, often as ::1 before 127.0.0.1; the server listens on the
    // IPv4 address only, so an IPv6 address first must be refused and the next one tried.
    HttpTestServer server;
    server.answer(HttpTestServer::Answer::status(200, "by name"));
    auto result
        = sendHttpRequestSync(updateCheck("http://localhost:" + std::to_string(server.port()) + "/CheckFileXml.aspx"));
    ASSERT_TRUE(result.ok()) << errorDescription(result.error());
    EXPECT_EQ(text(result->body), "by name");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("Host"), "localhost:" + std::to_string(server.port()));
}

TEST(HttpClient, RefusedConnectionIsATransportError)
{
    // A socket bound to a port but not listening: connecting to it is refused, and nobody else can
    // take the port while the test holds it.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);

    auto result = sendHttpRequestSync(
        updateCheck("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/CheckFileXml.aspx"));
    ::close(holder);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(isURLError(result.error(), URLError::CannotConnectToHost)) << result.error().code;
    const ErrorObject* underlying = result.error().underlying();
    ASSERT_NE(underlying, nullptr);
    EXPECT_TRUE(isPosixError(*underlying, DarwinErrno::kECONNREFUSED)) << underlying->code;
}

TEST(HttpClient, NameThatCannotResolveIsATransportError)
{
    // A label of 64 characters is longer than DNS allows: the resolver refuses it without asking any
    // server, so no address outside the machine is contacted.
    auto result = sendHttpRequestSync(updateCheck("http://" + std::string(64, 'a') + ".invalid/CheckFileXml.aspx"));
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(isURLError(result.error(), URLError::CannotFindHost))
        << result.error().code << " " << errorDescription(result.error());
}

TEST(HttpClient, RefusedRequestsSendNothing)
{
    HttpTestServer server;
    const std::string port = std::to_string(server.port());
    struct Refusal {
        std::string url;
        std::vector<HttpHeader> headers;
        std::string domain;
        std::int64_t code;
    } refusals[] = {
        { "https://127.0.0.1:" + port + "/CheckFileXml.aspx", {}, kURLErrorDomain,
            std::int64_t(URLError::UnsupportedURL) },
        { "127.0.0.1:" + port + "/CheckFileXml.aspx", {}, kURLErrorDomain, std::int64_t(URLError::BadURL) },
        { server.url("/a b"), {}, kURLErrorDomain, std::int64_t(URLError::BadURL) },
        { server.url(), { { "X-Injected", "a\r\nHost: elsewhere" } }, kPOSIXErrorDomain,
            std::int64_t(DarwinErrno::kEINVAL) },
        { server.url(), { { "Content-Length", "0" } }, kPOSIXErrorDomain, std::int64_t(DarwinErrno::kEINVAL) },
        { server.url(), { { "Bad Name", "x" } }, kPOSIXErrorDomain, std::int64_t(DarwinErrno::kEINVAL) },
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.url);
        HttpRequest request = updateCheck(refusal.url);
        request.headers.insert(request.headers.end(), refusal.headers.begin(), refusal.headers.end());
        auto result = sendHttpRequestSync(request);
        ASSERT_FALSE(result.ok());
        EXPECT_TRUE(isError(result.error(), refusal.domain, refusal.code))
            << result.error().domain << " " << result.error().code;
    }
    EXPECT_EQ(server.closedConnections(), 0u);
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpUrlParsing, TakesHostPortAndPathAndRefusesTheRest)
{
    struct Good {
        const char* url;
        const char* host;
        std::uint16_t port;
        const char* path;
        const char* hostHeader;
    } goods[] = {
        { "http://updates.example/CheckFileXml.aspx", "updates.example", 80, "/CheckFileXml.aspx", "updates.example" },
        { "HTTP://127.0.0.1:8080/CheckFileXml.aspx", "127.0.0.1", 8080, "/CheckFileXml.aspx", "127.0.0.1:8080" },
        { "http://localhost", "localhost", 80, "/", "localhost" },
        { "http://localhost:/", "localhost", 80, "/", "localhost" },
        { "http://host?q=1", "host", 80, "/?q=1", "host" },
        { "http://host/p?q=1#fragment", "host", 80, "/p?q=1", "host" },
        { "http://[::1]:81/x", "::1", 81, "/x", "[::1]:81" },
        { "http://[::1]/x", "::1", 80, "/x", "[::1]" },
    };
    for (const auto& g : goods) {
        SCOPED_TRACE(g.url);
        auto url = parseHttpUrl(g.url);
        ASSERT_TRUE(url.ok()) << errorDescription(url.error());
        EXPECT_EQ(url->host, g.host);
        EXPECT_EQ(url->port, g.port);
        EXPECT_EQ(url->path, g.path);
        EXPECT_EQ(url->hostHeader(), g.hostHeader);
    }
    struct Bad {
        const char* url;
        URLError code;
    } bads[] = {
        { "https://host/", URLError::UnsupportedURL },
        { "ftp://host/", URLError::UnsupportedURL },
        { "file:///etc/passwd", URLError::UnsupportedURL },
        { "host/path", URLError::BadURL },
        { "://host/", URLError::BadURL },
        { "http://", URLError::BadURL },
        { "http:///path", URLError::BadURL },
        { "http://host:0/", URLError::BadURL },
        { "http://host:65536/", URLError::BadURL },
        { "http://host:80x/", URLError::BadURL },
        { "http://host:-1/", URLError::BadURL },
        { "http://user:secret@host/", URLError::BadURL },
        { "http://ho st/", URLError::BadURL },
        { "http://host_name/", URLError::BadURL },
        { "http://.host/", URLError::BadURL },
        { "http://host/a\nb", URLError::BadURL },
        { "http://[::1/", URLError::BadURL },
        { "http://[nonsense]/", URLError::BadURL },
        { "http://[::1]x/", URLError::BadURL },
    };
    for (const auto& b : bads) {
        SCOPED_TRACE(b.url);
        auto url = parseHttpUrl(b.url);
        ASSERT_FALSE(url.ok());
        EXPECT_TRUE(isURLError(url.error(), b.code)) << url.error().code;
    }
}

TEST(HttpClient, CompletionRunsOnTheNamedQueue)
{
    HttpTestServer server;
    server.answer(HttpTestServer::Answer::status(200, "ok"));
    const auto queue = dispatch::Queue::serial("http-client-test");
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result<HttpResponse>> outcome;
    bool onQueue = false;
    sendHttpRequest(updateCheck(server.url("/CheckFileXml.aspx")), queue, [&](Result<HttpResponse> result) {
        std::lock_guard lock(mutex);
        onQueue = queue.isCurrent();
        outcome = std::move(result);
        done.notify_all();
    });
    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, 30s, [&] { return outcome.has_value(); }));
    EXPECT_TRUE(onQueue);
    ASSERT_TRUE(outcome->ok());
    EXPECT_EQ(text((*outcome)->body), "ok");
}

TEST(HttpClient, ToolWaitsInItsRunLoopForTheCompletion)
{
    // As a command-line tool does: start the request, run the main run loop, stop it in the completion.
    HttpTestServer server;
    server.answer(HttpTestServer::Answer::status(404, "missing"));
    dispatch::RunLoopDriver loop;
    ASSERT_TRUE(loop.install());
    std::optional<Result<HttpResponse>> outcome;
    bool onMainThread = false;
    const auto mainThread = std::this_thread::get_id();
    sendHttpRequest(
        updateCheck(server.url("/CheckFileXml.aspx")), dispatch::Queue::main(), [&](Result<HttpResponse> result) {
            onMainThread = std::this_thread::get_id() == mainThread;
            outcome = std::move(result);
            loop.stop();
        });
    // Only a failure would need this: a completion that never comes must not hold the test forever.
    std::atomic<bool> finished { false };
    std::thread guard([&] {
        for (int i = 0; i < 30000 && !finished; ++i)
            std::this_thread::sleep_for(1ms);
        if (!finished)
            loop.stop();
    });
    loop.run();
    finished = true;
    guard.join();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(onMainThread);
    ASSERT_TRUE(outcome->ok());
    EXPECT_EQ((*outcome)->status, 404);
    EXPECT_EQ(text((*outcome)->body), "missing");
}

} // namespace

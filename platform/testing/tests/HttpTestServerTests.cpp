// The scripted HTTP server checked by a client nobody here wrote: curl, run against each kind of
// answer. Skipped where curl is missing.
#include "platform/testing/HttpTestServer.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace qsx::testing;
using namespace std::chrono_literals;

namespace {

struct CurlRun {
    int exitCode = -1;
    std::string output; // the body, then a line with the status code
};

// Posts `body` with curl (never through a proxy) and waits for it to end; the deadline only detects a
// curl that hangs.
CurlRun curlPost(
    const std::string& curl, const std::string& url, const std::string& body, std::vector<std::string> extra = {})
{
    std::vector<std::string> args = { "-s", "-S", "--noproxy", "*", "-o", "-", "-w", "\n%{http_code}", "-H",
        "Content-Type: text/xml; charset=utf-16", "--data-binary", body };
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    PipedChild child(curl.c_str(), args);
    CurlRun run;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (char buffer[4096]; std::chrono::steady_clock::now() < deadline;) {
        pollfd p { child.output(), POLLIN, 0 };
        if (::poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t n = ::read(child.output(), buffer, sizeof buffer);
        if (n <= 0)
            break;
        run.output.append(buffer, static_cast<std::size_t>(n));
    }
    const int status = child.wait();
    run.exitCode = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

struct ServerCase {
    const char* name;
    HttpTestServer::Answer answer;
    int curlExit; // 0 for an answer curl reads; curl's own code for one it refuses
    std::string output; // what curl printed, when it exited with 0
    std::vector<std::string> extra {};
};

void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.name; }

std::vector<ServerCase> serverCases()
{
    using A = HttpTestServer::Answer;
    return {
        { "Status", A::status(200, "<result>latest</result>", { { "Content-Type", "text/xml" } }), 0,
            "<result>latest</result>\n200" },
        { "ErrorStatus", A::status(404, "missing"), 0, "missing\n404" },
        { "Chunked", A::raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nlate\r\n2\r\nst\r\n0\r\n\r\n"),
            0, "latest\n200" },
        { "ReadToClose", A::raw("HTTP/1.0 200 OK\r\n\r\nuntil the close"), 0, "until the close\n200" },
        { "Delayed", A::status(200, "slow").after(200ms), 0, "slow\n200" },
        { "ContinueAsked", A::status(200, "ok"), 0, "ok\n200", { "-H", "Expect: 100-continue" } },
        { "ClosesWithoutAnswer", A::closeWithoutAnswer(), 52, "" }, // curl: empty reply from server
        { "NeverAnswers", A::neverAnswer(), 28, "", { "--max-time", "0.5" } }, // curl: operation timed out
    };
}

class HttpTestServerWithCurl : public ::testing::TestWithParam<ServerCase> { };

TEST_P(HttpTestServerWithCurl, ServesTheScriptedAnswerAndRecordsTheRequest)
{
    const std::string curl = qsx::testing::programOnPath("curl");
    if (curl.empty())
        GTEST_SKIP() << "curl is not installed";
    const ServerCase& c = GetParam();
    HttpTestServer server;
    server.answer(c.answer);

    const auto start = std::chrono::steady_clock::now();
    const CurlRun run = curlPost(curl, server.url("/CheckFileXml.aspx"), "<update/>", c.extra);
    EXPECT_EQ(run.exitCode, c.curlExit) << run.output;
    if (c.curlExit == 0) {
        EXPECT_EQ(run.output, c.output);
    }
    if (c.answer.delay > 0ms) {
        EXPECT_GE(std::chrono::steady_clock::now() - start, c.answer.delay);
    }

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/CheckFileXml.aspx");
    EXPECT_EQ(requests[0].header("content-type"), "text/xml; charset=utf-16");
    EXPECT_EQ(requests[0].body, "<update/>");
    // The connection ends once curl is done with it, even for an answer that never came.
    EXPECT_TRUE(waitUntil([&] { return server.closedConnections() == 1; }, 30s));
}

INSTANTIATE_TEST_SUITE_P(Answers, HttpTestServerWithCurl, ::testing::ValuesIn(serverCases()),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpTestServer, AnswersInTheOrderRequestsArriveAndThen500)
{
    const std::string curl = qsx::testing::programOnPath("curl");
    if (curl.empty())
        GTEST_SKIP() << "curl is not installed";
    HttpTestServer server;
    server.answer(HttpTestServer::Answer::status(200, "first"));
    server.answer(HttpTestServer::Answer::status(503, "second"));
    EXPECT_EQ(curlPost(curl, server.url("/one"), "1").output, "first\n200");
    EXPECT_EQ(curlPost(curl, server.url("/two"), "2").output, "second\n503");
    EXPECT_EQ(curlPost(curl, server.url("/three"), "3").output, "no scripted answer\n500");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "/one");
    EXPECT_EQ(requests[2].body, "3");
}

} // namespace

// The client against a server it was not written with: Python's http.server, started by the test on
// 127.0.0.1 (http_answer_server.py beside this file). Python's own request parser reads what the client
// sends, and its own response writer frames the answers. Skipped where python3 is missing.
#include "platform/net/HttpClient.h"

#include "platform/core/Errors.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

using namespace qsx;
using namespace qsx::net;
using namespace std::chrono_literals;

namespace {

class PythonHttpServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string python = qsx::testing::programOnPath("python3");
        if (python.empty())
            GTEST_SKIP() << "python3 is not installed";
        m_python = python;
        m_server = std::make_unique<qsx::testing::PipedChild>(
            m_python.c_str(), std::vector<std::string> { QSX_HTTP_ANSWER_SERVER });
        // The first line is the port; the deadline only detects a server that does not start.
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p { m_server->output(), POLLIN, 0 };
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char c;
            if (::read(m_server->output(), &c, 1) != 1)
                break;
            line += c;
        }
        m_port = std::atoi(line.c_str());
        ASSERT_GT(m_port, 0) << "the Python server did not say its port: " << line;
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

    std::string m_python;
    std::unique_ptr<qsx::testing::PipedChild> m_server;
    int m_port = 0;
};

std::string hex(const Data& d)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : d) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

TEST_F(PythonHttpServer, ReadsTheRequestAndEachFramingOfTheAnswer)
{
    struct Case {
        const char* path;
        int status;
    } cases[] = {
        { "/status/200", 200 },
        { "/status/404", 404 },
        { "/status/500", 500 },
        { "/chunked", 200 },
        { "/close", 200 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        HttpRequest request;
        request.url = url(c.path);
        request.headers = { { "Content-Type", "text/xml; charset=utf-16" } };
        request.body = { 0xff, 0xfe, '<', 0, '?', 0, 'x', 0, 'm', 0, 'l', 0, '\r', 0, '\n', 0 };
        request.timeout = 30s;
        auto result = sendHttpRequestSync(request);
        ASSERT_TRUE(result.ok()) << errorDescription(result.error());
        EXPECT_EQ(result->status, c.status);
        ASSERT_NE(result->header("Server"), nullptr); // Python's writer, not ours
        const std::string body(result->body.begin(), result->body.end());
        EXPECT_EQ(body,
            "method: POST\npath: " + std::string(c.path) + "\ncontent-type: text/xml; charset=utf-16\ncontent-length: "
                + std::to_string(request.body.size()) + "\nbody: " + hex(request.body) + "\n");
    }
}

TEST_F(PythonHttpServer, UnknownPathIsAnErrorStatusNotATransportError)
{
    HttpRequest request;
    request.url = url("/CheckFileXml.aspx");
    request.timeout = 30s;
    auto result = sendHttpRequestSync(request);
    ASSERT_TRUE(result.ok()) << errorDescription(result.error());
    EXPECT_EQ(result->status, 404);
}

} // namespace

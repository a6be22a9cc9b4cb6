#pragma once
// An HTTP server on 127.0.0.1 with scripted answers, for the tests of HTTP clients. No test ever needs
// a real address: point the client at url("/path").
//
//     HttpTestServer server;
//     server.answer(HttpTestServer::Answer::status(404, "missing"));
//     ... run the client against server.url("/CheckFileXml.aspx") ...
//     EXPECT_EQ(server.requests().at(0).header("Content-Type"), "text/xml; charset=utf-16");
//
// It listens on a free port from construction to destruction. Each connection is served on a thread
// of its own: the server reads one request (request line, header fields, a body of the length
// "Content-Length" gives; "Expect: 100-continue" is answered with 100 Continue), records it, and answers
// it with the next scripted answer, in the order the requests arrived, whatever connection they came
// on. An answer is one of:
//   status(code, body)      a whole HTTP/1.1 response with that status and "Content-Length", then close;
//   raw(bytes)              exactly these bytes, then close: chunked bodies, bodies framed by the
//                           close, interim answers, garbage;
//   closeWithoutAnswer()    close at once;
//   neverAnswer()           send nothing and keep the connection open until the client closes it or the
//                           server is destroyed.
// after(delay) on an answer holds it back that long (real time: it stands for a slow server, which a
// client's real-time time-out measures) before it is sent. With the script used up, a request gets 500
// with the body "no scripted answer". A connection that closes before a whole request arrived is not
// recorded and uses no answer.
//
// Request bodies must come with "Content-Length": a chunked request body is recorded as it stood when
// the header section ended (empty) and answered like any other; no client under test sends one.
//
// Error contract: construction throws std::runtime_error when it cannot listen (a setup fault that must
// not pass silently). Destruction closes every connection and joins every thread.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qsx::testing {

class HttpTestServer {
public:
    struct Answer {
        enum class Kind { Bytes, CloseWithoutAnswer, NeverAnswer };
        Kind kind = Kind::Bytes;
        std::string bytes;
        std::chrono::milliseconds delay { 0 };

        static Answer status(
            int code, std::string_view body = {}, std::vector<std::pair<std::string, std::string>> headers = {});
        static Answer raw(std::string bytes);
        static Answer closeWithoutAnswer();
        static Answer neverAnswer();
        Answer after(std::chrono::milliseconds d) &&
        {
            delay = d;
            return std::move(*this);
        }
    };

    struct Request {
        std::string method;
        std::string target; // as on the request line: path and query
        std::string version;
        std::vector<std::pair<std::string, std::string>> headers; // in order, as received
        std::string body;

        // The first header of that name (compared without regard to case), or nullopt.
        std::optional<std::string> header(std::string_view name) const;
    };

    HttpTestServer();
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    std::uint16_t port() const { return m_port; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path = "/") const;

    // Appends to the script.
    void answer(Answer answer);

    // Every whole request so far, in order of arrival.
    std::vector<Request> requests() const;
    // Waits until `count` requests have arrived; false after `limit` (a limit that only detects failure).
    bool waitForRequests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    // How many connections have ended (closed by the client or by the server's answer).
    std::size_t closedConnections() const;

private:
    void acceptLoop();
    void serve(int fd);
    std::optional<Request> readRequest(int fd);
    bool stopping() const;

    int m_listenFd = -1;
    int m_stopFd = -1; // an eventfd: readable once the server stops, which wakes every wait
    std::uint16_t m_port = 0;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_stopping = false;
    std::deque<Answer> m_script;
    std::vector<Request> m_requests;
    std::size_t m_closed = 0;
    std::vector<std::thread> m_connections;
    std::thread m_acceptor;
};

} // namespace qsx::testing

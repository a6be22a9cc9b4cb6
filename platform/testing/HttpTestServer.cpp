/*
 * One thread accepts loopback connections and starts a thread for each, which reads one request,
 * logs it, takes the next scripted answer and closes the socket. The script, the request log, the
 * closed count and the stop flag are shared under m_mutex, and m_changed announces changes to the
 * last three. Stopping needs two signals: the flag ends waits on m_changed, while m_stopFd wakes
 * threads blocked in poll. Nobody reads that eventfd, so one write keeps it readable for them all.
 * Answers must be queued before the requests meant to use them, because an empty script yields the
 * 500 at once.
 */
#include "platform/testing/HttpTestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace qsx::testing {

namespace {

// Codes outside the list share one phrase, so status(418) begins with "HTTP/1.1 418 Status".
const char* reasonPhrase(int code)
{
    switch (code) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

bool sameIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        // tolower is undefined for negative values other than EOF, which a plain char above 0x7F
        // can be; hence the casts.
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// The result is a view into the argument's storage, so a caller that keeps it must copy it.
std::string_view trimmedValue(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

void sendWhole(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        // send may take only part of the bytes, so the loop goes on with the rest. Without
        // MSG_NOSIGNAL, a client that has already closed would raise SIGPIPE and by default end
        // the whole test program.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // the client went away; nothing to answer
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Checked before each read, not after, so the buffer can pass it by up to one 4096-byte chunk. It
// does not bound the body.
constexpr std::size_t kMaxRequestHeaderBytes = 64 * 1024;

// Waits until `fd` is readable or the server stops; false when it stops.
bool waitReadable(int fd, int stopFd)
{
    for (;;) {
        pollfd fds[2] = { { fd, POLLIN, 0 }, { stopFd, POLLIN, 0 } };
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // Stopping wins when both descriptors are ready. A hang-up or error on fd also counts as
        // readable, and the recv that follows reports it.
        return !fds[1].revents;
    }
}

} // namespace

HttpTestServer::Answer HttpTestServer::Answer::status(
    int code, std::string_view body, std::vector<std::pair<std::string, std::string>> headers)
{
    std::string out = "HTTP/1.1 " + std::to_string(code) + " " + reasonPhrase(code) + "\r\n";
    for (const auto& [name, value] : headers)
        out += name + ": " + value + "\r\n";
    // status(404, "missing") ends up as "HTTP/1.1 404 Not Found", then "Content-Length: 7",
    // "Connection: close", an empty line and the body. Both fields are added regardless of
    // `headers`, so a caller who passes one of them sends it twice.
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    out += body;
    return Answer { Kind::Bytes, std::move(out), {} };
}

HttpTestServer::Answer HttpTestServer::Answer::raw(std::string bytes)
{
    return Answer { Kind::Bytes, std::move(bytes), {} };
}
HttpTestServer::Answer HttpTestServer::Answer::closeWithoutAnswer()
{
    return Answer { Kind::CloseWithoutAnswer, {}, {} };
}
HttpTestServer::Answer HttpTestServer::Answer::neverAnswer() { return Answer { Kind::NeverAnswer, {}, {} }; }

std::optional<std::string> HttpTestServer::Request::header(std::string_view name) const
{
    for (const auto& [n, v] : headers)
        if (sameIgnoringCase(n, name))
            return v;
    return std::nullopt;
}

HttpTestServer::HttpTestServer()
{
    // Network sockets, not files: the file layer's rule (platform/core/Files.h) is not about them.
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    m_stopFd = ::eventfd(0, EFD_CLOEXEC);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free one; getsockname below writes the choice back into
    // `address`.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (m_listenFd < 0 || m_stopFd < 0 || ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(m_listenFd, 16) != 0
        || ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Taken before the closes, which may overwrite errno. They are done by hand because the
        // destructor does not run when a constructor throws.
        const std::string why = std::strerror(errno);
        if (m_listenFd >= 0)
            ::close(m_listenFd);
        if (m_stopFd >= 0)
            ::close(m_stopFd);
        throw std::runtime_error("HttpTestServer cannot listen on 127.0.0.1: " + why);
    }
    m_port = ntohs(address.sin_port);
    // Started last, since the loop uses both descriptors at once. Clients that connect earlier
    // wait in the listen backlog.
    m_acceptor = std::thread([this] { acceptLoop(); });
}

HttpTestServer::~HttpTestServer()
{
    {
        // Setting the flag under the mutex keeps a waiter from missing the wake-up between testing
        // its condition and going to sleep.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    const std::uint64_t one = 1;
    (void)!::write(m_stopFd, &one, sizeof one); // an eventfd write of 1 cannot fail short of overflow
    // Both descriptors stay open until every thread is joined, because the threads poll them to
    // the end.
    m_acceptor.join();
    for (auto& t : m_connections) // the acceptor has ended: nobody adds to the list any more
        t.join();
    ::close(m_listenFd);
    ::close(m_stopFd);
}

std::string HttpTestServer::url(std::string_view path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path);
}

void HttpTestServer::answer(Answer answer)
{
    std::lock_guard lock(m_mutex);
    m_script.push_back(std::move(answer));
}

std::vector<HttpTestServer::Request> HttpTestServer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

bool HttpTestServer::waitForRequests(std::size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return m_requests.size() >= count; });
}

std::size_t HttpTestServer::closedConnections() const
{
    std::lock_guard lock(m_mutex);
    return m_closed;
}

bool HttpTestServer::stopping() const
{
    std::lock_guard lock(m_mutex);
    return m_stopping;
}

void HttpTestServer::acceptLoop()
{
    for (;;) {
        pollfd fds[2] = { { m_listenFd, POLLIN, 0 }, { m_stopFd, POLLIN, 0 } };
        // After EINTR the revents are still zero, so the pass falls through to the `continue`
        // below and polls again.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard lock(m_mutex);
        // Finished threads stay in the list until the destructor joins them.
        m_connections.emplace_back([this, fd] { serve(fd); });
    }
}

std::optional<HttpTestServer::Request> HttpTestServer::readRequest(int fd)
{
    std::string buffer;
    char chunk[4096];
    std::size_t headerEnd = std::string::npos;
    auto readMore = [&]() -> bool {
        if (!waitReadable(fd, m_stopFd))
            return false;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        // An interrupted recv counts as success with nothing added, so the caller's loop simply
        // asks again.
        if (n <= 0)
            return n < 0 && errno == EINTR;
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    };
    // Each pass searches the whole buffer, so a terminator split across two reads is still found.
    while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > kMaxRequestHeaderBytes || !readMore())
            return std::nullopt;
    }
    Request request;
    // A view into `buffer`: everything taken from it must be copied before the erase below.
    std::string_view head(buffer.data(), headerEnd);
    const std::size_t lineEnd = head.find("\r\n");
    const std::string_view requestLine = head.substr(0, lineEnd);
    const std::size_t firstSpace = requestLine.find(' ');
    const std::size_t lastSpace = requestLine.rfind(' ');
    if (firstSpace == std::string_view::npos || lastSpace == firstSpace)
        return std::nullopt;
    request.method = std::string(requestLine.substr(0, firstSpace));
    // The target lies between the first and last space: in "GET /a b HTTP/1.1" these are at 3 and
    // 8, giving 4 characters from 4, "/a b".
    request.target = std::string(requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1));
    request.version = std::string(requestLine.substr(lastSpace + 1));
    for (std::size_t at = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2; at < head.size();) {
        std::size_t end = head.find("\r\n", at);
        // The last field has no line break of its own, as `head` stops before the closing one.
        if (end == std::string_view::npos)
            end = head.size();
        const std::string_view line = head.substr(at, end - at);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos)
            request.headers.emplace_back(
                std::string(line.substr(0, colon)), std::string(trimmedValue(line.substr(colon + 1))));
        at = end + 2;
    }
    std::size_t bodyLength = 0;
    if (auto length = request.header("Content-Length"))
        bodyLength = std::strtoull(length->c_str(), nullptr, 10);
    // This must precede the body loop: a client that sent Expect may hold its body back until it
    // sees the interim answer.
    if (auto expect = request.header("Expect"); expect && sameIgnoringCase(*expect, "100-continue"))
        sendWhole(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    // What remains is the part of the body that came along with the header section.
    buffer.erase(0, headerEnd + 4);
    while (buffer.size() < bodyLength)
        if (!readMore())
            return std::nullopt;
    request.body = buffer.substr(0, bodyLength);
    return request;
}

void HttpTestServer::serve(int fd)
{
    if (auto request = readRequest(fd)) {
        Answer answer = Answer::status(500, "no scripted answer");
        {
            // Logging and taking the answer under one lock pairs the nth logged request with the
            // nth scripted answer.
            std::lock_guard lock(m_mutex);
            m_requests.push_back(std::move(*request));
            if (!m_script.empty()) {
                answer = std::move(m_script.front());
                m_script.pop_front();
            }
        }
        // Announced before the delay, so waitForRequests can return while the answer is still held
        // back.
        m_changed.notify_all();
        bool stopped = false;
        if (answer.delay.count() > 0) {
            std::unique_lock lock(m_mutex);
            // Other requests also notify m_changed; the predicate lets only a stop cut the delay
            // short.
            stopped = m_changed.wait_for(lock, answer.delay, [&] { return m_stopping; });
        }
        if (!stopped && answer.kind == Answer::Kind::Bytes)
            sendWhole(fd, answer.bytes);
        if (!stopped && answer.kind != Answer::Kind::CloseWithoutAnswer) {
            // Send the end of the answer, then let the client close first: closing with its bytes
            // unread would reset the connection and could cost it the answer. A server that never
            // answers waits here too, for the client to give up.
            if (answer.kind == Answer::Kind::Bytes)
                ::shutdown(fd, SHUT_WR);
            char sink[4096];
            // Anything more the client sends is discarded, including a second request on the same
            // connection.
            while (waitReadable(fd, m_stopFd)) {
                const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
                if (n == 0 || (n < 0 && errno != EINTR))
                    break;
            }
        }
    }
    ::close(fd);
    {
        // Counted after the close, and also for connections that never gave a whole request.
        std::lock_guard lock(m_mutex);
        ++m_closed;
    }
    m_changed.notify_all();
}

} // namespace qsx::testing

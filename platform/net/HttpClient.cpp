/*
 * Carries out one HTTP/1.1 exchange over a fresh TCP connection and hands back its outcome as a
 * Result. exchange() strings the stages together: parse the URL, check the request, resolve,
 * connect, send, receive; a failure in one stage ends the exchange there. The stages share one
 * absolute deadline, so time spent on the lookup is no longer there for the reading. Sockets are
 * non-blocking, and the waiting is done in waitFor() or, for a name lookup, on a condition
 * variable. The asynchronous entry runs the synchronous one on the global queue and passes its
 * result to the caller's queue.
 */
#include "platform/net/HttpClient.h"

#include "platform/core/Errors.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace qsx::net {

namespace {

using Deadline = std::chrono::steady_clock::time_point;

bool isHostNameChar(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
}

ErrorObject badUrl(std::string_view why, std::string_view url) { return urlError(URLError::BadURL, why, url); }

// The descriptor of one connection, closed with it.
class Socket {
public:
    explicit Socket(int fd) : m_fd(fd) { }
    ~Socket()
    {
        // socket() reports failure as -1, and connectToHost() wraps that result before testing it,
        // so a Socket may hold no descriptor.
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // A copy would close the same number twice, the second time perhaps a descriptor that another
    // thread has just been given.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// Milliseconds left until `deadline`, rounded up so that a wait never ends just before it.
int millisecondsLeft(Deadline deadline)
{
    const auto left = deadline - std::chrono::steady_clock::now();
    // Zero is kept for a deadline that has passed: with 0.3 ms left the result is 1, so waitFor()
    // can read 0 as timed out.
    if (left <= std::chrono::steady_clock::duration::zero())
        return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // poll() takes an int. The cap of 1 << 30 ms is about 12 days; after a longer wait poll()
    // returns 0 and waitFor() goes round again.
    return static_cast<int>(std::min<std::int64_t>(ms, 1 << 30));
}

ErrorObject timedOut(std::string_view stage, std::string_view url)
{
    return urlError(URLError::TimedOut, std::string("the request timed out ") + std::string(stage), url);
}

// Waits until `fd` is ready for `events`; TimedOut at the deadline.
Result<void> waitFor(int fd, short events, Deadline deadline, std::string_view stage, std::string_view url)
{
    for (;;) {
        // Worked out anew on each pass, so interruptions by signals cannot stretch the wait. It is
        // tested before poll(), so once the deadline has passed even data that is already there
        // counts as too late.
        const int left = millisecondsLeft(deadline);
        if (left == 0)
            return timedOut(stage, url);
        pollfd p { fd, events, 0 };
        const int n = ::poll(&p, 1, left);
        // POLLERR and POLLHUP end the wait too, although nobody asked for them; the caller's next
        // call on the descriptor then meets the actual error.
        if (n > 0)
            return {};
        if (n < 0 && errno != EINTR) // EINTR: a signal for someone else; wait on
            return urlError(
                URLError::NetworkConnectionLost, "waiting on the connection failed", url, posixErrorFromErrno("poll"));
    }
}

// The addresses of a numeric host, or of a name as the resolver gives them. The resolver has no
// time-out of its own, so a name is looked up on a thread of its own that the request leaves behind
// when the deadline passes first (it ends when the resolver gives up, and frees its answer).
struct AddressList {
    addrinfo* list = nullptr;
    ~AddressList()
    {
        if (list)
            ::freeaddrinfo(list);
    }
};

Result<std::shared_ptr<AddressList>> resolve(const HttpUrl& url, Deadline deadline, std::string_view urlText)
{
    const std::string port = std::to_string(url.port);
    addrinfo hints {};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    auto numeric = std::make_shared<AddressList>();
    if (::getaddrinfo(url.host.c_str(), port.c_str(), &hints, &numeric->list) == 0)
        return numeric;
    // The pointer is not to be relied on after a failed call; null keeps ~AddressList() from
    // freeing it.
    numeric->list = nullptr;

    // Shared by the waiting request and the lookup thread. Each holds a shared_ptr to it, so
    // whichever lets go last frees it, along with an answer that nobody collected.
    struct Lookup {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        int status = 0;
        int savedErrno = 0;
        std::shared_ptr<AddressList> addresses = std::make_shared<AddressList>();
    };
    auto lookup = std::make_shared<Lookup>();
    std::thread thread;
    try {
        // Host and port are captured by value, because the detached thread may outlive the request
        // and its URL.
        thread = std::thread([lookup, host = url.host, port] {
            addrinfo hints {};
            hints.ai_socktype = SOCK_STREAM;
            hints.ai_flags = AI_NUMERICSERV;
            addrinfo* list = nullptr;
            const int status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
            // Taken at once, before the lock or another call can overwrite errno.
            const int savedErrno = errno;
            std::lock_guard lock(lookup->mutex);
            lookup->status = status;
            lookup->savedErrno = savedErrno;
            lookup->addresses->list = status == 0 ? list : nullptr;
            lookup->finished = true;
            lookup->done.notify_all();
        });
    } catch (const std::system_error& e) {
        return urlError(URLError::CannotFindHost, "no thread for the name lookup", urlText,
            posixErrorFromLinux(e.code().value(), "std::thread"));
    }
    thread.detach();
    std::unique_lock lock(lookup->mutex);
    // The predicate covers spurious wake-ups and an answer that came before the wait began. The
    // mutex is released during the wait, which lets the thread store its result.
    if (!lookup->done.wait_until(lock, deadline, [&] { return lookup->finished; }))
        return timedOut("while looking up the host", urlText);
    if (lookup->status != 0) {
        std::string why = "the host name did not resolve: ";
        why += ::gai_strerror(lookup->status);
        std::optional<ErrorObject> underlying;
        // EAI_SYSTEM means that the reason is in errno; the other codes are the resolver's own and
        // have no POSIX error to attach.
        if (lookup->status == EAI_SYSTEM)
            underlying = posixErrorFromLinux(lookup->savedErrno, "getaddrinfo");
        return urlError(URLError::CannotFindHost, why, urlText, std::move(underlying));
    }
    return lookup->addresses;
}

// Connects to the first address that accepts.
Result<std::unique_ptr<Socket>> connectToHost(const AddressList& addresses, Deadline deadline, std::string_view url)
{
    // Stands when the list is empty; otherwise the failure of the last address tried is the one
    // reported.
    int lastErrno = ECONNREFUSED;
    for (const addrinfo* a = addresses.list; a; a = a->ai_next) {
        // A network socket, not a file: the file layer's rule (platform/core/Files.h) is not about it.
        auto socket = std::make_unique<Socket>(::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (socket->fd() < 0) {
            lastErrno = errno;
            continue;
        }
        if (::connect(socket->fd(), a->ai_addr, a->ai_addrlen) == 0)
            return socket;
        if (errno != EINPROGRESS) {
            lastErrno = errno;
            continue;
        }
        // The socket becomes writable when the connection attempt ends, whether it worked or not;
        // SO_ERROR below tells which. Running out of time here ends the request without a try at
        // the next address, since that one would have the same deadline.
        QSX_TRY(waitFor(socket->fd(), POLLOUT, deadline, "while connecting", url));
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(socket->fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        if (error == 0)
            return socket;
        lastErrno = error;
    }
    return urlError(URLError::CannotConnectToHost, "no address of the host accepted the connection", url,
        posixErrorFromLinux(lastErrno, "connect"));
}

// Runs before anything touches the network. Method, names and values go into the header section as
// they stand, so a value holding "\r\nX: 1" would otherwise add a header of its own.
Result<void> checkRequest(const HttpRequest& request)
{
    if (!isHttpToken(request.method))
        return posixError(DarwinErrno::kEINVAL, "the request method is not a token");
    for (const auto& h : request.headers) {
        if (!isHttpToken(h.name) || !isHttpFieldValue(h.value))
            return posixError(DarwinErrno::kEINVAL, "a request header would break the header section: " + h.name);
        // requestBytes() writes the first three itself, and a second copy could contradict them.
        // Transfer-Encoding would contradict the plain body that follows the headers.
        for (const char* own : { "Host", "Content-Length", "Connection", "Transfer-Encoding" })
            if (equalsIgnoringCase(h.name, own))
                return posixError(DarwinErrno::kEINVAL, "the client sets this header itself: " + h.name);
    }
    return {};
}

// Checks nothing itself: method and headers must have passed checkRequest(), and the path must
// come from parseHttpUrl().
std::string requestBytes(const HttpRequest& request, const HttpUrl& url)
{
    std::string out = request.method + " " + url.path + " HTTP/1.1\r\n";
    out += "Host: " + url.hostHeader() + "\r\n";
    for (const auto& h : request.headers)
        out += h.name + ": " + h.value + "\r\n";
    out += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
    // Asks the server to close after its answer. The blank line ends the header section, so the
    // body must follow directly.
    out += "Connection: close\r\n\r\n";
    out.append(reinterpret_cast<const char*>(request.body.data()), request.body.size());
    return out;
}

// Sends the whole request. A server may answer and close before it has read it all (a refusal of an
// oversized body): a reset or a closed pipe then ends the sending quietly and the answer is read.
Result<void> sendAll(int fd, std::string_view bytes, Deadline deadline, std::string_view url)
{
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE, handled below, where
        // SIGPIPE would by default end the process.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            // send() may take only a part: after 1000 of 5000 bytes the view covers the remaining
            // 4000.
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            QSX_TRY(waitFor(fd, POLLOUT, deadline, "while sending the request", url));
            continue;
        }
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET))
            return {};
        return urlError(
            URLError::NetworkConnectionLost, "sending the request failed", url, posixErrorFromErrno("send"));
    }
    return {};
}

// Feeds the parser until it calls the response complete, which may be before the server closes.
// waitFor() runs before each read, so a server that trickles single bytes still runs into the
// deadline.
Result<HttpResponse> receive(int fd, const HttpRequest& request, Deadline deadline, std::string_view url)
{
    HttpResponseParser parser(request.maxResponseBodyBytes, request.method);
    std::uint8_t buffer[16 * 1024];
    while (!parser.complete()) {
        QSX_TRY(waitFor(fd, POLLIN, deadline, "while waiting for the response", url));
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            QSX_TRY(parser.feed({ buffer, static_cast<std::size_t>(n) }));
        } else if (n == 0) {
            // The end of the stream either completes a body that runs until the close, which ends
            // the loop, or is an error; either way recv() is not called again.
            QSX_TRY(parser.finish());
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return urlError(URLError::NetworkConnectionLost, "the connection failed while the response was read", url,
                posixErrorFromErrno("recv"));
        }
    }
    return parser.takeResponse();
}

// The URL and the request are checked before the first system call on the network. The socket is
// owned here and closes on return, whichever way the exchange ends.
Result<HttpResponse> exchange(const HttpRequest& request)
{
    // A time-out of years means none; capped so that the deadline cannot overflow the clock.
    const Deadline deadline = std::chrono::steady_clock::now()
        + std::clamp<std::chrono::milliseconds>(
            request.timeout, std::chrono::milliseconds(0), std::chrono::hours(24 * 365));
    QSX_TRY_ASSIGN(const HttpUrl url, parseHttpUrl(request.url));
    QSX_TRY(checkRequest(request));
    QSX_TRY_ASSIGN(const auto addresses, resolve(url, deadline, request.url));
    QSX_TRY_ASSIGN(const auto socket, connectToHost(*addresses, deadline, request.url));
    QSX_TRY(sendAll(socket->fd(), requestBytes(request, url), deadline, request.url));
    return receive(socket->fd(), request, deadline, request.url);
}

} // namespace

std::string HttpUrl::hostHeader() const
{
    // A colon can only mean IPv6 in a host from parseHttpUrl(), which allows none in names. "::1"
    // with port 8080 gives "[::1]:8080".
    std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port != 80)
        out += ":" + std::to_string(port);
    return out;
}

Result<HttpUrl> parseHttpUrl(std::string_view url)
{
    const std::size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos || schemeEnd == 0)
        return badUrl("the URL has no scheme", url);
    if (!equalsIgnoringCase(url.substr(0, schemeEnd), "http"))
        return urlError(URLError::UnsupportedURL, "only http URLs are supported", url);
    std::string_view rest = url.substr(schemeEnd + 3);
    // The fragment goes first, so that a '/', '?' or '@' inside it plays no part in the steps
    // below.
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos)
        rest = rest.substr(0, hash);
    const std::size_t pathStart = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, pathStart);
    std::string_view path = pathStart == std::string_view::npos ? std::string_view {} : rest.substr(pathStart);
    // Looked for in the authority alone, so an '@' in the path or query is accepted.
    if (authority.find('@') != std::string_view::npos)
        return badUrl("the URL holds user information", url);

    HttpUrl out;
    std::string_view portText;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return badUrl("an IPv6 address is not closed by ']'", url);
        out.host = std::string(authority.substr(1, close - 1));
        in6_addr address;
        if (::inet_pton(AF_INET6, out.host.c_str(), &address) != 1)
            return badUrl("the IPv6 address does not parse", url);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':')
            return badUrl("characters follow the IPv6 address", url);
        portText = after.empty() ? after : after.substr(1);
        if (!after.empty() && portText.empty())
            portText = "80";
    } else {
        // The first colon splits host from port, so an IPv6 address without brackets fails: "::1"
        // leaves an empty host.
        const std::size_t colon = authority.find(':');
        out.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos)
            portText = authority.substr(colon + 1).empty() ? std::string_view("80") : authority.substr(colon + 1);
        if (out.host.empty() || !std::all_of(out.host.begin(), out.host.end(), isHostNameChar)
            || out.host.front() == '.' || out.host.front() == '-' || out.host.find("..") != std::string::npos)
            return badUrl("the host is not a host name or address", url);
    }
    if (!portText.empty()) {
        unsigned port = 0;
        const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
        // from_chars() stops at the first character that is not a digit, so "80x" is caught by
        // comparing the end. The length test refuses padded forms such as "000080", whose value
        // alone would pass.
        if (ec != std::errc() || end != portText.data() + portText.size() || port == 0 || port > 65535
            || portText.size() > 5)
            return badUrl("the port is not a number from 1 to 65535", url);
        out.port = static_cast<std::uint16_t>(port);
    }
    // The path goes into the request line as it stands, where a space or a line break would end it
    // early. Bytes from 0x80 up fail one of the two comparisons whether char is signed or not.
    if (!std::all_of(path.begin(), path.end(), [](char c) { return c > 0x20 && c < 0x7f; }))
        return badUrl("the path holds a space, a control character or a byte that is not ASCII", url);
    out.path = path.empty() ? "/" : path.front() == '?' ? "/" + std::string(path) : std::string(path);
    return out;
}

Result<HttpResponse> sendHttpRequestSync(const HttpRequest& request)
{
    auto result = exchange(request);
    // EINVAL errors from checkRequest() are in another domain and pass through unchanged.
    if (!result && result.error().domain == kURLErrorDomain) {
        // The parser's errors know nothing of the URL; every error of the exchange names it.
        ErrorObject error = std::move(result).error();
        error.userInfo[kURLErrorFailingURLStringKey] = request.url;
        return error;
    }
    return result;
}

// Takes its arguments by value and moves them into the block, so the caller need not keep anything
// alive until the completion runs.
void sendHttpRequest(HttpRequest request, dispatch::Queue queue, HttpCompletion completion)
{
    // The exchange blocks; a global-queue block gets a thread of its own (Queue.h), so it holds up no one.
    dispatch::Queue::global().async(
        [request = std::move(request), queue = std::move(queue), completion = std::move(completion)] {
            auto result = sendHttpRequestSync(request);
            // The completion runs on the caller's queue, not on the thread of the exchange. The
            // inner block is mutable because a const capture could not be moved into the
            // completion.
            queue.async([completion, result = std::move(result)]() mutable { completion(std::move(result)); });
        });
}

} // namespace qsx::net

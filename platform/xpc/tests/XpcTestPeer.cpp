// The other process of the connection tests.
//   serve <service>            serves the test protocol; prints "ready", then "received neverWithReply:" per
//                              such request; exits when its standard input closes.
//   call <service> <selector>  sends one request (echo: ["hello"]) and prints "reply <values>" or
//                              "error <domain> <code>".
#include "XpcTestProtocol.h"

#include "platform/xpc/XpcListener.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace qsx;

namespace {

// Writes the line and its newline in one unbuffered call, so a parent reading a pipe sees it at
// once and nothing is left to flush when a handler ends the process with _exit.
void say(const std::string& line)
{
    std::string text = line + "\n";
    (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

// Each connection gets its own exported object, but the handlers capture this server, so held
// replies are shared by all connections and the server must outlive them.
class Server final : public XpcListenerDelegate {
public:
    bool shouldAcceptNewConnection(XpcConnection& connection) override
    {
        auto object = std::make_shared<XpcExportedObject>();
        object->setHandler("echo:reply:", [](Array args, XpcReply reply) { reply({ std::move(args.at(0)) }); });
        object->setHandler("hold:reply:", [this](Array args, XpcReply reply) {
            std::lock_guard lock(m_mutex);
            m_held.emplace_back(args.at(0).int64Value(), std::make_shared<XpcReply>(std::move(reply)));
        });
        object->setHandler("releaseWithReply:", [this](Array, XpcReply reply) {
            // The list is swapped out under the lock and answered after it is released, so no
            // reply runs with the mutex held.
            std::vector<std::pair<std::int64_t, std::shared_ptr<XpcReply>>> held;
            {
                std::lock_guard lock(m_mutex);
                held.swap(m_held);
            }
            // Answers in reverse order: holds 1, 2, 3 get their replies as 3, 2, 1, and then the
            // release itself gets 3. A caller has to match replies to requests, not to the order
            // of sending.
            for (auto it = held.rbegin(); it != held.rend(); ++it)
                (*it->second)({ Value(it->first) });
            reply({ Value(static_cast<std::int64_t>(held.size())) });
        });
        // Ends the process in the middle of the request, with no reply and no cleanup.
        object->setHandler("dieWithReply:", [](Array, XpcReply) { ::_exit(0); });
        object->setHandler("neverWithReply:", [this](Array, XpcReply reply) {
            say("received neverWithReply:");
            std::lock_guard lock(m_mutex);
            // Keeping the reply uncalled leaves the request open for as long as the server lives.
            m_never.push_back(std::make_shared<XpcReply>(std::move(reply)));
        });
        connection.setExportedInterface(xpctest::testProtocol());
        connection.setExportedObject(object);
        return true;
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<std::int64_t, std::shared_ptr<XpcReply>>> m_held;
    std::vector<std::shared_ptr<XpcReply>> m_never;
};

int serve(const std::string& service)
{
    // Declared before the listener, so it is destroyed after the listener that points to it.
    Server server;
    XpcListener listener(service);
    listener.setDelegate(&server);
    if (auto r = listener.resume(); !r) {
        say("error " + r.error().domain + " " + std::to_string(r.error().code));
        return 1;
    }
    say("ready");
    char buffer[64];
    // What arrives is ignored; the loop only blocks until end of file or a read error.
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) { }
    return 0;
}

// Returns 0 for an error reply too, so the printed line, not the exit status, tells the outcome.
int call(const std::string& service, const std::string& selector)
{
    XpcConnection connection(service);
    connection.resume();
    Array args;
    if (selector == "echo:reply:")
        args.push_back(Value(Array { Value("hello") }));
    auto reply = connection.synchronousRemoteObjectProxyWithErrorHandler().send(selector, std::move(args));
    if (reply)
        say("reply " + Value(*reply).description());
    else
        say("error " + reply.error().domain + " " + std::to_string(reply.error().code));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "serve") == 0)
        return serve(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "call") == 0)
        return call(argv[2], argv[3]);
    // Status 2 keeps wrong usage apart from the 1 that serve returns when it can't listen.
    std::fprintf(stderr, "usage: %s serve <service> | call <service> <selector>\n", argv[0]);
    return 2;
}

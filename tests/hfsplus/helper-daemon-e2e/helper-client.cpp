// A client of quiescorhelperd inside a booted HFS+ machine, as the administration application is one:
// it makes its own authorization reference, sends its external form with a request over the daemon's
// socket and prints the reply.
//
//   helper-client rights allow|deny        (root) every right of the daemon's commands becomes that rule
//   helper-client send COMMAND [--form good|short|none] [--keep true|false] [--mappings]
//                 [--keepvault NAME TYPE SIZE [UID GID]] [--script TEXT]
//   helper-client frame 0|8192|8193|bytewise|excess|early   (command 2 with a granted form)
//   helper-client frame silent            connects, sends nothing, waits for the end of the stream
//
// Prints "code N" (and "mappings N" for command 2, "result N" for command 3), or "no reply: ..." when
// the stream did not end within a minute of real time (the daemon's idle exit would come after two).
#include "hfsplus/Deliverables/Common/Headers/QSXKeepvaultTasks.h"
#include "hfsplus/Deliverables/Common/Headers/QSXPrivilegeCommand.h"

#include "platform/core/LocalSocket.h"
#include "platform/core/PropertyList.h"
#include "platform/services/authorization/Authorization.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace qsx;

namespace {

int fail(const std::string& what)
{
    std::printf("%s\n", what.c_str());
    return 2;
}

// A blocking socket connected to the daemon: launchd starts the daemon at this connection.
int connectToDaemon()
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto address = local::socketAddress(kQSXHelperSocketPath);
    if (fd < 0 || !address || ::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
        return -1;
    return fd;
}

bool sendAll(int fd, const std::uint8_t* bytes, std::size_t size)
{
    return ::send(fd, bytes, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

// Until the daemon has taken every byte sent so far off the socket (false after ten seconds).
bool waitUntilTaken(int fd)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        int queued = 0;
        if (::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// The reply up to the end of the stream; nothing when it does not end within a minute.
std::optional<std::string> readToEnd(int fd)
{
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        pollfd p { fd, POLLIN, 0 };
        if (::poll(&p, 1, 200) == 0) {
            if (std::chrono::steady_clock::now() > deadline)
                return std::nullopt;
            continue;
        }
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0)
            return out + " [read error " + std::to_string(errno) + "]";
        if (n == 0)
            return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

int printReply(int fd)
{
    auto reply = readToEnd(fd);
    ::close(fd);
    if (!reply)
        return fail("no reply: the stream did not end");
    auto parsed = readPropertyList(*reply);
    if (!parsed || !parsed->dictionary())
        return fail("no dictionary: " + *reply);
    const Dictionary& d = *parsed->dictionary();
    std::printf("code %u\n", QSXPrivilegeReturnCodeOf(d));
    if (const Value* m = find(d, kQSXPrivilegeReturnCodeGetMappingKey))
        std::printf("mappings %zu\n", m->array() ? m->array()->size() : std::size_t(0));
    if (const Value* r = find(d, kQSXPrivilegeReturnCodeDoMappingKey))
        std::printf("result %lld\n", static_cast<long long>(r->int64Value()));
    return 0;
}

Data framed(const Data& body, std::uint32_t length)
{
    Data out(4);
    std::memcpy(out.data(), &length, 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The client's own reference and its external form; the reference lives until the process ends.
std::optional<Data> externalForm()
{
    AuthorizationRef ref = nullptr;
    if (AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &ref) != errAuthorizationSuccess)
        return std::nullopt;
    AuthorizationExternalForm form;
    if (AuthorizationMakeExternalForm(ref, &form) != errAuthorizationSuccess)
        return std::nullopt;
    return Data(form.bytes.begin(), form.bytes.end());
}

int setRights(const std::string& rule)
{
    AuthorizationRef ref = nullptr;
    if (AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &ref) != errAuthorizationSuccess)
        return fail("no reference");
    for (std::uint32_t command = 1; command <= 9; ++command)
        if (const char* right = QSXPrivilegeRightForCommand(command)) {
            const OSStatus s = AuthorizationRightSet(ref, right, Value(Dictionary { { "class", Value(rule) } }));
            if (s != errAuthorizationSuccess)
                return fail(std::string("cannot set ") + right + ": " + std::to_string(s));
        }
    std::printf("rights %s\n", rule.c_str());
    return 0;
}

Data body(const Dictionary& request)
{
    auto bytes = writePropertyList(Value(request), PropertyListFormat::Xml);
    return bytes ? Data(bytes->begin(), bytes->end()) : Data {};
}

int sendRequest(const std::vector<std::string>& args)
{
    Dictionary request { { kQSXPrivilegeCommandKey, Value(static_cast<std::uint32_t>(std::stoul(args.at(0)))) } };
    std::string form = "good";
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--form") {
            form = args.at(++i);
        } else if (a == "--keep") {
            request[kQSXPrivilegeKeepKeepvaultKey] = Value(args.at(++i) == "true");
        } else if (a == "--mappings") {
            request[kQSXPrivilegeDoMappingsKey] = Value(Dictionary {});
        } else if (a == "--script") {
            request[kQSXPrivilegeScriptKey] = Value(args.at(++i));
        } else if (a == "--keepvault") {
            Dictionary k { { kKeepvaultTaskNameKey, Value(args.at(i + 1)) },
                { kKeepvaultTaskTypeKey, Value(std::stoll(args.at(i + 2))) },
                { kKeepvaultTaskSizeKey, Value(std::stoll(args.at(i + 3))) } };
            i += 3;
            if (i + 2 < args.size() && args[i + 1].rfind("--", 0) != 0) {
                k[kKeepvaultTaskUniqueIDKey] = Value(args[i + 1]);
                k[kKeepvaultTaskPrimaryGroupIDKey] = Value(args[i + 2]);
                i += 2;
            }
            request[kQSXPrivilegeKeepvaultDictionaryKey] = Value(k);
        } else {
            return fail("unknown option " + a);
        }
    }
    if (form != "none") {
        auto bytes = externalForm();
        if (!bytes)
            return fail("no external form");
        if (form == "short")
            bytes->pop_back();
        request[kQSXPrivilegeAuthorizationKey] = Value(*bytes);
    }
    const int fd = connectToDaemon();
    if (fd < 0)
        return fail("cannot connect: " + std::string(std::strerror(errno)));
    const Data wire = framed(body(request), static_cast<std::uint32_t>(body(request).size()));
    if (!sendAll(fd, wire.data(), wire.size()))
        return fail("cannot send");
    return printReply(fd);
}

int sendFrame(const std::string& how)
{
    if (how == "silent") {
        const int fd = connectToDaemon();
        if (fd < 0)
            return fail("cannot connect: " + std::string(std::strerror(errno)));
        auto rest = readToEnd(fd);
        ::close(fd);
        return fail(!rest ? "no end" : rest->empty() ? "ended without a reply" : "reply: " + *rest);
    }
    auto form = externalForm();
    if (!form)
        return fail("no external form");
    Data small
        = body(Dictionary { { kQSXPrivilegeCommandKey, Value(2u) }, { kQSXPrivilegeAuthorizationKey, Value(*form) } });
    Data wire;
    if (how == "0") {
        wire = framed(small, 0);
    } else if (how == "8193") {
        wire = framed(Data(kQSXPrivilegeMaximumRequestSize + 1, ' '), kQSXPrivilegeMaximumRequestSize + 1);
    } else if (how == "8192") {
        // Whitespace after the end tag is still the property list: a body of exactly 8192 bytes.
        small.insert(small.end() - 1, kQSXPrivilegeMaximumRequestSize - small.size(), ' ');
        wire = framed(small, kQSXPrivilegeMaximumRequestSize);
    } else if (how == "excess") {
        wire = framed(small, static_cast<std::uint32_t>(small.size()));
        for (char c : std::string("bytes past the announced length"))
            wire.push_back(static_cast<std::uint8_t>(c));
    } else if (how == "bytewise" || how == "early") {
        wire = framed(small, static_cast<std::uint32_t>(small.size()));
    } else {
        return fail("unknown frame " + how);
    }
    const int fd = connectToDaemon();
    if (fd < 0)
        return fail("cannot connect: " + std::string(std::strerror(errno)));
    if (how == "bytewise") {
        for (std::size_t i = 0; i < 4; ++i)
            if (!sendAll(fd, &wire[i], 1) || !waitUntilTaken(fd))
                return fail("header byte " + std::to_string(i) + " not taken");
        if (!sendAll(fd, wire.data() + 4, wire.size() - 4))
            return fail("cannot send");
    } else if (how == "early") {
        if (!sendAll(fd, wire.data(), 20))
            return fail("cannot send");
        ::shutdown(fd, SHUT_WR);
    } else if (!sendAll(fd, wire.data(), wire.size())) {
        return fail("cannot send");
    }
    return printReply(fd);
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "rights")
        return setRights(args[1]);
    if (args.size() >= 2 && args[0] == "send")
        return sendRequest(std::vector<std::string>(args.begin() + 1, args.end()));
    if (args.size() == 2 && args[0] == "frame")
        return sendFrame(args[1]);
    return fail("usage: helper-client rights allow|deny | send COMMAND [options] | frame HOW");
}

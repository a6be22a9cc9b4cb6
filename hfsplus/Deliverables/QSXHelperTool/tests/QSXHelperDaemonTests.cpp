// The privileged task daemon in this process: its listening socket in a temporary folder (as launchd
// would hand it over), its main queue run by a run loop on a thread of the test, the process clock a
// virtual one, the authorization backend a fake that grants, denies or cancels, and task routines
// that record their calls. Requests go over a real local socket, so the framing, the end of the
// reply and the idle rule are those of the daemon itself.
#include "hfsplus/Deliverables/Common/Headers/QSXKeepvaultTasks.h"
#include "hfsplus/Deliverables/Common/Headers/QSXPrivilegeCommand.h"
#include "hfsplus/Deliverables/QSXHelperTool/Source/QSXPrivilegedConnection.h"

#include "platform/core/Files.h"
#include "platform/core/LocalSocket.h"
#include "platform/core/PropertyList.h"
#include "platform/core/VirtualClock.h"
#include "platform/dispatch/ManualExecutor.h"
#include "platform/dispatch/RunLoopDriver.h"
#include "platform/dispatch/Testing.h"
#include "platform/services/authorization/AuthorizationBackend.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

namespace qsx::helperd {
namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kGoodFormByte = 0x5a;

// authd as the daemon sees it: one external form it knows (32 bytes of kGoodFormByte), and the answer
// every rights request gets; it records the rights asked.
class FakeAuthority final : public authorization::AuthorizationBackend {
public:
    std::atomic<OSStatus> answer { errAuthorizationSuccess };

    std::vector<std::string> asked() const
    {
        std::lock_guard lock(m_mutex);
        return m_asked;
    }
    std::size_t freed() const { return m_freed.load(); }
    std::size_t made() const { return m_made.load(); }

    OSStatus create(const AuthorizationRights&, const AuthorizationEnvironment&, AuthorizationFlags,
        authorization::Handle*) override
    {
        return errAuthorizationInternal;
    }
    OSStatus free(authorization::Handle, AuthorizationFlags) override
    {
        ++m_freed;
        return errAuthorizationSuccess;
    }
    OSStatus copyRights(authorization::Handle, const AuthorizationRights& rights, const AuthorizationEnvironment&,
        AuthorizationFlags flags, AuthorizationRights*) override
    {
        std::lock_guard lock(m_mutex);
        for (const auto& r : rights)
            m_asked.push_back(r.name + (flags == 3 ? "" : " with flags " + std::to_string(flags)));
        return answer.load();
    }
    OSStatus makeExternalForm(authorization::Handle, AuthorizationExternalForm*) override
    {
        return errAuthorizationInternal;
    }
    OSStatus createFromExternalForm(std::span<const std::uint8_t> form, authorization::Handle* handle) override
    {
        for (std::uint8_t b : form)
            if (b != kGoodFormByte)
                return errAuthorizationInvalidRef;
        if (form.size() != kAuthorizationExternalFormLength)
            return errAuthorizationInvalidRef;
        ++m_made;
        *handle = 1;
        return errAuthorizationSuccess;
    }
    OSStatus rightGet(const std::string&, Value*) override { return errAuthorizationDenied; }
    OSStatus rightSet(authorization::Handle, const std::string&, const Value&) override
    {
        return errAuthorizationDenied;
    }
    OSStatus rightRemove(authorization::Handle, const std::string&) override { return errAuthorizationDenied; }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_asked;
    std::atomic<std::size_t> m_freed { 0 };
    std::atomic<std::size_t> m_made { 0 };
};

Data goodForm() { return Data(kAuthorizationExternalFormLength, kGoodFormByte); }

Data xml(const Value& v)
{
    auto bytes = writePropertyList(v, PropertyListFormat::Xml);
    EXPECT_TRUE(bytes.ok());
    return bytes ? Data(bytes->begin(), bytes->end()) : Data {};
}

// A request with the good form and the command's argument.
Dictionary request(std::uint32_t command, Dictionary extra = {})
{
    extra[kQSXPrivilegeCommandKey] = Value(command);
    if (!extra.count(kQSXPrivilegeAuthorizationKey))
        extra[kQSXPrivilegeAuthorizationKey] = Value(goodForm());
    return extra;
}

Data framed(const Data& body, std::uint32_t length)
{
    Data out(4);
    std::memcpy(out.data(), &length, 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}
Data framed(const Data& body) { return framed(body, static_cast<std::uint32_t>(body.size())); }

class HelperDaemonTest : public ::testing::Test {
protected:
    HelperDaemonTest() : clock(Date { 700000000.0 }) { }

    void SetUp() override
    {
        ASSERT_TRUE(root.ok());
        setCurrentClock(&clock);
        authorization::setBackend(authority);
        tasks.uninstall = [this](bool keep) {
            record("uninstall " + std::to_string(keep));
            return 1;
        };
        tasks.getUserMapping = [this](Array& a) {
            record("get mappings");
            a.push_back(Value(Dictionary { { "_sShortName", Value("bob") } }));
        };
        tasks.doUserMapping = [this](const Value& v) {
            record("do mappings " + v.description());
            return mappingResult.load();
        };
        tasks.createKeepvault = [this](const Dictionary& d) {
            record("create " + Value(d).description());
            return keepvaultDone.load();
        };
        tasks.deleteKeepvault = [this](const Dictionary& d) {
            record("delete " + Value(d).description());
            return keepvaultDone.load();
        };
        tasks.resizeKeepvault = [this](const Dictionary& d) {
            record("resize " + Value(d).description());
            if (holdResize)
                resizeHeld.get_future().wait();
            return resizeResult.load();
        };
    }

    void TearDown() override
    {
        if (loop.joinable()) {
            driver->stop();
            loop.join();
        }
        daemon.reset();
        driver.reset();
        // What the loop left on the main queue (sources dropped after their last event) runs here.
        dispatch::ManualExecutor executor;
        ASSERT_TRUE(executor.install());
        EXPECT_TRUE(dispatch::testing::drainUntilIdle());
        dispatch::uninstallMainQueueDriver(executor);
        authorization::setBackend(nullptr);
        setCurrentClock(nullptr);
    }

    void record(const std::string& call)
    {
        std::lock_guard lock(callsMutex);
        calls.push_back(call);
    }
    std::vector<std::string> recordedCalls()
    {
        std::lock_guard lock(callsMutex);
        return calls;
    }

    // The daemon listening in the temporary folder, its main queue run on a thread of its own until
    // the idle rule ends it.
    void startDaemon()
    {
        socketPath = root.path() + "/helper.socket";
        auto listener = local::listen(socketPath);
        ASSERT_TRUE(listener.ok());
        driver = std::make_unique<dispatch::RunLoopDriver>();
        ASSERT_TRUE(driver->install());
        daemon = std::make_unique<QSXHelperDaemon>(*listener, tasks);
        std::promise<bool> started;
        loop = std::thread([this, &started] {
            dispatch::Queue::main().async([this, &started] {
                started.set_value(daemon
                                      ->start([this] {
                                          ended = true;
                                          daemon->closeAllConnections();
                                          driver->stop();
                                      })
                                      .ok());
            });
            driver->run();
        });
        ASSERT_TRUE(started.get_future().get());
    }

    // A blocking client socket connected to the daemon.
    int connectClient()
    {
        // A plain blocking socket, as a client program has: the platform's are non-blocking.
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd, 0);
        auto address = local::socketAddress(socketPath);
        EXPECT_TRUE(address.ok());
        EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address), 0);
        return fd;
    }
    static void send(int fd, const Data& bytes)
    {
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // Until the daemon has taken every byte sent so far off the socket.
    static void waitUntilTaken(int fd)
    {
        ASSERT_TRUE(qsx::testing::waitUntil(
            [fd] {
                int queued = 0;
                return ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0;
            },
            10s));
    }
    // Everything the daemon sends until it ends the stream; "timeout" when it does not end it.
    static std::string readToEnd(int fd)
    {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            pollfd p { fd, POLLIN, 0 };
            if (::poll(&p, 1, 100) == 0) {
                if (std::chrono::steady_clock::now() > deadline)
                    return out + "timeout";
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
    // The return code of a reply, or a description of what came instead.
    static std::string codeOf(const std::string& reply, Dictionary* dictionary = nullptr)
    {
        auto parsed = readPropertyList(reply);
        if (!parsed || !parsed->dictionary())
            return "no dictionary: " + reply;
        if (dictionary)
            *dictionary = *parsed->dictionary();
        return std::to_string(QSXPrivilegeReturnCodeOf(*parsed->dictionary()));
    }
    // One request over the socket, the reply read to the end of the stream.
    std::string exchange(const Data& wire, Dictionary* reply = nullptr)
    {
        const int fd = connectClient();
        send(fd, wire);
        std::string out = readToEnd(fd);
        ::close(fd);
        return codeOf(out, reply);
    }

    // Every idle fire due at the clock's time has run on the main queue (false when it no longer runs).
    bool mainQueueCaughtUp()
    {
        if (!dispatch::testing::settleTimers())
            return false;
        auto done = std::make_shared<std::promise<void>>();
        auto caughtUp = done->get_future();
        dispatch::Queue::main().async([done] { done->set_value(); });
        return caughtUp.wait_for(10s) == std::future_status::ready;
    }

    qsx::testing::TempDir root;
    VirtualClock clock;
    std::shared_ptr<FakeAuthority> authority = std::make_shared<FakeAuthority>();
    QSXPrivilegedTasks tasks;
    std::mutex callsMutex;
    std::vector<std::string> calls;
    std::atomic<int> mappingResult { 0 };
    std::atomic<bool> keepvaultDone { true };
    std::atomic<int> resizeResult { 0 };
    bool holdResize = false;
    std::promise<void> resizeHeld;

    std::string socketPath;
    std::unique_ptr<dispatch::RunLoopDriver> driver;
    std::unique_ptr<QSXHelperDaemon> daemon;
    std::thread loop;
    std::atomic<bool> ended { false };
};

// The length header decides what is read: out of range is code 6 and nothing else is read, 8192 is
// the most a request may be, a header in single bytes is put together, only the announced bytes are
// the request, and a client that stops before its request is whole is told 6.
TEST_F(HelperDaemonTest, TheLengthHeaderFramesTheRequest)
{
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    const Data small = xml(Value(request(kQSXPrivilegeCommandGetMappings)));
    Data full = small;
    // Whitespace after the property list's end tag is still the list: the body is exactly 8192 bytes.
    full.insert(full.end() - 1, kQSXPrivilegeMaximumRequestSize - small.size(), ' ');
    ASSERT_EQ(full.size(), kQSXPrivilegeMaximumRequestSize);
    Data excess = framed(small);
    for (char c : std::string("garbage that is no property list"))
        excess.push_back(static_cast<std::uint8_t>(c));

    struct Case {
        const char* what;
        Data wire;
        const char* code;
    };
    const Case cases[] = {
        { "length 0", framed(small, 0), "6" },
        { "length 8193", framed(Data(kQSXPrivilegeMaximumRequestSize + 1, ' ')), "6" },
        { "length 8192", framed(full), "0" },
        { "bytes past the announced length", excess, "0" },
        { "a body that is no property list", framed(Data(10, 'x')), "6" },
        { "an array at the root", framed(xml(Value(Array { Value(2) }))), "6" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(exchange(c.wire), c.code);
    }

    // The header one byte at a time, each taken off the socket before the next is sent.
    {
        const int fd = connectClient();
        const Data wire = framed(small);
        for (std::size_t i = 0; i < 4; ++i) {
            send(fd, Data { wire[i] });
            waitUntilTaken(fd);
        }
        send(fd, Data(wire.begin() + 4, wire.end()));
        Dictionary reply;
        EXPECT_EQ(codeOf(readToEnd(fd), &reply), "0");
        EXPECT_TRUE(find(reply, kQSXPrivilegeReturnCodeGetMappingKey)) << Value(reply).description();
        ::close(fd);
    }
    // Half a request, then the client's end of sending: a malformed request, and the stream ends.
    {
        const int fd = connectClient();
        const Data wire = framed(small);
        send(fd, Data(wire.begin(), wire.begin() + 20));
        ::shutdown(fd, SHUT_WR);
        EXPECT_EQ(codeOf(readToEnd(fd)), "6");
        ::close(fd);
    }
    EXPECT_EQ(authority->asked().size(), 3u) << "only the whole requests were authorized";
    EXPECT_FALSE(ended);
}

// Each command's argument is checked before anyone is asked for a right; a number that is no command
// is code 5, unauthorized; a missing or foreign external form is 3.
TEST_F(HelperDaemonTest, ArgumentsAreCheckedBeforeAuthorization)
{
    qsx::testing::MachineRoot machine;
    ASSERT_TRUE(machine.ok());
    ASSERT_TRUE(files::makeFolders("/tmp/a folder", 0755).ok());
    ASSERT_TRUE(writeFileAtomically(machine.host("/tmp/script.sh"), std::string_view("#!/bin/sh\n"), 0644).ok());
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    const Dictionary someKeepvault { { kKeepvaultTaskNameKey, Value("bob") } };
    const Dictionary resize { { kKeepvaultTaskNameKey, Value("bob") }, { kKeepvaultTaskTypeKey, Value(100) },
        { kKeepvaultTaskSizeKey, Value(20) } };
    auto without = [&](const char* key) {
        Dictionary d = resize;
        d.erase(key);
        return d;
    };
    struct Case {
        const char* what;
        Dictionary body;
        const char* code;
    };
    const Case cases[] = {
        { "no command", Dictionary { { kQSXPrivilegeAuthorizationKey, Value(goodForm()) } }, "5" },
        { "command 0", request(0), "5" },
        { "command 4", request(4), "5" },
        { "command 10", request(10), "5" },
        { "command as a string", request(0, { { kQSXPrivilegeCommandKey, Value("2") } }), "5" },
        { "1 without keepKeepvaultKey", request(1), "6" },
        { "1 with a string", request(1, { { kQSXPrivilegeKeepKeepvaultKey, Value("yes") } }), "6" },
        { "3 without doMappingsKey", request(3), "6" },
        { "5 without a dictionary", request(5), "6" },
        { "5 with an empty dictionary", request(5, { { kQSXPrivilegeKeepvaultDictionaryKey, Value(Dictionary {}) } }),
            "6" },
        { "6 with an array", request(6, { { kQSXPrivilegeKeepvaultDictionaryKey, Value(Array { Value(1) }) } }), "6" },
        { "7 without _type",
            request(7, { { kQSXPrivilegeKeepvaultDictionaryKey, Value(without(kKeepvaultTaskTypeKey)) } }), "6" },
        { "7 without _size",
            request(7, { { kQSXPrivilegeKeepvaultDictionaryKey, Value(without(kKeepvaultTaskSizeKey)) } }), "6" },
        { "7 without _keepvaultName",
            request(7, { { kQSXPrivilegeKeepvaultDictionaryKey, Value(without(kKeepvaultTaskNameKey)) } }), "6" },
        { "7 with a string size", request(7, { { kQSXPrivilegeKeepvaultDictionaryKey, Value([&] {
                                                    Dictionary d = resize;
                                                    d[kKeepvaultTaskSizeKey] = Value("20");
                                                    return d;
                                                }()) } }),
            "6" },
        { "8 without scriptKey", request(8), "6" },
        { "8 with a folder", request(8, { { kQSXPrivilegeScriptKey, Value("/tmp/a folder") } }), "6" },
        { "8 with a missing file", request(8, { { kQSXPrivilegeScriptKey, Value("/tmp/none.sh") } }), "6" },
        { "9 with \"\"", request(9, { { kQSXPrivilegeScriptKey, Value("") } }), "6" },
        { "9 with a path", request(9, { { kQSXPrivilegeScriptKey, Value("../../etc/passwd") } }), "6" },
        { "9 with a folder in the name", request(9, { { kQSXPrivilegeScriptKey, Value("sub/x.sh") } }), "6" },
        { "9 with ..", request(9, { { kQSXPrivilegeScriptKey, Value("..") } }), "6" },
        { "9 with a hidden name", request(9, { { kQSXPrivilegeScriptKey, Value(".x.sh") } }), "6" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(exchange(framed(xml(Value(c.body)))), c.code);
    }
    EXPECT_TRUE(authority->asked().empty()) << authority->asked().front();
    EXPECT_TRUE(recordedCalls().empty());

    // Every command with a good argument and a form of 31 bytes, of 32 unknown bytes, or none.
    const Dictionary good[] = {
        request(1, { { kQSXPrivilegeKeepKeepvaultKey, Value(true) } }),
        request(2),
        request(3, { { kQSXPrivilegeDoMappingsKey, Value(Dictionary {}) } }),
        request(5, { { kQSXPrivilegeKeepvaultDictionaryKey, Value(someKeepvault) } }),
        request(6, { { kQSXPrivilegeKeepvaultDictionaryKey, Value(someKeepvault) } }),
        request(7, { { kQSXPrivilegeKeepvaultDictionaryKey, Value(resize) } }),
        request(8, { { kQSXPrivilegeScriptKey, Value("/tmp/script.sh") } }),
        request(9, { { kQSXPrivilegeScriptKey, Value("x.sh") } }),
    };
    for (const Value& form : { Value(Data(31, kGoodFormByte)), Value(Data(32, 1)), Value() }) {
        for (Dictionary body : good) {
            SCOPED_TRACE(form.description() + " " + Value(body).description());
            if (form.isNil())
                body.erase(kQSXPrivilegeAuthorizationKey);
            else
                body[kQSXPrivilegeAuthorizationKey] = form;
            EXPECT_EQ(exchange(framed(xml(Value(body)))), "3");
        }
    }
    EXPECT_TRUE(authority->asked().empty());
    EXPECT_TRUE(recordedCalls().empty());

    // With the good form: the command's own right, asked with interaction and extension (flags 3).
    authority->answer = errAuthorizationDenied;
    for (const Dictionary& body : good)
        EXPECT_EQ(exchange(framed(xml(Value(body)))), "3");
    EXPECT_EQ(authority->asked(),
        (std::vector<std::string> { "com.tessaril.quiescor.uninstall", "com.tessaril.quiescor.mappings.get",
            "com.tessaril.quiescor.mappings.perform", "com.tessaril.quiescor.keepvault.create",
            "com.tessaril.quiescor.keepvault.delete", "com.tessaril.quiescor.keepvault.resize",
            "com.tessaril.quiescor.script.add", "com.tessaril.quiescor.script.delete" }));
    authority->answer = errAuthorizationCanceled;
    for (const Dictionary& body : good)
        EXPECT_EQ(exchange(framed(xml(Value(body)))), "4");
    EXPECT_TRUE(recordedCalls().empty());
    EXPECT_EQ(authority->made(), std::size(cases) + 16);
    EXPECT_EQ(authority->freed(), authority->made()) << "every reference made from the form is freed";
}

// What each granted command runs and answers.
TEST_F(HelperDaemonTest, EachCommandRunsItsTaskAndAnswersItsCode)
{
    qsx::testing::MachineRoot machine;
    ASSERT_TRUE(machine.ok());
    ASSERT_TRUE(files::makeFolders("/Library/Application Support", 0755).ok());
    ASSERT_TRUE(files::makeFolders("/Library/Preferences", 0755).ok());
    ASSERT_TRUE(files::makeFolders("/tmp", 0777).ok());
    ASSERT_TRUE(writeFileAtomically(machine.host(kQSXMappingPlanPath), std::string_view("<plist/>"), 0644).ok());
    ASSERT_TRUE(
        writeFileAtomically(machine.host("/tmp/nightly.sh"), std::string_view("#!/bin/sh\necho hi\n"), 0600).ok());
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    const Dictionary keepvault { { kKeepvaultTaskNameKey, Value("bob") }, { kKeepvaultTaskTypeKey, Value(100) },
        { kKeepvaultTaskSizeKey, Value(20) } };
    auto ask = [&](Dictionary body, Dictionary* reply = nullptr) { return exchange(framed(xml(Value(body))), reply); };

    EXPECT_EQ(ask(request(1, { { kQSXPrivilegeKeepKeepvaultKey, Value(true) } })), "0");
    Dictionary reply;
    EXPECT_EQ(ask(request(2), &reply), "0");
    EXPECT_EQ(Value(reply[kQSXPrivilegeReturnCodeGetMappingKey]),
        Value(Array { Value(Dictionary { { "_sShortName", Value("bob") } }) }));
    // The mapping result crosses as it is, negative included; the old plan file is gone first.
    mappingResult = -1;
    EXPECT_EQ(
        ask(request(3, { { kQSXPrivilegeDoMappingsKey, Value(Dictionary { { "u", Value("bob") } }) } }), &reply), "0");
    EXPECT_EQ(reply[kQSXPrivilegeReturnCodeDoMappingKey].int64Value(), -1);
    EXPECT_FALSE(files::exists(kQSXMappingPlanPath));

    // A Keepvault task that says it failed is not reported as done.
    for (bool done : { true, false }) {
        keepvaultDone = done;
        for (std::uint32_t command : { 5u, 6u })
            EXPECT_EQ(
                ask(request(command, { { kQSXPrivilegeKeepvaultDictionaryKey, Value(keepvault) } })), done ? "0" : "1");
    }
    for (auto [result, code] :
        { std::pair { 0, "0" }, { kKeepvaultInvalidArgument, "6" }, { kKeepvaultNoImage, "1" }, { 1, "1" } }) {
        resizeResult = result;
        EXPECT_EQ(ask(request(7, { { kQSXPrivilegeKeepvaultDictionaryKey, Value(keepvault) } })), code) << result;
    }
    EXPECT_EQ(recordedCalls().size(), 1u + 1 + 1 + 4 + 4);
    EXPECT_EQ(recordedCalls().front(), "uninstall 1");

    // A script is copied into the Scripts folder (made for it) as an executable of root; deleting a
    // script that is not there is no failure.
    EXPECT_EQ(ask(request(8, { { kQSXPrivilegeScriptKey, Value("/tmp/nightly.sh") } })), "0");
    const std::string installed = std::string(kQSXScriptsFolderPath) + "/nightly.sh";
    auto content = files::readFile(installed);
    ASSERT_TRUE(content.ok());
    EXPECT_EQ(std::string(content->begin(), content->end()), "#!/bin/sh\necho hi\n");
    auto st = files::status(installed);
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->permissions(), 0755u);
    // A FIFO would never end: it is no script.
    ASSERT_EQ(::mkfifo(machine.host("/tmp/fifo").c_str(), 0644), 0);
    EXPECT_EQ(ask(request(8, { { kQSXPrivilegeScriptKey, Value("/tmp/fifo") } })), "1");
    EXPECT_FALSE(files::exists(std::string(kQSXScriptsFolderPath) + "/fifo"));

    EXPECT_EQ(ask(request(9, { { kQSXPrivilegeScriptKey, Value("nightly.sh") } })), "0");
    EXPECT_FALSE(files::exists(installed));
    EXPECT_EQ(ask(request(9, { { kQSXPrivilegeScriptKey, Value("nightly.sh") } })), "0");
}

// The idle rule on the process clock: 120 s with nothing handled and no request running end the
// daemon; a silent client does not hold it, a running request does.
TEST_F(HelperDaemonTest, TheDaemonLeavesWhenIdleButNotWhileARequestRuns)
{
    holdResize = true;
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    const Dictionary keepvault { { kKeepvaultTaskNameKey, Value("bob") }, { kKeepvaultTaskTypeKey, Value(100) },
        { kKeepvaultTaskSizeKey, Value(20) } };

    const int running = connectClient();
    send(running, framed(xml(Value(request(7, { { kQSXPrivilegeKeepvaultDictionaryKey, Value(keepvault) } })))));
    ASSERT_TRUE(qsx::testing::waitUntil([&] { return recordedCalls().size() == 1; }, 10s));
    const int silent = connectClient();
    ASSERT_TRUE(qsx::testing::waitUntil([&] { return daemon->count() == 2; }, 10s)) << "both accepted";

    for (int slice = 0; slice < 3; ++slice) {
        clock.advance(121);
        ASSERT_TRUE(mainQueueCaughtUp());
        EXPECT_FALSE(ended) << "a request is running";
    }
    resizeHeld.set_value();
    EXPECT_EQ(codeOf(readToEnd(running)), "0");
    ::close(running);
    ASSERT_TRUE(mainQueueCaughtUp());
    EXPECT_EQ(daemon->requestCount(), 0u);

    clock.advance(119);
    ASSERT_TRUE(mainQueueCaughtUp());
    EXPECT_FALSE(ended) << "less than 120 s since the reply";
    clock.advance(2);
    ASSERT_TRUE(qsx::testing::waitUntil([&] { return ended.load(); }, 10s)) << "the silent client does not hold it";
    loop.join();
    EXPECT_EQ(readToEnd(silent), "") << "the silent client was never answered";
    ::close(silent);
}

} // namespace
} // namespace qsx::helperd

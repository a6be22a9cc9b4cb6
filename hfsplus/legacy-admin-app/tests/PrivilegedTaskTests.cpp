// The client of quiescorhelperd: the request each command sends (its right, the prompt, the external
// form, the argument), the codes of local failures, and what it makes of the replies a daemon can give
// (in pieces, not a dictionary, never ended). The daemon is a scripted listener on a thread of the
// test; the main queue is run by the test, the process clock is virtual, and authd is a fake that
// grants, denies or cancels. One case talks to quiescorhelperd's own connection code.
#include "hfsplus/legacy-admin-app/core/PrivilegedTask.h"

#include "hfsplus/Deliverables/QSXHelperTool/Source/QSXPrivilegedConnection.h"

#include "platform/core/LocalSocket.h"
#include "platform/core/PropertyList.h"
#include "platform/core/VirtualClock.h"
#include "platform/dispatch/ManualExecutor.h"
#include "platform/dispatch/Testing.h"
#include "platform/services/authorization/AuthorizationBackend.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace qsx::control::privilegedtasktests {

using namespace std::chrono_literals;

// Fills the fake external form. The test of the request contents looks for it, and the fake
// accepts a form on the daemon's side by it.
constexpr std::uint8_t kFormByte = 0x5a;

// authd: every rights request gets `answer`; the rights, flags and prompts asked are recorded. The
// external form is 32 bytes of kFormByte, and the daemon side (createFromExternalForm) knows it.
class FakeAuthority final : public authorization::AuthorizationBackend {
public:
    // What the next rights request and the next external form give back. Tests change these
    // between tasks to make one of the two steps fail.
    std::atomic<OSStatus> answer { errAuthorizationSuccess };
    std::atomic<OSStatus> formAnswer { errAuthorizationSuccess };

    // One entry for each right asked for, not for each call, so a request for two rights would add
    // two entries with the same flags and prompt.
    struct Ask {
        std::string right;
        AuthorizationFlags flags;
        std::string prompt;
    };
    // Returns a copy taken under the lock, so the caller can index it while further requests are
    // being recorded.
    std::vector<Ask> asked() const
    {
        std::lock_guard lock(m_mutex);
        return m_asked;
    }

    OSStatus create(const AuthorizationRights&, const AuthorizationEnvironment&, AuthorizationFlags,
        authorization::Handle* handle) override
    {
        *handle = 7;
        return errAuthorizationSuccess;
    }
    OSStatus free(authorization::Handle, AuthorizationFlags) override { return errAuthorizationSuccess; }
    OSStatus copyRights(authorization::Handle handle, const AuthorizationRights& rights,
        const AuthorizationEnvironment& environment, AuthorizationFlags flags, AuthorizationRights*) override
    {
        // Handle 7 is the client's reference from create, and 8 is the one the daemon makes from
        // the external form. Only the client's requests are recorded and get the scripted answer,
        // so the daemon's own check neither adds entries nor fails when a test denies the client.
        if (handle == 7) {
            std::lock_guard lock(m_mutex);
            std::string prompt;
            // The prompt travels in the environment as plain bytes. It stays empty if the client
            // sent none, which is how the tests see that a command asks without a text of its own.
            for (const auto& item : environment)
                if (item.name == kAuthorizationEnvironmentPrompt)
                    prompt.assign(item.value.begin(), item.value.end());
            for (const auto& r : rights)
                m_asked.push_back({ r.name, flags, prompt });
            return answer.load();
        }
        return errAuthorizationSuccess; // the daemon's check of the form it was sent
    }
    OSStatus makeExternalForm(authorization::Handle, AuthorizationExternalForm* form) override
    {
        // The form is filled even when formAnswer is an error, so a client that ignored the status
        // would send a form that looks usable.
        form->bytes.fill(kFormByte);
        return formAnswer.load();
    }
    OSStatus createFromExternalForm(std::span<const std::uint8_t> form, authorization::Handle* handle) override
    {
        // Checks the length and the first byte only, which is enough to notice a form that was cut
        // short or not passed on.
        if (form.size() != kAuthorizationExternalFormLength || form[0] != kFormByte)
            return errAuthorizationInvalidRef;
        *handle = 8;
        return errAuthorizationSuccess;
    }
    // The daemon side cannot read, set or remove rights in the policy database here, so a test
    // that came to depend on that would fail.
    OSStatus rightGet(const std::string&, Value*) override { return errAuthorizationDenied; }
    OSStatus rightSet(authorization::Handle, const std::string&, const Value&) override
    {
        return errAuthorizationDenied;
    }
    OSStatus rightRemove(authorization::Handle, const std::string&) override { return errAuthorizationDenied; }

private:
    mutable std::mutex m_mutex;
    std::vector<Ask> m_asked;
};

// A daemon of the test's making: it takes connections, reads one framed request each and hands the
// socket and the request to `reply`, which writes what it likes and closes (or keeps the socket open
// to never end the reply).
class ScriptedDaemon {
public:
    using Reply = std::function<void(int fd, const Data& body)>;

    ScriptedDaemon(std::string path, Reply reply) : m_reply(std::move(reply))
    {
        // Listens before the constructor returns, so a task started right after it finds the
        // socket. The path must not exist yet, which is why a test that reuses it removes the file
        // first.
        auto listener = local::listen(path);
        EXPECT_TRUE(listener.ok());
        if (listener)
            m_listener = std::move(*listener);
        ::pipe(m_stop);
        // Started last, when the listener, the stop pipe and the other members are ready, because
        // serve uses them at once.
        m_thread = std::thread([this] { serve(); });
    }
    // Stops the thread through the pipe. The byte is not read by anyone, so the pipe stays
    // readable and wakes whichever poll the thread reaches next, in serve or in readExactly. The
    // pipe may be closed only after the join.
    ~ScriptedDaemon()
    {
        ::write(m_stop[1], "x", 1);
        m_thread.join();
        for (int fd : m_kept)
            ::close(fd);
        ::close(m_stop[0]);
        ::close(m_stop[1]);
    }

    std::size_t connections() const { return m_connections.load(); }
    // A copy in order of arrival. Connections are served one after another, so the index matches
    // the order in which the tests start their tasks.
    std::vector<Data> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    // Until `n` requests have been read whole (false after a deadline that only detects failure).
    bool waitForRequests(std::size_t n)
    {
        // The wait gives up the lock while it sleeps, which lets the serving thread add its
        // request and signal it.
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 30s, [&] { return m_requests.size() >= n; });
    }
    void keep(int fd) { m_kept.push_back(fd); }

private:
    // Loops because a stream socket may hand over fewer bytes than asked for. Gives false if the
    // client closes early, if nothing arrives for 30 seconds, or if the daemon is being stopped.
    bool readExactly(int fd, std::uint8_t* into, std::size_t size)
    {
        std::size_t got = 0;
        while (got < size) {
            pollfd p[2] { { fd, POLLIN, 0 }, { m_stop[0], POLLIN, 0 } };
            if (::poll(p, 2, 30000) <= 0 || p[1].revents)
                return false;
            const ssize_t n = ::read(fd, into + got, size - got);
            if (n <= 0)
                return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Handles one connection at a time on the daemon's thread: accept, read the length and the
    // body, record the request, then call the reply. A reply that blocks therefore holds up the
    // next connection.
    void serve()
    {
        for (;;) {
            pollfd p[2] { { m_listener.fd(), POLLIN, 0 }, { m_stop[0], POLLIN, 0 } };
            if (::poll(p, 2, -1) <= 0 || p[1].revents)
                return;
            auto accepted = local::accept(m_listener);
            if (!accepted)
                continue;
            // Counted at accept, before a byte is read, so a test can show that a client did not
            // even connect.
            ++m_connections;
            // The reply gets a descriptor of its own to close or keep, while the accepted one ends
            // with this pass of the loop. Blocking mode is restored on it so that writeAll can
            // send a long reply without handling a full socket buffer.
            const int fd = ::dup(accepted->fd());
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            // The frame is four bytes of length in the machine's own byte order, read straight
            // into the integer, followed by that many bytes of property list.
            std::uint32_t length = 0;
            Data body;
            if (readExactly(fd, reinterpret_cast<std::uint8_t*>(&length), 4)) {
                body.resize(length);
                readExactly(fd, body.data(), length);
            }
            {
                // Held only while the request is stored. The reply runs without it, so the test
                // can read the requests while a reply is still being written.
                std::lock_guard lock(m_mutex);
                m_requests.push_back(body);
            }
            m_changed.notify_all();
            m_reply(fd, body);
        }
    }

    Reply m_reply;
    FileDescriptor m_listener;
    int m_stop[2] { -1, -1 };
    std::thread m_thread;
    std::atomic<std::size_t> m_connections { 0 };
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Data> m_requests;
    std::vector<int> m_kept;
};

// Sends in a loop since send may take only part of the bytes. MSG_NOSIGNAL turns a client that has
// already closed into an error return; without it SIGPIPE would end the whole test program.
void writeAll(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

// Gives an empty string if the value cannot be written, which a client would see as an empty
// reply.
std::string xml(const Value& v)
{
    auto bytes = writePropertyList(v, PropertyListFormat::Xml);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string {};
}

// Writes `text` and ends the stream.
ScriptedDaemon::Reply answer(std::string text)
{
    // Holds the text by value, because the daemon's thread calls it long after answer has
    // returned.
    return [text](int fd, const Data&) {
        writeAll(fd, text);
        ::close(fd);
    };
}

// The smallest complete reply: a dictionary with nothing but the numeric return code.
std::string codeReply(std::uint32_t code)
{
    return xml(Value(Dictionary { { kQSXPrivilegeReturnCodeKey, Value(code) } }));
}

// Falls back to an empty dictionary for a body that is not one, so a bad request shows up as
// missing keys in the checks.
Dictionary parsed(const Data& body)
{
    auto v = readPropertyList(std::span<const std::uint8_t>(body.data(), body.size()));
    return v && v->dictionary() ? *v->dictionary() : Dictionary {};
}

class PrivilegedTaskTest : public ::testing::Test {
protected:
    // Starts the virtual clock at a fixed moment. Time then moves only when a test advances it, so
    // time-outs do not depend on how fast the machine is.
    PrivilegedTaskTest() : clock(Date { 700000000.0 }) { }

    void SetUp() override
    {
        ASSERT_TRUE(folder.ok());
        // The clock, the fake authority and the main-queue driver are put in place before
        // AuthorizationCreate and before a task can exist, since both work through them.
        setCurrentClock(&clock);
        authorization::setBackend(authority);
        ASSERT_TRUE(executor.install());
        socketPath = folder.path() + "/helper.socket";
        QSXPrivilegedTask::setSocketPath(socketPath);
        // A waiting task needs the main queue to run so that its reply can arrive. Here the
        // executor runs it until the task's condition holds, and a wait that ends without it fails
        // the test.
        QSXPrivilegedTask::setMainLoopRunner(
            [this](const std::function<bool()>& done) { EXPECT_TRUE(executor.runUntil(done)); });
        ASSERT_EQ(
            AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &reference), errAuthorizationSuccess);
    }
    // The reference is freed while the fake authority that issued it is still installed. The
    // queues are drained before the executor is removed, and the clock goes last, so that work
    // still pending finds what it was started with.
    void TearDown() override
    {
        AuthorizationFree(reference, kAuthorizationFlagDefaults);
        QSXPrivilegedTask::setMainLoopRunner(nullptr);
        QSXPrivilegedTask::setSocketPath({});
        EXPECT_TRUE(dispatch::testing::drainUntilIdle());
        dispatch::uninstallMainQueueDriver(executor);
        authorization::setBackend(nullptr);
        setCurrentClock(nullptr);
    }

    qsx::testing::TempDir folder;
    VirtualClock clock;
    std::shared_ptr<FakeAuthority> authority = std::make_shared<FakeAuthority>();
    dispatch::ManualExecutor executor;
    std::string socketPath;
    AuthorizationRef reference = nullptr;
};

// Every request method: the command, the right asked (interaction allowed, extended, pre-authorized),
// the prompt only for the scripts, the external form, and the argument under its key (a false keep
// flag is sent, not left out).
TEST_F(PrivilegedTaskTest, EachCommandSendsItsRightFormAndArgument)
{
    ScriptedDaemon daemon(socketPath, answer(codeReply(kQSXPrivilegeReturnSuccess)));
    const Dictionary keepvault { { "name", Value("KEEPVAULT") } };
    using Start = std::function<std::unique_ptr<QSXPrivilegedTask>()>;
    // One row for each way to start a command. The right, the argument and its key are written out
    // here rather than taken from the client, so a change on the client's side shows up as a
    // failure.
    struct Case {
        std::uint32_t command;
        const char* right;
        const char* argumentKey;
        Value argument;
        bool prompted;
        Start start;
    };
    // Each starts its request; the Keepvault and mapping requests say 0 when they sent it.
    auto sent = [](std::uint32_t code) { EXPECT_EQ(code, 0u); };
    const Value mapping(Dictionary { { "bob", Value("alice") } });
    // Each function returns the task it started, because the task must stay alive until its reply
    // has come. Uninstall appears twice, to show that false and true are both sent under the key.
    const std::vector<Case> cases {
        { 1, "com.tessaril.quiescor.uninstall", kQSXPrivilegeKeepKeepvaultKey, Value(false), false,
            [&] {
                auto t = std::make_unique<QSXPrivilegedTaskUninstall>();
                t->uninstallWithAuthorization(reference, false);
                return std::unique_ptr<QSXPrivilegedTask>(std::move(t));
            } },
        { 1, "com.tessaril.quiescor.uninstall", kQSXPrivilegeKeepKeepvaultKey, Value(true), false,
            [&] {
                auto t = std::make_unique<QSXPrivilegedTaskUninstall>();
                t->uninstallWithAuthorization(reference, true);
                return std::unique_ptr<QSXPrivilegedTask>(std::move(t));
            } },
        { 2, "com.tessaril.quiescor.mappings.get", nullptr, Value(), false,
            [&] {
                auto t = std::make_unique<QSXPrivilegedTaskGetMappings>();
                t->getMappingsWithAuthorization(reference);
                return std::unique_ptr<QSXPrivilegedTask>(std::move(t));
            } },
        { 3, "com.tessaril.quiescor.mappings.perform", kQSXPrivilegeDoMappingsKey, mapping, false,
            [&] {
                auto t = std::make_unique<QSXPrivilegedTaskGetMappings>();
                sent(t->doMappingsWithAuthorization(reference, mapping));
                return std::unique_ptr<QSXPrivilegedTask>(std::move(t));
            } },
        { 5, "com.tessaril.quiescor.keepvault.create", kQSXPrivilegeKeepvaultDictionaryKey, Value(keepvault), false,
            [&] {
                auto t = std::make_unique<QSXPrivilegedTaskCreateKeepvault>();
                sent(t->createKeepvaultWithAuthorization(reference, keepvault));
                return std::unique_ptr<QSXPrivilegedTask>(std::move(t));
            } },
        { 6, "com.tessaril.quiescor.keepvault.delete", kQSXPrivilegeKeepvaultDictionaryKey, Value(keepvault), false,
            [&] {
                auto t = std::make_unique<QSXPrivilegedTaskDeleteKeepvault>();
                sent(t->deleteKeepvaultWithAuthorization(reference, keepvault));
                return std::unique_ptr<QSXPrivilegedTask>(std::move(t));
            } },
        { 7, "com.tessaril.quiescor.keepvault.resize", kQSXPrivilegeKeepvaultDictionaryKey, Value(keepvault), false,
            [&] {
                auto t = std::make_unique<QSXPrivilegedTaskResizeKeepvault>();
                sent(t->resizeKeepvaultWithAuthorization(reference, keepvault));
                return std::unique_ptr<QSXPrivilegedTask>(std::move(t));
            } },
        { 8, "com.tessaril.quiescor.script.add", kQSXPrivilegeScriptKey, Value("/Users/ada/clean.sh"), true,
            [&] {
                auto t = std::make_unique<QSXPrivilegedTaskScriptManagement>();
                t->addScriptWithAuthorization(reference, Value("/Users/ada/clean.sh"));
                return std::unique_ptr<QSXPrivilegedTask>(std::move(t));
            } },
        { 9, "com.tessaril.quiescor.script.delete", kQSXPrivilegeScriptKey, Value("clean.sh"), true,
            [&] {
                auto t = std::make_unique<QSXPrivilegedTaskScriptManagement>();
                t->deleteScriptWithAuthorization(reference, Value("clean.sh"));
                return std::unique_ptr<QSXPrivilegedTask>(std::move(t));
            } },
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("command " + std::to_string(cases[i].command));
        auto task = cases[i].start();
        task->waitUntilFinished();
        EXPECT_EQ(task->returnCode(), kQSXPrivilegeReturnSuccess);
        // The index works because each case sends one request and asks for one right. Case i
        // therefore finds its own at position i in both lists.
        ASSERT_TRUE(daemon.waitForRequests(i + 1));
        const Dictionary request = parsed(daemon.requests()[i]);
        EXPECT_EQ(QSXPrivilegeCommandOf(request), cases[i].command);
        const Value* form = find(request, kQSXPrivilegeAuthorizationKey);
        ASSERT_TRUE(form && form->data());
        EXPECT_EQ(*form->data(), Data(kAuthorizationExternalFormLength, kFormByte));
        // The command and the authorization form make two keys, and an argument makes three. The
        // exact count catches keys that were sent without being expected.
        const std::size_t expectedKeys = cases[i].argumentKey ? 3 : 2;
        EXPECT_EQ(request.size(), expectedKeys);
        if (cases[i].argumentKey) {
            const Value* argument = find(request, cases[i].argumentKey);
            ASSERT_TRUE(argument);
            EXPECT_EQ(*argument, cases[i].argument);
        }
        const auto asked = authority->asked();
        ASSERT_EQ(asked.size(), i + 1);
        EXPECT_EQ(asked.back().right, cases[i].right);
        // 19 is 1 + 2 + 16: interaction allowed, extend rights and pre-authorize.
        EXPECT_EQ(asked.back().flags, 19u);
        EXPECT_EQ(!asked.back().prompt.empty(), cases[i].prompted);
    }
    // Positions in the case list, not command numbers: uninstall fills 0 and 1 and there is no
    // command 4, so command 8 stands at 7 and command 9 at 8.
    EXPECT_EQ(authority->asked()[7].prompt,
        "Quiescor requires admin authorization to copy the selected script to the folder "
        "\"/Library/Application Support/Tessaril/Quiescor/Scripts\".");
    EXPECT_EQ(authority->asked()[8].prompt,
        "Quiescor requires admin authorization to delete the selected scripts from the list.");
}

// A right not obtained: nothing is sent, the task is finished at once with 4 for a cancelled dialog
// and 3 for anything else, recorded where the caller reads it; the Keepvault requests say so.
TEST_F(PrivilegedTaskTest, RefusedAuthorizationSendsNothing)
{
    ScriptedDaemon daemon(socketPath, answer(codeReply(kQSXPrivilegeReturnSuccess)));
    struct Case {
        OSStatus rights;
        OSStatus form;
        std::uint32_t code;
    };
    // The last case is granted the right but fails to make the external form. Without the form the
    // daemon could not check the request, so it counts as a refusal with code 3 too.
    for (const Case& c : { Case { errAuthorizationCanceled, errAuthorizationSuccess, 4 },
             Case { errAuthorizationDenied, errAuthorizationSuccess, 3 },
             Case { errAuthorizationInteractionNotAllowed, errAuthorizationSuccess, 3 },
             Case { errAuthorizationSuccess, errAuthorizationInternal, 3 } }) {
        SCOPED_TRACE("status " + std::to_string(c.rights) + "/" + std::to_string(c.form));
        authority->answer = c.rights;
        authority->formAnswer = c.form;

        QSXPrivilegedTaskUninstall uninstall;
        uninstall.uninstallWithAuthorization(reference, true);
        // Finished before any wait, so the wait that follows has nothing to wait for and must
        // leave the code as it is.
        EXPECT_TRUE(uninstall.isFinished());
        uninstall.waitUntilFinished();
        EXPECT_EQ(uninstall.returnCode(), c.code);

        QSXPrivilegedTaskCreateKeepvault create;
        // These requests return the code directly and also keep it in the task, so callers may use
        // either; both must agree.
        EXPECT_EQ(create.createKeepvaultWithAuthorization(reference, {}), c.code);
        EXPECT_EQ(create.returnCode(), c.code);

        QSXPrivilegedTaskGetMappings mappings;
        EXPECT_EQ(mappings.doMappingsWithAuthorization(reference, Value(Dictionary {})), c.code);
        // For the mapping move the caller reads the code from the result under the mapping key, so
        // a refusal has to be put there even though no reply came.
        const Value* result = mappings.getResult(kQSXPrivilegeReturnCodeDoMappingKey);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->uint64Value(), c.code);
    }
    // Checks connections rather than requests: a refused task must not even open the socket.
    EXPECT_EQ(daemon.connections(), 0u);
}

TEST_F(PrivilegedTaskTest, NoDaemonListeningGivesNoReply)
{
    // The fixture's folder is new and nothing listens in it, so the connection fails at once. The
    // task is finished without the main queue being run, and there is no result dictionary because
    // nothing was received.
    QSXPrivilegedTaskUninstall task;
    task.uninstallWithAuthorization(reference, false);
    EXPECT_TRUE(task.isFinished());
    EXPECT_EQ(task.returnCode(), kQSXPrivilegeReturnNoReply);
    EXPECT_EQ(task.resultDictionary(), nullptr);
}

// What the client makes of the replies: reassembled from pieces larger than one read, and 7 for
// anything that is not a dictionary with a numeric code (its other values still readable).
TEST_F(PrivilegedTaskTest, RepliesBecomeCodes)
{
    // 800 users make the reply longer than three read chunks, so the client has to join several
    // reads. The assertion below keeps that true if the chunk size changes.
    Array many;
    for (int i = 0; i < 800; ++i)
        many.push_back(Value(Dictionary { { "_sShortName", Value("user" + std::to_string(i)) } }));
    const std::string big = xml(Value(Dictionary {
        { kQSXPrivilegeReturnCodeKey, Value(0u) }, { kQSXPrivilegeReturnCodeGetMappingKey, Value(many) } }));
    ASSERT_GT(big.size(), 3 * kPrivilegedTaskReadChunk);
    struct Case {
        const char* what;
        ScriptedDaemon::Reply reply;
        std::uint32_t code;
        // Separates a reply that held something from no reply at all. An array or text that cannot
        // be parsed gives code 7 but still a result dictionary; an empty reply gives 7 and none.
        bool hasResult;
    };
    const std::vector<Case> cases {
        { "in pieces",
            [&](int fd, const Data&) {
                // Writes 5000 bytes at a time and yields in between, so that the client has a
                // chance to read before the next piece arrives.
                for (std::size_t at = 0; at < big.size(); at += 5000) {
                    writeAll(fd, big.substr(at, 5000));
                    std::this_thread::yield();
                }
                ::close(fd);
            },
            0, true },
        { "failed", answer(codeReply(kQSXPrivilegeReturnFailed)), 1, true },
        { "array", answer(xml(Value(Array { Value(0u) }))), 7, true },
        { "string code",
            answer(xml(Value(Dictionary {
                { kQSXPrivilegeReturnCodeKey, Value("0") }, { kQSXPrivilegeReturnCodeDoMappingKey, Value(2) } }))),
            7, true },
        { "not a property list", answer("<html>"), 7, true },
        { "empty", answer(""), 7, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The socket file of the previous case is still there and would keep the new daemon from
        // binding to the same path. On the first pass there is nothing to remove, and the result
        // is ignored.
        std::remove(socketPath.c_str());
        ScriptedDaemon daemon(socketPath, c.reply);
        QSXPrivilegedTaskGetMappings task;
        task.getMappingsWithAuthorization(reference);
        task.waitUntilFinished();
        EXPECT_EQ(task.returnCode(), c.code);
        EXPECT_EQ(task.resultDictionary() != nullptr, c.hasResult);
        // The code alone would not show lost pieces, so the number of users is compared with what
        // was sent.
        if (std::string(c.what) == "in pieces") {
            const Value* got = task.getResult(kQSXPrivilegeReturnCodeGetMappingKey);
            ASSERT_TRUE(got && got->array());
            EXPECT_EQ(got->array()->size(), many.size());
        }
        if (std::string(c.what) == "string code") {
            // The code "0" is a string and not a number, so it must not pass for success. The 2
            // beside it must still be readable.
            const Value* got = task.getResult(kQSXPrivilegeReturnCodeDoMappingKey);
            ASSERT_TRUE(got);
            EXPECT_EQ(got->int64Value(), 2);
        }
    }
}

// Until the reply has ended the task runs (code 2); a reply that never ends is given up after the
// reply time-out on the process clock, not waited for for ever.
TEST_F(PrivilegedTaskTest, ReplyThatNeverEndsTimesOut)
{
    // Declared before the daemon and so destroyed after it, because the daemon's thread uses both
    // when it runs the reply.
    std::mutex keptMutex;
    std::vector<int> kept;
    ScriptedDaemon daemon(socketPath, [&](int fd, const Data&) {
        writeAll(fd, "<?xml"); // a beginning, and then nothing
        std::lock_guard lock(keptMutex);
        kept.push_back(fd);
    });
    QSXPrivilegedTaskUninstall task;
    task.uninstallWithAuthorization(reference, false);
    // Runs the main queue while waiting for the request to arrive. The drain that follows lets the
    // client take in the first bytes, so the checks see a reply that has begun but not ended.
    ASSERT_TRUE(executor.runUntil([&] { return daemon.requests().size() == 1; }));
    ASSERT_TRUE(dispatch::testing::drainUntilIdle());
    EXPECT_FALSE(task.isFinished());
    EXPECT_EQ(task.returnCode(), kQSXPrivilegeReturnStillRunning);

    // Stops one second short of the time-out, where the task must still be running. The last
    // second then has to end it, which fixes the limit from both sides.
    clock.advance(std::chrono::duration<double>(kPrivilegedTaskReplyTimeout).count() - 1);
    ASSERT_TRUE(dispatch::testing::drainUntilIdle());
    EXPECT_FALSE(task.isFinished());

    clock.advance(1);
    ASSERT_TRUE(executor.runUntil([&] { return task.isFinished(); }));
    EXPECT_EQ(task.returnCode(), kQSXPrivilegeReturnNoReply);
    // The daemon's thread is still alive at this point, so the list is read under its lock.
    // Closing the sockets only now makes sure that the time-out, not an end of stream, finished
    // the task.
    std::lock_guard lock(keptMutex);
    for (int fd : kept)
        ::close(fd);
}

// A wait from inside a main-queue block could never see the reply (the block holds the queue it
// arrives on): the task is given up at once instead of hanging the application.
TEST_F(PrivilegedTaskTest, WaitInsideAMainQueueBlockGivesUp)
{
    // The daemon answers with success, so the code for no reply checked below shows that the wait
    // gave up and did not read the answer.
    ScriptedDaemon daemon(socketPath, answer(codeReply(kQSXPrivilegeReturnSuccess)));
    QSXPrivilegedTaskUninstall task;
    bool waited = false;
    // The block holds references to the task and the flag. Both outlive it because the test goes
    // on only once the flag is set, which is the block's last step.
    dispatch::Queue::main().async([&] {
        task.uninstallWithAuthorization(reference, false);
        task.waitUntilFinished();
        waited = true;
    });
    ASSERT_TRUE(executor.runUntil([&] { return waited; }, 10s));
    EXPECT_TRUE(task.isFinished());
    EXPECT_EQ(task.returnCode(), kQSXPrivilegeReturnNoReply);
}

// The client does not judge the size: a body longer than the daemon takes is sent whole, framed with
// its length.
TEST_F(PrivilegedTaskTest, LargeRequestIsSentWhole)
{
    ScriptedDaemon daemon(socketPath, answer(codeReply(kQSXPrivilegeReturnMalformed)));
    // The script alone is as long as the largest request the daemon takes, so the property list
    // around it pushes the body over the limit.
    const std::string script(kQSXPrivilegeMaximumRequestSize, 'x');
    QSXPrivilegedTaskScriptManagement task;
    task.addScriptWithAuthorization(reference, Value(script));
    task.waitUntilFinished();
    // The code is the scripted daemon's answer, which shows that the client sent the request and
    // passed the verdict on instead of refusing by itself.
    EXPECT_EQ(task.returnCode(), kQSXPrivilegeReturnMalformed);
    ASSERT_TRUE(daemon.waitForRequests(1));
    const Dictionary request = parsed(daemon.requests()[0]);
    ASSERT_TRUE(find(request, kQSXPrivilegeScriptKey));
    EXPECT_EQ(*find(request, kQSXPrivilegeScriptKey), Value(script));
}

// Against quiescorhelperd's own connection code: the request the client frames is one the daemon reads,
// checks and runs, and the reply it ends is one the client parses.
TEST_F(PrivilegedTaskTest, TheDaemonUnderstandsTheClient)
{
    auto listener = local::listen(socketPath);
    ASSERT_TRUE(listener.ok());
    // The routines are called from the daemon's side and the test reads the list, so both take
    // this lock.
    std::mutex callsMutex;
    std::vector<std::string> calls;
    helperd::QSXPrivilegedTasks routines;
    // The 0 returned here travels back as the return code of the reply, which the client is
    // expected to report as success.
    routines.uninstall = [&](bool keep) {
        std::lock_guard lock(callsMutex);
        calls.push_back(keep ? "uninstall keeping Keepvaults" : "uninstall");
        return 0;
    };
    routines.getUserMapping = [](Array& a) { a.push_back(Value(Dictionary { { "_sShortName", Value("bob") } })); };
    // Takes over the listening socket. The fake authority serves both sides: it gives the client
    // its form and accepts the same form from the daemon.
    auto daemon = std::make_unique<helperd::QSXHelperDaemon>(std::move(*listener), routines);
    ASSERT_TRUE(daemon->start([] {}).ok());

    QSXPrivilegedTaskUninstall uninstall;
    // Keeping is true here, so the recorded text below shows that the flag came through the
    // daemon's parsing and not only the command.
    uninstall.uninstallWithAuthorization(reference, true);
    uninstall.waitUntilFinished();
    EXPECT_EQ(uninstall.returnCode(), kQSXPrivilegeReturnSuccess);

    QSXPrivilegedTaskGetMappings mappings;
    mappings.getMappingsWithAuthorization(reference);
    mappings.waitUntilFinished();
    EXPECT_EQ(mappings.returnCode(), kQSXPrivilegeReturnSuccess);
    const Value* got = mappings.getResult(kQSXPrivilegeReturnCodeGetMappingKey);
    ASSERT_TRUE(got && got->array());
    EXPECT_EQ(got->array()->size(), 1u);
    {
        std::lock_guard lock(callsMutex);
        // Exactly one entry: the request for the mappings must not have reached the uninstall
        // routine.
        EXPECT_EQ(calls, std::vector<std::string> { "uninstall keeping Keepvaults" });
    }
    // Closes the connections and lets the queued work finish before the daemon is destroyed, so
    // that no handler is left to run against it.
    daemon->closeAllConnections();
    ASSERT_TRUE(dispatch::testing::drainUntilIdle());
    daemon.reset();
}

} // namespace qsx::control::privilegedtasktests

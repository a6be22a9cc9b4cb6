// The disk world served to other processes: the server runs here on the fixture's host; the client is
// this test program started again as a child (QSX_DISK_CHILD), or a connection speaking the protocol
// itself, talking through the real sockets.
#include "platform/services/disk/DiskArbitration.h"
#include "platform/services/disk/DiskCodecs.h"
#include "platform/services/disk/DiskProtocol.h"
#include "platform/services/disk/DiskServer.h"
#include "platform/testing/TestSupport.h"
#include "platform/xpc/XpcCall.h"
#include "DiskFixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <sstream>

namespace qsx::disk::testing {
namespace {

// ---- the child: reads commands on stdin, writes what it saw on stdout, one line each ----------------

void say(const std::string& line)
{
    static std::mutex m;
    std::lock_guard lock(m);
    std::cout << line << std::endl;
}

std::string errnoName(const ErrorObject& e) { return e.domain == kPOSIXErrorDomain ? std::to_string(e.code) : e.domain; }

std::string resultOf(const Result<void>& r) { return r ? "ok" : errnoName(r.error()); }

std::string dissentText(const DADissenterRef& d)
{
    return d ? std::to_string(static_cast<std::uint32_t>(d->status)) + " " + d->statusString.value_or("-") : "ok";
}

int runChild(const std::string& mode)
{
    if (mode == "user") {
        // An ordinary user: reads the world, may not change it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            return 3;
        auto w = backend()->world();
        say("world " + std::string(w ? "ok" : errnoName(w.error())));
        const std::string volume = w && w->volumes.size() > 1 ? w->volumes[1].uuid : std::string();
        say("create " + resultOf(backend()->snapshotCreate(volume, "mine")));
        say("revert " + resultOf(backend()->snapshotRevert(volume, "mine")));
        auto added = backend()->addVolume(NewVolume { "disk1", "Mine", {}, {}, std::nullopt, false });
        say("add " + std::string(added ? "ok" : errnoName(added.error())));
        say("mountAt " + resultOf(backend()->mountVolume("disk1s3", std::string("/Private"), {})));
        say("attach " + resultOf(backend()->addAttachedImage({ "disk7", "Mine", "/Volumes/Mine", {} })));
        say("detach " + resultOf(backend()->removeAttachedImage("disk7")));
        auto list = backend()->snapshotList(volume);
        say("list " + std::string(list ? "ok" : errnoName(list.error())));
        Decision refused;
        backend()->requestMount("disk1s3", std::string("/Private"), 0, refused.completion());
        auto decided = refused.wait();
        say("requestMountAt " + (!decided ? "none" : *decided ? std::to_string(static_cast<std::uint32_t>((*decided)->status)) : "ok"));
        return 0;
    }
    if (mode == "raw") {
        // An ordinary user mounting and unmounting with the raw calls and with DiskArbitration.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            return 3;
        std::string line;
        while (std::getline(std::cin, line)) {
            std::istringstream in(line);
            std::string verb, bsd;
            in >> verb >> bsd;
            std::string answer;
            if (verb == "unmount" || verb == "force") {
                auto r = backend()->unmountVolume(bsd, verb == "force");
                answer = r ? "ok" : errnoName(r.error()) + " " + std::to_string(r.error().code);
            } else if (verb == "mount") {
                auto r = backend()->mountVolume(bsd, std::nullopt, {});
                answer = r ? "ok" : errnoName(r.error()) + " " + std::to_string(r.error().code);
            } else if (verb == "daforce" || verb == "daunmount") {
                Decision d;
                backend()->requestUnmount(bsd, verb == "daforce" ? kDADiskUnmountOptionForce : kDADiskUnmountOptionDefault, d.completion());
                auto decided = d.wait();
                answer = !decided ? "none" : *decided ? std::to_string(static_cast<std::uint32_t>((*decided)->status)) : "ok";
            }
            say(verb + " " + bsd + " " + answer);
        }
        return 0;
    }
    auto session = DASessionCreate();
    if (!session) {
        say("no session");
        return 2;
    }
    const Dictionary apfs { { kDADiskDescriptionVolumeKindKey, "apfs" } };
    DARegisterDiskAppearedCallback(session, &apfs, [](DADiskRef d) { say("appeared " + d->bsdName()); });
    DARegisterDiskDisappearedCallback(session, nullptr, [](DADiskRef d) { say("disappeared " + d->bsdName()); });
    const Array watch { kDADiskDescriptionVolumePathKey };
    DARegisterDiskDescriptionChangedCallback(session, nullptr, &watch, [](DADiskRef d, const Array&) {
        auto desc = DADiskCopyDescription(d);
        const Value* p = desc ? find(*desc, kDADiskDescriptionVolumePathKey) : nullptr;
        say("changed " + d->bsdName() + " " + (p && p->url() ? pathOfFileUrl(*p->url()).value_or("?") : "none"));
    });
    DASessionSetDispatchQueue(session, dispatch::Queue::serial("child"));
    say("ready");
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string verb, arg;
        in >> verb >> arg;
        if (verb == "guard") {
            // Refuses unmounting the volume `arg`; asks the service synchronously while deciding.
            const Dictionary match { { kDADiskDescriptionVolumeUUIDKey, arg } };
            DARegisterDiskUnmountApprovalCallback(session, &match, [](DADiskRef d) {
                auto w = backend()->world();
                say("asked " + d->bsdName() + " " + (w ? "world" : "no world"));
                return DADissenterCreate(kDAReturnNotPermitted, "Guarded");
            });
            say("guarding");
        } else if (verb == "refuse") {
            // Refuses mounting volumes named `arg`.
            const Dictionary match { { kDADiskDescriptionVolumeNameKey, arg } };
            DARegisterDiskMountApprovalCallback(session, &match, [](DADiskRef) { return DADissenterCreate(kDAReturnNotPermitted, "Child"); });
            say("refusing");
        } else if (verb == "unmount") {
            DADiskUnmount(DADiskCreateFromBSDName(session, arg), 0, [arg](DADiskRef, DADissenterRef d) {
                say("unmount " + arg + " " + dissentText(d));
            });
        } else if (verb == "mount") {
            DADiskMount(DADiskCreateFromBSDName(session, arg), std::nullopt, 0, [arg](DADiskRef, DADissenterRef d) {
                say("mount " + arg + " " + dissentText(d));
            });
        } else if (verb == "add") {
            auto r = backend()->addVolume(NewVolume { "disk1", arg, {}, {}, std::nullopt, true });
            say("added " + (r ? *r : errnoName(r.error()) + " " + std::to_string(static_cast<std::uint32_t>(r.error().code))));
        } else if (verb == "attach") {
            // As the kernel tells what it attached: the disk `arg`, hidden.
            say("attached " + resultOf(backend()->addAttachedImage({ arg, "Image", "/Volumes/Image", { "nobrowse" } })));
        } else if (verb == "detach") {
            say("detached " + resultOf(backend()->removeAttachedImage(arg)));
        }
    }
    return 0;
}

const bool g_isChild = [] {
    const char* mode = std::getenv("QSX_DISK_CHILD");
    if (!mode)
        return false;
    std::cout.setf(std::ios::unitbuf);
    const int rc = runChild(mode);
    std::cout.flush();
    std::_Exit(rc);
}();

// ---- the parent ----------------------------------------------------------------------------------

class Child {
public:
    Child(const std::string& mode, const std::string& runDir, const std::string& root)
    {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return;
        const std::string env1 = "QSX_DISK_CHILD=" + mode, env2 = "QSX_RUN_DIR=" + runDir, env3 = "QSX_ROOT=" + root;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            char* argv[] = { const_cast<char*>("child"), nullptr };
            char* envp[] = { const_cast<char*>(env1.c_str()), const_cast<char*>(env2.c_str()), const_cast<char*>(env3.c_str()), nullptr };
            ::execve("/proc/self/exe", argv, envp);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    ~Child()
    {
        if (m_in >= 0)
            ::close(m_in);
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            int status;
            ::waitpid(m_pid, &status, 0);
        }
        if (m_out >= 0)
            ::close(m_out);
    }

    void send(const std::string& line)
    {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(m_in, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Waits (deadline only for failures) until the child said `line`; every line it said is kept.
    bool waitFor(const std::string& line)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            if (std::find(m_lines.begin(), m_lines.end(), line) != m_lines.end())
                return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p { m_out, POLLIN, 0 };
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buffer[512];
            const ssize_t n = ::read(m_out, buffer, sizeof buffer);
            if (n <= 0)
                return std::find(m_lines.begin(), m_lines.end(), line) != m_lines.end();
            m_partial.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t nl; (nl = m_partial.find('\n')) != std::string::npos;) {
                m_lines.push_back(m_partial.substr(0, nl));
                m_partial.erase(0, nl + 1);
            }
        }
    }
    // Ends the child and waits for it.
    int finish()
    {
        ::close(m_in);
        m_in = -1;
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string lines() const
    {
        std::string all;
        for (const auto& l : m_lines)
            all += l + "\n";
        return all;
    }

private:
    pid_t m_pid = -1;
    int m_in = -1, m_out = -1;
    std::vector<std::string> m_lines;
    std::string m_partial;
};

class DiskServerTest : public DiskFixture {
protected:
    void SetUp() override
    {
        DiskFixture::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(run.ok());
        ASSERT_EQ(::chmod(run.path().c_str(), 0755), 0); // the unprivileged child reaches the system domain too
        server = std::make_unique<DiskServer>(host, kDiskServiceName, [this](uid_t uid, pid_t, const std::string& right) {
            std::lock_guard lock(rightsMutex);
            rightsAsked.push_back(std::to_string(uid) + " " + right);
            return rightGranted;
        });
        ASSERT_TRUE(server->resume());
    }
    void TearDown() override
    {
        server.reset();
        DiskFixture::TearDown();
    }
    std::unique_ptr<Child> child(const std::string& mode) { return std::make_unique<Child>(mode, run.path(), machine + "/fs"); }

    // A connection speaking the protocol itself, as a client other than DiskClient would.
    std::shared_ptr<XpcConnection> connect()
    {
        auto c = std::make_shared<XpcConnection>(kDiskServiceName, kXpcConnectionPrivileged);
        c->setRemoteObjectInterface(DiskProtocol::interface());
        c->resume();
        return c;
    }

    qsx::testing::RunDirectory run;
    std::unique_ptr<DiskServer> server;
    // The server's right check: what it was asked, and its answer.
    std::mutex rightsMutex;
    std::vector<std::string> rightsAsked;
    bool rightGranted = false;
};

using Messages = NextSessionMessagesMethod::Reply;

// A session's poll, answered later.
std::shared_future<Messages> nextMessages(XpcConnection& c, std::uint64_t session)
{
    auto p = std::make_shared<std::promise<Messages>>();
    xpc::call<NextSessionMessagesMethod>(c, [p](Messages m) { p->set_value(std::move(m)); }, session);
    return p->get_future().share();
}

// The answer of a poll; fails the test when there is none within the (failure-only) deadline.
std::tuple<Array, Array, bool> answerOf(const std::shared_future<Messages>& poll)
{
    if (poll.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the poll was not answered";
        return {};
    }
    const Messages& m = poll.get();
    if (!m) {
        ADD_FAILURE() << "the poll failed: " << errorDescription(m.error());
        return {};
    }
    return *m;
}

std::string status(DAReturn r) { return std::to_string(static_cast<std::uint32_t>(r)); }

// A volume added by either process appears to the other's session; unmounting and deleting it are
// heard across the boundary as well.
TEST_F(DiskServerTest, TwoProcessesSeeOneWorld)
{
    auto c = child("session");
    ASSERT_TRUE(c->waitFor("ready"));
    for (const auto& bsd : { std::string("disk1s1"), data, scratch })
        EXPECT_TRUE(c->waitFor("appeared " + bsd)) << c->lines();

    auto added = host->addVolume(NewVolume { container, "Extra", {}, {}, std::nullopt, true });
    ASSERT_TRUE(added);
    EXPECT_TRUE(c->waitFor("appeared " + *added)) << c->lines();
    ASSERT_TRUE(host->unmountVolume(*added, false));
    EXPECT_TRUE(c->waitFor("changed " + *added + " none")) << c->lines();
    ASSERT_TRUE(host->deleteVolume(*added));
    EXPECT_TRUE(c->waitFor("disappeared " + *added)) << c->lines();

    // The other way: the child adds a volume, this process's session hears it.
    auto session = DASessionCreate();
    ASSERT_TRUE(session);
    Seen seen;
    DARegisterDiskAppearedCallback(session, nullptr, [&](DADiskRef d) { seen.add(d->bsdName()); });
    DASessionSetDispatchQueue(session, dispatch::Queue::serial("parent"));
    c->send("add FromChild");
    ASSERT_TRUE(c->waitFor("added disk1s5")) << c->lines();
    EXPECT_TRUE(seen.waitForItem("disk1s5"));
    auto w = host->world();
    ASSERT_TRUE(w && w->volumeByBSDName("disk1s5"));
    EXPECT_EQ(w->volumeByBSDName("disk1s5")->name, "FromChild");
    EXPECT_EQ(mountOf("disk1s5"), "/Volumes/FromChild");

    // A disk image the child's kernel attached, and then detached.
    c->send("attach disk7");
    ASSERT_TRUE(c->waitFor("attached ok")) << c->lines();
    EXPECT_TRUE(seen.waitForItem("disk7"));
    w = host->world();
    ASSERT_TRUE(w && w->volumeByBSDName("disk7"));
    EXPECT_TRUE(w->volumeByBSDName("disk7")->diskImage);
    EXPECT_FALSE(w->volumeByBSDName("disk7")->browsable());
    EXPECT_EQ(mountOf("disk7"), "/Volumes/Image");
    c->send("detach disk7");
    ASSERT_TRUE(c->waitFor("detached ok")) << c->lines();
    w = host->world();
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->volumeByBSDName("disk7"));
    EXPECT_EQ(c->finish(), 0);
}

// An approver in one process refuses unmounting its volume whichever process asks; the approver may
// call the service while it decides. Once its process is gone, the volume can be unmounted.
TEST_F(DiskServerTest, ApprovalRefusedInAnotherProcessKeepsTheVolumeMounted)
{
    auto c = child("session");
    ASSERT_TRUE(c->waitFor("ready"));
    c->send("guard " + uuidOf(scratch));
    ASSERT_TRUE(c->waitFor("guarding"));

    auto session = DASessionCreate();
    ASSERT_TRUE(session);
    DASessionSetDispatchQueue(session, dispatch::Queue::serial("parent"));
    Seen seen;
    auto unmount = [&](const std::string& bsd) {
        DADiskUnmount(DADiskCreateFromBSDName(session, bsd), 0, [&seen, bsd](DADiskRef, DADissenterRef d) {
            seen.add("unmount " + bsd + " " + dissentText(d));
        });
    };

    struct Case {
        const char* asker;
        bool guarded;
    };
    for (const Case& k : { Case { "parent", true }, Case { "child", true }, Case { "parent", false } }) {
        const std::string bsd = k.guarded ? scratch : data;
        const std::string expected = "unmount " + bsd + " " + (k.guarded ? status(kDAReturnNotPermitted) + " Guarded" : "ok");
        if (std::string(k.asker) == "parent") {
            unmount(bsd);
            EXPECT_TRUE(seen.waitForItem(expected)) << k.asker << " " << bsd;
        } else {
            c->send("unmount " + bsd);
            EXPECT_TRUE(c->waitFor(expected)) << c->lines();
        }
        if (k.guarded) {
            EXPECT_TRUE(c->waitFor("asked " + bsd + " world")) << c->lines();
            EXPECT_EQ(mountOf(bsd), "/Volumes/Scratch");
        } else {
            EXPECT_EQ(mountOf(bsd), "");
        }
    }

    // This process refuses, the child asks: the dissent crosses back to the child's request.
    DARegisterDiskMountApprovalCallback(session, nullptr, [](DADiskRef) { return DADissenterCreate(kDAReturnExclusiveAccess, "Parent"); });
    ASSERT_TRUE(host->unmountVolume(scratch, true));
    c->send("mount " + scratch);
    EXPECT_TRUE(c->waitFor("mount " + scratch + " " + status(kDAReturnExclusiveAccess) + " Parent")) << c->lines();
    EXPECT_EQ(mountOf(scratch), "");
    ASSERT_TRUE(host->mountVolume(scratch, std::nullopt, {}));

    EXPECT_EQ(c->finish(), 0);
    unmount(scratch);
    EXPECT_TRUE(seen.waitForItem("unmount " + scratch + " ok"));
    EXPECT_EQ(mountOf(scratch), "");
}

// A volume added by the child is mounted only when every process's approvers agree, the child's own
// included: their answers come back over the connection that is waiting for the volume.
TEST_F(DiskServerTest, NewVolumeOfAnotherProcessWaitsForEveryApprover)
{
    auto c = child("session");
    ASSERT_TRUE(c->waitFor("ready"));
    c->send("refuse ChildSaysNo");
    ASSERT_TRUE(c->waitFor("refusing"));
    auto session = DASessionCreate();
    ASSERT_TRUE(session);
    const Dictionary match { { kDADiskDescriptionVolumeNameKey, "ParentSaysNo" } };
    DARegisterDiskMountApprovalCallback(session, &match, [](DADiskRef) { return DADissenterCreate(kDAReturnExclusiveAccess, "Parent"); });
    DASessionSetDispatchQueue(session, dispatch::Queue::serial("parent"));

    struct Case {
        const char* name;
        const char* bsd;
        std::string answer; // the child's line
        bool mounted;
    };
    const std::string refused = std::string("added ") + kOSStatusErrorDomain + " ";
    for (const Case& k : { Case { "ChildSaysNo", "disk1s4", refused + status(kDAReturnNotPermitted), false },
             Case { "ParentSaysNo", "disk1s5", refused + status(kDAReturnExclusiveAccess), false },
             Case { "Agreed", "disk1s6", "added disk1s6", true } }) {
        SCOPED_TRACE(k.name);
        c->send(std::string("add ") + k.name);
        EXPECT_TRUE(c->waitFor(k.answer)) << c->lines();
        auto w = host->world();
        ASSERT_TRUE(w && w->volumeByBSDName(k.bsd));
        EXPECT_EQ(w->volumeByBSDName(k.bsd)->name, k.name);
        EXPECT_EQ(mountOf(k.bsd), k.mounted ? std::string("/Volumes/") + k.name : "");
    }
    EXPECT_EQ(c->finish(), 0);
}

// A mount or unmount with the raw calls is one the approvers decide, as DiskArbitration's are: a user
// can neither move a guarded volume nor mount one its guard refuses. Forcing, and taking away the
// running system's Data volume, are root's alone, by either call.
TEST_F(DiskServerTest, RawMountsAndUnmountsAskTheApproversAndOnlyRootForces)
{
    auto guard = child("session");
    ASSERT_TRUE(guard->waitFor("ready"));
    guard->send("guard " + uuidOf(scratch));
    ASSERT_TRUE(guard->waitFor("guarding"));
    guard->send("refuse Scratch");
    ASSERT_TRUE(guard->waitFor("refusing"));
    auto extra = host->addVolume(NewVolume { container, "Extra", {}, {}, std::nullopt, false });
    ASSERT_TRUE(extra);
    // Both internal volumes are the user's: who decides is the guard.
    ASSERT_EQ(::chown((machine + "/volumes/" + uuidOf(*extra)).c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(hostOf("/Volumes/Scratch").c_str(), 65534, 65534), 0);

    auto user = child("raw");
    const std::string eperm = std::to_string(static_cast<int>(DarwinErrno::kEPERM)) + " " + std::to_string(static_cast<int>(DarwinErrno::kEPERM));
    const ErrorObject refusal = osStatusError(kDAReturnNotPermitted);
    const std::string refused = refusal.domain + " " + std::to_string(refusal.code);
    struct Case {
        std::string command;
        std::string answer;
        std::string mountAfter; // of the command's disk
        bool guardAsked;
    };
    const Case cases[] = {
        { "force " + scratch, eperm, "/Volumes/Scratch", false },
        { "daforce " + scratch, status(kDAReturnNotPermitted), "/Volumes/Scratch", false },
        { "unmount " + scratch, refused, "/Volumes/Scratch", true },
        { "force " + data, eperm, "/System/Volumes/Data", false },
        { "unmount " + data, eperm, "/System/Volumes/Data", false },
        { "daunmount " + data, status(kDAReturnNotPermitted), "/System/Volumes/Data", false },
        { "mount " + *extra, "ok", "/Volumes/Extra", false },
        { "unmount " + *extra, "ok", "", false },
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.command);
        const std::string bsd = k.command.substr(k.command.find(' ') + 1);
        user->send(k.command);
        EXPECT_TRUE(user->waitFor(k.command + " " + k.answer)) << user->lines();
        EXPECT_EQ(mountOf(bsd), k.mountAfter);
        if (k.guardAsked) {
            EXPECT_TRUE(guard->waitFor("asked " + bsd + " world")) << guard->lines();
        }
    }
    EXPECT_EQ(guard->lines().find("asked " + data), std::string::npos);

    // Unmounted by root, the guarded volume is not the user's to mount either: its guard refuses.
    ASSERT_TRUE(host->unmountVolume(scratch, true));
    user->send("mount " + scratch);
    EXPECT_TRUE(user->waitFor("mount " + scratch + " " + refused)) << user->lines();
    EXPECT_EQ(mountOf(scratch), "");
    EXPECT_EQ(user->finish(), 0);
    EXPECT_EQ(guard->finish(), 0);
}

// An internal volume a user does not own (a shared Keepvault, another user's) is unmounted only by root
// or with the right, by either call; the user's own and an external volume need no right.
TEST_F(DiskServerTest, UnmountingAnotherUsersInternalVolumeNeedsRootOrTheRight)
{
    auto shared = host->addVolume(NewVolume { container, "Shared", {}, {}, std::nullopt, true });
    auto own = host->addVolume(NewVolume { container, "Own", {}, {}, std::nullopt, true });
    NewVolume stick { container, "Stick", {}, {}, std::nullopt, true };
    stick.internal = false;
    auto external = host->addVolume(stick);
    ASSERT_TRUE(shared && own && external);
    ASSERT_EQ(::chown(hostOf("/Volumes/Own").c_str(), 65534, 65534), 0);

    auto user = child("raw");
    const std::string eperm = std::to_string(static_cast<int>(DarwinErrno::kEPERM)) + " " + std::to_string(static_cast<int>(DarwinErrno::kEPERM));
    const std::string right = "65534 " + std::string(kUnmountInternalVolumeRight);
    struct Case {
        std::string command;
        bool granted;
        std::string answer;
        std::string mountAfter;
        bool rightAsked;
    };
    const Case cases[] = {
        { "unmount " + *shared, false, eperm, "/Volumes/Shared", true },
        { "daunmount " + *shared, false, status(kDAReturnNotPermitted), "/Volumes/Shared", true },
        { "unmount " + *own, false, "ok", "", false },
        { "unmount " + *external, false, "ok", "", false },
        { "daunmount " + *shared, true, "ok", "", true },
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.command);
        const std::string bsd = k.command.substr(k.command.find(' ') + 1);
        {
            std::lock_guard lock(rightsMutex);
            rightGranted = k.granted;
            rightsAsked.clear();
        }
        user->send(k.command);
        EXPECT_TRUE(user->waitFor(k.command + " " + k.answer)) << user->lines();
        EXPECT_EQ(mountOf(bsd), k.mountAfter);
        std::lock_guard lock(rightsMutex);
        EXPECT_EQ(rightsAsked, k.rightAsked ? std::vector<std::string> { right } : std::vector<std::string> {});
    }
    EXPECT_EQ(user->finish(), 0);
}

// Callers other than root read the world and the snapshot lists but change nothing.
TEST_F(DiskServerTest, OrdinaryUserMayNotChangeTheWorld)
{
    ASSERT_TRUE(host->snapshotCreate(uuidOf(data), "mine"));
    ASSERT_EQ(::mkdir(hostOf("/Private").c_str(), 0755), 0);
    auto c = child("user");
    const std::string eperm = std::to_string(static_cast<int>(DarwinErrno::kEPERM));
    for (const std::string& line : { std::string("world ok"), "create " + eperm, "revert " + eperm, "add " + eperm,
             "mountAt " + eperm, "attach " + eperm, "detach " + eperm, std::string("list ok"),
             "requestMountAt " + status(kDAReturnNotPermitted) })
        EXPECT_TRUE(c->waitFor(line)) << line << "\n" << c->lines();
    EXPECT_EQ(c->finish(), 0);
    auto w = host->world();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->volumes.size(), 3u);
    EXPECT_EQ(w->volume(uuidOf(data))->armedSnapshot, 0u);
}

// A session's long poll: a newer poll answers the older one with nothing; events and approval asks
// wait for the next poll; an answered ask decides the request, an ask the session still owes when it
// closes counts as approved, and the waiting poll hears that the session ended.
TEST_F(DiskServerTest, SessionPollCarriesEventsAndAsksUntilTheSessionCloses)
{
    auto c = connect();
    auto id = xpc::callSync<OpenSessionMethod>(*c);
    ASSERT_TRUE(id);

    auto replaced = nextMessages(*c, *id);
    auto waiting = nextMessages(*c, *id);
    EXPECT_EQ(answerOf(replaced), std::make_tuple(Array {}, Array {}, false));
    ASSERT_TRUE(host->renameVolume(scratch, "Renamed"));
    auto [events, asks, ended] = answerOf(waiting);
    ASSERT_EQ(events.size(), 1u);
    auto event = decodeDiskEvent(events[0]);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, DiskEvent::Kind::DescriptionChanged);
    EXPECT_EQ(event->bsdName, scratch);
    EXPECT_EQ(event->changedKeys, (std::vector<std::string> { kDADiskDescriptionVolumeNameKey }));
    EXPECT_TRUE(asks.empty());
    EXPECT_FALSE(ended);

    // The ask of a request, answered with a dissent.
    auto askOf = [&](const std::shared_future<Messages>& poll) -> std::uint64_t {
        auto [events, asks, ended] = answerOf(poll);
        EXPECT_TRUE(events.empty());
        EXPECT_FALSE(ended);
        if (asks.size() != 1) {
            ADD_FAILURE() << asks.size() << " asks";
            return 0;
        }
        EXPECT_EQ(*asks[0].find("Kind"), Value("unmount"));
        EXPECT_EQ(*asks[0].find("BSDName"), Value(scratch));
        return asks[0].find("Request")->uint64Value();
    };
    Decision refused;
    auto asked = nextMessages(*c, *id);
    host->requestUnmount(scratch, 0, refused.completion());
    const std::uint64_t request = askOf(asked);
    const Dictionary dissent { { "Status", static_cast<std::int64_t>(kDAReturnBusy) }, { "StatusString", "Raw" } };
    ASSERT_TRUE(xpc::callSync<AnswerApprovalMethod>(*c, *id, request, dissent));
    auto decided = refused.wait();
    ASSERT_TRUE(decided && *decided);
    EXPECT_EQ((*decided)->status, kDAReturnBusy);
    EXPECT_EQ((*decided)->statusString, "Raw");
    auto twice = xpc::callSync<AnswerApprovalMethod>(*c, *id, request, std::nullopt);
    ASSERT_FALSE(twice);
    EXPECT_TRUE(isPosixError(twice.error(), DarwinErrno::kENOENT));
    EXPECT_EQ(mountOf(scratch), "/Volumes/Scratch");

    // Owed when the session closes: approved.
    Decision owed;
    asked = nextMessages(*c, *id);
    host->requestUnmount(scratch, 0, owed.completion());
    askOf(asked);
    auto last = nextMessages(*c, *id);
    ASSERT_TRUE(xpc::callSync<CloseSessionMethod>(*c, *id));
    EXPECT_EQ(answerOf(last), std::make_tuple(Array {}, Array {}, true));
    decided = owed.wait();
    ASSERT_TRUE(decided);
    EXPECT_EQ(*decided, std::nullopt);
    EXPECT_EQ(mountOf(scratch), "");

    // A session this connection does not have (any more).
    auto closed = xpc::callSync<CloseSessionMethod>(*c, *id);
    ASSERT_FALSE(closed);
    EXPECT_TRUE(isPosixError(closed.error(), DarwinErrno::kENOENT));
    auto gone = xpc::callSync<NextSessionMessagesMethod>(*c, *id);
    ASSERT_TRUE(gone);
    EXPECT_EQ(*gone, std::make_tuple(Array {}, Array {}, true));
    auto unknown = xpc::callSync<AnswerApprovalMethod>(*c, *id, request, std::nullopt);
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(isPosixError(unknown.error(), DarwinErrno::kENOENT));
}

// Bad input never reaches the host.
TEST_F(DiskServerTest, MalformedArgumentsAreAnsweredWithEINVAL)
{
    auto c = connect();
    auto errorOf = [](const auto& reply) { return reply ? ErrorObject {} : reply.error(); };
    // Sent as is: the typed call cannot pass nil where a string must be.
    auto nilVolume = c->synchronousRemoteObjectProxyWithErrorHandler().send(UnmountMethod::selector, Array { Value(), Value(false) });
    ASSERT_TRUE(nilVolume);
    struct Case {
        const char* label;
        ErrorObject error;
    };
    const Case cases[] = {
        { "a mount option that is not a string", errorOf(xpc::callSync<MountMethod>(*c, scratch, std::nullopt, Array { Value(1) })) },
        { "a new volume without a name", errorOf(xpc::callSync<AddVolumeMethod>(*c, Dictionary { { "Container", container } })) },
        { "a nil volume", errorOf(UnmountMethod::decodeReply(*nilVolume)) },
    };
    for (const Case& k : cases)
        EXPECT_TRUE(isPosixError(k.error, DarwinErrno::kEINVAL)) << k.label << ": " << k.error.domain << " " << k.error.code;
    auto w = host->world();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->volumes.size(), 3u);
    EXPECT_EQ(mountOf(scratch), "/Volumes/Scratch");
}

// Without the service, the disk world's calls fail with the connection's error and DiskArbitration's
// requests with kDAReturnNotReady.
TEST(DiskClient, UnreachableServiceIsReported)
{
    qsx::testing::RunDirectory run;
    ASSERT_TRUE(run.ok());
    auto client = makeDiskClient();
    auto w = client->world();
    ASSERT_FALSE(w);
    EXPECT_TRUE(isError(w.error(), kCocoaErrorDomain, static_cast<std::int64_t>(CocoaError::XPCConnectionInvalid))) << errorDescription(w.error());
    EXPECT_FALSE(client->openSession(nullptr));
    Decision decision;
    client->requestUnmount("disk1s2", 0, decision.completion());
    auto decided = decision.wait();
    ASSERT_TRUE(decided && *decided);
    EXPECT_EQ((*decided)->status, kDAReturnNotReady);
}

} // namespace
} // namespace qsx::disk::testing

// quiescord's XPC service seen by its clients: the peer check, the authorization and password gates
// over every gated method, the limited protocol, the password throttle, and the not-yet-built methods.
#include "apfs/daemon/tests/HandlerRequestFixture.h"

#include "QSXConstants.h"
#include "apfs/daemon/DaemonConnectionHandler.h"
#include "apfs/daemon/ProductPasswords.h"

#include <mutex>
#include <random>

namespace qsx::quiescord::testing {
namespace {

using namespace daemonproto;

// Tests built on this fixture check two things at once: what a client gets back, and which daemon
// worker ran behind the reply. The observer installed by startDaemon appends worker names on
// whatever thread runs the worker, and workersRun hands them to the test thread, so both go
// through workerMutex.
class HandlerTest : public HandlerRequestFixture {
protected:
    // A started daemon with the Holdbay mounted; its handler records the workers that run.
    void startDaemon(Dictionary preferences = {})
    {
        // A fatal failure inside the nested call only returns from that call, so this wrapper is
        // needed to stop here before daemon is dereferenced below.
        ASSERT_NO_FATAL_FAILURE(startDaemonOnHoldbay(preferences));
        ASSERT_TRUE(daemon->handler());
        // The observer captures this, so it may run only while the fixture lives. The view is
        // copied into a std::string, because the name it points at need not outlive the callback.
        daemon->handler()->setWorkerObserverForTesting([this](std::string_view worker) {
            std::lock_guard lock(workerMutex);
            workers.emplace_back(worker);
        });
    }

    // Returns a copy made under the lock, so a test can compare the names while workers are still
    // being recorded.
    std::vector<std::string> workersRun()
    {
        std::lock_guard lock(workerMutex);
        return workers;
    }

    // Guards workers. Hold it only for short accesses: a test that kept it across a send would
    // block the observer, and with it the worker it is waiting for.
    std::mutex workerMutex;
    std::vector<std::string> workers;
};

// ---- the gate table -----------------------------------------------------------------------------------

struct GatedMethod {
    // A view, not a copy, so the selector text must outlive the static table that holds it.
    std::string_view selector;
    Array leading; // the arguments before the credential
    bool password; // the password variant (else the authorization variant)
    // The name the observer must report once the gate has let the call through. The authorization
    // and password variants of one method share one worker, so a pair of rows differs only in
    // selector and flag.
    std::string_view worker;
};

// The table is built on the first call and then shared, so callers must treat the rows as
// constant. It holds 17 rows, nine for authorization and eight for a password; setPasswords
// appears with authorization only. Row order matters to tests that walk it against one daemon,
// since workers that run change the stored passwords for later rows.
const std::vector<GatedMethod>& gatedMethods()
{
    static const Url root = disk::directoryFileUrl("/");
    static const std::vector<GatedMethod> methods = {
        { FreezeWithAuthorizationMethod::selector, {}, false, "freezeWithReply:" },
        { FreezeWithPasswordMethod::selector, {}, true, "freezeWithReply:" },
        { ThawWithAuthorizationMethod::selector, {}, false, "thawLockOutUser:reply:" },
        { ThawWithPasswordMethod::selector, {}, true, "thawLockOutUser:reply:" },
        { FreezeVolumeAuthorizationMethod::selector, { Value(root) }, false, "freezeVolume:reply:" },
        { FreezeVolumePasswordMethod::selector, { Value(root) }, true, "freezeVolume:reply:" },
        { ThawVolumeAuthorizationMethod::selector, { Value(root) }, false, "thawVolume:reply:" },
        { ThawVolumePasswordMethod::selector, { Value(root) }, true, "thawVolume:reply:" },
        { SetEnablePasswordsAuthorizationMethod::selector, { Value(true) }, false, "setEnablePasswords:reply:" },
        { SetEnablePasswordsPasswordMethod::selector, { Value(true) }, true, "setEnablePasswords:reply:" },
        { AddPasswordAuthorizationMethod::selector, { Value("new-pw"), Value("Lab") }, false, "addPassword:withDescription:reply:" },
        { AddPasswordPasswordMethod::selector, { Value("new-pw"), Value("Lab") }, true, "addPassword:withDescription:reply:" },
        { DeletePasswordAuthorizationMethod::selector, { Value("Lab") }, false, "deletePasswordWithDescription:reply:" },
        { DeletePasswordPasswordMethod::selector, { Value("Lab") }, true, "deletePasswordWithDescription:reply:" },
        { EditPasswordAuthorizationMethod::selector, { Value("pw2"), Value("Lab"), Value("Lab 2") }, false,
            "editPassword:withDescription:newDescription:reply:" },
        { EditPasswordPasswordMethod::selector, { Value("pw2"), Value("Lab"), Value("Lab 2") }, true,
            "editPassword:withDescription:newDescription:reply:" },
        { SetPasswordsAuthorizationMethod::selector, { Value(Array {}), Value(false) }, false, "setPasswords:enabled:reply:" },
    };
    return methods;
}

// Works from the selector's prefix alone: freeze and thaw methods, volume variants included, need
// kThawRight, and the rest of the gate table needs kPasswordRight. A new gated method with a third
// right would silently fall into the second group, so extend this along with the table.
const char* rightOf(std::string_view selector)
{
    return selector.starts_with("freeze") || selector.starts_with("thaw") ? kThawRight : kPasswordRight;
}

// The values up to Valid go with authorization variants and the last three with password variants.
// RightPassword is in neither table below, because it needs a stored password that only its own
// test sets up.
enum class Credential { None, Short31, Long33, Forged32, OtherRight, Expired, Valid, NoPassword, WrongPassword, RightPassword };

// One credential and the outcome it must have. When domain is null the call is expected to pass
// the gate, and runTable then ignores code and logLine.
struct GateCase {
    const char* name;
    Credential credential;
    const char* domain; // nullptr: the gate lets the worker run
    std::int64_t code;
    const char* logLine; // what the refusal logs (nullptr: nothing)
};

// An external authorization form is exactly 32 bytes, so 31 and 33 probe both sides of the length
// check, while 32 arbitrary bytes pass it and must fail one step later, with a different log line.
// The valid row follows the expired one although the clock has moved by then, because a new form
// is made for each row.
const GateCase kAuthorizationCases[] = {
    { "no credential", Credential::None, kOSStatusErrorDomain, errAuthorizationInvalidRef, "Authorization invalid data" },
    { "31 bytes", Credential::Short31, kOSStatusErrorDomain, errAuthorizationInvalidRef, "Authorization invalid data" },
    { "33 bytes", Credential::Long33, kOSStatusErrorDomain, errAuthorizationInvalidRef, "Authorization invalid data" },
    { "forged 32 bytes", Credential::Forged32, kOSStatusErrorDomain, errAuthorizationInvalidRef, "Authorization create from external (-60002)" },
    { "form for another right", Credential::OtherRight, kOSStatusErrorDomain, errAuthorizationDenied, "Authorization copy right (-60005)" },
    { "expired form", Credential::Expired, kOSStatusErrorDomain, errAuthorizationDenied, "Authorization copy right (-60005)" },
    { "valid form", Credential::Valid, nullptr, 0, nullptr },
};

// A missing password and a wrong one must give the same code, so the reply does not tell a client
// which of the two it was.
const GateCase kPasswordCases[] = {
    { "no password", Credential::NoPassword, "com.tessaril.apfs.preference", 3108, nullptr },
    { "wrong password", Credential::WrongPassword, "com.tessaril.apfs.preference", 3108, nullptr },
};

class GateTest : public HandlerTest {
protected:
    // Builds the credential at the moment of the call, which lets one case move the clock and
    // still leave the next case with a form made afterwards. The switch covers every enumerator;
    // the return after it only satisfies the compiler.
    Value credentialFor(const GatedMethod& method, Credential credential)
    {
        switch (credential) {
        case Credential::None:
        case Credential::NoPassword:
            // A nil value still fills the credential's place, so the call keeps its full argument
            // count and reaches the gate instead of failing as malformed.
            return Value();
        case Credential::Short31:
            return Value(Data(31, 0x5a));
        case Credential::Long33:
            return Value(Data(33, 0x5a));
        case Credential::Forged32: {
            // The fixed seed gives the same 32 bytes in each run, so a failure can be repeated.
            // The cast keeps the low eight bits of each 32-bit result.
            std::mt19937 random(7);
            Data bytes(32);
            for (auto& b : bytes)
                b = static_cast<std::uint8_t>(random());
            return Value(bytes);
        }
        case Credential::OtherRight:
            // Swaps the two rights: a freeze selector needs kThawRight, so it gets a form for
            // kPasswordRight, and the other way round. The string_view makes the comparison one of
            // text; two const char pointers would compare addresses.
            return Value(formFor(rightOf(method.selector) == std::string_view(kThawRight) ? kPasswordRight : kThawRight));
        case Credential::Expired: {
            Data form = formFor(rightOf(method.selector));
            // The form must be made before the clock moves; made afterwards it would be fresh and
            // pass the gate. The clock is not set back, so later rows run at the later time.
            clock.advance(301); // the rule's 300 s
            return Value(form);
        }
        case Credential::Valid:
            return Value(formFor(rightOf(method.selector)));
        case Credential::WrongPassword:
            return Value("not-the-password");
        case Credential::RightPassword:
            return Value("lab-password");
        }
        return Value();
    }

    // Sends one gated call and compares reply, worker list and log with the row. The state that
    // earlier rows leave behind is cleared first, so one daemon can serve the whole table.
    void runTable(const GatedMethod& method, const GateCase& c)
    {
        SCOPED_TRACE(std::string(method.selector) + " with " + c.name);
        {
            // The inner block releases the lock before the call is sent, since the observer takes
            // the same mutex.
            std::lock_guard lock(workerMutex);
            workers.clear();
        }
        // Without this, a message logged by an earlier row could satisfy the log check of this
        // one.
        logs.clear();
        // The table guesses passwords on purpose; the throttle is another test's subject.
        daemon->handler()->passwordThrottle().record(::getuid(), true);
        // A copy, because the row belongs to the shared static table and the credential is
        // appended to it.
        Array args = method.leading;
        args.push_back(credentialFor(method, c.credential));
        // Read after the credential is built, so that a request made to the agent while obtaining
        // the form is not counted against the daemon.
        const std::size_t asked = agent->requestCount();
        auto reply = send(method.selector, args);
        // Only delivery is checked here. A refusal by the gate is still a delivered reply, with
        // the error as its single value.
        ASSERT_TRUE(reply) << errorDescription(reply.error());
        ASSERT_EQ(reply->size(), 1u);
        // Lets queued work finish before the worker list is read, so a worker started in spite of
        // a refusal would show up.
        ASSERT_TRUE(drain());
        // The daemon's check never asks the person at the console.
        EXPECT_EQ(agent->requestCount(), asked);
        if (!c.domain) {
            // Exactly one run of the named worker is enough. The reply's error is not examined,
            // because past the gate the worker may still fail for reasons of its own, such as no
            // entry called "Lab".
            EXPECT_EQ(workersRun(), std::vector<std::string> { std::string(method.worker) });
            return;
        }
        const ErrorObject* error = reply->at(0).error();
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->domain, c.domain);
        EXPECT_EQ(error->code, c.code);
        // The refusal must carry domain and code only, with no further detail for the client.
        EXPECT_TRUE(error->userInfo.empty());
        EXPECT_TRUE(workersRun().empty());
        if (c.logLine)
            EXPECT_TRUE(logs.contains(c.logLine));
    }
};

TEST_F(GateTest, EveryGatedMethodRefusesEveryBadCredentialBeforeItsWorker)
{
    startDaemon();
    // Walks 9 authorization rows with 7 cases each and 8 password rows with 2, which is 63 + 16 =
    // 79 calls on one daemon. Both arms of the conditional name the span type because the two
    // arrays have different lengths and share no common type otherwise.
    for (const GatedMethod& method : gatedMethods())
        for (const GateCase& c : method.password ? std::span<const GateCase>(kPasswordCases) : std::span<const GateCase>(kAuthorizationCases))
            runTable(method, c);
}

// Needs the product-password store: a stored password opens every password variant, whether or not
// passwords are switched on.
TEST_F(GateTest, RightProductPasswordLetsEveryPasswordVariantRun)
{
    Dictionary preferences;
    // The result is an optional error, so false means the password was added to the dictionary.
    // The daemon sees it once startDaemon stores these preferences.
    ASSERT_FALSE(quiescord::addPassword(preferences, std::string("lab-password"), std::string("Lab")));
    preferences[kPreferenceEnablePassKey] = Value(false);
    startDaemon(preferences);
    // The null domain makes runTable expect the worker to run instead of a refusal.
    const GateCase right { "right password", Credential::RightPassword, nullptr, 0, nullptr };
    for (const GatedMethod& method : gatedMethods()) {
        if (!method.password)
            continue;
        // Each variant meets the same store: the rows before it switch passwords on, and the delete of
        // "Lab" removes the first entry of that description, the one stored here.
        ErrorObject error;
        bool written = false;
        // Preferences are written on their own queue. The call is synchronous, so the locals
        // captured by reference stay valid and the store is back in its first state before the
        // next method is sent.
        QuiescorDaemon::prefsQueue().sync([&] { written = daemon->writePreferences(preferences, &error); });
        ASSERT_TRUE(written) << errorDescription(error);
        runTable(method, right);
    }
}

// Needs the product-password store: the password methods end to end, as the administration
// application uses them.
TEST_F(HandlerTest, PasswordMethodsKeepHashesInsideAndLogTheirChanges)
{
    startDaemon();
    auto connection = qsxDaemonConnection();
    connection->resume();
    // Replies have two layers: the outer result says whether the call came back at all, and the
    // optional inside it holds the daemon's error. Success therefore reads as true outside and
    // false inside.
    auto added = xpc::callSync<AddPasswordAuthorizationMethod>(*connection, OptString("new-pw"), OptString("Lab"), OptData(formFor(kPasswordRight)));
    ASSERT_TRUE(added);
    EXPECT_FALSE(*added);
    auto enabled = xpc::callSync<SetEnablePasswordsAuthorizationMethod>(*connection, true, OptData(formFor(kPasswordRight)));
    ASSERT_TRUE(enabled);
    EXPECT_FALSE(*enabled);
    EXPECT_TRUE(logs.contains("Enabled Quiescor passwords"));

    auto listed = xpc::callSync<GetPasswordsMethod>(*connection);
    ASSERT_TRUE(listed);
    ASSERT_TRUE(std::get<0>(*listed));
    ASSERT_EQ(std::get<0>(*listed)->size(), 1u);
    const Dictionary* entry = std::get<0>(*listed)->at(0).dictionary();
    ASSERT_NE(entry, nullptr);
    // Exactly two keys, so neither the password nor its hash can travel with the list.
    EXPECT_EQ(entry->size(), 2u);
    EXPECT_TRUE(find(*entry, "Description") && find(*entry, "UUID"));
    EXPECT_TRUE(std::get<1>(*listed));

    auto matched = xpc::callSync<AuthenticatePasswordMethod>(*connection, OptString("new-pw"));
    ASSERT_TRUE(matched);
    EXPECT_TRUE(std::get<0>(*matched));
    EXPECT_EQ(std::get<1>(*matched), OptString("Lab"));

    // The stored password serves as the credential for deleting its own entry, so the gate has to
    // check it before the worker removes it.
    auto deleted = xpc::callSync<DeletePasswordPasswordMethod>(*connection, OptString("Lab"), OptString("new-pw"));
    ASSERT_TRUE(deleted);
    EXPECT_FALSE(*deleted);
    EXPECT_TRUE(logs.contains("Quiescor password with description \"Lab\" deleted"));
    EXPECT_TRUE(logs.contains("Disabled Quiescor passwords (Last password was deleted)"));
    // Deleting the last entry must also switch passwords off, which this reads back through the
    // getter and not just from the log.
    auto now = xpc::callSync<GetEnablePasswordsMethod>(*connection);
    ASSERT_TRUE(now);
    EXPECT_FALSE(std::get<0>(*now));
    connection->invalidate();
}

// ---- peers ------------------------------------------------------------------------------------------------

TEST_F(HandlerTest, PeerCheckRefusesTheVanishedAndLimitsTheUnknown)
{
    makeDaemon();
    // The handler is called directly with made-up audit records, so identities that this test
    // process does not have can be tried without real connections.
    auto handler = DaemonConnectionHandler::create(*daemon, {});
    ASSERT_TRUE(handler);
    struct Row {
        const char* name;
        xpc::PeerAudit audit;
        bool accepted;
        bool full;
    };
    // The base record. Each variant below changes one thing, so a different outcome can only come
    // from that change.
    xpc::PeerAudit product { 4242, 501, 20, ipc::CodeIdentity { "com.tessaril.QuiescorMac", "ZQ7K4W2N8T" }, std::nullopt };
    xpc::PeerAudit otherTeam = product;
    otherTeam.identity = ipc::CodeIdentity { "com.example.tool", "ABCDE12345" };
    xpc::PeerAudit unsigned_ = product;
    unsigned_.identity = ipc::CodeIdentity {};
    // Keeps the product's identity and adds only the lookup error, which shows that the error
    // alone causes the refusal.
    xpc::PeerAudit gone = product;
    gone.identityError = posixError(DarwinErrno::kESRCH);
    const Row rows[] = {
        { "product identity", product, true, true },
        { "another team", otherTeam, true, false },
        { "unsigned", unsigned_, true, false },
        { "process gone", gone, false, false },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        logs.clear();
        auto peer = handler->accept(row.audit);
        ASSERT_EQ(peer != nullptr, row.accepted);
        if (peer) {
            EXPECT_EQ(peer->full, row.full);
            EXPECT_EQ(peer->uid, 501u);
            // Being limited is a normal outcome and leaves no log message; only a refused peer
            // does.
            EXPECT_TRUE(logs.messages().empty());
        } else {
            // The number in parentheses is ESRCH, which is 3.
            EXPECT_TRUE(logs.contains("Connection refused : (3) "));
        }
    }
}

TEST_F(HandlerTest, LimitedPeerIsServedOnlyTheLimitedGetters)
{
    // This test program carries the product's identity; a handler that requires another team sees it
    // as any other peer.
    makeDaemon();
    // The requirement passed here replaces the product's own, so the real connection made below
    // fails it and is treated as a limited peer.
    auto handler = DaemonConnectionHandler::create(*daemon, {},
        "anchor apple generic and (certificate leaf[subject.OU] = OTHERTEAM1)");
    ASSERT_TRUE(handler);
    ASSERT_TRUE(handler->resume());

    auto connection = qsxDaemonConnection(); // asks for everything; the daemon decides
    connection->resume();
    auto lockOut = xpc::callSync<LimitedGetLockOutUserMethod>(*connection);
    ASSERT_TRUE(lockOut) << errorDescription(lockOut.error());
    EXPECT_FALSE(std::get<0>(*lockOut));
    // Without the Holdbay the preferences cannot be read: NO and that error.
    ASSERT_TRUE(std::get<1>(*lockOut));
    EXPECT_EQ(std::get<1>(*lockOut)->code, kPreferenceHoldbayNotMountedError);

    auto maintenance = xpc::callSync<LimitedGetInMaintenanceMethod>(*connection);
    ASSERT_TRUE(maintenance);
    EXPECT_FALSE(std::get<0>(*maintenance));
    EXPECT_FALSE(std::get<2>(*maintenance));

    // For a limited peer a full-protocol call fails in the outer result, as an invalid reply. No
    // daemon error comes back inside a reply, unlike the limited getters above.
    auto status = xpc::callSync<StatusMethod>(*connection);
    ASSERT_FALSE(status);
    EXPECT_TRUE(isError(status.error(), kCocoaErrorDomain, static_cast<std::int64_t>(CocoaError::XPCConnectionReplyInvalid)));
    auto fullLockOut = xpc::callSync<GetLockOutUserMethod>(*connection);
    ASSERT_FALSE(fullLockOut);
    EXPECT_TRUE(isError(fullLockOut.error(), kCocoaErrorDomain, static_cast<std::int64_t>(CocoaError::XPCConnectionReplyInvalid)));
    // The form is good for the right that freezing needs, so this shows that a valid authorization
    // does not widen what a limited peer can call.
    auto freeze = xpc::callSync<FreezeWithAuthorizationMethod>(*connection, OptData(formFor(kThawRight)));
    ASSERT_FALSE(freeze);
    EXPECT_TRUE(isError(freeze.error(), kCocoaErrorDomain, static_cast<std::int64_t>(CocoaError::XPCConnectionReplyInvalid)));
    connection->invalidate();
    ASSERT_TRUE(drain());
}

TEST_F(HandlerTest, FullPeerGetsLockOutAndMaintenanceFromThePreferences)
{
    startDaemon(Dictionary { { kPreferenceLockOutUserKey, Value(true) } });
    auto connection = qsxDaemonConnection();
    connection->resume();
    auto full = xpc::callSync<GetLockOutUserMethod>(*connection);
    auto limited = xpc::callSync<LimitedGetLockOutUserMethod>(*connection);
    // Both methods share one reply type, which is what lets a single loop check them and require
    // the same answer.
    for (const auto* reply : { &full, &limited }) {
        ASSERT_TRUE(*reply) << errorDescription(reply->error());
        EXPECT_TRUE(std::get<0>(**reply));
        EXPECT_FALSE(std::get<1>(**reply));
    }
    connection->invalidate();
}

// ---- methods of later work, and the unimplemented pair ------------------------------------------------

TEST_F(HandlerTest, ScheduleMethodsAreGatedAndTheBothCredentialsPairIsNotServed)
{
    startDaemon();
    struct Row {
        std::string_view selector;
        Array leading;
        const char* right; // nullptr: password variant
        bool preferenceDomain;
    };
    const Row rows[] = {
        { AddScheduleAuthorizationMethod::selector, { Value(Dictionary {}) }, kSchedulingRight, false },
        { SetScheduleActivePasswordMethod::selector, { Value(Dictionary {}), Value(true) }, nullptr, false },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.selector));
        Array refused = row.leading;
        // Each variant gets a credential its gate must refuse: 31 bytes are too short for a form,
        // and "wrong" cannot match because this daemon was started without stored passwords.
        refused.push_back(row.right ? Value(Data(31, 1)) : Value("wrong"));
        auto reply = send(row.selector, refused);
        ASSERT_TRUE(reply);
        const ErrorObject* e = reply->at(0).error();
        ASSERT_NE(e, nullptr);
        if (!row.right)
            EXPECT_TRUE(isError(*e, kQSXPreferenceErrorDomain, 3108));
        else
            EXPECT_TRUE(isError(*e, row.preferenceDomain ? kQSXPreferenceErrorDomain : kOSStatusErrorDomain, errAuthorizationInvalidRef));
        // No password is stored here, so the password variant is checked for refusal only.
        if (!row.right)
            continue;
        Array granted = row.leading;
        granted.push_back(Value(formFor(row.right)));
        reply = send(row.selector, granted);
        ASSERT_TRUE(reply);
        e = reply->at(0).error();
        ASSERT_NE(e, nullptr);
        // Past the gate the worker runs: an empty schedule fails its first check.
        EXPECT_TRUE(isError(*e, kQSXPreferenceErrorDomain, 3105));
    }
    // The ungated schedule getter answers at once: none stored.
    auto schedules = send(GetSchedulesMethod::selector, {});
    ASSERT_TRUE(schedules);
    ASSERT_EQ(schedules->size(), 2u);
    ASSERT_TRUE(schedules->at(0).array());
    EXPECT_TRUE(schedules->at(0).array()->empty());
    EXPECT_TRUE(schedules->at(1).isNil());
    // The pair with both credentials is declared and not served.
    auto both = send(ThawVolumeBothCredentialsMethod::selector, { Value(disk::directoryFileUrl("/")), Value(), Value("pw") });
    ASSERT_FALSE(both);
    EXPECT_TRUE(isError(both.error(), kCocoaErrorDomain, static_cast<std::int64_t>(CocoaError::XPCConnectionReplyInvalid)));
}

TEST_F(HandlerTest, KeepvaultMethodsAreGatedByTheirRightThenServed)
{
    startDaemon();
    const Value root(disk::directoryFileUrl("/"));
    const Value emptyRequest(Dictionary {});
    // A refused form: the reply is the status and no worker runs.
    auto refusedCreate = send(CreateKeepvaultMethod::selector, { emptyRequest, Value(Data(31, 1)) });
    auto refusedRemove = send(RemoveKeepvaultMethod::selector, { root, Value(formFor(kThawRight)) });
    ASSERT_TRUE(refusedCreate);
    ASSERT_TRUE(refusedRemove);
    ASSERT_TRUE(refusedCreate->at(0).isNil());
    ASSERT_TRUE(refusedCreate->at(1).error());
    EXPECT_TRUE(isError(*refusedCreate->at(1).error(), kOSStatusErrorDomain, errAuthorizationInvalidRef));
    ASSERT_TRUE(refusedRemove->at(0).error());
    EXPECT_EQ(refusedRemove->at(0).error()->domain, kOSStatusErrorDomain);
    // Must be checked before the granted calls below, which do run workers.
    EXPECT_TRUE(workersRun().empty());
    // Granted: the work answers. "/" is no Keepvault; a request without values is refused.
    auto removed = send(RemoveKeepvaultMethod::selector, { root, Value(formFor(kKeepvaultsRight)) });
    auto created = send(CreateKeepvaultMethod::selector, { emptyRequest, Value(formFor(kKeepvaultsRight)) });
    ASSERT_TRUE(removed);
    ASSERT_TRUE(created);
    ASSERT_TRUE(removed->at(0).error());
    EXPECT_TRUE(isPosixError(*removed->at(0).error(), DarwinErrno::kENOENT));
    ASSERT_TRUE(created->at(1).error());
    EXPECT_TRUE(isPosixError(*created->at(1).error(), DarwinErrno::kEINVAL));
    // These workers report their own selectors as names. Each send waits for its reply, so the
    // order of the calls is also the order in the list.
    EXPECT_EQ(workersRun(), (std::vector<std::string> { std::string(RemoveKeepvaultMethod::selector), std::string(CreateKeepvaultMethod::selector) }));
    // The list needs no right: none stored yet.
    auto list = send(GetKeepvaultsMethod::selector, {});
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_TRUE(list->at(0).isNil());
    EXPECT_TRUE(list->at(1).isNil());
}

// ---- password throttle ------------------------------------------------------------------------------------

TEST_F(HandlerTest, ThrottleSpacesFailedChecksOfOneUserOnly)
{
    // A throttle of its own, so the failures recorded here do not mix with a daemon's. Only the
    // test clock moves time for it.
    PasswordThrottle throttle;
    using std::chrono::seconds;
    for (unsigned i = 0; i < PasswordThrottle::kFreeFailures; ++i) {
        EXPECT_EQ(throttle.reserve(501), seconds(0));
        throttle.record(501, false);
    }
    // Further checks wait 1, 2, 4 ... seconds; checks sent at once queue behind each other.
    EXPECT_EQ(throttle.reserve(501), seconds(1));
    // The clock has not moved, so this check queues one second behind the slot at 1 s and gets 2
    // s. After two seconds pass and one more failure is recorded, the next wait is 2 s because the
    // delay itself has doubled.
    EXPECT_EQ(throttle.reserve(501), seconds(2));
    clock.advance(2);
    throttle.record(501, false);
    EXPECT_EQ(throttle.reserve(501), seconds(2));
    for (int i = 0; i < 20; ++i)
        throttle.record(501, false);
    // Puts the slots reserved earlier in the past, so the result depends only on the failure
    // count. With over 20 failures doubling would give an enormous wait, and the cap takes over.
    clock.advance(1000);
    EXPECT_EQ(throttle.reserve(501), PasswordThrottle::kLongestDelay);
    // Another user is not held up; a match clears the count.
    EXPECT_EQ(throttle.reserve(502), seconds(0));
    throttle.record(501, true);
    EXPECT_EQ(throttle.failures(501), 0u);
    // The slot reserved above still lies kLongestDelay ahead on an unmoved clock, so zero here
    // shows that a match drops pending slots as well as the count.
    EXPECT_EQ(throttle.reserve(501), seconds(0));
}

TEST_F(HandlerTest, ThrottledPasswordCheckWaitsWithoutHoldingThePreferencesQueue)
{
    startDaemon();
    // Opens a new connection for each guess. The failures must add up across connections, since
    // they are counted by user.
    auto check = [&] {
        auto connection = qsxDaemonConnection();
        connection->resume();
        auto reply = xpc::callSync<AuthenticatePasswordMethod>(*connection, OptString("guess"));
        connection->invalidate();
        return reply;
    };
    for (unsigned i = 0; i < PasswordThrottle::kFreeFailures; ++i) {
        auto reply = check();
        ASSERT_TRUE(reply);
        EXPECT_FALSE(std::get<0>(*reply));
    }
    // The next guess waits a second of the daemon's clock ...
    auto held = qsxDaemonConnection();
    held->resume();
    // Declared before the call, because the reply handler writes to it from another thread through
    // a reference.
    std::atomic<bool> answered { false };
    xpc::call<AuthenticatePasswordMethod>(*held, [&](AuthenticatePasswordMethod::Reply reply) {
        EXPECT_TRUE(reply);
        answered = true;
    }, OptString("guess"));
    // ... while other preference work goes on.
    auto other = qsxDaemonConnection();
    other->resume();
    // The clock stands still, so if the waiting guess occupied the preferences queue this call
    // could not be answered.
    auto enabled = xpc::callSync<GetEnablePasswordsMethod>(*other);
    other->invalidate();
    ASSERT_TRUE(enabled);
    // All work that can run has now run, so an unanswered guess is really waiting for the clock
    // and is not merely slow.
    ASSERT_TRUE(drain());
    EXPECT_FALSE(answered);
    clock.advance(1);
    ASSERT_TRUE(drainUntil([&] { return answered.load(); }));
    held->invalidate();
    // The delayed guess was checked after its wait and counted as one more failure.
    EXPECT_EQ(daemon->handler()->passwordThrottle().failures(::getuid()), PasswordThrottle::kFreeFailures + 1);
}

} // namespace
} // namespace qsx::quiescord::testing

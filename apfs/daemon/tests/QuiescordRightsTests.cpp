// The product's rights in the authorization database and the login-window mechanism in the console
// login right.
#include "apfs/daemon/tests/QuiescordFixture.h"

#include "apfs/daemon/Rights.h"
#include "platform/services/authorization/Authorization.h"

#include <optional>

namespace qsx::quiescord::testing {
namespace {

// Checks what the daemon does to the authorization database: setupRights creates or upgrades the
// six product rights, and the maintenance mechanism is put into and taken out of the console login
// right. A test sets the starting definitions with store, runs the code under test and compares
// what stored returns afterwards. Authorization calls go through one backend for the whole
// process, which recordAs swaps for a recorder under a chosen user id. Writing needs root, so the
// loops that swap it put a uid 0 backend back before the next case.
constexpr const char* kPassword = "com.tessaril.apfs.quiescor.password";
constexpr const char* kThaw = "com.tessaril.apfs.quiescor.thaw";
constexpr const char* kKeepvaults = "com.tessaril.apfs.quiescor.keepvaults";
constexpr const char* kUninstall = "com.tessaril.apfs.quiescor.uninstall";
constexpr const char* kAdvanced = "com.tessaril.apfs.quiescor.advanced";
constexpr const char* kScheduling = "com.tessaril.apfs.quiescor.scheduling";

// The rule a right gets when the daemon creates it.
Value productRule(const char* comment, std::int64_t timeout)
{
    // Only the comment and the timeout differ between the rights. Definitions are compared whole,
    // so a changed key or a missing version fails the test.
    return Value(Dictionary {
        { "comment", Value(comment) },
        { "allow-root", Value(true) },
        { "class", Value("user") },
        { "group", Value("admin") },
        { "shared", Value(false) },
        { "timeout", Value(timeout) },
        { "version", Value(std::int64_t(1)) },
    });
}

// The process's authorization client, recording which rights it was asked to write.
class RecordingAuthorization final : public authorization::AuthorizationBackend {
public:
    // Each call is passed on to the inner backend and its status returned, so the code under test
    // sees the host's real answers; only the two writing calls are noted.
    explicit RecordingAuthorization(std::shared_ptr<authorization::AuthorizationBackend> inner) : m_inner(std::move(inner)) { }

    std::vector<std::string> writes() const
    {
        // Hands out a copy made under the lock, so a test can keep it and compare it with a later
        // one.
        std::lock_guard lock(m_mutex);
        return m_writes;
    }

    OSStatus create(const AuthorizationRights& r, const AuthorizationEnvironment& e, AuthorizationFlags f, authorization::Handle* h) override
    {
        return m_inner->create(r, e, f, h);
    }
    OSStatus free(authorization::Handle h, AuthorizationFlags f) override { return m_inner->free(h, f); }
    OSStatus copyRights(authorization::Handle h, const AuthorizationRights& r, const AuthorizationEnvironment& e, AuthorizationFlags f,
        AuthorizationRights* out) override
    {
        return m_inner->copyRights(h, r, e, f, out);
    }
    OSStatus makeExternalForm(authorization::Handle h, AuthorizationExternalForm* form) override { return m_inner->makeExternalForm(h, form); }
    OSStatus createFromExternalForm(std::span<const std::uint8_t> form, authorization::Handle* h) override
    {
        return m_inner->createFromExternalForm(form, h);
    }
    OSStatus rightGet(const std::string& name, Value* definition) override { return m_inner->rightGet(name, definition); }
    OSStatus rightSet(authorization::Handle h, const std::string& name, const Value& definition) override
    {
        {
            // The name is noted before the call goes on, so a write the host refuses counts too.
            // The inner block releases the lock before the inner backend runs.
            std::lock_guard lock(m_mutex);
            m_writes.push_back(name);
        }
        return m_inner->rightSet(h, name, definition);
    }
    OSStatus rightRemove(authorization::Handle h, const std::string& name) override
    {
        {
            // Removing a right counts as a write, in the same list as setting one.
            std::lock_guard lock(m_mutex);
            m_writes.push_back(name);
        }
        return m_inner->rightRemove(h, name);
    }

private:
    std::shared_ptr<authorization::AuthorizationBackend> m_inner;
    // Mutable so that the const writes() can lock it.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_writes;
};

// The helpers use whichever backend is set at the time. Reading through stored is not recorded, so
// a test can look at the database under a recorder without changing the list of writes.
class RightsTest : public QuiescordFixture {
protected:
    // Writes the database as root, outside the code under test.
    void store(const char* name, const std::optional<Value>& definition)
    {
        AuthorizationRef ref = nullptr;
        // A fatal failure in here leaves this helper only; the calling test goes on.
        ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &ref), errAuthorizationSuccess);
        Value existing;
        // Removal is tried only when the right exists, as a case may start without it. With no
        // definition to set, the right then stays undefined.
        if (AuthorizationRightGet(name, &existing) == errAuthorizationSuccess) {
            EXPECT_EQ(AuthorizationRightRemove(ref, name), errAuthorizationSuccess) << name;
        }
        if (definition) {
            EXPECT_EQ(AuthorizationRightSet(ref, name, *definition), errAuthorizationSuccess) << name;
        }
        AuthorizationFree(ref, kAuthorizationFlagDefaults);
    }

    std::optional<Value> stored(const char* name)
    {
        Value definition;
        // Any status but success reads as not defined, so callers test the result before using it.
        if (AuthorizationRightGet(name, &definition) != errAuthorizationSuccess)
            return std::nullopt;
        return definition;
    }

    void runSetup()
    {
        AuthorizationRef ref = nullptr;
        ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &ref), errAuthorizationSuccess);
        // Gives back no result here; what it did is read from the database and the log.
        setupRights(ref);
        AuthorizationFree(ref, kAuthorizationFlagDefaults);
    }

    // Every later authorization call of this process goes through a recorder; `uid` is who the process is.
    std::shared_ptr<RecordingAuthorization> recordAs(uid_t uid)
    {
        // The host sees this process's real pid together with the given uid: 0 may write the
        // database, 501 may not.
        auto recorder = std::make_shared<RecordingAuthorization>(authHost->connect({ uid, ::getpid() }));
        // Stays in force until the next setBackend, also for the calls of store and stored.
        authorization::setBackend(recorder);
        return recorder;
    }

    Array consoleMechanisms()
    {
        auto definition = stored(kConsoleLoginRightName);
        const Value* mechanisms = definition ? definition->find("mechanisms") : nullptr;
        return mechanisms && mechanisms->array() ? *mechanisms->array() : Array {};
    }
};

CaptureSink::Filter errors(std::optional<std::string> category = std::nullopt)
{
    // Without a category the filter narrows by level alone.
    CaptureSink::Filter filter;
    filter.category = std::move(category);
    filter.level = LogLevel::Error;
    return filter;
}

Array strings(std::initializer_list<const char*> items)
{
    Array out;
    for (const char* s : items)
        out.emplace_back(s);
    return out;
}

Value consoleRight(Array mechanisms, const char* cls = "evaluate-mechanisms")
{
    // The comment and shared keys are there to show that an edit of the mechanisms leaves the rest
    // of the rule as it was. A class other than evaluate-mechanisms makes a right that insertion
    // and removal must both refuse.
    return Value(Dictionary {
        { "class", Value(cls) },
        { "comment", Value("Login mechanisms of the console login window.") },
        { "mechanisms", Value(std::move(mechanisms)) },
        { "shared", Value(true) },
    });
}

// Missing rights are created at version 1. Below that, or without a version, password, thaw and
// Keepvaults are upgraded in place, uninstall is replaced by the current rule, and advanced and
// scheduling stay as found. From version 1 on nothing is touched, whatever else the definition
// says.
TEST_F(RightsTest, SetUpCreatesMissingRightsAndUpgradesOlderDefinitions)
{
    const Value password = productRule("Used by Quiescor to add/remove/edit password.", 300);
    const Value thaw = productRule("Used by Quiescor to allow users to freeze or thaw a volume.", 300);
    const Value keepvaults = productRule("Used by Quiescor to allow users to add and remove Keepvaults.", 300);
    // Times out after 10, where the other five have 300.
    const Value uninstall = productRule("Used by Quiescor to allow users to uninstall Quiescor.", 10);
    const Value advanced = productRule("Used by Quiescor to allow users to change the advanced settings.", 300);
    const Value scheduling = productRule("Used by Quiescor to allow users to add, edit or delete schedules.", 300);

    // An older installation's definition: no root shortcut, a prompt, its own timeout and group.
    auto older = [](std::optional<std::int64_t> version) {
        // Differs from the current rule in group, timeout, root access, prompt and comment, so the
        // result tells an upgrade in place from a replacement.
        Dictionary d {
            { "class", Value("user") },
            { "group", Value("staff") },
            { "timeout", Value(std::int64_t(60)) },
            { "allow-root", Value(false) },
            { "default-prompt", Value(Dictionary { { "", Value("Old prompt") } }) },
            { "comment", Value("old") },
        };
        // No version leaves the key out altogether, which is not the same input as version 0 but
        // must lead to the same result.
        if (version)
            d["version"] = Value(*version);
        return Value(std::move(d));
    };
    // What the update makes of it: the stored keys stay, the prompt goes, root is let in, version 1.
    auto updated = [](Value v) {
        // Works on a copy. The group staff, the timeout 60 and the comment survive; only three
        // keys change.
        Dictionary d = *v.dictionary();
        d.erase("default-prompt");
        d["allow-root"] = Value(true);
        d["version"] = Value(std::int64_t(1));
        return Value(std::move(d));
    };

    struct Case {
        const char* right;
        std::optional<Value> before;
        Value after;
    };
    struct Round {
        const char* name;
        std::vector<Case> cases;
    };
    // The last round gives thaw version 2: a definition newer than the daemon's own is not taken
    // back to 1.
    const Round rounds[] = {
        { "clean system",
            { { kPassword, std::nullopt, password }, { kThaw, std::nullopt, thaw }, { kKeepvaults, std::nullopt, keepvaults },
                { kUninstall, std::nullopt, uninstall }, { kAdvanced, std::nullopt, advanced }, { kScheduling, std::nullopt, scheduling } } },
        { "older installation at version 0",
            { { kPassword, older(0), updated(older(0)) }, { kThaw, older(0), updated(older(0)) },
                { kKeepvaults, older(0), updated(older(0)) }, { kUninstall, older(0), uninstall },
                { kAdvanced, older(0), older(0) }, { kScheduling, older(0), older(0) } } },
        { "older installation without a version",
            { { kPassword, older(std::nullopt), updated(older(std::nullopt)) }, { kThaw, std::nullopt, thaw },
                { kKeepvaults, older(std::nullopt), updated(older(std::nullopt)) }, { kUninstall, older(std::nullopt), uninstall },
                { kAdvanced, older(std::nullopt), older(std::nullopt) }, { kScheduling, std::nullopt, scheduling } } },
        { "current definitions the administrator changed",
            { { kPassword, older(1), older(1) }, { kThaw, older(2), older(2) }, { kKeepvaults, older(1), older(1) },
                { kUninstall, older(1), older(1) }, { kAdvanced, older(1), older(1) }, { kScheduling, older(1), older(1) } } },
    };

    for (const auto& round : rounds) {
        SCOPED_TRACE(round.name);
        // Each round must be free of errors by itself.
        logs.clear();
        // The starting state of all six is stored before the one set-up, which goes over all of
        // them in a single call.
        for (const auto& c : round.cases)
            store(c.right, c.before);
        runSetup();
        for (const auto& c : round.cases) {
            SCOPED_TRACE(c.right);
            auto now = stored(c.right);
            // Must hold before the value is followed below; every case expects the right to exist
            // afterwards.
            ASSERT_TRUE(now);
            EXPECT_TRUE(now->identical(c.after)) << now->description() << "\nexpected " << c.after.description();
        }
        // Leaving an old or changed definition alone is a normal outcome and logs no error.
        EXPECT_TRUE(logs.records(errors()).empty());
    }
    // The console login right is not the daemon's business here.
    EXPECT_TRUE(stored(kConsoleLoginRightName)->identical(authorization::seededConsoleLoginRight()));
}

TEST_F(RightsTest, SetUpFailuresAreLoggedAndEveryRightIsStillTried)
{
    // Two rights an older installation left behind; the rest are missing.
    store(kThaw, Value(Dictionary { { "class", Value("user") }, { "version", Value(std::int64_t(0)) } }));
    // Both are stored before the switch to uid 501, since store itself has to write as root.
    store(kUninstall, Value(Dictionary { { "class", Value("user") }, { "version", Value(std::int64_t(0)) } }));

    // A process that is not root may not write the database.
    auto recorder = recordAs(501);
    // Created after the switch, so the handle belongs to the process that may not write.
    AuthorizationRef ref = nullptr;
    ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &ref), errAuthorizationSuccess);
    // Two writes made by hand find out which status the host gives for a refused set and a refused
    // removal. The expected log lines are built from these, not from fixed numbers.
    const OSStatus setRefused = AuthorizationRightSet(ref, "com.example.probe", productRule("probe", 1));
    ASSERT_NE(setRefused, errAuthorizationSuccess);
    // The refusal also leaves the uninstall right in place for setupRights to meet.
    const OSStatus removeRefused = AuthorizationRightRemove(ref, kUninstall);
    ASSERT_NE(removeRefused, errAuthorizationSuccess);
    setupRights(ref);
    AuthorizationFree(ref, kAuthorizationFlagDefaults);

    // Builds the text, the status in brackets and the system's message for it, as the daemon logs
    // them.
    auto line = [](const std::string& text, OSStatus s) { return text + " (" + std::to_string(s) + ") " + SecCopyErrorMessageString(s); };
    // Seven lines for six rights. Missing ones fail on setting and thaw on updating, while
    // uninstall fails twice: its deletion is refused, and the new rule is tried all the same.
    const std::vector<std::string> expected {
        line("Error setting password right:", setRefused),
        line("Error updating thaw right:", setRefused),
        line("Error setting Keepvault right:", setRefused),
        line("Error deleting uninstall right:", removeRefused),
        line("Error updating uninstall right:", setRefused),
        line("Error setting Advanced right:", setRefused),
        line("Error setting Scheduling right:", setRefused),
    };
    // Compares the order too, so the rights must be handled in this sequence and no failure may
    // end the run.
    EXPECT_EQ(logs.messages(errors("Init")), expected);
    for (const char* right : { kPassword, kKeepvaults, kAdvanced, kScheduling })
        EXPECT_FALSE(stored(right)) << right;
    // The uninstall right that could not be replaced is still the old one.
    EXPECT_TRUE(stored(kUninstall)->identical(Value(Dictionary { { "class", Value("user") }, { "version", Value(std::int64_t(0)) } })));
}

// The mechanism goes before the first login entry, or at the end when there is none. If it is
// already present, wherever it stands, the call succeeds without writing. A right that is missing,
// has another class or has no array of mechanisms gives false.
TEST_F(RightsTest, MechanismGoesInOnceBeforeTheLoginWindowsLogin)
{
    constexpr const char* M = kMaintenanceMechanism;
    struct Case {
        const char* name;
        std::optional<Value> console; // nullopt: the seeded right
        bool removed;                 // the console right is not defined
        bool expected;
        std::optional<Array> mechanismsAfter; // nullopt: the right is not touched
    };
    const Array seed = *authorization::seededConsoleLoginRight().find("mechanisms")->array();
    Array seedWithMechanism = seed;
    // The mechanism is expected at index 1 of the seeded list: the first entry stays in front and
    // the others move back by one.
    seedWithMechanism.insert(seedWithMechanism.begin() + 1, Value(M));
    // In the third case the number 7 and loginwindow:done are passed over, while
    // loginwindow:login,privileged counts as a login entry despite its suffix. The mechanism thus
    // lands at index 2, and the plain login entry at the end plays no part.
    const Case cases[] = {
        { "seeded right", std::nullopt, false, true, seedWithMechanism },
        { "no login entry: appended", consoleRight(strings({ "builtin:a", "builtin:b" })), false, true,
            strings({ "builtin:a", "builtin:b", M }) },
        { "before the first of two login entries, after other kinds of entries",
            consoleRight(Array { Value(std::int64_t(7)), Value("loginwindow:done"), Value("loginwindow:login,privileged"),
                Value("builtin:x"), Value("loginwindow:login") }),
            false, true,
            Array { Value(std::int64_t(7)), Value("loginwindow:done"), Value(M), Value("loginwindow:login,privileged"), Value("builtin:x"),
                Value("loginwindow:login") } },
        { "empty mechanisms", consoleRight(Array {}), false, true, strings({ M }) },
        { "already there after the login entry", consoleRight(strings({ "loginwindow:login", M })), false, true, std::nullopt },
        { "not a mechanism rule", consoleRight(strings({ "loginwindow:login" }), "user"), false, false, std::nullopt },
        { "mechanisms not an array",
            Value(Dictionary { { "class", Value("evaluate-mechanisms") }, { "mechanisms", Value("loginwindow:login") } }), false, false,
            std::nullopt },
        { "no console right", std::nullopt, true, false, std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Three starting states: no right at all, the case's own definition, or the seeded one
        // when the case gives none.
        store(kConsoleLoginRightName, c.removed ? std::nullopt : std::optional<Value>(c.console.value_or(authorization::seededConsoleLoginRight())));
        // Read back from the database, so the comparison below starts from what is really stored
        // there.
        const auto before = stored(kConsoleLoginRightName);
        // Installed after store, whose own writes would otherwise be in the list.
        auto recorder = recordAs(0);

        EXPECT_EQ(insertMaintenanceMechanism(), c.expected);
        const auto after = stored(kConsoleLoginRightName);
        if (c.mechanismsAfter) {
            ASSERT_TRUE(before && after);
            // Everything but the mechanisms must come through the edit unchanged.
            Dictionary expected = *before->dictionary();
            expected["mechanisms"] = Value(*c.mechanismsAfter);
            EXPECT_TRUE(after->identical(Value(expected))) << after->description();
        } else {
            // An unchanged definition is not enough: rewriting the same content would also be
            // wrong.
            EXPECT_TRUE(recorder->writes().empty());
            EXPECT_EQ(after.has_value(), before.has_value());
            if (after && before) {
                EXPECT_TRUE(after->identical(*before));
            }
        }

        // A second insertion finds the mechanism and writes nothing.
        const auto writes = recorder->writes();
        EXPECT_EQ(insertMaintenanceMechanism(), c.expected);
        EXPECT_EQ(recorder->writes(), writes);
        // Back to root and without a recorder, ready for the store of the next case.
        authorization::setBackend(authHost->connect({ 0, ::getpid() }));
    }
}

// Removal succeeds when the mechanism is gone afterwards, so its absence counts as success and
// needs no write. It fails when the write is refused or the right is not a mechanism rule.
TEST_F(RightsTest, MechanismRemovalLeavesNoOccurrence)
{
    constexpr const char* M = kMaintenanceMechanism;
    struct Case {
        const char* name;
        Value console;
        uid_t uid;
        bool expected;
        Array mechanismsAfter;
        // Whether a write was attempted, not whether it worked: the refused one under uid 501 has
        // true here and still leaves the list as it was.
        bool writes;
    };
    // The second case holds the mechanism at index 0 and 3; both go, and the three other entries
    // keep their order. With the mechanism absent, uid 501 succeeds as well, because nothing has
    // to be written.
    const Case cases[] = {
        { "once", consoleRight(strings({ "builtin:a", M, "loginwindow:login", "builtin:b" })), 0, true,
            strings({ "builtin:a", "loginwindow:login", "builtin:b" }), true },
        { "twice, from an earlier double insertion", consoleRight(strings({ M, "builtin:a", "loginwindow:login", M, "builtin:b" })), 0, true,
            strings({ "builtin:a", "loginwindow:login", "builtin:b" }), true },
        { "absent", consoleRight(strings({ "builtin:a", "loginwindow:login" })), 0, true, strings({ "builtin:a", "loginwindow:login" }), false },
        { "absent, and the database may not be written", consoleRight(strings({ "loginwindow:login" })), 501, true,
            strings({ "loginwindow:login" }), false },
        { "present, but the database may not be written", consoleRight(strings({ M, "loginwindow:login" })), 501, false,
            strings({ M, "loginwindow:login" }), true },
        { "not a mechanism rule", consoleRight(strings({ M, "loginwindow:login" }), "user"), 0, false, strings({ M, "loginwindow:login" }), false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store(kConsoleLoginRightName, c.console);
        // Follows store, which must run as root and must not be counted.
        auto recorder = recordAs(c.uid);
        EXPECT_EQ(removeMaintenanceMechanism(), c.expected);
        EXPECT_EQ(!recorder->writes().empty(), c.writes);
        authorization::setBackend(authHost->connect({ 0, ::getpid() }));
        // Taken from the case's own definition with only the mechanisms replaced, so a lost
        // comment or shared key shows up.
        Dictionary expected = *c.console.dictionary();
        expected["mechanisms"] = Value(c.mechanismsAfter);
        auto after = stored(kConsoleLoginRightName);
        ASSERT_TRUE(after);
        EXPECT_TRUE(after->identical(Value(expected))) << after->description();
    }

    // Without a console right there is nothing to take the mechanism out of.
    store(kConsoleLoginRightName, std::nullopt);
    // Unlike a right that merely lacks the mechanism, a missing right is reported as a failure.
    EXPECT_FALSE(removeMaintenanceMechanism());
}

} // namespace
} // namespace qsx::quiescord::testing

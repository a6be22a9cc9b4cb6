// The plug-in's entry points as the engine calls them: the arguments they refuse and with what, the
// record and table they hand out, and mechanisms created, invoked, deactivated and destroyed through
// the table.
#include "SecurityPluginFixture.h"

#include "platform/core/Errors.h"

namespace qsx::securityplugin::testing {
namespace {

// Each test starts with a plug-in already created against the fake engine, and TearDown destroys
// it through the same table that was handed out.
class PluginEntryPointsTest : public SecurityPluginFixture {
protected:
    void SetUp() override
    {
        // The base comes first: it installs the log capture that
        // CreateHandsOutTheRecordAndTheTable later searches for the line written by the create
        // call below.
        SecurityPluginFixture::SetUp();
        ASSERT_EQ(AuthorizationPluginCreate(&engine.callbacks, &plugin, &table), 0);
        ASSERT_NE(plugin, nullptr);
        ASSERT_NE(table, nullptr);
    }
    void TearDown() override
    {
        // Stays null when SetUp stopped before a record was handed out. The record goes before the
        // base tears down the clock, queues and notice backend.
        if (plugin) {
            EXPECT_EQ(table->PluginDestroy(plugin), 0);
        }
        SecurityPluginFixture::TearDown();
    }

    // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
    // A refused creation therefore comes back as null, for the caller to check.
    AuthorizationMechanismRef create(const char* name = "maintenance")
    {
        AuthorizationMechanismRef mechanism = nullptr;
        EXPECT_EQ(table->MechanismCreate(plugin, engine.ref(), name, &mechanism), 0);
        return mechanism;
    }

    AuthorizationPluginRef plugin = nullptr;
    const AuthorizationPluginInterface* table = nullptr;
};

TEST_F(PluginEntryPointsTest, CreateHandsOutTheRecordAndTheTable)
{
    auto* record = static_cast<PluginRecord*>(plugin);
    // The number is written out instead of taken from kPluginMagic, so changing the constant fails
    // the test.
    EXPECT_EQ(record->magic, 0x506C674Eu);
    // Since the record keeps the engine's pointer, the callbacks must outlive the plug-in, and
    // later changes to them are seen through the record.
    EXPECT_EQ(record->callbacks, &engine.callbacks) << "the engine's own table, not a copy";
    EXPECT_EQ(table->version, 0u);
    EXPECT_TRUE(table->PluginDestroy && table->MechanismCreate && table->MechanismInvoke && table->MechanismDeactivate && table->MechanismDestroy);

    CaptureSink::Filter filter;
    filter.subsystem = "";
    filter.level = LogLevel::Debug;
    // The text ends at the equals sign so that the match does not depend on the value printed
    // after it. One record is expected because SetUp made one create call.
    filter.text = "AuthorizationPluginCreate: err=0, *outPlugin=";
    EXPECT_EQ(capture.records(filter).size(), 1u);
}

TEST_F(PluginEntryPointsTest, CreateRefusesMissingPointersWritingNothing)
{
    int sentinel = 0;
    struct Row {
        const char* name;
        bool callbacks, outPlugin, outTable;
    };
    const Row rows[] = {
        { "no callbacks", false, true, true },
        { "no record pointer", true, false, true },
        { "no table pointer", true, true, false },
        { "nothing", false, false, false },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Both outputs start at a non-null address, so even writing null to them on refusal would
        // be noticed.
        AuthorizationPluginRef record = &sentinel;
        const AuthorizationPluginInterface* interface = reinterpret_cast<const AuthorizationPluginInterface*>(&sentinel);
        EXPECT_EQ(AuthorizationPluginCreate(row.callbacks ? &engine.callbacks : nullptr, row.outPlugin ? &record : nullptr,
                      row.outTable ? &interface : nullptr),
            -50);
        EXPECT_EQ(record, &sentinel);
        EXPECT_EQ(interface, reinterpret_cast<const AuthorizationPluginInterface*>(&sentinel));
    }
}

TEST_F(PluginEntryPointsTest, ArgumentChecksOfTheTable)
{
    AuthorizationCallbacks version2 = engine.callbacks;
    version2.version = 2;
    // One more than the valid magic 0x506C674E, which shows that the whole value is compared.
    PluginRecord wrongMagic { 0x506C674F, &engine.callbacks };
    PluginRecord noCallbacks { kPluginMagic, nullptr };
    PluginRecord oldEngine { kPluginMagic, &version2 };
    // A non-null marker shared by the rows below; a refused creation must not write to it.
    AuthorizationMechanismRef untouched = reinterpret_cast<AuthorizationMechanismRef>(&wrongMagic);

    struct CreateRow {
        const char* name;
        AuthorizationPluginRef plugin;
        AuthorizationEngineRef engine;
        const char* id;
        AuthorizationMechanismRef* out;
    };
    // Each row breaks one argument and leaves the rest valid, so a refusal can only come from the
    // check the row names.
    const CreateRow createRows[] = {
        { "no record", nullptr, engine.ref(), "maintenance", &untouched },
        { "wrong magic", &wrongMagic, engine.ref(), "maintenance", &untouched },
        { "no callbacks", &noCallbacks, engine.ref(), "maintenance", &untouched },
        { "callbacks version 2", &oldEngine, engine.ref(), "maintenance", &untouched },
        { "no engine", plugin, nullptr, "maintenance", &untouched },
        { "no identifier", plugin, engine.ref(), nullptr, &untouched },
        { "no out-pointer", plugin, engine.ref(), "maintenance", nullptr },
    };
    for (const CreateRow& row : createRows) {
        SCOPED_TRACE(row.name);
        // MechanismCreate refuses a bad record with -60008, while PluginDestroy below refuses the
        // same records with -50.
        EXPECT_EQ(table->MechanismCreate(row.plugin, row.engine, row.id, row.out), -60008);
        EXPECT_EQ(untouched, reinterpret_cast<AuthorizationMechanismRef>(&wrongMagic));
    }

    // Refused records are left alone: these live on the stack and would not survive a free.
    EXPECT_EQ(table->PluginDestroy(nullptr), -50);
    EXPECT_EQ(table->PluginDestroy(&wrongMagic), -50);
    EXPECT_EQ(table->PluginDestroy(&noCallbacks), -50);
    EXPECT_EQ(table->PluginDestroy(&oldEngine), -50);

    // An engine of version 2 gets a record it cannot destroy; it stays valid.
    AuthorizationPluginRef record = nullptr;
    const AuthorizationPluginInterface* interface = nullptr;
    // Creation does not check the callbacks version; the check comes when the record is used.
    ASSERT_EQ(AuthorizationPluginCreate(&version2, &record, &interface), 0);
    EXPECT_EQ(interface->PluginDestroy(record), -50);
    EXPECT_EQ(static_cast<PluginRecord*>(record)->magic, kPluginMagic);
    // The record points at version2 itself, so raising the version here is enough for the same
    // record to pass the check and be released.
    version2.version = 3;
    EXPECT_EQ(interface->PluginDestroy(record), 0);

    // No mechanism: refused without looking further.
    EXPECT_EQ(table->MechanismInvoke(nullptr), -60008);
    EXPECT_EQ(table->MechanismDeactivate(nullptr), -60008);
    // Destroying nothing counts as success, unlike invoking or deactivating nothing.
    EXPECT_EQ(table->MechanismDestroy(nullptr), 0);
    EXPECT_TRUE(engine.calls().empty());
}

TEST_F(PluginEntryPointsTest, EveryMechanismNameGetsTheMaintenanceMechanism)
{
    quiescord->reply<LimitedGetLockOutUserMethod>(false, Err());
    for (const char* name : { "maintenance", "login", "" }) {
        SCOPED_TRACE(name);
        // The engine keeps its calls across the loop, so each pass waits for one more than it
        // found: 1, then 2, then 3.
        const int before = engine.allows();
        AuthorizationMechanismRef mechanism = create(name);
        ASSERT_NE(mechanism, nullptr);
        EXPECT_EQ(table->MechanismInvoke(mechanism), 0);
        ASSERT_TRUE(runUntil([&] { return engine.allows() == before + 1; }));
        EXPECT_EQ(table->MechanismDestroy(mechanism), 0);
    }
    ASSERT_TRUE(settle());
    // Three names give three identical requests, one for each invocation.
    EXPECT_EQ(selectors(), (std::vector<std::string>(3, "limitedGetLockOutUserWithReply:")));
}

TEST_F(PluginEntryPointsTest, DestroyWithTheScreenUpClosesItAndAnswersNothing)
{
    quiescord->reply<LimitedGetLockOutUserMethod>(true, Err());
    // Maintenance ends 600 seconds after kStart, at 09:10:00 on the virtual clock.
    quiescord->reply<LimitedGetInMaintenanceMethod>(true, OptDate(Date { kStart + 600 }), Err());
    AuthorizationMechanismRef mechanism = create();
    EXPECT_EQ(table->MechanismInvoke(mechanism), 0);
    // Destroying must happen with the screen already up, so the test waits for both the window and
    // the third request before going on.
    ASSERT_TRUE(runUntil([&] { return !windows.empty() && quiescord->calls().size() == 3; }));
    ASSERT_TRUE(settle());

    // Taken as a baseline so that only the cancellation made by the destroy is counted.
    const int cancels = notices->cancels;
    EXPECT_EQ(table->MechanismDestroy(mechanism), 0);
    // No queue is run between the destroy and these checks, so closing the window and cancelling
    // the notice must be done before MechanismDestroy returns.
    EXPECT_EQ(windows[0]->closes, 1);
    EXPECT_TRUE(windows[0]->destroyed);
    EXPECT_EQ(notices->cancels, cancels + 1);

    // From now on the service would answer that nobody is locked out. If a notice handler or timer
    // had survived, the posted notice or the 31 ticks would add a fourth request or an answer to
    // the engine.
    quiescord->reply<LimitedGetLockOutUserMethod>(false, Err());
    notices->post(kStatusChangedNotification);
    ASSERT_TRUE(advance(31));
    ASSERT_TRUE(settle());
    EXPECT_EQ(quiescord->calls().size(), 3u);
    EXPECT_TRUE(engine.calls().empty());
}

TEST_F(PluginEntryPointsTest, DeactivateThroughTheTableEndsAPendingInvocation)
{
    quiescord->neverReply<LimitedGetLockOutUserMethod>();
    AuthorizationMechanismRef mechanism = create();
    EXPECT_EQ(table->MechanismInvoke(mechanism), 0);
    // The request has to reach the service before the deactivation, or nothing would be pending.
    ASSERT_TRUE(quiescord->waitForCalls(1));
    EXPECT_EQ(table->MechanismDeactivate(mechanism), 0);
    EXPECT_EQ(table->MechanismDestroy(mechanism), 0);

    quiescord.reset(); // the pending request fails now, after the engine moved on
    CaptureSink::Filter proxyError;
    proxyError.text = "Proxy error when connecting to Quiescor daemon";
    // The logged error proves that the failure of the request was handled. Without this wait the
    // check below could pass simply because nothing had happened yet.
    ASSERT_TRUE(capture.waitFor(proxyError, std::chrono::seconds(30)));
    ASSERT_TRUE(settle());
    auto calls = engine.calls();
    ASSERT_EQ(calls.size(), 1u);
    // The single call is the deactivation; the late failure must not add a result for an
    // invocation that has already ended.
    EXPECT_EQ(calls[0].kind, FakeEngine::Kind::DidDeactivate);
}

} // namespace
} // namespace qsx::securityplugin::testing

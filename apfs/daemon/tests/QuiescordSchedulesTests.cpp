// The schedules service, as clients send its requests: every validation rule of add and edit with its
// line, uniqueness and overlap against the stored schedules, the edit merge, all-or-nothing deletion,
// activation, replacement, refused credentials, and when the scheduler is asked to plan again.
#include "apfs/daemon/tests/HandlerRequestFixture.h"

#include "QSXConstants.h"
#include "apfs/daemon/DaemonConnectionHandler.h"
#include "apfs/daemon/ProductPasswords.h"

#include <sys/stat.h>

namespace qsx::quiescord::testing {
namespace {

using namespace daemonproto;

// SetUp stores this password through addPassword. The credentials test sends it as the right one
// and the text "wrong" as the refused one.
constexpr const char* kProductPassword = "lab-password";
// Expected for input that breaks a rule: a bad type or range, a name or UUID already taken, an
// overlap, or an identifier that cannot be read.
constexpr std::int64_t kInvalid = 3105;
// Expected when the identifier is well formed but matches no stored schedule, which the tests keep
// apart from kInvalid.
constexpr std::int64_t kNotFound = 3106;

// Days are bits of one mask, so they combine with |: Monday and Tuesday together are 0x02 | 0x04 =
// 0x06, which the service counts as two days.
constexpr std::uint64_t kMonday = 0x02;
constexpr std::uint64_t kTuesday = 0x04;

// The same number gives the same UUID text, which the duplicate tests rely on. The prefix has 24
// characters and the number is padded with zeros to 12, so uuidOf(1) ends in 000000000001 and the
// 36 characters with their terminator fit the buffer.
std::string uuidOf(int n)
{
    char text[40];
    std::snprintf(text, sizeof text, "6F1C2A3B-0000-4000-8000-%012d", n);
    return text;
}

// A complete, valid, active recurring schedule.
Dictionary schedule(const std::string& name, int uuid, std::uint64_t start, std::uint64_t end, std::uint64_t days = kMonday, bool active = true)
{
    // StartTime and EndTime are minutes after midnight, so 60 to 120 means 01:00 to 02:00. The
    // optional keys (script, warning, lockout and so on) are left out, so a test that needs one
    // adds it through with().
    return Dictionary {
        { "ScheduleName", Value(name) },
        { "UUID", Value(uuidOf(uuid)) },
        { "ActivateSchedule", Value(active) },
        { "OnceOnly", Value(false) },
        { "StartTime", Value(start) },
        { "EndTime", Value(end) },
        { "DayOfWeek", Value(days) },
    };
}

// Works on its own copy of the dictionary, so one base schedule can serve many table rows. A key
// already present is overwritten and a new one is added.
Dictionary with(Dictionary d, std::initializer_list<std::pair<const char*, Value>> changes)
{
    for (const auto& [key, value] : changes)
        d[key] = value;
    return d;
}

// The counterpart of with() for missing keys. It also edits a copy, so the two can be nested to
// break two fields of the same schedule.
Dictionary without(Dictionary d, std::initializer_list<const char*> keys)
{
    for (const char* key : keys)
        d.erase(key);
    return d;
}

// Gives each test a running daemon whose preferences start with one product password and no
// schedules. The helpers are layered: add, edit, remove, activate and replace wrap their arguments
// for request, which appends the authorization form and passes them to send. The other helpers
// look past the reply at the file, the planned window and the log.
class SchedulesTest : public HandlerRequestFixture {
protected:
    void SetUp() override
    {
        HandlerRequestFixture::SetUp();
        // A failed ASSERT in the base SetUp only leaves that function. Without this check the
        // steps below would go on with a half-built fixture.
        ASSERT_FALSE(HasFatalFailure());
        Dictionary preferences;
        // The password must be in the preferences before the daemon starts on them. The result
        // converts to false on success, hence ASSERT_FALSE.
        ASSERT_FALSE(quiescord::addPassword(preferences, std::string(kProductPassword), std::string("Lab")));
        // Stops here if the start fails inside the helper, because the next line already
        // dereferences the daemon.
        ASSERT_NO_FATAL_FAILURE(startDaemonOnHoldbay(preferences));
        handler = daemon->handler();
        ASSERT_TRUE(handler);
        form = formFor(kSchedulingRight);
    }

    void TearDown() override
    {
        // This fixture's share of the handler is given up before the base class tears down the
        // rest, so the handler is not kept alive from here past that point.
        handler.reset();
        HandlerRequestFixture::TearDown();
    }

    // Sends one request on a new full connection; its reply values, which every request here must get.
    Array send(std::string_view selector, Array args)
    {
        // The qualification is needed: this method hides the base class's send, and a plain call
        // would look up this one instead.
        auto reply = HandlerRequestFixture::send(selector, std::move(args));
        EXPECT_TRUE(reply) << (reply ? "" : errorDescription(reply.error()));
        EXPECT_TRUE(drain());
        // A failed request has already been recorded as a test failure; the empty array lets the
        // caller go on, so callers must check the size before they index.
        return reply ? *reply : Array {};
    }

    // The error of a request with the scheduling right (nothing on success).
    std::optional<ErrorObject> request(std::string_view selector, Array args)
    {
        // The credential is the last argument of a request, after the method's own. Tests that
        // need another credential therefore call send directly.
        args.push_back(Value(form));
        Array reply = send(selector, std::move(args));
        EXPECT_EQ(reply.size(), 1u);
        // Nil in the single reply slot means success. An empty reply also ends here, but the size
        // check above has by then marked the test as failed.
        if (reply.empty() || reply[0].isNil())
            return std::nullopt;
        EXPECT_TRUE(reply[0].error());
        // A reply that is neither nil nor an error becomes an error with code -1, so that a caller
        // expecting success does not take it for one.
        return reply[0].error() ? std::optional(*reply[0].error()) : std::optional(ErrorObject { "not an error", -1, {} });
    }
    std::optional<ErrorObject> add(const Dictionary& entry) { return request(AddScheduleAuthorizationMethod::selector, { Value(entry) }); }
    std::optional<ErrorObject> edit(const Dictionary& entry) { return request(EditScheduleAuthorizationMethod::selector, { Value(entry) }); }
    std::optional<ErrorObject> remove(const Array& ids) { return request(DeleteSchedulesAuthorizationMethod::selector, { Value(ids) }); }
    // The id is a dictionary holding a UUID, a ScheduleName or both, not the bare text. The same
    // form is used for the elements given to remove.
    std::optional<ErrorObject> activate(const Dictionary& id, bool active)
    {
        return request(SetScheduleActiveAuthorizationMethod::selector, { Value(id), Value(active) });
    }
    std::optional<ErrorObject> replace(const Array& schedules) { return request(ReplaceSchedulesAuthorizationMethod::selector, { Value(schedules) }); }

    // The stored schedules as getSchedulesWithReply: answers them.
    Array stored()
    {
        // Reading takes no credential, so this goes through send and not request. The reply has
        // two slots: the array of schedules, then an error that must be nil.
        Array reply = send(GetSchedulesMethod::selector, {});
        EXPECT_EQ(reply.size(), 2u);
        if (reply.size() != 2)
            return {};
        EXPECT_TRUE(reply[1].isNil());
        EXPECT_TRUE(reply[0].array());
        return reply[0].array() ? *reply[0].array() : Array {};
    }
    const Dictionary* storedNamed(const Array& schedules, const std::string& name)
    {
        for (const Value& v : schedules)
            if (v.dictionary() && find(*v.dictionary(), "ScheduleName") && *find(*v.dictionary(), "ScheduleName") == Value(name))
                return v.dictionary();
        return nullptr;
    }

    // The raw content, compared before and after a refused request to show that nothing in the
    // file changed. A file rewritten with equal content would look the same here; fileInode tells
    // that case apart.
    std::string fileBytes()
    {
        std::ifstream in(preferenceFile(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The file is replaced whole at every write, so a write shows as a new inode.
    ino_t fileInode()
    {
        struct stat st { };
        EXPECT_EQ(::stat(preferenceFile().c_str(), &st), 0);
        return st.st_ino;
    }

    // Sets the flag through the daemon itself, without a client request. Reading, changing and
    // writing happen in one block on the preferences queue, so other work on that queue cannot
    // come between the read and the write. The block is run with sync, so the local variables it
    // captures are still alive.
    void setFrozen(bool frozen)
    {
        ErrorObject error;
        // Stays false when the read fails as well as when the write fails, so the one ASSERT below
        // covers both and prints whichever error was filled in.
        bool written = false;
        QuiescorDaemon::prefsQueue().sync([&] {
            auto preferences = daemon->readPreferencesWithError(&error);
            if (!preferences)
                return;
            (*preferences)[kPreferenceFrozenKey] = Value(frozen);
            written = daemon->writePreferences(*preferences, &error);
        });
        ASSERT_TRUE(written) << errorDescription(error);
    }

    // A planned window that no stored schedule produces: any planning replaces or clears it.
    const Dictionary sentinel { { "ScheduleName", Value("Sentinel") }, { "UUID", Value(uuidOf(999)) } };
    // Must come after every step of a test's preparation that may itself plan, such as replace;
    // otherwise that step would remove the sentinel and replanned() would report it as the work of
    // the tested change.
    void plantSentinel()
    {
        QuiescorDaemon::prefsQueue().sync([&] { daemon->setMaintenanceSchedule(sentinel); });
    }
    // Compares the planned window with the sentinel. An empty optional is unequal to it too, so a
    // cleared plan counts as planning just like a new one.
    bool replanned()
    {
        std::optional<Dictionary> planned;
        QuiescorDaemon::prefsQueue().sync([&] { planned = daemon->maintenanceSchedule(); });
        return planned != sentinel;
    }

    // The lines of `prefix` logged at error level since the last clear.
    std::vector<std::string> errorLines(const char* prefix)
    {
        // The text need not be the beginning of the line, despite the parameter's name: the
        // activation test passes words from the middle of its lines. Only error level is
        // collected, so success lines do not disturb the exact comparisons.
        CaptureSink::Filter filter;
        filter.level = LogLevel::Error;
        filter.text = prefix;
        return logs.messages(filter);
    }

    std::shared_ptr<DaemonConnectionHandler> handler;
    // The authorization form for the scheduling right, made once in SetUp and appended by
    // request() to each call.
    Data form;
};

// One table row: a label for the trace, the dictionary to send and the exact log line expected.
// The reply carries the same code for all these refusals, so the line is what tells which check
// refused.
struct Refusal {
    const char* what;
    Dictionary request;
    const char* line;
};

// ---- validation ---------------------------------------------------------------------------------------------

TEST_F(SchedulesTest, AddRefusesTheFirstFailingCheckWithItsLineAndStoresNothing)
{
    // Passes every check, so a row that spoils one field can only be refused for that field.
    const Dictionary good = schedule("Nightly", 1, 60, 120);
    // Some rows spoil two fields to fix the order of the checks: with no name and a bad UUID, the
    // name is reported. The duration wraps at midnight: 1435 to 4 is 5 + 4 = 9 minutes and too
    // short. An end equal to the start counts as 0 minutes, not as a whole day.
    const Refusal rows[] = {
        { "no name", without(good, { "ScheduleName" }), "Error adding schedule: Schedule name missing or invalid" },
        { "empty name", with(good, { { "ScheduleName", Value("") } }), "Error adding schedule: Schedule name missing or invalid" },
        { "name not a string", with(good, { { "ScheduleName", Value(5) } }), "Error adding schedule: Schedule name missing or invalid" },
        { "name before UUID", with(without(good, { "ScheduleName" }), { { "UUID", Value("nonsense") } }),
            "Error adding schedule: Schedule name missing or invalid" },
        { "no UUID", without(good, { "UUID" }), "Error adding schedule: Schedule UUID missing or invalid" },
        { "malformed UUID", with(good, { { "UUID", Value("6F1C2A3B-0000-4000-8000") } }), "Error adding schedule: Schedule UUID missing or invalid" },
        { "all-zero UUID", with(good, { { "UUID", Value("00000000-0000-0000-0000-000000000000") } }),
            "Error adding schedule: Schedule UUID missing or invalid" },
        { "UUID not a string", with(good, { { "UUID", Value(1) } }), "Error adding schedule: Schedule UUID missing or invalid" },
        { "no start", without(good, { "StartTime" }), "Error adding schedule: Schedule start time missing or invalid" },
        { "start 1440", with(good, { { "StartTime", Value(1440) } }), "Error adding schedule: Schedule start time missing or invalid" },
        { "negative start", with(good, { { "StartTime", Value(-1) } }), "Error adding schedule: Schedule start time missing or invalid" },
        { "start a string", with(good, { { "StartTime", Value("60") } }), "Error adding schedule: Schedule start time missing or invalid" },
        { "no end", without(good, { "EndTime" }), "Error adding schedule: Schedule end time missing or invalid" },
        { "end 1440", with(good, { { "EndTime", Value(1440) } }), "Error adding schedule: Schedule end time missing or invalid" },
        { "no once-only", without(good, { "OnceOnly" }), "Error adding schedule: Schedule once only missing or invalid" },
        { "once-only a string", with(good, { { "OnceOnly", Value("NO") } }), "Error adding schedule: Schedule once only missing or invalid" },
        { "no days", without(good, { "DayOfWeek" }), "Error adding schedule: Schedule day of week missing or invalid" },
        { "days a string", with(good, { { "DayOfWeek", Value("2") } }), "Error adding schedule: Schedule day of week missing or invalid" },
        { "no day", with(good, { { "DayOfWeek", Value(0) } }), "Error adding schedule: Schedule day of week missing or invalid" },
        { "once only on two days", with(good, { { "OnceOnly", Value(true) }, { "DayOfWeek", Value(kMonday | kTuesday) } }),
            "Error adding schedule: Schedule day of week missing or invalid" },
        { "days before activity", with(good, { { "DayOfWeek", Value(0) }, { "ActivateSchedule", Value("YES") } }),
            "Error adding schedule: Schedule day of week missing or invalid" },
        { "activity a string", with(good, { { "ActivateSchedule", Value("YES") } }), "Error adding schedule: Schedule active invalid" },
        { "updates a string", with(good, { { "InstallAppleSoftwareUpdates", Value("YES") } }),
            "Error adding schedule: Schedule install software updates invalid" },
        { "shutdown a string", with(good, { { "ShutdownAfterMaintenance", Value("YES") } }),
            "Error adding schedule: Schedule shutdown after maintenance invalid" },
        { "lockout a string", with(good, { { "LockOutUser", Value("YES") } }), "Error adding schedule: Schedule lockout user invalid" },
        { "script a number", with(good, { { "ScriptFile", Value(3) } }), "Error adding schedule: Schedule script name invalid" },
        { "warn a string", with(good, { { "WarnUser", Value("YES") } }), "Error adding schedule: Schedule warn user invalid" },
        { "4 warning minutes", with(good, { { "WarnMinutesBeforeStart", Value(4) } }), "Error adding schedule: Schedule warning minutes invalid" },
        { "1000 warning minutes", with(good, { { "WarnMinutesBeforeStart", Value(1000) } }),
            "Error adding schedule: Schedule warning minutes invalid" },
        { "warning minutes a string", with(good, { { "WarnMinutesBeforeStart", Value("10") } }),
            "Error adding schedule: Schedule warning minutes invalid" },
        { "message a number", with(good, { { "WarnMessage", Value(7) } }), "Error adding schedule: Schedule warning message invalid" },
        { "0 minutes", with(good, { { "EndTime", Value(60) } }), "Error adding schedule: Schedule duration less than 10 minutes" },
        { "9 minutes", with(good, { { "EndTime", Value(69) } }), "Error adding schedule: Schedule duration less than 10 minutes" },
        { "9 minutes over midnight", with(good, { { "StartTime", Value(1435) }, { "EndTime", Value(4) } }),
            "Error adding schedule: Schedule duration less than 10 minutes" },
    };
    const std::string before = fileBytes();
    for (const Refusal& row : rows) {
        SCOPED_TRACE(row.what);
        // Clearing before each request leaves only this row's lines for the comparison below.
        logs.clear();
        auto error = add(row.request);
        ASSERT_TRUE(error);
        EXPECT_TRUE(isError(*error, kQSXPreferenceErrorDomain, kInvalid)) << errorDescription(*error);
        // Comparing with a list of one line also proves that checking stopped at the first
        // failure; a second complaint would make the list longer.
        EXPECT_EQ(errorLines("Error adding schedule"), std::vector<std::string> { row.line });
        EXPECT_EQ(fileBytes(), before);
    }
    EXPECT_TRUE(stored().empty());

    // At the edges: 10 minutes, warning minutes 5 and 999, every optional key; stored as sent.
    const Dictionary full = with(schedule("Full", 2, 1435, 5, 0x80), {
        { "InstallAppleSoftwareUpdates", Value(true) },
        { "ShutdownAfterMaintenance", Value(false) },
        { "LockOutUser", Value(1) },
        { "ScriptFile", Value("cleanup.sh") },
        { "WarnUser", Value(true) },
        { "WarnMinutesBeforeStart", Value(999) },
        { "WarnMessage", Value("Back soon") },
        { "Extra", Value("kept as sent") },
    });
    // 600 to 610 gives exactly 10 minutes within one day, while "Full" gets them over midnight:
    // 1435 to 5 is 5 + 5. The two run on different days, so they do not get in each other's way.
    const Dictionary shortest = with(schedule("Shortest", 3, 600, 610, kTuesday), { { "WarnMinutesBeforeStart", Value(5) } });
    EXPECT_FALSE(add(full));
    EXPECT_FALSE(add(shortest));
    EXPECT_TRUE(logs.contains("Schedule \"Full\" added"));
    // Add keeps the whole dictionary, including the unknown key "Extra", and appends in the order
    // of the requests. Edit differs: it does not take over unknown keys.
    EXPECT_EQ(stored(), (Array { Value(full), Value(shortest) }));
}

// An edit may leave out everything but the UUID, so its checks come in two rounds: types and
// ranges of the values sent, then the rules that need the complete schedule. The stored schedule
// must survive each refusal unchanged.
TEST_F(SchedulesTest, EditRefusesTheFirstFailingCheckBeforeAndAfterTheMerge)
{
    const Dictionary stored1 = schedule("Nightly", 1, 60, 120);
    ASSERT_FALSE(add(stored1));
    // The smallest valid edit. Rows add one field to it, and whatever they leave out comes from
    // the stored schedule.
    const Dictionary id { { "UUID", Value(uuidOf(1)) } };
    // The last rows are refused only in combination with stored values: an end of 69 meets the
    // stored start 60 and leaves 9 minutes, and a start of 120 meets the stored end 120 and leaves
    // 0. The lines say "invalid" and not "missing or invalid" for fields other than the UUID, as
    // those may be absent here.
    const Refusal rows[] = {
        { "no UUID", Dictionary { { "StartTime", Value(70) } }, "Error editing schedule: Schedule UUID missing or invalid" },
        { "UUID not a string", with(id, { { "UUID", Value(1) } }), "Error editing schedule: Schedule UUID missing or invalid" },
        { "UUID before name", Dictionary { { "ScheduleName", Value("") } }, "Error editing schedule: Schedule UUID missing or invalid" },
        { "empty name", with(id, { { "ScheduleName", Value("") } }), "Error editing schedule: Schedule name invalid" },
        { "start 1440", with(id, { { "StartTime", Value(1440) } }), "Error editing schedule: Schedule start time invalid" },
        { "end a string", with(id, { { "EndTime", Value("120") } }), "Error editing schedule: Schedule end time invalid" },
        { "once-only a string", with(id, { { "OnceOnly", Value("NO") } }), "Error editing schedule: Schedule once only invalid" },
        { "days a string", with(id, { { "DayOfWeek", Value("2") } }), "Error editing schedule: Schedule day of week invalid" },
        { "activity a string", with(id, { { "ActivateSchedule", Value("YES") } }), "Error editing schedule: Schedule active invalid" },
        { "updates a string", with(id, { { "InstallAppleSoftwareUpdates", Value("YES") } }),
            "Error editing schedule: Schedule install software updates invalid" },
        { "shutdown a string", with(id, { { "ShutdownAfterMaintenance", Value("YES") } }),
            "Error editing schedule: Schedule shutdown after maintenance invalid" },
        { "lockout a string", with(id, { { "LockOutUser", Value("YES") } }), "Error editing schedule: Schedule lockout user invalid" },
        { "script a number", with(id, { { "ScriptFile", Value(3) } }), "Error editing schedule: Schedule script name invalid" },
        { "warn a string", with(id, { { "WarnUser", Value("YES") } }), "Error editing schedule: Schedule warn user invalid" },
        { "1000 warning minutes", with(id, { { "WarnMinutesBeforeStart", Value(1000) } }), "Error editing schedule: Schedule warning minutes invalid" },
        { "message a number", with(id, { { "WarnMessage", Value(7) } }), "Error editing schedule: Schedule warning message invalid" },
        // After the merge: the stored schedule runs on one day; the request's values join it.
        { "no day", with(id, { { "DayOfWeek", Value(0) } }), "Error editing schedule: Schedule day of week invalid" },
        { "once only on two days", with(id, { { "OnceOnly", Value(true) }, { "DayOfWeek", Value(kMonday | kTuesday) } }),
            "Error editing schedule: Schedule day of week invalid" },
        { "9 minutes", with(id, { { "EndTime", Value(69) } }), "Error editing schedule: Schedule duration less than 10 minutes" },
        { "start moved onto the end", with(id, { { "StartTime", Value(120) } }), "Error editing schedule: Schedule duration less than 10 minutes" },
    };
    // Taken after the add, so the comparison covers the stored schedule as well.
    const std::string before = fileBytes();
    for (const Refusal& row : rows) {
        SCOPED_TRACE(row.what);
        logs.clear();
        auto error = edit(row.request);
        ASSERT_TRUE(error);
        EXPECT_TRUE(isError(*error, kQSXPreferenceErrorDomain, kInvalid)) << errorDescription(*error);
        EXPECT_EQ(errorLines("Error editing schedule"), std::vector<std::string> { row.line });
        EXPECT_EQ(fileBytes(), before);
    }

    // Once-only on two days is refused only once the merge has both values: two days stored first,
    // then once only.
    ASSERT_FALSE(edit(with(id, { { "DayOfWeek", Value(kMonday | kTuesday) } })));
    logs.clear();
    // The request is valid by itself. It fails because the stored mask is now 0x06, two days, and
    // a once-only schedule must have exactly one.
    auto twoDays = edit(with(id, { { "OnceOnly", Value(true) } }));
    ASSERT_TRUE(twoDays);
    EXPECT_TRUE(isError(*twoDays, kQSXPreferenceErrorDomain, kInvalid));
    EXPECT_EQ(errorLines("Error editing schedule"), std::vector<std::string> { "Error editing schedule: Schedule day of week invalid" });

    // Any string names the schedule to edit; one that names none is 3106.
    auto missing = edit(Dictionary { { "UUID", Value("not a UUID") }, { "StartTime", Value(70) } });
    ASSERT_TRUE(missing);
    EXPECT_TRUE(isError(*missing, kQSXPreferenceErrorDomain, kNotFound));
    // Of all the edits above only the one to two days was accepted, so that is the single
    // difference from the schedule first added.
    EXPECT_EQ(stored(), (Array { Value(with(stored1, { { "DayOfWeek", Value(kMonday | kTuesday) } })) }));
}

// ---- uniqueness and overlap ---------------------------------------------------------------------------------

TEST_F(SchedulesTest, AddKeepsNamesAndUuidsUniqueAndActiveWindowsApart)
{
    const Dictionary early = schedule("Early", 1, 60, 120); // Monday 01:00-02:00, active
    const Dictionary idle = schedule("Idle", 2, 300, 360, kMonday, false); // Monday 05:00-06:00, inactive
    // Replace seeds both schedules in one request and applies none of the rules under test, so the
    // starting state does not depend on add.
    ASSERT_FALSE(replace({ Value(early), Value(idle) }));
    struct Row {
        const char* what;
        Dictionary entry;
        const char* line; // nullptr: added
    };
    // Active windows need 10 minutes between them: "Early" ends at 120, so a start at 125 is
    // refused and one at 130 is accepted. The rows for name and UUID use Tuesday so that no
    // overlap can be the reason. Accepted rows stay stored for the rows after them, so their order
    // matters; "Busy", for example, is active when "Later" is added.
    const Row rows[] = {
        { "same name", schedule("Early", 10, 600, 660, kTuesday), "Error adding schedule: Schedule name not unique" },
        { "same UUID", schedule("Other", 1, 600, 660, kTuesday), "Error adding schedule: Schedule UUID not unique" },
        { "active, 5 minutes after an active end", schedule("Close", 11, 125, 200), "Error adding schedule: Schedule would overlap an existing schedule" },
        { "active, ending 5 minutes before an active start", schedule("Before", 12, 0, 55),
            "Error adding schedule: Schedule would overlap an existing schedule" },
        // The first stored schedule it clashes with decides: an overlap with "Early" comes before the
        // name of "Idle".
        { "overlap found before a later name", schedule("Idle", 13, 100, 200), "Error adding schedule: Schedule would overlap an existing schedule" },
        { "inactive over an active one", schedule("Quiet", 14, 60, 120, kMonday, false), nullptr },
        { "active over an inactive one only", schedule("Busy", 15, 310, 350), nullptr },
        { "name differing in case", schedule("early", 16, 600, 660, kTuesday), nullptr },
        { "active, 10 minutes after an active end", schedule("Later", 17, 130, 200), nullptr },
    };
    // Mirrors what the service should hold and grows with each accepted row, so the final
    // comparison checks content and order together.
    Array expected { Value(early), Value(idle) };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        logs.clear();
        // Read anew for each row, because accepted rows change the file.
        const std::string before = fileBytes();
        auto error = add(row.entry);
        if (row.line) {
            ASSERT_TRUE(error);
            EXPECT_TRUE(isError(*error, kQSXPreferenceErrorDomain, kInvalid));
            EXPECT_EQ(errorLines("Error adding schedule"), std::vector<std::string> { row.line });
            EXPECT_EQ(fileBytes(), before);
        } else {
            EXPECT_FALSE(error) << errorDescription(*error);
            expected.push_back(Value(row.entry));
        }
    }
    EXPECT_EQ(stored(), expected);
}

// Uses edits that send a single field, so a clash can only be found by joining it with the stored
// rest. Afterwards the same window is accepted once it is inactive.
TEST_F(SchedulesTest, EditJudgesUniquenessAndOverlapOnTheMergedSchedule)
{
    ASSERT_FALSE(replace({ Value(schedule("Early", 1, 60, 120)), Value(schedule("Late", 2, 300, 360)) }));
    const std::string before = fileBytes();

    // Only the start is sent: the window it makes runs on the stored Monday and reaches into "Early".
    logs.clear();
    // Merged with the stored end this makes 100 to 360, which shares 100 to 120 with "Early".
    auto overlap = edit(Dictionary { { "UUID", Value(uuidOf(2)) }, { "StartTime", Value(100) } });
    ASSERT_TRUE(overlap);
    EXPECT_TRUE(isError(*overlap, kQSXPreferenceErrorDomain, kInvalid));
    EXPECT_EQ(errorLines("Error editing schedule"), std::vector<std::string> { "Error editing schedule: Schedule would overlap an existing schedule" });

    logs.clear();
    // The stored window 300 to 360 is well clear of "Early", so only the name can cause the
    // refusal.
    auto name = edit(Dictionary { { "UUID", Value(uuidOf(2)) }, { "ScheduleName", Value("Early") } });
    ASSERT_TRUE(name);
    EXPECT_TRUE(isError(*name, kQSXPreferenceErrorDomain, kInvalid));
    EXPECT_EQ(errorLines("Error editing schedule"), std::vector<std::string> { "Error editing schedule: Schedule name not unique" });
    EXPECT_EQ(fileBytes(), before);

    // Deactivated, the same window may overlap; its own stored window never counts against it.
    EXPECT_FALSE(edit(Dictionary { { "UUID", Value(uuidOf(2)) }, { "StartTime", Value(100) }, { "ActivateSchedule", Value(false) } }));
    // The new window 60 to 130 covers the stored 60 to 120 of the same schedule and also reaches
    // into "Late", which starts at 100. Neither counts: the first is the schedule being edited and
    // the second is inactive by now.
    EXPECT_FALSE(edit(Dictionary { { "UUID", Value(uuidOf(1)) }, { "EndTime", Value(130) } }));
    const Array now = stored();
    ASSERT_EQ(now.size(), 2u);
    // An edit keeps the schedule's place in the array, so "Late" is still second and "Early"
    // first.
    EXPECT_EQ(*find(*now[1].dictionary(), "StartTime"), Value(100));
    EXPECT_EQ(*find(*now[0].dictionary(), "EndTime"), Value(130));
}

// ---- the edit merge -----------------------------------------------------------------------------------------

TEST_F(SchedulesTest, EditMergesFieldByFieldAndDropsTextsTheRequestLeavesOut)
{
    // Holds the two texts that an edit drops when it does not send them, next to optional fields
    // that it keeps, so that one edit shows both behaviours.
    const Dictionary original = with(schedule("Nightly", 1, 60, 120), {
        { "ScriptFile", Value("cleanup.sh") },
        { "WarnUser", Value(true) },
        { "WarnMinutesBeforeStart", Value(15) },
        { "WarnMessage", Value("Back soon") },
        { "LockOutUser", Value(true) },
    });
    ASSERT_FALSE(add(original));
    logs.clear();
    EXPECT_FALSE(edit(Dictionary { { "UUID", Value(uuidOf(1)) }, { "EndTime", Value(150) }, { "ScheduleName", Value("Weekly") },
        { "Extra", Value("not copied") } }));
    EXPECT_TRUE(logged(LogLevel::Default, "Schedule \"Weekly\" edited"));
    const Array after = stored();
    ASSERT_EQ(after.size(), 1u);
    // ScriptFile and WarnMessage are gone because the request did not send them, while WarnUser,
    // WarnMinutesBeforeStart and LockOutUser stay though it did not send them either. A client
    // that wants to keep a text must therefore send it with every edit. "Extra" was ignored.
    EXPECT_EQ(*after[0].dictionary(),
        without(with(original, { { "EndTime", Value(150) }, { "ScheduleName", Value("Weekly") } }), { "ScriptFile", "WarnMessage" }));

    // Texts sent are taken; the stored start stays when the request has none.
    EXPECT_FALSE(edit(Dictionary { { "UUID", Value(uuidOf(1)) }, { "WarnMessage", Value("Soon") }, { "ScriptFile", Value("b.sh") },
        { "LockOutUser", Value(false) }, { "ActivateSchedule", Value(false) } }));
    const Array again = stored();
    ASSERT_EQ(again.size(), 1u);
    const Dictionary& merged = *again[0].dictionary();
    EXPECT_EQ(*find(merged, "WarnMessage"), Value("Soon"));
    EXPECT_EQ(*find(merged, "ScriptFile"), Value("b.sh"));
    // The start was not part of either edit, so it comes through both merges unchanged.
    EXPECT_EQ(*find(merged, "StartTime"), Value(60));
    // False is a value like any other: it must replace the stored true and not be taken for a
    // field left out.
    EXPECT_FALSE(find(merged, "LockOutUser")->boolValue());
    EXPECT_FALSE(find(merged, "ActivateSchedule")->boolValue());
}

// ---- delete, activate, replace ------------------------------------------------------------------------------

TEST_F(SchedulesTest, DeleteIsAllOrNothing)
{
    const Dictionary a = schedule("A", 1, 60, 120), b = schedule("B", 2, 300, 360), c = schedule("C", 3, 600, 660);
    // "A" is stored twice, which add would refuse as a duplicate; replace allows it. This shows
    // below that one identifier removes every match.
    ASSERT_FALSE(replace({ Value(a), Value(b), Value(a), Value(c) }));
    const std::string before = fileBytes();
    struct Row {
        const char* what;
        Array ids;
        std::int64_t code;
        const char* line;
    };
    // In several rows a valid identifier for "A" comes before the bad one. If schedules were
    // deleted one at a time, "A" would be gone when the second element fails, and the file
    // comparison would show it. When a UUID is given, the name beside it is not tried as a
    // fallback.
    const Row rows[] = {
        { "second not stored", { Value(Dictionary { { "UUID", Value(uuidOf(1)) } }), Value(Dictionary { { "UUID", Value(uuidOf(9)) } }) }, kNotFound,
            "Error deleting schedule: Schedule not found" },
        { "a UUID names it alone", { Value(Dictionary { { "UUID", Value(uuidOf(9)) }, { "ScheduleName", Value("A") } }) }, kNotFound,
            "Error deleting schedule: Schedule not found" },
        { "names compared exactly", { Value(Dictionary { { "ScheduleName", Value("a") } }) }, kNotFound, "Error deleting schedule: Schedule not found" },
        { "UUID not a string", { Value(Dictionary { { "ScheduleName", Value("A") } }), Value(Dictionary { { "UUID", Value(1) } }) }, kInvalid,
            "Error deleting schedule: Schedule UUID invalid" },
        { "name not a string", { Value(Dictionary { { "ScheduleName", Value(1) } }) }, kInvalid, "Error deleting schedule: Schedule Name invalid" },
        { "neither", { Value(Dictionary { { "Other", Value("A") } }) }, kInvalid, "Error deleting schedule: Both schedule UUID and Name missing" },
        { "not a dictionary", { Value(Dictionary { { "ScheduleName", Value("A") } }), Value("B") }, kInvalid,
            "Error deleting schedule: Schedule identifier invalid" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        logs.clear();
        auto error = remove(row.ids);
        ASSERT_TRUE(error);
        EXPECT_TRUE(isError(*error, kQSXPreferenceErrorDomain, row.code)) << errorDescription(*error);
        EXPECT_EQ(errorLines("Error deleting schedule"), std::vector<std::string> { row.line });
        EXPECT_EQ(fileBytes(), before);
    }

    // The UUID names "A" whatever the name says; both copies of it go.
    logs.clear();
    EXPECT_FALSE(remove({ Value(Dictionary { { "UUID", Value(uuidOf(1)) }, { "ScheduleName", Value("C") } }),
        Value(Dictionary { { "ScheduleName", Value("B") } }) }));
    EXPECT_TRUE(logged(LogLevel::Default, "Schedule \"A\" deleted"));
    EXPECT_TRUE(logged(LogLevel::Default, "Schedule \"B\" deleted"));
    // "C" stays although its name stood in the first identifier, because the UUID beside it took
    // precedence.
    EXPECT_EQ(stored(), (Array { Value(c) }));
}

// Activation shares the rules for identifiers with deletion but does not compare windows, so it
// can leave two active schedules that overlap, which add and edit would refuse.
TEST_F(SchedulesTest, ActivationSetsTheFlagWithoutAnOverlapTest)
{
    const Dictionary early = schedule("Early", 1, 60, 120);
    // Inactive, and its window 100 to 200 shares 100 to 120 with "Early", so making it active
    // creates a real overlap.
    const Dictionary idle = schedule("Idle", 2, 100, 200, kMonday, false);
    ASSERT_FALSE(replace({ Value(early), Value(idle) }));
    const std::string before = fileBytes();
    struct Row {
        Dictionary id;
        bool active;
        std::int64_t code;
        const char* line;
    };
    // The cases come with both values of the flag because the log line names the direction asked
    // for, "activating" or "deactivating". Names are compared with case, so "idle" does not find
    // "Idle".
    const Row rows[] = {
        { Dictionary { { "UUID", Value(2) } }, true, kInvalid, "Error activating schedule: Schedule UUID invalid" },
        { Dictionary { { "UUID", Value(2) } }, false, kInvalid, "Error deactivating schedule: Schedule UUID invalid" },
        { Dictionary { { "ScheduleName", Value(2) } }, true, kInvalid, "Error activating schedule: Schedule Name invalid" },
        { Dictionary { { "ScheduleName", Value(2) } }, false, kInvalid, "Error deactivating schedule: Schedule Name invalid" },
        { Dictionary {}, true, kInvalid, "Error activating schedule: Both schedule UUID and Name missing" },
        { Dictionary {}, false, kInvalid, "Error deactivating schedule: Both schedule UUID and Name missing" },
        { Dictionary { { "ScheduleName", Value("idle") } }, true, kNotFound, "Error activating schedule: Schedule not found" },
        { Dictionary { { "UUID", Value(uuidOf(7)) } }, false, kNotFound, "Error deactivating schedule: Schedule not found" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        logs.clear();
        auto error = activate(row.id, row.active);
        ASSERT_TRUE(error);
        EXPECT_TRUE(isError(*error, kQSXPreferenceErrorDomain, row.code)) << errorDescription(*error);
        // The search text leaves out the word "Error" because "activating schedule" occurs in both
        // "Error activating schedule" and "Error deactivating schedule"; one filter serves both
        // directions.
        EXPECT_EQ(errorLines("activating schedule"), std::vector<std::string> { row.line });
        EXPECT_EQ(fileBytes(), before);
    }

    // "Idle" overlaps "Early"; activated all the same.
    logs.clear();
    EXPECT_FALSE(activate(Dictionary { { "ScheduleName", Value("Idle") } }, true));
    EXPECT_FALSE(activate(Dictionary { { "UUID", Value(uuidOf(1)) } }, false));
    EXPECT_TRUE(logged(LogLevel::Default, "Schedule \"Idle\" activated"));
    EXPECT_TRUE(logged(LogLevel::Default, "Schedule \"Early\" deactivated"));
    const Array now = stored();
    // Only the flag differs in each schedule, and the order in the array is kept.
    EXPECT_EQ(now, (Array { Value(with(early, { { "ActivateSchedule", Value(false) } })), Value(with(idle, { { "ActivateSchedule", Value(true) } })) }));
}

// Replace looks at the shape of the array only: each element must be a dictionary. Rules about
// names, UUIDs, durations and overlaps are not applied, which the other tests use to set up states
// that add would refuse.
TEST_F(SchedulesTest, ReplaceStoresTheArrayAsGivenAndRefusesElementsThatAreNoSchedules)
{
    const Dictionary a = schedule("A", 1, 60, 120);
    // Replacing checks no schedule rule: two windows that add would refuse are taken as given.
    const Array given { Value(a), Value(schedule("A", 1, 70, 80)) };
    logs.clear();
    EXPECT_FALSE(replace(given));
    EXPECT_TRUE(logged(LogLevel::Default, "All schedules replaced"));
    EXPECT_EQ(stored(), given);

    const std::string before = fileBytes();
    // The first array has a valid first element and is refused as a whole. The second wraps the
    // schedules in one array too many, so its element is an array and not a dictionary.
    for (const Array& bad : { Array { Value(a), Value("A") }, Array { Value(Array { Value(a) }) } }) {
        auto error = replace(bad);
        ASSERT_TRUE(error);
        EXPECT_TRUE(isError(*error, kQSXPreferenceErrorDomain, kInvalid));
        EXPECT_EQ(fileBytes(), before);
    }

    logs.clear();
    // An empty array is a valid request that removes everything, and it is logged with a line of
    // its own.
    EXPECT_FALSE(replace({}));
    EXPECT_TRUE(logged(LogLevel::Default, "All schedules deleted"));
    EXPECT_TRUE(stored().empty());
}

// ---- planning again -----------------------------------------------------------------------------------------

TEST_F(SchedulesTest, TheSchedulerPlansAgainOnlyWhenTheChangeCalls)
{
    const Dictionary base = schedule("Base", 1, 60, 120);
    // Runs on another day than "Base", so adding it succeeds and the row tests planning, not the
    // overlap rule.
    const Dictionary other = schedule("Other", 2, 600, 660, kTuesday);
    struct Row {
        const char* what;
        // Stored as a function so that the change runs inside the loop, after the state has been
        // set up afresh, and can run once for each frozen state.
        std::function<std::optional<ErrorObject>()> change;
        bool whenFrozen;
        bool whenThawed;
    };
    // Adding, editing, deleting and replacing ask for a new plan only while frozen; setting the
    // active flag asks in both states, even when "Base" is active already. The refused add turns
    // its result round, returning nothing when the add was refused, so that the common check for
    // no error fits it as well.
    const Row rows[] = {
        { "add", [&] { return add(other); }, true, false },
        { "edit with a change", [&] { return edit(Dictionary { { "UUID", Value(uuidOf(1)) }, { "StartTime", Value(30) } }); }, true,
            false },
        { "edit without a change", [&] { return edit(base); }, false, false },
        { "delete", [&] { return remove({ Value(Dictionary { { "ScheduleName", Value("Base") } }) }); }, true, false },
        { "activate", [&] { return activate(Dictionary { { "ScheduleName", Value("Base") } }, true); }, true, true },
        { "deactivate", [&] { return activate(Dictionary { { "ScheduleName", Value("Base") } }, false); }, true, true },
        { "replace", [&] { return replace({ Value(other) }); }, true, false },
        { "refused add", [&] { return add(without(other, { "OnceOnly" })).has_value() ? std::nullopt : std::optional(ErrorObject {}); },
            false, false },
    };
    for (const Row& row : rows) {
        for (bool frozen : { true, false }) {
            SCOPED_TRACE(std::string(row.what) + (frozen ? ", frozen" : ", thawed"));
            // The order matters. Each round begins thawed with only "Base" stored, then sets the
            // state under test, and plants the sentinel last, since the replace and the flag
            // change belong to the preparation.
            setFrozen(false);
            ASSERT_FALSE(replace({ Value(base) }));
            setFrozen(frozen);
            plantSentinel();
            logs.clear();
            // Read after setFrozen, which writes the file too and would otherwise account for the
            // new inode.
            const ino_t inode = fileInode();
            EXPECT_FALSE(row.change());
            EXPECT_EQ(replanned(), frozen ? row.whenFrozen : row.whenThawed);
            // The labels are plain char pointers, so the comparison goes through string_view to
            // compare the text and not the addresses.
            if (std::string_view(row.what) == "edit without a change") {
                // Written all the same, and said so.
                EXPECT_NE(fileInode(), inode);
                EXPECT_TRUE(logged(LogLevel::Debug, "No values changed in schedule \"Base\""));
                EXPECT_TRUE(logged(LogLevel::Default, "Schedule \"Base\" edited"));
            }
        }
    }
}

// Each kind of change is tried while its write cannot succeed. The error must reach the client,
// and the stored schedules, the plan and the log must look as if nothing had been asked.
TEST_F(SchedulesTest, AFailedWriteIsRepliedAndChangesNothing)
{
    const Dictionary base = schedule("Base", 1, 60, 120);
    ASSERT_FALSE(replace({ Value(base) }));
    // Frozen is the state in which each of these changes would ask for a new plan if it succeeded,
    // so a sentinel that survives means something.
    setFrozen(true);
    plantSentinel();
    // The file has to be read before the unmount; the comparison waits until it is mounted again.
    const std::string before = fileBytes();
    // The preferences stay readable from the cache; only the writes fail.
    unmountHoldbay();
    const Dictionary id { { "ScheduleName", Value("Base") } };
    // Each change would be accepted with the volume mounted, so the failed write is the only
    // reason for an error. The later ones also need "Base" to be still there: had the failed
    // delete removed it from the cache, activate would answer that it was not found.
    const std::function<std::optional<ErrorObject>()> changes[] = {
        [&] { return add(schedule("Other", 2, 600, 660)); },
        [&] { return edit(Dictionary { { "UUID", Value(uuidOf(1)) }, { "StartTime", Value(30) } }); },
        [&] { return remove({ Value(id) }); },
        [&] { return activate(id, false); },
        [&] { return replace({}); },
    };
    logs.clear();
    for (const auto& change : changes) {
        auto error = change();
        ASSERT_TRUE(error);
        EXPECT_TRUE(isError(*error, kQSXPreferenceErrorDomain, kPreferenceHoldbayNotMountedError)) << errorDescription(*error);
    }
    // Checked once for all five changes, since a plan made by any of them would have removed the
    // sentinel for good.
    EXPECT_FALSE(replanned());
    // The success lines may be logged only after the write went through, so none of them may
    // appear.
    for (const char* line : { "Schedule \"Other\" added", "Schedule \"Base\" edited", "Schedule \"Base\" deleted", "Schedule \"Base\" deactivated",
             "All schedules deleted" })
        EXPECT_FALSE(logs.contains(line)) << line;
    // The volume is still unmounted here, so this answer shows that the cached schedules did not
    // take on the failed changes either.
    EXPECT_EQ(stored(), (Array { Value(base) }));
    mountHoldbay();
    EXPECT_EQ(fileBytes(), before);
}

// ---- credentials --------------------------------------------------------------------------------------------

TEST_F(SchedulesTest, EveryRequestChecksItsCredentialBeforeItsWorker)
{
    const Dictionary a = schedule("A", 1, 60, 120);
    ASSERT_FALSE(add(a));
    const Dictionary id { { "UUID", Value(uuidOf(1)) } };
    // The password flag says which kind of credential the row's method takes as its last argument;
    // the arguments themselves are stored without it, so one row can be sent with a wrong and then
    // with the right one.
    struct Row {
        std::string_view selector;
        Array args;
        bool password;
    };
    // The rows are used twice: first all of them with a refused credential, then the password rows
    // with the right one. In that second pass each works on what the rows before it left, so the
    // order is part of the test.
    const Row rows[] = {
        { AddScheduleAuthorizationMethod::selector, { Value(schedule("B", 2, 300, 360)) }, false },
        { AddSchedulePasswordMethod::selector, { Value(schedule("B", 2, 300, 360)) }, true },
        { EditScheduleAuthorizationMethod::selector, { Value(with(id, { { "StartTime", Value(30) } })) }, false },
        { EditSchedulePasswordMethod::selector, { Value(with(id, { { "StartTime", Value(30) } })) }, true },
        { DeleteSchedulesAuthorizationMethod::selector, { Value(Array { Value(id) }) }, false },
        { DeleteSchedulesPasswordMethod::selector, { Value(Array { Value(id) }) }, true },
        // "B", which the password pass added; "A" is deleted by then.
        { SetScheduleActiveAuthorizationMethod::selector, { Value(Dictionary { { "UUID", Value(uuidOf(2)) } }), Value(false) }, false },
        { SetScheduleActivePasswordMethod::selector, { Value(Dictionary { { "UUID", Value(uuidOf(2)) } }), Value(false) }, true },
        { ReplaceSchedulesAuthorizationMethod::selector, { Value(Array {}) }, false },
        { ReplaceSchedulesPasswordMethod::selector, { Value(Array {}) }, true },
    };
    std::vector<std::string> workers;
    // Guards the list of workers, so that the observer may append from another thread than the one
    // the test runs on.
    std::mutex mutex;
    // Records the name of each worker that starts. This is stronger than watching the file, as a
    // worker that started and then changed nothing would still be noticed.
    handler->setWorkerObserverForTesting([&](std::string_view worker) {
        std::lock_guard lock(mutex);
        workers.emplace_back(worker);
    });
    const std::string before = fileBytes();
    // A form made for a different right, so the refusal is about which right it covers and not
    // about a form that is missing or malformed.
    const Data otherRight = formFor(kAdvancedRight);
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.selector));
        // The password rows all send a wrong password under the same user id. This entry is made
        // before each row so that every refusal is judged by itself, with the same code expected
        // each time.
        handler->passwordThrottle().record(::getuid(), true);
        Array args = row.args;
        args.push_back(row.password ? Value("wrong") : Value(otherRight));
        // Calls send and not request, which would append the valid scheduling form after the
        // refused credential.
        Array reply = send(row.selector, args);
        ASSERT_EQ(reply.size(), 1u);
        ASSERT_TRUE(reply[0].error());
        // The two kinds of credential fail in different error domains: a wrong password gives a
        // preference error, a form without the right gives the system's authorization error.
        if (row.password)
            EXPECT_TRUE(isError(*reply[0].error(), kQSXPreferenceErrorDomain, 3108));
        else
            EXPECT_TRUE(isError(*reply[0].error(), kOSStatusErrorDomain, errAuthorizationDenied));
        EXPECT_EQ(fileBytes(), before);
    }
    {
        std::lock_guard lock(mutex);
        // Empty after ten refused requests: the credential was judged before any worker was
        // called.
        EXPECT_TRUE(workers.empty());
    }

    // With the right password each worker runs.
    for (const Row& row : rows) {
        // Only the password variants are repeated; the other tests already cover success with the
        // authorization form.
        if (!row.password)
            continue;
        SCOPED_TRACE(std::string(row.selector));
        Array args = row.args;
        args.push_back(Value(kProductPassword));
        Array reply = send(row.selector, args);
        ASSERT_EQ(reply.size(), 1u);
        EXPECT_TRUE(reply[0].isNil()) << reply[0].description();
    }
    std::lock_guard lock(mutex);
    // One entry for each password request, in the order sent. The names are those of the workers
    // and mention no credential, so they differ from the selectors that the client used.
    EXPECT_EQ(workers, (std::vector<std::string> { "addSchedule:reply:", "editSchedule:reply:", "deleteSchedules:reply:", "setSchedule:active:reply:",
                           "replaceSchedules:reply:" }));
}

} // namespace
} // namespace qsx::quiescord::testing

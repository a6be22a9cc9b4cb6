// The maintenance schedules service: reading, adding, editing, deleting, activating and replacing the
// ScheduleEntry dictionaries stored under "Schedules" in the preferences.
//
// A request is validated where the worker is called; the read, the checks against the stored schedules
// and the write then run in one block on the preferences queue, so that two requests never interleave
// and the uniqueness and overlap checks see the array exactly as it is written. Nothing is written unless
// every check passed. After a change the scheduler plans the next window again: for add, edit (only when
// something changed), delete and replace while the computer is frozen, for activation always.
#include "apfs/daemon/DaemonConnectionHandler.h"

#include "apfs/daemon/PreferenceChange.h"
#include "apfs/daemon/ScheduleRequestChecks.h"

#include "QSXConstants.h"
#include "QSXSchedule.h"
#include "platform/core/Uuid.h"

#include <algorithm>

namespace qsx::quiescord {

using namespace daemonproto;

namespace {

// Reported both for a request refused before the queue and for one that fails a check against the
// stored schedules; an identifier or UUID that matches nothing gets 3106 instead.
inline constexpr std::int64_t kInvalidArgumentError = 3105;
inline constexpr std::int64_t kScheduleNotFoundError = 3106;
// Exclusive bound: a start or end time runs from 0 to 1439, so midnight can be given as 0 but not
// as 1440.
inline constexpr std::uint64_t kMinutesPerDay = 1440;
// Inclusive minimum: a duration of 10 minutes is accepted, one of 9 is refused.
inline constexpr unsigned kShortestWindowMinutes = 10;
inline constexpr std::uint64_t kFewestWarningMinutes = 5;
inline constexpr std::uint64_t kMostWarningMinutes = 999;

using ErrorReply = DaemonConnectionHandler::ErrorReply;

const Logger& log() { return DaemonConnectionHandler::log(); }

ErrorObject preferenceError(std::int64_t code) { return ErrorObject { kQSXPreferenceErrorDomain, code, {} }; }

// The reply may be empty. The request is then still refused and logged, and just the answer is
// dropped, since calling an empty std::function would throw.
void answer(const ErrorReply& reply, std::optional<ErrorObject> error)
{
    if (reply)
        reply(std::move(error));
}

// A refused request: its line logged as an error, 3105 replied.
void refuse(const ErrorReply& reply, std::string_view line)
{
    log().error(line);
    answer(reply, preferenceError(kInvalidArgumentError));
}

// Every value of the request is judged by its type: a nil value is present and of no type, so it fails
// the check of its key rather than reaching the preference file.
bool isString(const Value& v, const Dictionary&) { return v.isString(); }
bool isNumber(const Value& v, const Dictionary&) { return v.isNumber(); }
bool nonEmptyString(const Value& v, const Dictionary&) { return v.isString() && !v.string()->empty(); }
bool minuteOfDay(const Value& v, const Dictionary&) { return v.isNumber() && v.uint64Value() < kMinutesPerDay; }
bool warningMinutes(const Value& v, const Dictionary&)
{
    // Both ends are allowed: 5 and 999 pass, 4 and 1000 fail.
    return v.isNumber() && v.uint64Value() >= kFewestWarningMinutes && v.uint64Value() <= kMostWarningMinutes;
}
bool wellFormedUuid(const Value& v, const Dictionary&)
{
    // The type has to be settled first, because the next step dereferences the string.
    if (!v.isString())
        return false;
    auto uuid = Uuid::parse(*v.string());
    // A string that parses to the null UUID is refused like one that does not parse at all.
    return uuid && !uuid->isNull();
}
// The mask of a once-only schedule has one day; the mask alone cannot tell.
bool validDayMask(const Value& v, const Dictionary& schedule) { return v.isNumber() && scheduleDayOfWeekIsValid(schedule); }

// One check of a request: the key, whether it must be present, the test of a present value, the line.
struct Check {
    const char* key;
    // False means that the key may be absent; a value that is present must still pass the test.
    bool required;
    // The second argument is the whole request, because the day mask can be judged only together
    // with the schedule's other fields. The other tests ignore it.
    bool (*valid)(const Value&, const Dictionary&);
    const char* line;
};

// The first failing check's line, or nullptr when all pass; checks run in the order given.
const char* firstFailure(const Dictionary& request, std::initializer_list<Check> checks)
{
    for (const Check& check : checks) {
        const Value* v = find(request, check.key);
        // An absent key fails only if it is required, and a present one only if its test says no.
        // An absent optional key therefore passes without its test being called, so the tests
        // never see a missing value.
        if (!v ? check.required : !check.valid(*v, request))
            return check.line;
    }
    return nullptr;
}

// Gives nullptr both for a missing key and for a value of another type, so callers need a single
// test. The pointer leads into the dictionary and must not be used after that entry is changed or
// erased.
const std::string* stringOf(const Dictionary& d, const char* key)
{
    const Value* v = find(d, key);
    return v ? v->string() : nullptr;
}

// Two missing values do not count as the same: two schedules without a name do not clash, and a
// stored schedule without a UUID is never found by one.
bool sameString(const Dictionary& a, const Dictionary& b, const char* key)
{
    const std::string* x = stringOf(a, key);
    const std::string* y = stringOf(b, key);
    return x && y && *x == *y;
}

// A missing or non-string name becomes an empty string, so the result can go straight into a log
// line or a comparison.
std::string nameOf(const Dictionary& schedule)
{
    const std::string* name = stringOf(schedule, kScheduleNameKey);
    return name ? *name : std::string();
}

// A missing or non-numeric flag reads as not frozen, in which case the callers do not plan again.
bool frozen(const Dictionary& preferences)
{
    const Value* v = find(preferences, kPreferenceFrozenKey);
    return v && v->isNumber() && v->boolValue();
}

// The stored array as a mutable copy; a missing or damaged value reads as no schedules.
Array& schedulesOf(Dictionary& preferences)
{
    // The subscript inserts the key when it is missing, and the check below puts an empty array in
    // place of anything else. The reference returned therefore points into `preferences`, and what
    // callers do to it becomes part of the dictionary they hand back.
    Value& v = preferences[kPreferenceSchedulesKey];
    if (!v.isArray())
        v = Array {};
    return *v.array();
}

// Whether a stored schedule is the one an identifier names: by "UUID" when the identifier has one,
// else by "ScheduleName"; exact, case-sensitive strings.
bool matches(const Value& stored, const Dictionary& identifier)
{
    // An element that is not a dictionary never matches, which is why callers may dereference the
    // dictionary of whatever they found.
    const Dictionary* schedule = stored.dictionary();
    if (!schedule)
        return false;
    // The key is chosen by what the identifier holds, not by what the stored schedule holds. If it
    // has both a UUID and a name, the name is ignored, even when it belongs to another schedule.
    // With neither key nothing matches; identifierFailure() rules that case out beforehand.
    return sameString(*schedule, identifier, find(identifier, kScheduleUUIDKey) ? kScheduleUUIDKey : kScheduleNameKey);
}

// The identifier checks shared by delete and (de)activation; `verb` is "deleting", "activating" or
// "deactivating".
std::optional<std::string> identifierFailure(const Dictionary& identifier, std::string_view verb)
{
    const std::string prefix = "Error " + std::string(verb) + " schedule: ";
    const Value* uuid = find(identifier, kScheduleUUIDKey);
    const Value* name = find(identifier, kScheduleNameKey);
    // Both types are checked before absence. An identifier with a good UUID and a numeric name is
    // refused, although matches() would not have looked at the name.
    if (uuid && !uuid->isString())
        return prefix + "Schedule UUID invalid";
    if (name && !name->isString())
        return prefix + "Schedule Name invalid";
    if (!uuid && !name)
        return prefix + "Both schedule UUID and Name missing";
    return std::nullopt;
}

} // namespace

// Judges the request by itself, without the stored schedules, so it needs no preferences and can
// run before anything is queued. Returns the line to log, or nullopt if the entry may go on to
// addScheduleStoredRefusal().
std::optional<std::string> addScheduleRequestRefusal(const Dictionary& entry)
{
    // The order of the rows decides which line is reported when several fields are wrong. The day
    // mask comes after the once-only flag, so that flag is known to be a number by the time the
    // mask is judged with it.
    const char* failure = firstFailure(entry,
        {
            { kScheduleNameKey, true, nonEmptyString, "Error adding schedule: Schedule name missing or invalid" },
            { kScheduleUUIDKey, true, wellFormedUuid, "Error adding schedule: Schedule UUID missing or invalid" },
            { kScheduleStartTimeKey, true, minuteOfDay, "Error adding schedule: Schedule start time missing or invalid" },
            { kScheduleEndTimeKey, true, minuteOfDay, "Error adding schedule: Schedule end time missing or invalid" },
            { kScheduleOnceOnlyKey, true, isNumber, "Error adding schedule: Schedule once only missing or invalid" },
            { kScheduleDayOfWeekKey, true, validDayMask, "Error adding schedule: Schedule day of week missing or invalid" },
            { kScheduleActiveKey, false, isNumber, "Error adding schedule: Schedule active invalid" },
            { kScheduleInstallUpdatesKey, false, isNumber, "Error adding schedule: Schedule install software updates invalid" },
            { kScheduleShutdownAfterKey, false, isNumber, "Error adding schedule: Schedule shutdown after maintenance invalid" },
            { kScheduleLockOutUserKey, false, isNumber, "Error adding schedule: Schedule lockout user invalid" },
            { kScheduleScriptNameKey, false, isString, "Error adding schedule: Schedule script name invalid" },
            { kScheduleWarnUserKey, false, isNumber, "Error adding schedule: Schedule warn user invalid" },
            { kScheduleWarningMinutesKey, false, warningMinutes, "Error adding schedule: Schedule warning minutes invalid" },
            { kScheduleWarningMessageKey, false, isString, "Error adding schedule: Schedule warning message invalid" },
        });
    if (failure)
        return std::string(failure);
    // Has to follow the table: the duration is worked out from the entry's times, which are known
    // to be present and in range only once the table has passed.
    if (scheduleDurationInMinutes(entry) < kShortestWindowMinutes)
        return "Error adding schedule: Schedule duration less than " + std::to_string(kShortestWindowMinutes) + " minutes";
    return std::nullopt;
}

// Compares the entry with each stored schedule in turn and returns the first objection. The order
// is by schedule, not by rule: an overlap with the first one is reported before a name shared with
// the second. It must see the array that the entry will be appended to, so it is called inside the
// preferences block.
std::optional<std::string> addScheduleStoredRefusal(const Dictionary& entry, const Array& stored)
{
    // An inactive entry may overlap others, but its name and UUID must be unique all the same.
    const bool active = scheduleIsActive(entry);
    for (const Value& value : stored) {
        const Dictionary* other = value.dictionary();
        if (!other)
            continue;
        if (sameString(entry, *other, kScheduleNameKey))
            return std::string("Error adding schedule: Schedule name not unique");
        if (sameString(entry, *other, kScheduleUUIDKey))
            return std::string("Error adding schedule: Schedule UUID not unique");
        if (active && scheduleOverlapsSchedule(entry, *other))
            return std::string("Error adding schedule: Schedule would overlap an existing schedule");
    }
    return std::nullopt;
}

namespace {

// ---- the workers ------------------------------------------------------------------------------------------

void getSchedules(QuiescorDaemon& daemon, std::shared_ptr<void> keep, std::function<void(std::optional<Array>, std::optional<ErrorObject>)> reply)
{
    // Without a reply there is nobody to hand the schedules to, so the preferences are not even
    // read.
    if (!reply)
        return;
    // `keep` shares ownership of the connection handler until the block is done, so a request
    // survives its connection going away. The daemon is captured by plain reference and must
    // outlive the queued work.
    QuiescorDaemon::prefsQueue().async([&daemon, keep = std::move(keep), reply = std::move(reply)] {
        ErrorObject error;
        auto preferences = daemon.readPreferencesWithError(&error);
        // A failed read is passed on as an error, so the client can tell it from an empty list of
        // schedules.
        if (!preferences)
            return reply(std::nullopt, error);
        // If schedulesOf() has to put in an empty array, it does so in the dictionary read by this
        // block, which is not written back.
        reply(schedulesOf(*preferences), std::nullopt);
    });
}

void addSchedule(QuiescorDaemon& daemon, std::shared_ptr<void> keep, std::optional<Dictionary> request, ErrorReply reply)
{
    // A nil request becomes an empty dictionary and is refused by the first row of the table, as a
    // missing name.
    const Dictionary entry = request ? std::move(*request) : Dictionary {};
    if (auto line = addScheduleRequestRefusal(entry))
        return refuse(reply, *line);

    QuiescorDaemon::prefsQueue().async([&daemon, keep = std::move(keep), entry, reply = std::move(reply)] {
        // The first callback checks and changes the dictionary: an error stops the change, nullopt
        // lets it go ahead. The second does what follows a successful change and is given the
        // earlier preferences.
        changePreferences(daemon, reply, [&](Dictionary& preferences) -> std::optional<ErrorObject> {
            Array& schedules = schedulesOf(preferences);
            if (auto line = addScheduleStoredRefusal(entry, schedules)) {
                log().error(*line);
                // The error is returned instead of going through refuse(), because the reply was
                // handed to changePreferences(); answering here too could reply twice.
                return preferenceError(kInvalidArgumentError);
            }
            schedules.push_back(entry);
            return std::nullopt;
        }, [&](const Dictionary& before) {
            log().log("Schedule \"%{public}@\" added", nameOf(entry));
            if (frozen(before))
                daemon.scheduleMaintenancePeriod();
        });
    });
}

void editSchedule(QuiescorDaemon& daemon, std::shared_ptr<void> keep, std::optional<Dictionary> request, ErrorReply reply)
{
    const Dictionary edit = request ? std::move(*request) : Dictionary {};
    // Just the UUID is required, as it finds the schedule. It need not be well formed: a string
    // that matches nothing ends as 3106. The day mask is checked here only for its type, since
    // whether it is valid may depend on a stored once-only flag; that is judged later on the
    // merged schedule.
    const char* failure = firstFailure(edit,
        {
            { kScheduleUUIDKey, true, isString, "Error editing schedule: Schedule UUID missing or invalid" },
            { kScheduleNameKey, false, nonEmptyString, "Error editing schedule: Schedule name invalid" },
            { kScheduleStartTimeKey, false, minuteOfDay, "Error editing schedule: Schedule start time invalid" },
            { kScheduleEndTimeKey, false, minuteOfDay, "Error editing schedule: Schedule end time invalid" },
            { kScheduleOnceOnlyKey, false, isNumber, "Error editing schedule: Schedule once only invalid" },
            { kScheduleDayOfWeekKey, false, isNumber, "Error editing schedule: Schedule day of week invalid" },
            { kScheduleActiveKey, false, isNumber, "Error editing schedule: Schedule active invalid" },
            { kScheduleInstallUpdatesKey, false, isNumber, "Error editing schedule: Schedule install software updates invalid" },
            { kScheduleShutdownAfterKey, false, isNumber, "Error editing schedule: Schedule shutdown after maintenance invalid" },
            { kScheduleLockOutUserKey, false, isNumber, "Error editing schedule: Schedule lockout user invalid" },
            { kScheduleScriptNameKey, false, isString, "Error editing schedule: Schedule script name invalid" },
            { kScheduleWarnUserKey, false, isNumber, "Error editing schedule: Schedule warn user invalid" },
            { kScheduleWarningMinutesKey, false, warningMinutes, "Error editing schedule: Schedule warning minutes invalid" },
            { kScheduleWarningMessageKey, false, isString, "Error editing schedule: Schedule warning message invalid" },
        });
    if (failure)
        return refuse(reply, failure);

    QuiescorDaemon::prefsQueue().async([&daemon, keep = std::move(keep), edit, reply = std::move(reply)] {
        // `changed` and `name` are set by the first callback and read by the second. Both
        // callbacks capture them by reference from this block's stack, so they must have run by
        // the time changePreferences() returns.
        bool changed = false;
        std::string name;
        changePreferences(daemon, reply, [&](Dictionary& preferences) -> std::optional<ErrorObject> {
            Array& schedules = schedulesOf(preferences);
            // The search goes by UUID alone. A name in the request is the new name, not a way to
            // find the schedule as it is for delete.
            auto found = std::find_if(schedules.begin(), schedules.end(), [&](const Value& stored) {
                const Dictionary* schedule = stored.dictionary();
                return schedule && sameString(*schedule, edit, kScheduleUUIDKey);
            });
            if (found == schedules.end()) {
                log().error("Error editing schedule: Schedule not found");
                return preferenceError(kScheduleNotFoundError);
            }
            // The edit is made on a copy, so a check that fails further down leaves the stored
            // schedule as it was.
            Dictionary merged = *found->dictionary();

            auto replace = [&](const char* key, const Value& value) {
                merged[key] = value;
                changed = true;
            };
            // A stored schedule without a name compares as empty, and a requested name is never
            // empty, so the name is then set.
            if (const Value* v = find(edit, kScheduleNameKey); v && nameOf(merged) != *v->string())
                replace(kScheduleNameKey, *v);
            // Compared as numbers, not as values, so the same minute held in another number type
            // is no change. Stored 540 and requested 540 leaves `changed` alone; requested 600
            // replaces it.
            for (const char* key : { kScheduleStartTimeKey, kScheduleEndTimeKey, kScheduleDayOfWeekKey, kScheduleWarningMinutesKey }) {
                const Value* v = find(edit, key);
                if (!v)
                    continue;
                const Value* old = find(merged, key);
                // The string_view makes this a comparison of characters; two plain `const char*`
                // would be compared by address. Missing warning minutes take whatever
                // scheduleWarningMinutes() gives, while the other three read as 0: a requested
                // start time of 0 on a schedule without one adds no key.
                const std::uint64_t stored = key == std::string_view(kScheduleWarningMinutesKey) ? scheduleWarningMinutes(merged)
                    : old && old->isNumber()                                                      ? old->uint64Value()
                                                                                                  : 0;
                if (v->uint64Value() != stored)
                    replace(key, *v);
            }
            for (const char* key : { kScheduleOnceOnlyKey, kScheduleInstallUpdatesKey, kScheduleShutdownAfterKey, kScheduleLockOutUserKey,
                     kScheduleWarnUserKey }) {
                const Value* v = find(edit, key);
                if (!v)
                    continue;
                const Value* old = find(merged, key);
                // Only the truth value counts, and a missing or non-numeric flag reads as false.
                // Sending false for a flag that was never stored therefore adds nothing and is no
                // change.
                if (v->boolValue() != (old && old->isNumber() && old->boolValue()))
                    replace(key, *v);
            }
            // Kept out of the loop above because a missing active flag is not simply read as false
            // here; scheduleIsActive() decides what it means, as it does for the overlap check.
            if (const Value* v = find(edit, kScheduleActiveKey); v && v->boolValue() != scheduleIsActive(merged))
                replace(kScheduleActiveKey, *v);
            // The two texts follow the request even to their removal: the editor sends a schedule
            // without a message or script to clear it.
            for (const char* key : { kScheduleWarningMessageKey, kScheduleScriptNameKey }) {
                const Value* v = find(edit, key);
                const Value* old = find(merged, key);
                // An edit with just a UUID and a new start time erases a stored message and
                // script, and counts as a change through them too. A client that wants to keep the
                // texts has to send them back.
                if (v && !(old && *old == *v)) {
                    replace(key, *v);
                } else if (!v && old) {
                    merged.erase(key);
                    changed = true;
                }
            }

            // Mask and once-only flag may come from different sides. A request that just turns
            // once-only on is refused here if the stored mask has two days, though each field
            // passed its own check.
            if (!scheduleDayOfWeekIsValid(merged)) {
                log().error("Error editing schedule: Schedule day of week invalid");
                return preferenceError(kInvalidArgumentError);
            }
            // The same goes for the times: a request may move the start alone, and the window is
            // then measured to the stored end.
            if (scheduleDurationInMinutes(merged) < kShortestWindowMinutes) {
                log().error("Error editing schedule: Schedule duration less than %u minutes", kShortestWindowMinutes);
                return preferenceError(kInvalidArgumentError);
            }
            // The overlap is judged on the schedule as it will be stored: a request that names only
            // some fields would otherwise be judged on the missing ones read as 0, a window on no day
            // that overlaps nothing.
            const bool active = scheduleIsActive(merged);
            for (auto it = schedules.begin(); it != schedules.end(); ++it) {
                const Dictionary* other = it->dictionary();
                // The schedule must not be compared with its own stored form, or its unchanged
                // name would count as a duplicate. This relies on `found` staying valid, so
                // nothing may be added to or removed from the array before the merged schedule is
                // put back.
                if (it == found || !other)
                    continue;
                const char* line = nullptr;
                // UUIDs need no check here: the edit never replaces the UUID, it was only searched
                // by it.
                if (sameString(merged, *other, kScheduleNameKey))
                    line = "Error editing schedule: Schedule name not unique";
                else if (active && scheduleOverlapsSchedule(merged, *other))
                    line = "Error editing schedule: Schedule would overlap an existing schedule";
                if (line) {
                    log().error(line);
                    return preferenceError(kInvalidArgumentError);
                }
            }
            // Has to be taken before `merged` is moved into the array below.
            name = nameOf(merged);
            // An edit without effect is still a success. The flag's one consequence is that the
            // scheduler is not asked to plan again.
            if (!changed)
                log().debug("No values changed in schedule \"%{public}@\"", name);
            *found = Value(std::move(merged));
            return std::nullopt;
        }, [&](const Dictionary& before) {
            log().log("Schedule \"%{public}@\" edited", name);
            if (changed && frozen(before))
                daemon.scheduleMaintenancePeriod();
        });
    });
}

void deleteSchedules(QuiescorDaemon& daemon, std::shared_ptr<void> keep, std::optional<Array> request, ErrorReply reply)
{
    Array identifiers;
    // A nil request counts as an empty list, so it deletes nothing and is not refused. The
    // identifiers are copied out because the array looped over is a temporary that ends with the
    // loop.
    for (const Value& v : request ? *request : Array {}) {
        // Only a dictionary can name a schedule; anything else would otherwise be skipped in silence
        // while the client believes it deleted something.
        const Dictionary* identifier = v.dictionary();
        if (!identifier)
            return refuse(reply, "Error deleting schedule: Schedule identifier invalid");
        if (auto line = identifierFailure(*identifier, "deleting"))
            return refuse(reply, *line);
        identifiers.push_back(v);
    }

    QuiescorDaemon::prefsQueue().async([&daemon, keep = std::move(keep), identifiers = std::move(identifiers), reply = std::move(reply)] {
        std::vector<std::string> deleted;
        changePreferences(daemon, reply, [&](Dictionary& preferences) -> std::optional<ErrorObject> {
            Array& schedules = schedulesOf(preferences);
            // Each identifier is looked up in what the earlier ones left. Naming the same schedule
            // twice therefore finds nothing the second time, and the whole request ends as 3106
            // with nothing written, the first deletion included.
            for (const Value& v : identifiers) {
                auto found = std::find_if(schedules.begin(), schedules.end(), [&](const Value& stored) { return matches(stored, *v.dictionary()); });
                if (found == schedules.end()) {
                    log().error("Error deleting schedule: Schedule not found");
                    return preferenceError(kScheduleNotFoundError);
                }
                // A copy, not a reference: std::erase shifts elements while it compares, so a
                // reference into the array could change value halfway. It removes every element
                // equal to this one, so exact duplicates go together while one name is logged.
                const Value schedule = *found;
                deleted.push_back(nameOf(*schedule.dictionary()));
                std::erase(schedules, schedule);
            }
            return std::nullopt;
        }, [&](const Dictionary& before) {
            // The names are logged here rather than where they are collected, so a request that
            // fails on a later identifier does not report deletions that were never stored.
            for (const std::string& name : deleted)
                log().log("Schedule \"%{public}@\" deleted", name);
            if (frozen(before))
                daemon.scheduleMaintenancePeriod();
        });
    });
}

void setScheduleActive(QuiescorDaemon& daemon, std::shared_ptr<void> keep, std::optional<Dictionary> request, bool active, ErrorReply reply)
{
    const Dictionary identifier = request ? std::move(*request) : Dictionary {};
    // Chooses the wording of the refusal, so the log tells a failed activation from a failed
    // deactivation.
    const char* verb = active ? "activating" : "deactivating";
    if (auto line = identifierFailure(identifier, verb))
        return refuse(reply, *line);

    QuiescorDaemon::prefsQueue().async([&daemon, keep = std::move(keep), identifier, active, reply = std::move(reply)] {
        std::string name;
        changePreferences(daemon, reply, [&](Dictionary& preferences) -> std::optional<ErrorObject> {
            Array& schedules = schedulesOf(preferences);
            auto found = std::find_if(schedules.begin(), schedules.end(), [&](const Value& stored) { return matches(stored, identifier); });
            if (found == schedules.end()) {
                log().error(active ? "Error activating schedule: Schedule not found" : "Error deactivating schedule: Schedule not found");
                return preferenceError(kScheduleNotFoundError);
            }
            Dictionary schedule = *found->dictionary();
            // Adds the flag if the schedule had none. The old state is not compared, so activating
            // a schedule that is already active is stored and planned again like any other.
            schedule[kScheduleActiveKey] = Value(active);
            name = nameOf(schedule);
            *found = Value(std::move(schedule));
            return std::nullopt;
        }, [&](const Dictionary&) {
            log().log(active ? "Schedule \"%{public}@\" activated" : "Schedule \"%{public}@\" deactivated", name);
            // Does not look at the earlier preferences, unlike the other changes: which schedules
            // are active matters to the plan whether or not the computer is frozen.
            daemon.scheduleMaintenancePeriod();
        });
    });
}

void replaceSchedules(QuiescorDaemon& daemon, std::shared_ptr<void> keep, std::optional<Array> request, ErrorReply reply)
{
    // Every reader of the stored array (the scheduler, the editor, the other requests) takes each
    // element for a schedule; an array that is not all dictionaries is refused whole.
    if (!request || !std::all_of(request->begin(), request->end(), [](const Value& v) { return v.isDictionary(); }))
        return refuse(reply, "Error replacing schedules: Schedules invalid");

    // Dereferencing the request is sound because a nil one was refused above.
    QuiescorDaemon::prefsQueue().async([&daemon, keep = std::move(keep), schedules = std::move(*request), reply = std::move(reply)] {
        changePreferences(daemon, reply, [&](Dictionary& preferences) -> std::optional<ErrorObject> {
            preferences[kPreferenceSchedulesKey] = schedules;
            return std::nullopt;
        }, [&](const Dictionary& before) {
            // An empty array passes the check above and is the way to delete all schedules at
            // once; a nil array is refused.
            log().log(schedules.empty() ? "All schedules deleted" : "All schedules replaced");
            if (frozen(before))
                daemon.scheduleMaintenancePeriod();
        });
    });
}

} // namespace

// Connects each protocol method to its worker. Reading is bound directly, while every change is
// bound twice with the same lambda, once behind the scheduling right and once behind the password,
// so both routes share the same checks. A new change method needs both bindings.
void DaemonConnectionHandler::bindSchedules(xpc::Exports<QSXDaemonConnectionProtocol>& exports, const std::shared_ptr<DaemonPeer>& peer)
{
    exports.on<GetSchedulesMethod>([this](xpc::Responder<GetSchedulesMethod> reply) {
        auto r = hold(std::move(reply));
        // The responder is held through `r` because the lambda becomes a std::function, whose
        // target must be copyable.
        getSchedules(m_daemon, shared_from_this(), [r](std::optional<Array> schedules, std::optional<ErrorObject> e) { (*r)(std::move(schedules), std::move(e)); });
    });

    // The bound lambda holds a plain `this`; shared ownership is taken for each request as it
    // arrives and passed to the worker, which keeps it until its queued block is done.
    auto add = [this](std::optional<Dictionary> entry, ErrorReply reply) { addSchedule(m_daemon, shared_from_this(), std::move(entry), std::move(reply)); };
    onRight<AddScheduleAuthorizationMethod, OptDictionary>(exports, kSchedulingRight, "addSchedule:reply:", add);
    onPassword<AddSchedulePasswordMethod, OptDictionary>(exports, peer, "addSchedule:reply:", add);

    auto edit = [this](std::optional<Dictionary> entry, ErrorReply reply) { editSchedule(m_daemon, shared_from_this(), std::move(entry), std::move(reply)); };
    onRight<EditScheduleAuthorizationMethod, OptDictionary>(exports, kSchedulingRight, "editSchedule:reply:", edit);
    onPassword<EditSchedulePasswordMethod, OptDictionary>(exports, peer, "editSchedule:reply:", edit);

    auto remove = [this](std::optional<Array> identifiers, ErrorReply reply) {
        deleteSchedules(m_daemon, shared_from_this(), std::move(identifiers), std::move(reply));
    };
    onRight<DeleteSchedulesAuthorizationMethod, OptArray>(exports, kSchedulingRight, "deleteSchedules:reply:", remove);
    onPassword<DeleteSchedulesPasswordMethod, OptArray>(exports, peer, "deleteSchedules:reply:", remove);

    // The parameters follow the template arguments of the two bindings below, dictionary then
    // bool, with the reply last. One lambda serves both activating and deactivating.
    auto activate = [this](std::optional<Dictionary> identifier, bool active, ErrorReply reply) {
        setScheduleActive(m_daemon, shared_from_this(), std::move(identifier), active, std::move(reply));
    };
    onRight<SetScheduleActiveAuthorizationMethod, OptDictionary, bool>(exports, kSchedulingRight, "setSchedule:active:reply:", activate);
    onPassword<SetScheduleActivePasswordMethod, OptDictionary, bool>(exports, peer, "setSchedule:active:reply:", activate);

    auto replace = [this](std::optional<Array> schedules, ErrorReply reply) {
        replaceSchedules(m_daemon, shared_from_this(), std::move(schedules), std::move(reply));
    };
    onRight<ReplaceSchedulesAuthorizationMethod, OptArray>(exports, kSchedulingRight, "replaceSchedules:reply:", replace);
    onPassword<ReplaceSchedulesPasswordMethod, OptArray>(exports, peer, "replaceSchedules:reply:", replace);
}

} // namespace qsx::quiescord

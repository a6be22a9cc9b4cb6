/*
 * Drives the schedule editor: it holds a working copy of one schedule record, turns clicks and
 * menu choices into edits of that record, and checks it when the person confirms. setRequest()
 * supplies the data and must come before fill(), which derives the day, frequency and script state
 * from it. Script work goes to the daemon or a background queue and comes back to the main queue
 * through weak references, so a closed editor drops late answers. After a script is added or
 * deleted, the list is fetched again instead of being patched locally.
 */
#include "apfs/admin-app/core/ScheduleEditorPresenter.h"

#include "apfs/admin-app/core/Credentials.h"
#include "apfs/admin-app/core/DaemonRequest.h"
#include "apfs/admin-app/core/DeleteScriptPresenter.h"
#include "apfs/admin-app/core/ScheduleTransformers.h"
#include "apfs/admin-app/core/Strings.h"
#include "apfs/apfs-common/QSXConstants.h"
#include "apfs/apfs-common/QSXDaemonProtocol.h"
#include "apfs/apfs-common/QSXSchedule.h"
#include "platform/core/Files.h"
#include "platform/core/Log.h"
#include "platform/dispatch/Queue.h"

#include <algorithm>

namespace qsx::app {
namespace {

// Fills one placeholder: "at least %d minutes" with "10" becomes "at least 10 minutes". A text
// without the token, such as a translation that dropped it, comes back unchanged.
std::string replacingFirst(std::string text, std::string_view token, const std::string& with)
{
    if (auto at = text.find(token); at != std::string::npos)
        text.replace(at, token.size(), with);
    return text;
}

// The message is a key that is localized here, while the informative text must arrive localized,
// because callers may already have filled in a placeholder.
Alert checkAlert(const char* message, std::string informativeText)
{
    Alert alert;
    alert.style = AlertStyle::Warning;
    alert.message = localized(message);
    alert.informativeText = std::move(informativeText);
    alert.buttons = { localized("OK") };
    return alert;
}

// Gives nullptr both for a missing key and for a value that is not a string. The pointer refers
// into the dictionary, so it must not be used after that entry is erased or replaced.
const std::string* stringOf(const Dictionary& d, const char* key)
{
    const Value* v = find(d, key);
    return v ? v->string() : nullptr;
}

bool isTrue(const Dictionary& d, const char* key)
{
    const Value* v = find(d, key);
    return v && v->boolValue();
}

// Two records are the same one only when both carry the same UUID.
bool sameUuid(const Dictionary& a, const Dictionary& b)
{
    const std::string* x = stringOf(a, kScheduleUUIDKey);
    const std::string* y = stringOf(b, kScheduleUUIDKey);
    return x && y && *x == *y;
}

} // namespace

// Returns the alert for the first rule broken, or nullopt when the record may be saved. It also
// edits the record: the script name goes when no script is to run, and an unused warning time is
// brought into range. Callers must therefore treat the record as changed.
std::optional<Alert> scheduleEditorCheck(Dictionary& schedule, const Array& schedules, bool runScript)
{
    const std::string* name = stringOf(schedule, kScheduleNameKey);
    if (!name || name->empty())
        return checkAlert("The schedule name is blank.", localized("Please specify a schedule name."));

    // The placeholder is filled from the constant, but the headline spells its limit out, as does
    // the warning-time text below; changing a constant means changing those strings too.
    if (scheduleDurationInMinutes(schedule) < kShortestScheduleMinutes)
        return checkAlert("The duration of the schedule is less than 10 minutes.",
            replacingFirst(localized("Please fix the start or end time to create a schedule of at least %d minutes duration."), "%d",
                std::to_string(kShortestScheduleMinutes)));

    const Value* minutes = find(schedule, kScheduleWarningMinutesKey);
    if (isTrue(schedule, kScheduleWarnUserKey)) {
        // Both bounds are allowed values. A missing or non-numeric entry fails like one out of
        // range.
        if (!minutes || !minutes->isNumber() || minutes->uint64Value() < kFewestWarningMinutes
            || minutes->uint64Value() > kMostWarningMinutes)
            return checkAlert("The warning time is invalid.", localized("Please specify a number between 5 and 999."));
    }

    const bool active = scheduleIsActive(schedule);
    for (const Value& value : schedules) {
        const Dictionary* other = value.dictionary();
        if (!other)
            continue;
        const std::string* otherName = stringOf(*other, kScheduleNameKey);
        // The record being edited is usually in the list too, and the UUID test lets it keep its
        // own name. A new record without a UUID matches none, so its name is compared with every
        // listed one. The comparison is exact, including case.
        if (!sameUuid(*other, schedule) && otherName && *otherName == *name) {
            Alert alert = checkAlert("\"%@\" already exists.", localized("Please specify different schedule name."));
            alert.message = replacingFirst(alert.message, "%@", *otherName);
            return alert;
        }
        // Overlap matters for an active schedule alone, whereas the name is compared either way.
        // For one listed record the name clash is reported before the overlap.
        if (active && scheduleOverlapsSchedule(schedule, *other))
            return scheduleConflictAlert(*other);
    }

    if (runScript) {
        const std::string* script = stringOf(schedule, kScheduleScriptNameKey);
        if (!script || script->empty())
            return checkAlert("No script selected.", localized("Please select a script or deselect Run script."));
    } else {
        // Unticking the box leaves the script name in the record; it is dropped here, on
        // confirmation.
        schedule.erase(kScheduleScriptNameKey);
    }

    if (!scheduleDayOfWeekIsValid(schedule))
        return checkAlert("Schedule day is not specified.", localized("Please select at least one day for the schedule."));

    // Without a warning the lead is never used, but quiescord refuses a record whose lead is out of
    // range whatever the warning says: keep it to what the warning would have used.
    if (minutes && minutes->isNumber() && !isTrue(schedule, kScheduleWarnUserKey)
        && (minutes->uint64Value() < kFewestWarningMinutes || minutes->uint64Value() > kMostWarningMinutes))
        schedule[kScheduleWarningMinutesKey] = Value(scheduleWarningMinutes(schedule));
    return std::nullopt;
}

// Picks the single day kept when a schedule becomes once-only: the last clicked day if still
// selected, else the first selected one, else the last clicked, else 0. With days 1 and 3
// selected, a last click on 3 gives 3, and a last click that deselected 5 gives 1. With no day
// selected, a last click on 5 gives 5.
int onceOnlyDay(const std::array<bool, 7>& days, std::optional<int> selectedSegment)
{
    if (selectedSegment && *selectedSegment >= 0 && *selectedSegment < 7 && days[static_cast<std::size_t>(*selectedSegment)])
        return *selectedSegment;
    for (int i = 0; i < 7; ++i)
        if (days[static_cast<std::size_t>(i)])
            return i;
    if (selectedSegment && *selectedSegment >= 0 && *selectedSegment < 7)
        return *selectedSegment;
    return 0;
}

// The asynchronous methods rely on weak_from_this(), which is empty unless a shared_ptr owns the
// object; their answers would then be dropped.
std::shared_ptr<ScheduleEditorPresenter> ScheduleEditorPresenter::create(Prompter& prompter, SystemActions* system)
{
    return std::shared_ptr<ScheduleEditorPresenter>(new ScheduleEditorPresenter(prompter, system));
}

ScheduleEditorPresenter::ScheduleEditorPresenter(Prompter& prompter, SystemActions* system)
    : m_prompter(prompter)
    , m_system(system)
{
}

void ScheduleEditorPresenter::setRequest(const ScheduleEditRequest& request)
{
    m_schedule = request.schedule;
    m_schedules = request.schedules;
    m_scriptAuthorization = request.scriptAuthorization;
}

void ScheduleEditorPresenter::fill()
{
    m_selectOne = isTrue(m_schedule, kScheduleOnceOnlyKey);
    m_selectedSegment.reset();
    selectDaysFromMask();

    // The presence of the key decides whether the box is ticked, since the record has no separate
    // flag for it.
    m_runScript = find(m_schedule, kScheduleScriptNameKey) != nullptr;
    if (const std::string* script = stringOf(m_schedule, kScheduleScriptNameKey); m_runScript && script)
        updateScriptMenuWithSelectedTitle(*script, *script);
    else
        m_menu.createDefaultSelection();

    const std::string* message = stringOf(m_schedule, kScheduleWarningMessageKey);
    // The %d stays in the stored text as a placeholder and is not filled in here.
    if (!message || message->empty())
        m_schedule[kScheduleWarningMessageKey] = Value(localized("The computer will go into maintenance mode in %d minute(s)."));
    changed();
}

void ScheduleEditorPresenter::selectDaysFromMask()
{
    const Value* mask = find(m_schedule, kScheduleDayOfWeekKey);
    // A record without a mask shows no day selected, which the check on confirmation then reports.
    const std::uint64_t bits = mask ? mask->uint64Value() : 0;
    for (int i = 0; i < 7; ++i)
        m_days[static_cast<std::size_t>(i)] = (bits & scheduleDayBit(i)) != 0;
}

// A nil value removes the key, so later lookups treat it as absent. Unlike the other edits, this
// one does not call changed().
void ScheduleEditorPresenter::setValue(const std::string& key, Value value)
{
    if (value.isNil())
        m_schedule.erase(key);
    else
        m_schedule[key] = std::move(value);
}

void ScheduleEditorPresenter::clickDay(int segment)
{
    if (segment < 0 || segment > 6)
        return;
    const auto index = static_cast<std::size_t>(segment);
    // In once-only mode a click replaces the selection, so clicking the selected day again leaves
    // it selected; otherwise a click toggles that day.
    if (m_selectOne) {
        m_days.fill(false);
        m_days[index] = true;
    } else {
        m_days[index] = !m_days[index];
    }
    // Remembered even when the click deselected the day, which is why onceOnlyDay() checks whether
    // it is still selected.
    m_selectedSegment = segment;
    changedDayOfWeek();
}

// Rebuilds the whole mask from m_days, so the two cannot drift apart after a click. Code that
// changes m_days must call this, or the record keeps the old days.
void ScheduleEditorPresenter::changedDayOfWeek()
{
    std::uint64_t bits = 0;
    for (int i = 0; i < 7; ++i)
        if (m_days[static_cast<std::size_t>(i)])
            bits |= scheduleDayBit(i);
    m_schedule[kScheduleDayOfWeekKey] = Value(bits);
    changed();
}

void ScheduleEditorPresenter::changedFrequency(bool onceOnly)
{
    // Going back to a repeating schedule keeps the one selected day, and further clicks add to it.
    if (!onceOnly) {
        m_schedule[kScheduleOnceOnlyKey] = Value(false);
        m_selectOne = false;
        changed();
        return;
    }
    // Chosen before the selection is cleared below, because the choice depends on which days are
    // selected now.
    const int day = onceOnlyDay(m_days, m_selectedSegment);
    m_schedule[kScheduleOnceOnlyKey] = Value(true);
    m_selectOne = true;
    m_days.fill(false);
    m_days[static_cast<std::size_t>(day)] = true;
    m_selectedSegment = day;
    changedDayOfWeek();
}

// Leaves the script name in the record, so switching the box off and on again before confirming
// keeps the choice.
void ScheduleEditorPresenter::setRunScript(bool on)
{
    m_runScript = on;
    changed();
}

std::set<std::string> ScheduleEditorPresenter::scriptsInUse() const
{
    std::set<std::string> names;
    for (const Value& listed : m_schedules)
        if (const Dictionary* d = listed.dictionary())
            if (const std::string* script = stringOf(*d, kScheduleScriptNameKey))
                names.insert(*script);
    // The edited record's current choice counts as in use even if it has not been saved to the
    // list yet.
    if (const std::string* script = stringOf(m_schedule, kScheduleScriptNameKey))
        names.insert(*script);
    return names;
}

void ScheduleEditorPresenter::present(const ErrorObject& error) { m_prompter.presentError(error, Modality::Sheet, nullptr); }

void ScheduleEditorPresenter::apply(const ScriptFileChange& change)
{
    if (change.kind == ScriptFileChange::Kind::Remove)
        m_schedule.erase(kScheduleScriptNameKey);
    else if (change.kind == ScriptFileChange::Kind::Set)
        m_schedule[kScheduleScriptNameKey] = Value(change.name);
}

// Fetches the scripts again whenever the menu opens and passes the present selection along, so
// that the rebuild can restore it.
void ScheduleEditorPresenter::popUpMenuWillOpen()
{
    const ScriptMenuItem selected = m_menu.selectedItem();
    updateScriptMenuWithSelectedTitle(selected.title, selected.representedObject);
}

void ScheduleEditorPresenter::updateScriptMenuWithSelectedTitle(const std::optional<std::string>& title,
    const std::optional<std::string>& representedObject)
{
    using daemonproto::GetScriptsMethod;
    std::weak_ptr<ScheduleEditorPresenter> weak = weak_from_this();
    daemonRequest<GetScriptsMethod>("Get Scripts Connection Interrupted", [weak, title, representedObject](GetScriptsMethod::Reply reply) {
        // The reply does not arrive on the main thread, while the presenter's state and the
        // prompter are used there, so everything after this point runs on the main queue.
        dispatch::Queue::main().async([weak, title, representedObject, reply = std::move(reply)] {
            auto self = weak.lock();
            if (!self)
                return;
            if (!reply) {
                Logger().error("Get Scripts proxy error: (%ld) %{public}@", static_cast<long>(reply.error().code),
                    reply.error().localizedDescription());
                self->present(reply.error());
                return;
            }
            const auto& [scripts, error] = *reply;
            // On an error the previous script list and menu stay as they were.
            if (error) {
                self->present(*error);
                return;
            }
            self->m_sortedScripts = sortedScriptRecords(scripts.value_or(Array {}));
            // Rebuilding may change the selection, for example when the script is gone, so the
            // resulting change is applied to the record as well as the menu.
            self->apply(self->m_menu.rebuild(self->m_sortedScripts, title, representedObject));
            self->changed();
        });
    });
}

void ScheduleEditorPresenter::menuWasClicked(std::size_t index)
{
    const ScriptMenu::Choice choice = m_menu.choose(index);
    // The record is brought up to date before a panel or sheet opens, because deleteScript() reads
    // the script name from it.
    apply(choice.change);
    changed();
    if (choice.action == ScriptMenu::Action::AddScript)
        addScript();
    else if (choice.action == ScriptMenu::Action::DeleteScript)
        deleteScript();
}

SFAuthorization& ScheduleEditorPresenter::scriptAuthorization()
{
    if (!m_scriptAuthorization)
        m_scriptAuthorization = std::make_shared<SFAuthorization>();
    return *m_scriptAuthorization;
}

void ScheduleEditorPresenter::addScript()
{
    if (!m_openPanel)
        return;
    std::weak_ptr<ScheduleEditorPresenter> weak = weak_from_this();
    m_openPanel([weak](std::optional<std::string> path) {
        auto self = weak.lock();
        if (!self || !path || path->empty())
            return;
        std::string name = *path;
        // Takes the last path component as the script's name: "/tmp/run.sh" gives "run.sh". A path
        // ending in a slash gives an empty name and is ignored.
        if (auto slash = name.find_last_of('/'); slash != std::string::npos)
            name = name.substr(slash + 1);
        if (name.empty())
            return;
        // Compares with the list from the last successful fetch, so a script added elsewhere since
        // then is not noticed here.
        const bool exists = std::any_of(self->m_sortedScripts.begin(), self->m_sortedScripts.end(), [&](const Value& script) {
            const Value* n = script.find(kScriptNameKey);
            return n && n->string() && *n->string() == name;
        });
        if (!exists) {
            self->sendScript(*path, name);
            return;
        }
        Alert alert;
        alert.style = AlertStyle::Warning;
        alert.message = replacingFirst(localized("\"%@\" already exists. Do you want to replace it?"), "%@", name);
        alert.informativeText = localized("A file with the same name already exists. Replacing it will overwrite its current contents.");
        alert.buttons = { localized("Replace"), localized("Cancel") };
        alert.defaultButton = 1;
        if (self->m_system)
            self->m_system->beep();
        self->m_prompter.showAlert(alert, Modality::Sheet, [weak, path = *path, name](int response) {
            auto self = weak.lock();
            // Replace is the first button, so any other response leaves the existing script alone.
            if (self && response == kAlertFirstButtonReturn)
                self->sendScript(path, name);
        });
    });
}

void ScheduleEditorPresenter::sendScript(const std::string& path, const std::string& name)
{
    std::weak_ptr<ScheduleEditorPresenter> weak = weak_from_this();
    // Opening may wait on a slow disk: never on the main thread.
    dispatch::Queue::global().async([weak, path, name] {
        auto opened = files::openFile(path, files::Access::Read, files::Creation::OpenExisting);
        // The result is moved along to the main queue, and the lambda is mutable so that the
        // descriptor can be moved out of it again.
        dispatch::Queue::main().async([weak, name, opened = std::move(opened)]() mutable {
            auto self = weak.lock();
            if (!self)
                return;
            if (!opened) {
                self->present(opened.error());
                return;
            }
            self->sendOpenedScript(std::move(*opened), name);
        });
    });
}

void ScheduleEditorPresenter::sendOpenedScript(FileDescriptor file, const std::string& name)
{
    using daemonproto::AddScriptAuthorizationMethod;
    // Always the right, also when a product password is logged in: the daemon takes no password here.
    auto chosen = obtainForm(scriptAuthorization(), kSchedulingRightName, "__APPNAME__ is trying to add a script file.");
    if (auto* failure = std::get_if<CredentialFailure>(&chosen)) {
        // Someone who cancelled the authorization dialog needs no error message, so the request
        // just ends.
        if (!failure->cancelled)
            present(failure->error);
        return;
    }
    const Data form = *std::get<Credential>(chosen).form;
    std::weak_ptr<ScheduleEditorPresenter> weak = weak_from_this();
    // The reply block also holds the authorization and the file, so neither is released before the
    // daemon has answered, even if the editor closes meanwhile.
    daemonRequest<AddScriptAuthorizationMethod>("Add Script Connection Interrupted",
        [weak, name, authorization = m_scriptAuthorization, file](AddScriptAuthorizationMethod::Reply reply) {
            dispatch::Queue::main().async([weak, name, reply = std::move(reply)] {
                auto self = weak.lock();
                if (!self)
                    return;
                if (!reply) {
                    Logger().error("Add Script proxy error: (%ld) %{public}@", static_cast<long>(reply.error().code),
                        reply.error().localizedDescription());
                    self->present(reply.error());
                    return;
                }
                if (const auto& error = *reply) {
                    self->present(*error);
                    return;
                }
                // Fetches the list again with the new script's name as the selection, so the
                // script just added becomes the chosen one.
                self->updateScriptMenuWithSelectedTitle(name, name);
            });
        },
        daemonproto::OptFile(file), daemonproto::OptString(name), daemonproto::OptData(form));
}

void ScheduleEditorPresenter::deleteScript()
{
    if (!m_openDeleteSheet)
        return;
    // Called for its effect: it creates the authorization if there is none yet, so the pointer
    // passed to the sheet below is not null.
    scriptAuthorization();
    std::weak_ptr<ScheduleEditorPresenter> weak = weak_from_this();
    auto sheet = DeleteScriptPresenter::create(scriptsInUse(), m_sortedScripts, m_prompter, m_scriptAuthorization, [weak] {
        auto self = weak.lock();
        if (!self)
            return;
        // Read when the callback runs, not when the sheet opened, so the refresh uses the record's
        // current script.
        if (const std::string* script = stringOf(self->m_schedule, kScheduleScriptNameKey))
            self->updateScriptMenuWithSelectedTitle(*script, *script);
        else
            self->updateScriptMenuWithSelectedTitle(localized("No script selected"), std::nullopt);
    });
    m_openDeleteSheet(std::move(sheet));
}

bool ScheduleEditorPresenter::ok()
{
    if (auto alert = scheduleEditorCheck(m_schedule, m_schedules, m_runScript)) {
        if (m_system)
            m_system->beep();
        m_prompter.showAlert(*alert, Modality::Sheet, nullptr);
        // Needed on failure too, because the check may have removed the script name before a later
        // rule failed.
        changed();
        return false;
    }
    changed();
    return true;
}

} // namespace qsx::app

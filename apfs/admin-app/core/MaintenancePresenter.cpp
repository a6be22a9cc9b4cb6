/*
 * Builds the texts and icons of a schedule row from its dictionary, and carries each user action
 * from click to daemon reply. A change obtains its credential first, goes out through sendGuarded,
 * and returns through onMain, where the rows are altered only if both the transport and the daemon
 * report success. Requests remember row ids, not positions, because sorting and deletion move rows
 * while a reply is awaited. Handlers that alter the rows sort them where the order may have
 * changed, then refresh the allowances and the empty-list note as needed, and call changed() last
 * so that the observer sees a consistent state.
 */
#include "apfs/admin-app/core/MaintenancePresenter.h"

#include "apfs/admin-app/core/DaemonRequest.h"
#include "apfs/admin-app/core/ErrorPresentation.h"
#include "apfs/admin-app/core/HelpURL.h"
#include "apfs/admin-app/core/ScheduleTransformers.h"
#include "apfs/admin-app/core/Strings.h"
#include "apfs/apfs-common/QSXConstants.h"
#include "apfs/apfs-common/QSXDaemonProtocol.h"
#include "apfs/apfs-common/QSXSchedule.h"
#include "platform/core/Errors.h"
#include "platform/core/Log.h"
#include "platform/core/Uuid.h"
#include "platform/dispatch/Queue.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace qsx::app {

// The prompt and the two log lines of one kind of change for the two ways its credential can fail.
struct MaintenancePresenter::Operation {
    // The untranslated key: credentialFor passes it through localized() at the time of use, so the
    // static Operation objects hold no translated text.
    const char* prompt;
    const char* obtainFailedLine; // "(%ld)": obtaining the right failed
    const char* formFailedLine;   // "(%d)": making the external form failed
};

namespace {

using ErrorReply = Result<daemonproto::Err>;

// An absent key counts as false, so a record need not carry every option.
bool flag(const Dictionary& schedule, const char* key)
{
    const Value* value = find(schedule, key);
    return value && value->boolValue();
}

// Fills the "%@" and "%d" placeholders of a localized format in order, as the string formatting of
// the tables' texts does.
std::string formatted(const std::string& format, std::initializer_list<std::string> args)
{
    // Inserted arguments are not scanned again, so a script name that itself contains "%@" appears
    // as it is. With the argument "a.sh", the format "name \"%@\"." becomes "name \"a.sh\".". Once
    // the arguments run out, further placeholders are copied literally.
    std::string out;
    auto arg = args.begin();
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size() && (format[i + 1] == '@' || format[i + 1] == 'd') && arg != args.end()) {
            out += *arg++;
            // Steps over the letter after the percent sign; the loop's own increment passes the
            // sign itself.
            ++i;
        } else {
            out += format[i];
        }
    }
    return out;
}

// The list's default order: by name, letter case aside first, so "alpha" and "Beta" sort as people
// expect; names that differ only in case keep a fixed order.
bool nameOrder(const Dictionary& a, const Dictionary& b)
{
    const std::string x = scheduleNameOf(a);
    const std::string y = scheduleNameOf(b);
    // Taking unsigned char matters: std::tolower is undefined for negative values other than EOF,
    // which a plain char above 127 can be.
    const auto lower = [](unsigned char c) { return static_cast<char>(std::tolower(c)); };
    std::string lx(x.size(), '\0'), ly(y.size(), '\0');
    std::transform(x.begin(), x.end(), lx.begin(), lower);
    std::transform(y.begin(), y.end(), ly.begin(), lower);
    if (lx != ly)
        return lx < ly;
    // Reached only when the lowered names are equal. "Alpha" then comes before "alpha", since 'A'
    // is 65 and 'a' is 97. Returning false for both orders here would leave their order to
    // whatever it was before the sort.
    return x < y;
}

// Sends one guarded change with the credential's variant of its method; `done` gets the reply on the
// connection's queue.
template <typename PasswordMethod, typename AuthorizationMethod, typename Done, typename... A>
void sendGuarded(const char* interruption, const Credential& credential, Done done, const A&... args)
{
    // A password takes precedence over an external form. In both variants the credential is the
    // last argument, after those of the change itself, and a credential with neither is sent as
    // empty data, not as an absent value.
    if (credential.password)
        daemonRequest<PasswordMethod>(interruption, std::move(done), args..., daemonproto::OptString(*credential.password));
    else
        daemonRequest<AuthorizationMethod>(interruption, std::move(done), args..., daemonproto::OptData(credential.form.value_or(Data {})));
}

} // namespace

// ---- what a row shows ----------------------------------------------------------------------------------

std::string scheduleNameOf(const Dictionary& schedule)
{
    // A missing name, or one that is not a string, reads as empty, so such a record sorts ahead of
    // the named ones.
    const Value* name = find(schedule, kScheduleNameKey);
    return name && name->string() ? *name->string() : std::string();
}

std::string scheduleFrequencyText(const Dictionary& schedule)
{
    return localized(flag(schedule, kScheduleOnceOnlyKey) ? "Once only" : "Repeating");
}

std::string scheduleDaysText(const Dictionary& schedule)
{
    // Two cases give an empty cell: the record has no day, or scheduleDayString finds no text for
    // the value it has.
    const Value* days = find(schedule, kScheduleDayOfWeekKey);
    return days ? scheduleDayString(*days).value_or("") : std::string();
}

std::string scheduleStartText(const Dictionary& schedule)
{
    const Value* start = find(schedule, kScheduleStartTimeKey);
    return start ? scheduleShortTime(*start) : std::string();
}

std::string scheduleEndText(const Dictionary& schedule)
{
    const Value* end = find(schedule, kScheduleEndTimeKey);
    return end ? scheduleShortTime(*end) : std::string();
}

std::array<ScheduleSummaryIcon, 5> scheduleSummary(const Dictionary& schedule)
{
    // The image name and the tip follow the same switch. The "on" tip arrives already localized
    // because two of them have values filled in; the "off" tip is a plain key, localized only when
    // it is needed.
    auto icon = [](const char* image, bool on, std::string tipOn, const char* tipOff) {
        return ScheduleSummaryIcon { on ? std::string(image) : std::string(image) + "_Disabled", on,
            on ? std::move(tipOn) : localized(tipOff) };
    };
    // The script icon is on when the key is present at all, unlike the others, which need a true
    // value. That is why mergeEditedSchedule has to erase the key when a script is taken off. A
    // value that is not a string turns the icon on with an empty name in the tip.
    const Value* script = find(schedule, kScheduleScriptNameKey);
    const std::string scriptName = script && script->string() ? *script->string() : std::string();
    // The lead the daemon really warns with (5 when the record has none), not the stored number.
    const std::string minutes = std::to_string(scheduleWarningMinutes(schedule));
    return {
        icon("AppleSoftwareUpdate", flag(schedule, kScheduleInstallUpdatesKey),
            localized("Install Apple Software Updates is enabled."), "Install Apple Software Updates is disabled."),
        icon("RunScript", script != nullptr,
            formatted(localized("Run script is enabled. The script name is \"%@\"."), { scriptName }), "Run script is disabled."),
        icon("LockOutUser", flag(schedule, kScheduleLockOutUserKey), localized("Lock out user is enabled."),
            "Lock out user is disabled."),
        icon("ShutdownAfter", flag(schedule, kScheduleShutdownAfterKey), localized("Shutdown after maintenance is enabled."),
            "Shutdown after maintenance is disabled."),
        icon("WarnUser", flag(schedule, kScheduleWarnUserKey),
            formatted(localized("Show message before maintenance is enabled. The message will be displayed %d minutes before scheduled maintenance starts."),
                { minutes }),
            "Show message before maintenance is disabled."),
    };
}

std::string uniqueScheduleName(const std::vector<Dictionary>& schedules)
{
    // Collects only names that are strings; a record without one takes no candidate away.
    std::set<std::string> taken;
    for (const Dictionary& s : schedules)
        if (const Value* name = find(s, kScheduleNameKey); name && name->string())
            taken.insert(*name->string());
    // "%@ %ld": the word, one space, the number.
    const std::string word = localized("Schedule");
    // Starts past the count, so the usual case succeeds at once. With two schedules named "Backup"
    // and "Schedule 3", n starts at 3, finds that taken and returns "Schedule 4". The loop ends
    // because the list can block no more candidates than it has entries. The comparison uses the
    // localized word, so names made under another language do not collide.
    for (std::size_t n = schedules.size() + 1;; ++n) {
        std::string candidate = word + " " + std::to_string(n);
        if (!taken.count(candidate))
            return candidate;
    }
}

Dictionary newScheduleRecord(const std::string& name)
{
    // The times are minutes since midnight: 720 is 12 * 60 and 780 is 13 * 60. No script name or
    // warning message is set, and for the script the absence of the key is what means "none".
    return Dictionary {
        { kScheduleNameKey, Value(name) },
        { kScheduleUUIDKey, Value(Uuid::generate().string()) },
        { kScheduleStartTimeKey, Value(720) },
        { kScheduleEndTimeKey, Value(780) },
        { kScheduleDayOfWeekKey, Value(2) },
        { kScheduleActiveKey, Value(true) },
        { kScheduleInstallUpdatesKey, Value(false) },
        { kScheduleOnceOnlyKey, Value(false) },
        { kScheduleShutdownAfterKey, Value(false) },
        { kScheduleLockOutUserKey, Value(false) },
        { kScheduleWarnUserKey, Value(false) },
        { kScheduleWarningMinutesKey, Value(5) },
    };
}

Dictionary mergeEditedSchedule(Dictionary listed, const Dictionary& edited)
{
    // The UUID is left out on purpose of the copy: the listed record keeps its identity whatever
    // the editor returns. A new editable key must be added to this list, or an accepted edit of it
    // would not show in the page until the next load.
    for (const char* key : { kScheduleNameKey, kScheduleStartTimeKey, kScheduleEndTimeKey, kScheduleDayOfWeekKey,
             kScheduleActiveKey, kScheduleInstallUpdatesKey, kScheduleOnceOnlyKey, kScheduleShutdownAfterKey,
             kScheduleLockOutUserKey, kScheduleWarnUserKey, kScheduleWarningMinutesKey, kScheduleWarningMessageKey,
             kScheduleScriptNameKey }) {
        if (const Value* value = find(edited, key))
            listed[key] = *value;
        else
            listed.erase(key);
    }
    return listed;
}

// ---- the page ------------------------------------------------------------------------------------------

std::shared_ptr<MaintenancePresenter> MaintenancePresenter::create(AppContext& context, ScheduleEditorLauncher& editor)
{
    // std::make_shared cannot reach the private constructor, hence the plain new. The object has
    // to be owned by a shared_ptr, because every request takes weak_from_this().
    return std::shared_ptr<MaintenancePresenter>(new MaintenancePresenter(context, editor));
}

// Static and given a weak pointer, so that a reply on the connection's queue never touches the
// presenter itself. The lock is taken on the main queue, and the shared pointer it yields keeps
// the page alive until the block has finished.
void MaintenancePresenter::onMain(std::weak_ptr<MaintenancePresenter> weak, std::function<void(MaintenancePresenter&)> block)
{
    dispatch::Queue::main().async([weak = std::move(weak), block = std::move(block)] {
        if (auto self = weak.lock())
            block(*self);
    });
}

void MaintenancePresenter::changed()
{
    if (m_changed)
        m_changed();
}

void MaintenancePresenter::present(const ErrorObject& error)
{
    // Shown as a sheet with no completion, so callers go on without waiting for an answer. Without
    // a prompter the error is not shown.
    if (m_context.prompter)
        m_context.prompter->presentError(applicationWillPresentError(error), Modality::Sheet, nullptr);
}

std::vector<Dictionary> MaintenancePresenter::schedules() const
{
    std::vector<Dictionary> out;
    out.reserve(m_rows.size());
    for (const Row& row : m_rows)
        out.push_back(row.record);
    return out;
}

bool MaintenancePresenter::activeCheckbox(std::size_t row) const
{
    // at() throws for a row outside the list, unlike setSelectedRows and setActive, which ignore
    // one.
    const Row& r = m_rows.at(row);
    return r.pendingActive ? *r.pendingActive : scheduleIsActive(r.record);
}

std::vector<std::size_t> MaintenancePresenter::selectedRows() const
{
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < m_rows.size(); ++i)
        if (m_rows[i].selected)
            out.push_back(i);
    return out;
}

void MaintenancePresenter::setSelectedRows(const std::vector<std::size_t>& rows)
{
    // The list given replaces the selection rather than adding to it, so all flags are cleared
    // first. Repeated indexes do no harm.
    for (Row& row : m_rows)
        row.selected = false;
    for (std::size_t i : rows)
        if (i < m_rows.size())
            m_rows[i].selected = true;
    updateAllowances();
    changed();
}

// The pointer points into m_rows and holds only until rows are added, removed or sorted; look the
// row up again after that. Null means that the row has gone since the id was taken, an ordinary
// case for a late reply.
MaintenancePresenter::Row* MaintenancePresenter::rowWithId(std::uint64_t id)
{
    auto at = std::find_if(m_rows.begin(), m_rows.end(), [id](const Row& row) { return row.id == id; });
    return at == m_rows.end() ? nullptr : &*at;
}

std::uint64_t MaintenancePresenter::appendRow(Dictionary record)
{
    Row row;
    // Ids are not reused, not even after load() clears the rows, so a reply to a request made
    // before a reload finds no row instead of altering a wrong one.
    row.id = m_nextId++;
    row.record = std::move(record);
    // Puts the row at the end whatever its name; the caller has to call rearrange() once its
    // additions are done.
    m_rows.push_back(std::move(row));
    return m_rows.back().id;
}

void MaintenancePresenter::rearrange()
{
    // Whole rows are moved, so selection and pending check box travel with their record. Rows with
    // identical names keep their relative order.
    std::stable_sort(m_rows.begin(), m_rows.end(), [](const Row& a, const Row& b) { return nameOrder(a.record, b.record); });
}

void MaintenancePresenter::updateAllowances()
{
    // Counts the current flags, so it has to run after every change of selection or removal of
    // rows. allowAdd is left alone: it depends on whether the list could be read, which load()
    // decides.
    const std::size_t selected = selectedRows().size();
    m_state.allowEdit = selected == 1;
    m_state.allowDelete = selected >= 1;
}

void MaintenancePresenter::updateInfoView()
{
    m_state.infoViewHidden = !m_rows.empty();
}

std::string MaintenancePresenter::uniqueScheduleName() const
{
    // The qualifier is needed: inside the class the plain name finds this member, which takes no
    // argument, and hides the free function.
    return app::uniqueScheduleName(schedules());
}

void MaintenancePresenter::showLocalHelp()
{
    if (auto url = qsxWebHelpRedirectorURL(); url && m_context.system)
        m_context.system->openURL(*url);
}

// ---- loading ------------------------------------------------------------------------------------------

void MaintenancePresenter::load()
{
    // Each load starts with a fresh authorization for the editor's scripts, separate from the one
    // used for schedule changes.
    m_scriptAuthorization = std::make_shared<SFAuthorization>();
    daemonRequest<daemonproto::GetSchedulesMethod>("Maintenance Connection Interrupted",
        [weak = weak_from_this()](daemonproto::GetSchedulesMethod::Reply reply) {
            onMain(weak, [reply = std::move(reply)](MaintenancePresenter& self) {
                // Failure has two levels: here the call itself did not get through, while below
                // the daemon answered with an error of its own. This one leaves rows and
                // allowances as they were.
                if (!reply) {
                    Logger().error("Proxy error (%ld): %{public}@", reply.error().code, reply.error().localizedDescription());
                    self.present(reply.error());
                    return;
                }
                const auto& [schedules, error] = *reply;
                if (error) {
                    // Adding is switched off too, as new names and overlap checks need the list
                    // that could not be read.
                    self.m_state.allowAdd = self.m_state.allowEdit = self.m_state.allowDelete = false;
                    self.changed();
                    Logger().error("Error reading schedules: (%ld) %{public}@", error->code, error->localizedDescription());
                    // Without the Holdbay there are no schedules to manage; the status page says why.
                    if (!isError(*error, kQSXPreferenceErrorDomain, 3111))
                        self.present(*error);
                    return;
                }
                if (schedules) {
                    // Drops selection and pending check boxes along with the old rows. Nothing is
                    // cleared when the reply has no list.
                    self.m_rows.clear();
                    for (const Value& entry : *schedules)
                        if (const Dictionary* record = entry.dictionary())
                            self.appendRow(*record);
                    // Sorting comes before the selection below, so that the row selected is the
                    // one shown at the top.
                    self.rearrange();
                    if (!self.m_rows.empty())
                        self.m_rows.front().selected = true;
                }
                self.m_state.infoViewHidden = schedules && !schedules->empty();
                self.m_state.allowAdd = true;
                self.updateAllowances();
                self.changed();
            });
        });
}

// ---- credentials --------------------------------------------------------------------------------------

std::optional<Credential> MaintenancePresenter::credentialFor(const Operation& operation)
{
    // The window's authorization as it is now (the standard login replaces it); a page without one
    // asks through a reference of its own, kept while the page lives because the form sent names it.
    std::shared_ptr<SFAuthorization> authorization = m_context.authorization;
    // The window's authorization is looked at anew for every change, so one that appears later
    // takes over from the page's own.
    if (!authorization) {
        if (!m_ownAuthorization)
            m_ownAuthorization = std::make_shared<SFAuthorization>();
        authorization = m_ownAuthorization;
    }
    // Failures are reported from within this call through present(), so a caller that gets nullopt
    // only has to stop or undo its own state.
    return credentialOrReport(chooseCredential(*authorization, kSchedulingRight, localized(operation.prompt)), operation.obtainFailedLine,
        operation.formFailedLine, [this](const ErrorObject& error) { present(error); });
}

// ---- activation ---------------------------------------------------------------------------------------

void MaintenancePresenter::setActive(std::size_t row, bool on)
{
    if (row >= m_rows.size())
        return;
    // Id and record are copied because the row may have moved or gone by the time the reply
    // arrives.
    const std::uint64_t id = m_rows[row].id;
    // Taken before the change, so the record sent still carries the old active flag; the wanted
    // value travels beside it as `on`.
    const Dictionary record = m_rows[row].record;

    // Switching a schedule off is how a conflict is resolved, and the daemon takes it without a test:
    // only switching on is checked against the other active windows.
    if (on) {
        for (const Row& other : m_rows) {
            // The first overlapping schedule ends the attempt before any credential is asked for,
            // and the alert is about that one alone.
            if (!scheduleOverlapsSchedule(record, other.record))
                continue;
            changed(); // the check box goes back to what the record says
            if (m_context.system)
                m_context.system->beep();
            if (m_context.prompter)
                m_context.prompter->showAlert(scheduleConflictAlert(other.record), Modality::Sheet, nullptr);
            return;
        }
    }

    // The token tells clicks on one row apart. Suppose a click on gets token 7 and a click off
    // gets 8 before the first reply. Reply 7 writes "on" to the record, but the box keeps showing
    // "off" since token 8 is pending; reply 8 then writes "off" and clears the pending value.
    const std::uint64_t token = m_nextToken++;
    m_rows[row].pendingActive = on;
    m_rows[row].pendingToken = token;
    changed();
    // Ends the change: the check box shows the record again (unless a later click is under way).
    auto settle = [id, token](MaintenancePresenter& self) {
        // The row may be gone, or a newer click may own the pending value; in both cases there is
        // nothing to reset.
        if (Row* r = self.rowWithId(id); r && r->pendingToken == token)
            r->pendingActive.reset();
        self.changed();
    };

    static const Operation operation { "__APPNAME__ is trying to edit a schedule.", "Enable Schedule authorization error (%ld)",
        "Enable Schedule authorization error (%d)" };
    auto credential = credentialFor(operation);
    // The failure has already been reported, so all that is left is to put the check box back.
    if (!credential) {
        settle(*this);
        return;
    }
    sendGuarded<daemonproto::SetScheduleActivePasswordMethod, daemonproto::SetScheduleActiveAuthorizationMethod>(
        "Enable Schedule Connection Interrupted", *credential,
        [weak = weak_from_this(), id, on, settle](ErrorReply reply) {
            onMain(weak, [id, on, settle, reply = std::move(reply)](MaintenancePresenter& self) {
                if (!reply) {
                    settle(self);
                    Logger().error("Enable Schedule proxy error: (%ld) %{public}@", reply.error().code, reply.error().localizedDescription());
                    self.present(reply.error());
                    return;
                }
                if (const auto& error = *reply) {
                    settle(self);
                    Logger().error("Enable Schedule failed error: (%ld) %{public}@", error->code, error->localizedDescription());
                    self.present(*error);
                    return;
                }
                // The record is written before settle() runs: settle() drops the pending value and
                // redraws, and in the other order the box would be drawn once with the old state.
                if (Row* r = self.rowWithId(id))
                    r->record[kScheduleActiveKey] = Value(on);
                settle(self);
            });
        },
        daemonproto::OptDictionary(record), on);
}

// ---- add and edit -------------------------------------------------------------------------------------

void MaintenancePresenter::runEditor(Dictionary schedule, const std::string& title,
    std::function<void(MaintenancePresenter&, int, Dictionary)> done)
{
    // The editor is application-modal: one at a time.
    if (m_editorOpen)
        return;
    // Set before the editor is started, so that a completion running inside that call can clear
    // it. Set afterwards, it would stay true and block every later add and edit.
    m_editorOpen = true;
    // Covers an editor opened before load() has made the authorization.
    if (!m_scriptAuthorization)
        m_scriptAuthorization = std::make_shared<SFAuthorization>();
    ScheduleEditRequest request;
    request.schedule = std::move(schedule);
    // All listed records go along, including the one being edited, in the order shown.
    for (const Row& row : m_rows)
        request.schedules.push_back(row.record);
    request.scriptAuthorization = m_scriptAuthorization;
    request.title = title;
    m_editor.runEditor(request, [weak = weak_from_this(), done = std::move(done)](int response, Dictionary edited) {
        auto self = weak.lock();
        if (!self)
            return;
        // Cleared for any response, cancelled or not, and before `done` runs, so `done` may open
        // the editor again.
        self->m_editorOpen = false;
        done(*self, response, std::move(edited));
    });
}

void MaintenancePresenter::add()
{
    if (!m_state.allowAdd)
        return;
    runEditor(newScheduleRecord(uniqueScheduleName()), localized("Add Schedule"),
        [](MaintenancePresenter& self, int response, Dictionary record) {
            // Only response 1 accepts the record; after any other the list stays as it is and
            // nothing is sent.
            if (response != 1)
                return;
            self.sendAdd(std::move(record));
        });
}

void MaintenancePresenter::sendAdd(Dictionary record)
{
    static const Operation operation { "__APPNAME__ is trying to add a schedule.", "Add Schedule authorization error (%ld)",
        "Add Schedule authorization error (%d)" };
    auto credential = credentialFor(operation);
    if (!credential)
        return;
    // The record is both sent and captured: on success the captured copy becomes the new row,
    // without reading the list again.
    sendGuarded<daemonproto::AddSchedulePasswordMethod, daemonproto::AddScheduleAuthorizationMethod>(
        "Add Schedule Connection Interrupted", *credential,
        [weak = weak_from_this(), record](ErrorReply reply) {
            onMain(weak, [record, reply = std::move(reply)](MaintenancePresenter& self) {
                if (!reply) {
                    Logger().error("Add Schedule proxy error: (%ld) %{public}@", reply.error().code, reply.error().localizedDescription());
                    self.present(reply.error());
                    return;
                }
                if (const auto& error = *reply) {
                    self.updateInfoView();
                    self.changed();
                    self.present(*error);
                    return;
                }
                // The new schedule becomes the selection, as a list selects what was inserted.
                for (Row& row : self.m_rows)
                    row.selected = false;
                self.appendRow(record);
                // back() is the new row only until the sort below, so it has to be selected first;
                // the flag then moves with it.
                self.m_rows.back().selected = true;
                self.rearrange();
                self.updateAllowances();
                self.updateInfoView();
                self.changed();
            });
        },
        daemonproto::OptDictionary(record));
}

void MaintenancePresenter::edit()
{
    auto selected = selectedRows();
    if (selected.empty())
        return;
    const Row& listed = m_rows[selected.front()];
    // The id is kept across the editor's run, since the row's position may no longer be the same
    // when it closes.
    const std::uint64_t id = listed.id;
    runEditor(listed.record, localized("Edit Schedule"), [id](MaintenancePresenter& self, int response, Dictionary edited) {
        if (response != 1)
            return;
        // A row that disappeared while the editor was open ends the edit without a message.
        const Row* row = self.rowWithId(id);
        // Unchanged: nothing to send.
        if (!row || row->record == edited)
            return;
        self.sendEdit(id, std::move(edited));
    });
}

void MaintenancePresenter::sendEdit(std::uint64_t id, Dictionary edited)
{
    static const Operation operation { "__APPNAME__ is trying to edit a schedule.", "Edit Schedule authorization error (%ld)",
        "Edit Schedule authorization error (%d)" };
    auto credential = credentialFor(operation);
    if (!credential)
        return;
    sendGuarded<daemonproto::EditSchedulePasswordMethod, daemonproto::EditScheduleAuthorizationMethod>(
        "Edit Schedule Connection Interrupted", *credential,
        [weak = weak_from_this(), id, edited](ErrorReply reply) {
            onMain(weak, [id, edited, reply = std::move(reply)](MaintenancePresenter& self) {
                if (!reply) {
                    Logger().error("Edit Schedule proxy error: (%ld) %{public}@", reply.error().code, reply.error().localizedDescription());
                    self.present(reply.error());
                    return;
                }
                if (const auto& error = *reply) {
                    Logger().error("Edit Schedule failed error (%ld)", error->code);
                    self.present(*error);
                    return;
                }
                // The change is merged into the record as it is now, not into the one the editor
                // started from. The record is moved out and the result assigned back, so no copy
                // of it is made. If the row is gone, there is nothing to update here.
                if (Row* row = self.rowWithId(id))
                    row->record = mergeEditedSchedule(std::move(row->record), edited);
                // An edit can change the name and with it the row's place. The number of rows and
                // the selection stay the same, so allowances and note need no update.
                self.rearrange();
                self.changed();
            });
        },
        daemonproto::OptDictionary(edited));
}

void MaintenancePresenter::doubleClickEdit(std::optional<std::size_t> clickedRow, bool activeColumn)
{
    if (activeColumn || !clickedRow || *clickedRow >= m_rows.size())
        return;
    // edit() takes the first selected row, so the clicked row has to be made the only selection
    // first; otherwise a selected row higher up would be edited instead.
    setSelectedRows({ *clickedRow });
    edit();
}

// ---- delete -------------------------------------------------------------------------------------------

void MaintenancePresenter::remove()
{
    // Without a prompter there is no way to confirm, so nothing is deleted.
    if (selectedRows().empty() || !m_context.prompter)
        return;
    Alert alert;
    alert.style = AlertStyle::Warning;
    alert.message = localized("Do you want to delete the selected schedule?");
    alert.informativeText = localized("You cannot undo this action.");
    // The order matters: "Delete" comes first, which is why the handler below takes
    // kAlertFirstButtonReturn as consent.
    alert.buttons = { localized("Delete"), localized("Cancel") };
    alert.defaultButton = 1; // Return must not delete
    if (m_context.system)
        m_context.system->beep();
    m_context.prompter->showAlert(alert, Modality::Sheet, [weak = weak_from_this()](int response) {
        auto self = weak.lock();
        if (!self || response != kAlertFirstButtonReturn)
            return;
        // The selection is read when the answer comes, not when the question is put, and is turned
        // into ids at once, before the request can outlast the positions.
        std::vector<std::uint64_t> ids;
        for (std::size_t row : self->selectedRows())
            ids.push_back(self->m_rows[row].id);
        if (!ids.empty())
            self->sendDelete(std::move(ids));
    });
}

void MaintenancePresenter::sendDelete(std::vector<std::uint64_t> ids)
{
    static const Operation operation { "__APPNAME__ is trying to delete one or more schedules.",
        "Delete Schedule authorization error (%ld)", "Delete Schedule authorization error (%d)" };
    auto credential = credentialFor(operation);
    if (!credential)
        return;
    // Records are looked up after the credential has been obtained; an id whose row has gone by
    // then is skipped.
    Array records;
    for (std::uint64_t id : ids)
        if (const Row* row = rowWithId(id))
            records.push_back(row->record);
    // The reply removes exactly the records that were sent: the selection may have moved meanwhile.
    sendGuarded<daemonproto::DeleteSchedulesPasswordMethod, daemonproto::DeleteSchedulesAuthorizationMethod>(
        "Delete Schedule Connection Interrupted", *credential,
        [weak = weak_from_this(), ids](ErrorReply reply) {
            onMain(weak, [ids, reply = std::move(reply)](MaintenancePresenter& self) {
                if (!reply) {
                    Logger().error("Delete Schedule proxy error: (%ld) %{public}@", reply.error().code, reply.error().localizedDescription());
                    self.present(reply.error());
                    return;
                }
                if (const auto& error = *reply) {
                    Logger().error("Delete Schedule failed error (%ld)", error->code);
                    self.updateInfoView();
                    self.changed();
                    self.present(*error);
                    return;
                }
                // The lowest position at which a row was removed. From A, B, C, D, deleting B and
                // C removes at 1 and again at 1, since C has moved up; D now stands at 1 and gets
                // selected. Deleting only D gives 3, which is cut to the last position, 2, so C
                // gets selected.
                std::optional<std::size_t> firstRemoved;
                for (std::uint64_t id : ids) {
                    auto at = std::find_if(self.m_rows.begin(), self.m_rows.end(), [id](const Row& row) { return row.id == id; });
                    // Already removed, for instance by the reply to an earlier deletion of the
                    // same row; the other ids are still handled.
                    if (at == self.m_rows.end())
                        continue;
                    const auto index = static_cast<std::size_t>(at - self.m_rows.begin());
                    // Ids need not come in display order if the list was sorted meanwhile, so the
                    // minimum is kept instead of the first value.
                    firstRemoved = firstRemoved ? std::min(*firstRemoved, index) : index;
                    self.m_rows.erase(at);
                }
                // A list keeps a selection while it has rows: the one that took the removed rows' place.
                if (firstRemoved && self.selectedRows().empty() && !self.m_rows.empty())
                    self.m_rows[std::min(*firstRemoved, self.m_rows.size() - 1)].selected = true;
                // Runs after the replacement row has been selected, so that Edit and Delete are
                // enabled for it.
                self.updateAllowances();
                self.updateInfoView();
                self.changed();
            });
        },
        daemonproto::OptArray(std::move(records)));
}

} // namespace qsx::app

/*
 * Carries a script deletion from the rows chosen in the sheet to the daemon's answer. sheetEnded
 * turns rows into names and asks for confirmation; deleteConfirmed then obtains the right, sends
 * one request with all the names and reports the outcome on the main queue. Each step starts from
 * the completion of the one before, and the completions hold a shared pointer to the presenter, so
 * it outlives the sheet that started it. Names, not row numbers, travel through the later steps.
 */
#include "apfs/admin-app/core/DeleteScriptPresenter.h"

#include "apfs/admin-app/core/Credentials.h"
#include "apfs/admin-app/core/DaemonRequest.h"
#include "apfs/admin-app/core/ScheduleEditorPresenter.h"
#include "apfs/admin-app/core/ScriptMenu.h"
#include "apfs/admin-app/core/Strings.h"
#include "apfs/apfs-common/QSXConstants.h"
#include "apfs/apfs-common/QSXDaemonProtocol.h"
#include "platform/core/Log.h"
#include "platform/dispatch/Queue.h"

#include <algorithm>

namespace qsx::app {

std::shared_ptr<DeleteScriptPresenter> DeleteScriptPresenter::create(std::set<std::string> inUse, const Array& scripts,
    Prompter& editorPrompter, std::shared_ptr<SFAuthorization> authorization, std::function<void()> deleted)
{
    return std::shared_ptr<DeleteScriptPresenter>(
        new DeleteScriptPresenter(std::move(inUse), scripts, editorPrompter, std::move(authorization), std::move(deleted)));
}

DeleteScriptPresenter::DeleteScriptPresenter(std::set<std::string> inUse, const Array& scripts, Prompter& editorPrompter,
    std::shared_ptr<SFAuthorization> authorization, std::function<void()> deleted)
    : m_inUse(std::move(inUse))
    , m_prompter(editorPrompter)
    , m_authorization(std::move(authorization))
    , m_deleted(std::move(deleted))
{
    // A row number is an index into m_names. A record without a string name still adds an empty
    // entry, so the rows stay in step with the sorted records.
    for (const Value& script : sortedScriptRecords(scripts)) {
        const Value* name = script.find(kScriptNameKey);
        m_names.push_back(name && name->string() ? *name->string() : std::string());
    }
}

// False for a row out of range as well, so false alone does not mean that the row may be selected.
bool DeleteScriptPresenter::isInUse(std::size_t row) const { return row < m_names.size() && m_inUse.count(m_names[row]) > 0; }

bool DeleteScriptPresenter::shouldSelectRow(long row) const
{
    // The sign is tested before the cast, since -1 would turn into a huge unsigned number.
    return row >= 0 && static_cast<std::size_t>(row) < m_names.size() && !isInUse(static_cast<std::size_t>(row));
}

void DeleteScriptPresenter::present(const ErrorObject& error) { m_prompter.presentError(error, Modality::Sheet, nullptr); }

void DeleteScriptPresenter::sheetEnded(int response, std::vector<std::size_t> selectedRows)
{
    // The names in the list's order, whatever order the rows were selected in; a row that may not be
    // selected never reaches the daemon.
    std::sort(selectedRows.begin(), selectedRows.end());
    // unique drops only equal neighbours, so it relies on the sort above: rows 3, 1, 3 become 1,
    // 3, 3 and then 1, 3.
    selectedRows.erase(std::unique(selectedRows.begin(), selectedRows.end()), selectedRows.end());
    std::vector<std::string> names;
    for (std::size_t row : selectedRows)
        if (shouldSelectRow(static_cast<long>(row)))
            names.push_back(m_names[row]);
    // No confirmation appears when the sheet was cancelled or when no selectable row is left.
    if (response != 1 || names.empty())
        return;

    Alert confirmation;
    confirmation.style = AlertStyle::Warning;
    confirmation.message = localized("Do you want to delete the selected script?");
    confirmation.informativeText = localized("You cannot undo this action.");
    confirmation.buttons = { localized("Delete"), localized("Cancel") };
    confirmation.defaultButton = 0;
    auto self = shared_from_this();
    m_prompter.showAlert(confirmation, Modality::Sheet, [self, names](int answer) {
        if (answer == kAlertFirstButtonReturn)
            self->deleteConfirmed(names);
    });
}

void DeleteScriptPresenter::deleteConfirmed(const std::vector<std::string>& names)
{
    using daemonproto::DeleteScriptsAuthorizationMethod;
    // Created on first need and kept in the member, so a later deletion through this presenter
    // uses the same authorization.
    if (!m_authorization)
        m_authorization = std::make_shared<SFAuthorization>();
    // obtainForm rather than chooseCredential: the request below carries an external form, and
    // reading `form` at the end requires that it is set.
    auto chosen = obtainForm(*m_authorization, kSchedulingRightName, "__APPNAME__ is trying to delete one or more script files.");
    if (auto* failure = std::get_if<CredentialFailure>(&chosen)) {
        if (!failure->cancelled)
            present(failure->error);
        return;
    }
    Array list;
    for (const auto& name : names)
        list.push_back(Value(name));
    auto self = shared_from_this();
    daemonRequest<DeleteScriptsAuthorizationMethod>("Delete Scripts Connection Interrupted",
        [self](DeleteScriptsAuthorizationMethod::Reply reply) {
            // The reply arrives on the connection's queue, while the prompter and the deleted
            // callback belong to the main thread.
            dispatch::Queue::main().async([self, reply = std::move(reply)] {
                // A reply can fail on two levels. This one is the connection's error, where no
                // result came back; the optional error inside a successful reply is the daemon's
                // own and is tested next.
                if (!reply) {
                    Logger().error("Delete Scripts proxy error: (%ld) %{public}@", static_cast<long>(reply.error().code),
                        reply.error().localizedDescription());
                    self->present(reply.error());
                    return;
                }
                if (const auto& error = *reply) {
                    self->present(*error);
                    return;
                }
                // Reached only when both levels are free of errors; the callback may be empty.
                if (self->m_deleted)
                    self->m_deleted();
            });
        },
        daemonproto::OptArray(std::move(list)), daemonproto::OptData(*std::get<Credential>(chosen).form));
}

} // namespace qsx::app

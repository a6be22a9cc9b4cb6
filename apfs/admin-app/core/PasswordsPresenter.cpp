/*
 * Drives a list of password entries whose changes are answered asynchronously. A change starts
 * from a button or the switch, passes a sheet or a confirmation where it needs one, gets a
 * credential from credentialFor and is sent through QSXPreferences; the reply comes back by
 * onMain, and only then are the rows edited, sorted and announced to the listener. Replies find
 * their row by description and not by index, because the list or the selection can change while a
 * request is under way. Until a list has been loaded or a row added, edit and remove return at
 * once.
 */
#include "apfs/admin-app/core/PasswordsPresenter.h"

#include "apfs/admin-app/core/ErrorPresentation.h"
#include "apfs/admin-app/core/HelpURL.h"
#include "apfs/admin-app/core/LoggedInPassword.h"
#include "apfs/admin-app/core/QSXPreferences.h"
#include "apfs/admin-app/core/Strings.h"
#include "apfs/apfs-common/QSXConstants.h"
#include "platform/core/Errors.h"
#include "platform/core/Log.h"
#include "platform/dispatch/Queue.h"

#include <algorithm>

namespace qsx::app {

// The two log lines of one kind of change for the two ways its credential can fail.
struct PasswordsPresenter::Operation {
    const char* obtainFailedLine; // "(%ld)": obtaining the right failed
    const char* formFailedLine;   // "(%d)": making the external form failed
};

namespace {

const std::string kDescriptionKey = "Description";

// A row without a description, or with one that is not a string, counts as the empty string, so
// sorting and searching need no error path.
std::string descriptionOf(const Value& row)
{
    const Value* description = row.find(kDescriptionKey);
    return description && description->string() ? *description->string() : std::string();
}

// False when the session has no logged-in password description; otherwise an exact, case-sensitive
// comparison.
bool isLoggedInPassword(const std::string& description)
{
    auto loggedIn = QSLoggedInPassword::currentPassword().passwordDescription();
    return loggedIn && *loggedIn == description;
}

// The row that stands for a password added here until the list is read again: only its description is
// ever looked at.
Value placeholderRow(const std::string& description)
{
    return Dictionary {
        { kDescriptionKey, description },
        { "UUID", "  " },
        { "Password", Dictionary { { "Hash", "  " }, { "Type", "  " }, { "Salt", "  " } } },
    };
}

} // namespace

// m_self owns only a small cell holding this pointer, not the presenter. Callbacks keep weak
// references to the cell and take its expiry as the sign that the page is gone. It is the last
// member declared, so it is destroyed first, before the state those callbacks would use.
PasswordsPresenter::PasswordsPresenter(AppContext& context, SheetOpener openSheet)
    : m_context(context)
    , m_openSheet(std::move(openSheet))
    , m_self(std::make_shared<PasswordsPresenter*>(this))
{
}

PasswordsPresenter::~PasswordsPresenter() = default;

void PasswordsPresenter::onMain(std::weak_ptr<PasswordsPresenter*> weak, std::function<void(PasswordsPresenter&)> block)
{
    // The weak pointer is locked inside the queued block, not when the block is posted, since the
    // page may close in between. The lock keeps only the cell alive; the presenter itself stays
    // valid because it is used and destroyed on the main thread, where the block runs.
    dispatch::Queue::main().async([weak, block = std::move(block)] {
        if (auto self = weak.lock())
            block(**self);
    });
}

// Same order as m_rows, so position i here is row i of the table.
std::vector<std::string> PasswordsPresenter::descriptions() const
{
    std::vector<std::string> result;
    for (const Value& row : m_rows)
        result.push_back(descriptionOf(row));
    return result;
}

void PasswordsPresenter::setSelectedRow(std::optional<std::size_t> row)
{
    // An index past the end becomes no selection: with 2 rows, 0 and 1 are kept and 2 is dropped.
    if (row && *row >= m_rows.size())
        row.reset();
    m_selected = row;
}

void PasswordsPresenter::viewDidLoad()
{
    QSXPreferences().getPasswordsWithCompletionHandler(
        [weak = weakSelf()](std::optional<Array> passwords, bool enabled, std::optional<ErrorObject> error) {
            onMain(weak, [passwords = std::move(passwords), enabled, error = std::move(error)](PasswordsPresenter& self) {
                if (error) {
                    Logger().error("Error reading passwords: (%ld) %{public}@", static_cast<long>(error->code),
                        error->localizedDescription());
                    // A failed read turns every control off, and the listener is told before the
                    // error is presented, so the page already shows the disabled state under the
                    // sheet.
                    self.m_switchOn = false;
                    self.m_allowEnablePasswords = false;
                    self.m_enableAdd = self.m_enableRemove = self.m_enableEdit = false;
                    self.changed();
                    // Without the Holdbay there is nothing to manage; the status page says why.
                    if (!isError(*error, kQSXPreferenceErrorDomain, 3111))
                        self.presentError(*error);
                    return;
                }
                self.m_switchOn = enabled;
                self.m_allowEnablePasswords = true;
                // A reply without a list still sets the switch, but leaves the rows and the
                // selection as they were.
                if (passwords) {
                    self.m_rows = *passwords;
                    // Sorting comes before the selection is set, because index 0 has to mean the
                    // first row as shown.
                    self.rearrange(std::nullopt);
                    self.m_selected = self.m_rows.empty() ? std::nullopt : std::optional<std::size_t>(0);
                }
                // Comes last because it also notifies the listener, which then sees the switch,
                // rows, selection and buttons all up to date.
                self.enableDisableButtons();
            });
        });
}

void PasswordsPresenter::enableDisableButtons()
{
    // No rows allow only adding, one to three allow everything, and four allow only editing and
    // removing. Must be called again whenever the number of rows changes.
    m_enableAdd = m_rows.size() < kMaximumPasswords;
    m_enableRemove = m_enableEdit = !m_rows.empty();
    changed();
}

void PasswordsPresenter::showAlertDialog(const std::string& message, const std::string& informativeText,
    AlertStyle style, const std::string& buttonTitle)
{
    Alert alert;
    alert.style = style;
    alert.message = message;
    alert.informativeText = informativeText;
    alert.buttons = { buttonTitle };
    if (m_context.system)
        m_context.system->beep();
    if (m_context.prompter)
        m_context.prompter->showAlert(alert, Modality::Application, nullptr);
}

// Keeps the domain and code and replaces the user info with just the page's text. For example,
// 3104 becomes the message about more than four passwords, an unlisted code such as 3999 gets the
// "Unknown error" text, and 3109 to 3111 keep the wording they came with.
ErrorObject PasswordsPresenter::willPresentError(ErrorObject error)
{
    if (error.domain != kQSXPreferenceErrorDomain)
        return error;
    const char* text = "Unknown error when adding Quiescor password.";
    switch (error.code) {
    case 3101:
    case 3102:
    case 3103:
        text = "Error when adding Quiescor password.";
        break;
    case 3104:
        text = "Cannot have more than four passwords!";
        break;
    case 3105:
        text = "Description and password cannot be empty.";
        break;
    case 3106:
        text = "Cannot find the password.";
        break;
    case 3107:
        text = "An authentication is required to complete the operation.";
        break;
    case 3109:
    case 3110:
    case 3111:
        return error;
    default:
        break;
    }
    return ErrorObject { error.domain, error.code, Dictionary { { ErrorObject::kLocalizedDescriptionKey, localized(text) } } };
}

void PasswordsPresenter::presentError(const ErrorObject& error)
{
    // The page's wording is applied first, and its result is what the application-wide step
    // receives.
    if (m_context.prompter)
        m_context.prompter->presentError(applicationWillPresentError(willPresentError(error)), Modality::Sheet, nullptr);
}

// There are three cases. If the window has an authorization, chooseCredential works with it. If it
// has none but a password is logged in, that password is the credential and nothing is asked. If
// there is neither, a fresh authorization is created for this one request. A nullopt result means
// the failure has already been reported, so callers just stop.
std::optional<Credential> PasswordsPresenter::credentialFor(const Operation& operation, const std::string& prompt)
{
    // The window's authorization as it is now (the standard login replaces it); a page without one
    // makes its own only when it has to ask for the right.
    std::shared_ptr<SFAuthorization> authorization = m_context.authorization;
    if (!authorization && !QSLoggedInPassword::currentPassword().password())
        authorization = std::make_shared<SFAuthorization>();
    // Still null here only when a logged-in password exists, so the credential returned below
    // carries one.
    if (!authorization)
        return Credential { QSLoggedInPassword::currentPassword().password(), std::nullopt };
    return credentialOrReport(chooseCredential(*authorization, kPasswordRightName, localized(prompt)), operation.obtainFailedLine,
        operation.formFailedLine, [this](const ErrorObject& error) { presentError(error); });
}

void PasswordsPresenter::onEnablePasswordChange(bool on)
{
    // m_switchOn still holds the old state at this point, although the widget has moved. It is
    // kept so that a refusal can put the switch back: turning on from off sets true, and a failure
    // returns it to false with a second notification.
    const bool previous = m_switchOn;
    m_switchOn = on;
    changed();
    // Takes the presenter as a parameter instead of capturing this, because it is also used from
    // the late reply, where only onMain can tell whether the page still exists.
    auto restore = [previous](PasswordsPresenter& self) {
        self.m_switchOn = previous;
        self.changed();
    };

    static const Operation operation { "Enable Passwords authorization error (%ld)", "Enable Passwords authorization error (%d)" };
    auto credential = credentialFor(operation,
        on ? "__APPNAME__ is trying to enable Quiescor passwords." : "__APPNAME__ is trying to disable Quiescor passwords.");
    if (!credential) {
        restore(*this);
        return;
    }
    auto done = [weak = weakSelf(), on, restore](std::optional<ErrorObject> error) {
        onMain(weak, [on, restore, error = std::move(error)](PasswordsPresenter& self) {
            if (error) {
                restore(self);
                Logger().error(on ? "Error enabling Quiescor passwords (%ld): %{public}@" : "Error disabling Quiescor passwords (%ld): %{public}@",
                    static_cast<long>(error->code), error->localizedDescription());
                self.presentError(*error);
                return;
            }
            Alert alert;
            alert.style = AlertStyle::Informational;
            alert.message = localized("Changes will take effect the next time you open Quiescor Mac.");
            alert.buttons = { localized("OK") };
            if (self.m_context.prompter)
                self.m_context.prompter->showAlert(alert, Modality::Sheet, nullptr);
        });
    };
    // The second argument selects the overload: a password string when the credential has one,
    // otherwise the external form of the right.
    if (credential->password)
        QSXPreferences().setEnablePasswords(on, *credential->password, std::move(done));
    else
        QSXPreferences().setEnablePasswords(on, credential->form.value_or(Data {}), std::move(done));
}

void PasswordsPresenter::openSheet(PasswordSheetSetup setup, std::function<void(PasswordSheetResult)> done)
{
    // A window shows one sheet at a time.
    if (m_sheetOpen || !m_openSheet)
        return;
    // Set before the opener is called: if the sheet ended during that call, setting it afterwards
    // would leave the flag stuck at true and block every later sheet.
    m_sheetOpen = true;
    std::weak_ptr<PasswordsPresenter*> weak = m_self;
    m_openSheet(setup, [weak, done = std::move(done)](PasswordSheetResult result) {
        auto self = weak.lock();
        if (!self)
            return;
        (*self)->m_sheetOpen = false;
        // The flag has been cleared by now, so the handler could open another sheet.
        done(std::move(result));
    });
}

void PasswordsPresenter::add()
{
    // Checked here as well as through m_enableAdd, so the limit holds however this method is
    // reached.
    if (m_rows.size() >= kMaximumPasswords) {
        showAlertDialog(localized("Maximum number of passwords reached!"), std::string(), AlertStyle::Warning, localized("OK"));
        return;
    }
    PasswordSheetSetup setup;
    setup.currentPasswords = descriptions();
    setup.messageText = localized("Enter the new Quiescor description and password.");
    setup.defaultButtonTitle = localized("Add");
    setup.cancelButtonTitle = localized("Cancel");
    // The sheet's completion runs only while the page lives (openSheet drops it otherwise).
    openSheet(std::move(setup), [this](PasswordSheetResult result) {
        // A cancelled sheet ends with code 0. The two optionals are tested because they are
        // dereferenced below, and the sheet leaves an empty field as nullopt.
        if (result.code != 1 || !result.passwordDescription || !result.password)
            return;
        static const Operation operation { "Add Password authorization error (%ld)", "Add Password authorization error (%d)" };
        auto credential = credentialFor(operation, "__APPNAME__ is trying to add a password.");
        if (!credential)
            return;
        const std::string description = *result.passwordDescription;
        // The sheet handler may use this, but the reply may arrive after the page has closed, so
        // from here on only the weak reference is captured.
        QSXPreferences().addPassword(*result.password, description, credential->form, credential->password,
            [weak = weakSelf(), description](std::optional<ErrorObject> error) {
                onMain(weak, [description, error = std::move(error)](PasswordsPresenter& self) { self.finishAdd(description, error); });
            });
    });
}

void PasswordsPresenter::finishAdd(const std::string& description, std::optional<ErrorObject> error)
{
    if (error) {
        Logger().error("Error when adding password %{public}@: %{public}@", description, error->localizedDescription());
        presentError(*error);
        return;
    }
    // The row is added only after the daemon has accepted the password. Adding "b" to "a" and "c"
    // appends it, sorts it to index 1 and selects it there; the button states then follow from the
    // new count of three.
    m_rows.push_back(placeholderRow(description));
    rearrange(description);
    enableDisableButtons();
}

void PasswordsPresenter::remove()
{
    if (!m_selected || *m_selected >= kMaximumPasswords || *m_selected >= m_rows.size())
        return;
    // The description, not the index, is carried through the alert and the request, so a changed
    // selection cannot redirect the deletion to another row.
    const std::string description = descriptionOf(m_rows[*m_selected]);
    // Determined before anything is deleted, since it chooses the warning text now and decides in
    // finishRemove whether the application must quit.
    const bool loggedIn = isLoggedInPassword(description);

    Alert alert;
    alert.style = AlertStyle::Warning;
    if (loggedIn && m_rows.size() == 1)
        alert.message = localized("Are you sure you want to delete this password? You will need to quit the application and re-open using standard authorization.");
    else if (loggedIn)
        alert.message = localized("Are you sure you want to delete this password? You will need to quit the application and re-open using a different password.");
    else
        alert.message = localized("Are you sure you want to delete this password?");
    alert.informativeText = localized("You cannot undo this action.");
    // "Delete" has to stay the first button: the handler below goes on only for
    // kAlertFirstButtonReturn.
    alert.buttons = { localized("Delete"), localized("Cancel") };
    if (!m_context.prompter)
        return;
    std::weak_ptr<PasswordsPresenter*> weak = m_self;
    m_context.prompter->showAlert(alert, Modality::Sheet, [weak, description, loggedIn](int response) {
        auto self = weak.lock();
        if (!self || response != kAlertFirstButtonReturn)
            return;
        PasswordsPresenter& presenter = **self;
        static const Operation operation { "Remove Password authorization error (%ld)", "Remove Password authorization error (%d)" };
        // The right is requested only after the person has confirmed, so cancelling the alert
        // brings up no authorization.
        auto credential = presenter.credentialFor(operation, "__APPNAME__ is trying to remove a password.");
        if (!credential)
            return;
        QSXPreferences().deletePasswordWithDescription(description, credential->form, credential->password,
            [weak, description, loggedIn](std::optional<ErrorObject> error) {
                onMain(weak, [description, loggedIn, error = std::move(error)](PasswordsPresenter& self) {
                    self.finishRemove(description, loggedIn, error);
                });
            });
    });
}

void PasswordsPresenter::finishRemove(const std::string& description, bool wasLoggedIn, std::optional<ErrorObject> error)
{
    if (error) {
        Logger().error("Error when removing password %{public}@: %{public}@", description, error->localizedDescription());
        presentError(*error);
        return;
    }
    // If the row is no longer in the list, nothing is erased and the steps below work on the list
    // as it is.
    auto at = std::find_if(m_rows.begin(), m_rows.end(), [&](const Value& row) { return descriptionOf(row) == description; });
    if (at != m_rows.end()) {
        // Taken before the erase, which invalidates the iterator. Of three rows, removing index 0
        // selects the new row 0, while removing index 2 leaves two rows and min(2, 1) selects row
        // 1.
        const auto index = static_cast<std::size_t>(at - m_rows.begin());
        m_rows.erase(at);
        // The selection moves to the row that took the removed one's place, or the one before it.
        if (m_rows.empty())
            m_selected.reset();
        else
            m_selected = std::min(index, m_rows.size() - 1);
    }
    rearrange(m_selected ? std::optional<std::string>(descriptionOf(m_rows[*m_selected])) : std::nullopt);
    // The daemon switches the passwords off with the last one.
    if (m_rows.empty())
        m_switchOn = false;
    // Follows the change of m_switchOn so that its notification covers the switch too.
    enableDisableButtons();
    if (!wasLoggedIn || !m_context.prompter)
        return;
    Alert alert;
    alert.style = AlertStyle::Warning;
    alert.message = localized("The application will now quit and you have to re-open using different password.");
    alert.buttons = { localized("Quit") };
    // The callback captures this pointer rather than the presenter, so quitting does not depend on
    // the page still being open.
    SystemActions* system = m_context.system;
    m_context.prompter->showAlert(alert, Modality::Sheet, [system](int) {
        // Queued so that the alert's callback returns before termination begins.
        dispatch::Queue::main().async([system] {
            if (system)
                system->terminate();
        });
    });
}

// The clicked index only tells whether a row was hit. The row edited is m_selected, so the table
// must have reported its selection through setSelectedRow beforehand.
void PasswordsPresenter::editClickedRow(std::optional<std::size_t> clickedRow)
{
    if (!clickedRow)
        return;
    edit();
}

void PasswordsPresenter::edit()
{
    if (!m_selected || *m_selected >= kMaximumPasswords || *m_selected >= m_rows.size())
        return;
    const std::string description = descriptionOf(m_rows[*m_selected]);
    PasswordSheetSetup setup;
    setup.passwordDescription = description;
    // Marks the row as the one being edited, so the sheet's uniqueness check accepts its unchanged
    // description.
    setup.passwordToEdit = description;
    setup.currentPasswords = descriptions();
    setup.defaultButtonTitle = localized("Edit");
    setup.cancelButtonTitle = localized("Cancel");
    setup.messageText = localized("Enter the new Quiescor description and password.");
    // The old description is copied into the handler because it names the entry to change, even if
    // the selection moves while the sheet is open.
    openSheet(std::move(setup), [this, description](PasswordSheetResult result) {
        if (result.code != 1 || !result.passwordDescription || !result.password)
            return;
        static const Operation operation { "Edit Password authorization error (%ld)", "Edit Password authorization error (%d)" };
        auto credential = credentialFor(operation, "__APPNAME__ is trying to edit a password.");
        if (!credential)
            return;
        const std::string newDescription = *result.passwordDescription;
        const std::string newPassword = *result.password;
        QSXPreferences().editPassword(newPassword, description, newDescription, credential->form, credential->password,
            [weak = weakSelf(), description, newDescription, newPassword](std::optional<ErrorObject> error) {
                onMain(weak, [description, newDescription, newPassword, error = std::move(error)](PasswordsPresenter& self) {
                    self.finishEdit(description, newDescription, newPassword, error);
                });
            });
    });
}

// On an error both the row and the session's password stay untouched. On success the session's
// password is updated first if it was the one edited, then the row is renamed and sorted into its
// new place.
void PasswordsPresenter::finishEdit(const std::string& oldDescription, const std::string& newDescription,
    const std::string& newPassword, std::optional<ErrorObject> error)
{
    if (error) {
        Logger().error("Error when editing password %{public}@: %{public}@", oldDescription, error->localizedDescription());
        presentError(*error);
        return;
    }
    // The next request of this session must carry the password as it is now.
    if (isLoggedInPassword(oldDescription))
        QSLoggedInPassword::currentPassword().set(newPassword, newDescription);
    auto at = std::find_if(m_rows.begin(), m_rows.end(), [&](const Value& row) { return descriptionOf(row) == oldDescription; });
    if (at != m_rows.end() && at->dictionary()) {
        // Copied before the erase invalidates the iterator. Working on the whole row keeps its
        // other keys, such as "UUID", and replaces only the description.
        Value copy = *at;
        m_rows.erase(at);
        (*copy.dictionary())[kDescriptionKey] = newDescription;
        m_rows.push_back(std::move(copy));
    }
    rearrange(newDescription);
    // The number of rows has not changed, so the button flags still hold and a plain notification
    // is enough.
    changed();
}

// Compares std::string values, so capitals sort before small letters: "Zoo" comes before "abc".
// Without a description to select, or when none matches, m_selected keeps its old index even
// though the rows may have moved; callers that need another selection set it themselves.
void PasswordsPresenter::rearrange(const std::optional<std::string>& select)
{
    std::stable_sort(m_rows.begin(), m_rows.end(),
        [](const Value& a, const Value& b) { return descriptionOf(a) < descriptionOf(b); });
    if (!select)
        return;
    for (std::size_t i = 0; i < m_rows.size(); ++i) {
        if (descriptionOf(m_rows[i]) == *select) {
            m_selected = i;
            return;
        }
    }
}

void PasswordsPresenter::showLocalHelp()
{
    // Does nothing when no help address could be made or there are no system actions to open it
    // with.
    if (auto url = qsxWebHelpRedirectorURL(); url && m_context.system)
        m_context.system->openURL(*url);
}

} // namespace qsx::app

/*
 * Builds the Keepvault list and turns the user's choices into batches of privileged requests.
 * viewDidLoad() fetches the list, and add() and remove() gather a choice and pass it through
 * addKeepvaultsForUsers() or removeKeepvaultsAtIndexes() to startBatch(). There, each item becomes
 * a result row and, unless it fails beforehand, an operation, and all of them share one connection
 * and one set of authorization data. Completion blocks return to the main queue, where
 * keepvaultChanged() edits the list, the row gets its status and finishIfEnded() closes the batch
 * after the last one. The list, the selected row numbers and the delete flag must agree, so every
 * change of the list ends in rearrange().
 */
#include "apfs/admin-app/core/KeepvaultsPresenter.h"

#include "apfs/admin-app/core/Credentials.h"
#include "apfs/admin-app/core/DaemonRequest.h"
#include "apfs/admin-app/core/HelpURL.h"
#include "apfs/admin-app/core/PrivilegedOperation.h"
#include "apfs/admin-app/core/Strings.h"
#include "apfs/apfs-common/QSXConstants.h"
#include "apfs/apfs-common/QSXDaemonConnection.h"
#include "apfs/apfs-common/QSXDaemonProtocol.h"
#include "platform/core/Errors.h"
#include "platform/core/Log.h"
#include "platform/dispatch/Queue.h"
#include "platform/services/authorization/Authorization.h"
#include "platform/services/disk/DiskTypes.h"
#include "platform/services/disk/VolumeResources.h"

#include <algorithm>
#include <cctype>

namespace qsx::app {

namespace {

// The one code viewDidLoad() logs without showing. It is compared together with its error domain,
// since the same number in another domain is a different error.
constexpr std::int64_t kHoldbayNotMountedError = 3111;

// An entry with no name, or with one that is not a string, gives an empty string, so callers need
// no check of their own.
std::string nameOf(const Value& entry)
{
    const Value* name = entry.find(kKeepvaultNameKey);
    return name && name->string() ? *name->string() : std::string();
}

// An entry without the key counts as a user's own Keepvault, not as the shared one.
bool isGlobalEntry(const Value& entry)
{
    const Value* global = entry.find(kKeepvaultIsGlobalKey);
    return global && global->boolValue();
}

// Names compare as a person reads them: case does not order, it only breaks ties.
int compareNames(const std::string& a, const std::string& b)
{
    // The parameter is unsigned char because tolower() is undefined for negative values, which
    // bytes above 127 would be where char is signed.
    const auto lower = [](unsigned char c) { return static_cast<char>(std::tolower(c)); };
    std::string la(a.size(), '\0'), lb(b.size(), '\0');
    std::transform(a.begin(), a.end(), la.begin(), lower);
    std::transform(b.begin(), b.end(), lb.begin(), lower);
    // "alice" sorts before "Bob" because the lowered copies are compared first; by raw bytes 'B'
    // (66) would come before 'a' (97). "Bob" and "bob" tie here, and the raw comparison below puts
    // "Bob" first.
    if (int c = la.compare(lb); c != 0)
        return c;
    return a.compare(b);
}

} // namespace

std::vector<KeepvaultSortDescriptor> defaultKeepvaultSortDescriptors()
{
    return { { KeepvaultColumn::Type, true }, { KeepvaultColumn::Name, true } };
}

// The first descriptor that tells the two rows apart decides. With the default order a shared
// "zeta" comes before a user's "alice", because Type gives -1 and Name is not reached.
bool keepvaultOrderedBefore(bool aGlobal, const std::string& aName, bool bGlobal, const std::string& bName,
    const std::vector<KeepvaultSortDescriptor>& descriptors)
{
    for (const auto& d : descriptors) {
        int c = 0;
        if (d.column == KeepvaultColumn::Type)
            c = aGlobal == bGlobal ? 0 : (aGlobal ? -1 : 1); // the shared Keepvault ranks first
        else
            c = compareNames(aName, bName);
        // Descending tests c > 0 instead of negating the ascending result, and full ties return
        // false below. Equal rows are therefore never before each other, which std::stable_sort
        // requires of its comparison.
        if (c != 0)
            return d.ascending ? c < 0 : c > 0;
    }
    return false;
}

SystemUsers keepvaultCandidates(const SystemUsers& users, const Array& keepvaults, std::shared_ptr<SystemUser> globalUser)
{
    SystemUsers candidates;
    for (const auto& user : users) {
        if (!user)
            continue;
        // The match is exact, unlike the case-folding used for sorting: an entry "Alice" does not
        // take the user "alice" off the list.
        const bool taken = std::any_of(keepvaults.begin(), keepvaults.end(),
            [&](const Value& entry) { return nameOf(entry) == user->shortName; });
        if (!taken)
            candidates.push_back(user);
    }
    // The shared Keepvault is recognised by its flag, not its name. With users alice and bob and
    // one entry for alice, the result is bob followed by globalUser.
    const bool hasGlobal = std::any_of(keepvaults.begin(), keepvaults.end(), isGlobalEntry);
    if (!hasGlobal && globalUser)
        candidates.push_back(std::move(globalUser));
    return candidates;
}

Dictionary keepvaultRequest(const SystemUser& user)
{
    return Dictionary {
        { kKeepvaultNameKey, Value(user.shortName) },
        { kKeepvaultGroupKey, Value(user.groupName) },
        { kKeepvaultPermissionsKey, Value(static_cast<unsigned>(user.permissions)) },
        { kKeepvaultIsGlobalKey, Value(user.isGlobalKeepvaultUser()) },
    };
}

// The result has three meanings for startBatch(): a path found by UUID, a path guessed from the
// name when no lookup is possible, and nullopt when the lookup ran and found nothing. Only the
// last makes the deletion fail before any request is sent.
std::optional<std::string> keepvaultMountPoint(const Value& entry)
{
    const std::string usual = "/Volumes/" + nameOf(entry);
    const Value* uuid = entry.find(kKeepvaultUUIDKey);
    if (!uuid || !uuid->string() || uuid->string()->empty())
        return usual;
    auto paths = disk::mountedVolumePaths(false);
    if (!paths)
        return usual;
    // UUID text may differ in the case of its hex digits, so "ab12" must match "AB12". The size
    // check comes first because std::equal reads as many characters from b as a has.
    const auto sameUUID = [](const std::string& a, const std::string& b) {
        return a.size() == b.size()
            && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) { return std::toupper(x) == std::toupper(y); });
    };
    // A volume whose values cannot be read is passed over, and the search goes on with the next
    // path.
    for (const std::string& path : *paths)
        if (auto values = disk::volumeValues(path); values && sameUUID(values->uuid, *uuid->string()))
            return values->mountPoint;
    return std::nullopt;
}

// One Keepvault of a batch: the user it is made for, or the entry it deletes.
struct KeepvaultsPresenter::Item {
    // A non-null user is what marks the item as a creation, so entry holds something useful only
    // when user is null.
    std::shared_ptr<SystemUser> user; // creating
    Value entry;                      // deleting
    bool creating() const { return user != nullptr; }
    std::string name() const { return creating() ? user->shortName : nameOf(entry); }
    bool global() const { return creating() ? user->isGlobalKeepvaultUser() : isGlobalEntry(entry); }
};

// m_self holds a pointer to this page, and callbacks keep only weak references to it. Locking one
// keeps that small holder alive, not the page, so it must be locked and used on the main thread,
// where the page lives.
KeepvaultsPresenter::KeepvaultsPresenter(AppContext& context, KeepvaultSheets& sheets, UserSource users)
    : m_context(context)
    , m_sheets(sheets)
    , m_userSource(users ? std::move(users) : UserSource([] { return SystemUser::users(); }))
    , m_sortDescriptors(defaultKeepvaultSortDescriptors())
    , m_self(std::make_shared<KeepvaultsPresenter*>(this))
{
}

// m_self is the last member declared and so the first destroyed: weak references expire before the
// rest of the state goes.
KeepvaultsPresenter::~KeepvaultsPresenter() = default;

// The weak reference is locked when the block runs, not when it is posted, so a page destroyed in
// between simply drops the block.
void KeepvaultsPresenter::onMain(std::weak_ptr<KeepvaultsPresenter*> weak, std::function<void(KeepvaultsPresenter&)> block)
{
    dispatch::Queue::main().async([weak, block = std::move(block)] {
        if (auto self = weak.lock())
            block(**self);
    });
}

std::string KeepvaultsPresenter::addButtonToolTip() const { return localized("Adds a Keepvault."); }
std::string KeepvaultsPresenter::deleteButtonToolTip() const { return localized("Deletes the selected Keepvaults."); }

void KeepvaultsPresenter::setSelectedRows(std::vector<std::size_t> rows)
{
    // std::unique removes only neighbouring duplicates, so the sort must come first. With three
    // entries, {2, 0, 2, 5} becomes {0, 2}: the second 2 is dropped, then 5 as out of range.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    rows.erase(std::remove_if(rows.begin(), rows.end(), [&](std::size_t r) { return r >= m_keepvaults.size(); }), rows.end());
    m_selectedRows = std::move(rows);
    m_allowDelete = !m_selectedRows.empty();
    m_allowAdd = true;
    changed();
}

void KeepvaultsPresenter::setSortDescriptors(std::vector<KeepvaultSortDescriptor> descriptors)
{
    // With no descriptors every pair of rows would tie and the old order would stay, so an empty
    // list means the default order.
    m_sortDescriptors = descriptors.empty() ? defaultKeepvaultSortDescriptors() : std::move(descriptors);
    rearrange();
    changed();
}

void KeepvaultsPresenter::rearrange()
{
    // The selection follows its entries, not their row numbers, through the new order.
    std::vector<Value> selected;
    for (std::size_t r : m_selectedRows)
        if (r < m_keepvaults.size())
            selected.push_back(m_keepvaults[r]);
    std::stable_sort(m_keepvaults.begin(), m_keepvaults.end(), [this](const Value& a, const Value& b) {
        return keepvaultOrderedBefore(isGlobalEntry(a), nameOf(a), isGlobalEntry(b), nameOf(b), m_sortDescriptors);
    });
    m_selectedRows.clear();
    // Walking the new order from the top keeps m_selectedRows ascending. Entries are matched by
    // value, which is why copies were taken before the sort moved them.
    for (std::size_t r = 0; r < m_keepvaults.size(); ++r)
        if (std::find(selected.begin(), selected.end(), m_keepvaults[r]) != selected.end())
            m_selectedRows.push_back(r);
    m_allowDelete = !m_selectedRows.empty();
}

void KeepvaultsPresenter::presentError(const ErrorObject& error)
{
    if (m_context.prompter)
        m_context.prompter->presentError(error, Modality::Sheet, nullptr);
}

// Clears the old state and turns both buttons off before asking for the list. Adding is turned on
// here only after a list has arrived, because without one the candidates could include users who
// already have a Keepvault.
void KeepvaultsPresenter::viewDidLoad()
{
    m_keepvaults.clear();
    m_selectedRows.clear();
    m_systemUsers = m_userSource();
    m_authorization = std::make_shared<SFAuthorization>();
    m_allowAdd = m_allowDelete = false;
    changed();
    daemonRequest<daemonproto::GetKeepvaultsMethod>("Get Keepvault Connection Interrupted",
        [weak = std::weak_ptr<KeepvaultsPresenter*>(m_self)](daemonproto::GetKeepvaultsMethod::Reply reply) {
            onMain(weak, [reply = std::move(reply)](KeepvaultsPresenter& self) {
                // There are two levels of failure: the call itself brought no reply, or a reply
                // came that carries an error from the daemon.
                if (!reply) {
                    self.presentError(reply.error());
                    return;
                }
                const auto& [keepvaults, error] = *reply;
                if (error) {
                    Logger().error("Error getting Keepvaults: (%ld) %{public}@", static_cast<long>(error->code),
                        error->localizedDescription());
                    // Without the Holdbay there are no Keepvaults to manage; the status page says why.
                    if (!isError(*error, kQSXPreferenceErrorDomain, kHoldbayNotMountedError))
                        self.presentError(*error);
                    return;
                }
                self.m_keepvaults = keepvaults.value_or(Array {});
                // The old row numbers mean nothing in the new list, so they are dropped before
                // rearrange() would carry them over.
                self.m_selectedRows.clear();
                self.rearrange();
                self.m_allowAdd = true;
                self.changed();
            });
        });
}

void KeepvaultsPresenter::add()
{
    // The users are those read at page load, but the list is the current one, so Keepvaults made
    // since then are already left out.
    SystemUsers candidates = keepvaultCandidates(m_systemUsers, m_keepvaults, SystemUser::globalKeepvaultUser());
    if (candidates.empty()) {
        if (m_context.system)
            m_context.system->beep();
        Alert alert;
        alert.style = AlertStyle::Warning;
        alert.message = localized("All users already have their own Keepvault created.");
        alert.buttons = { localized("OK") };
        if (m_context.prompter)
            m_context.prompter->showAlert(alert, Modality::Sheet, nullptr);
        return;
    }
    m_sheets.openAddSheet(candidates, [weak = std::weak_ptr<KeepvaultsPresenter*>(m_self)](int code, SystemUsers chosen) {
        auto self = weak.lock();
        if (!self || code != 1)
            return;
        (*self)->addKeepvaultsForUsers(chosen);
    });
}

void KeepvaultsPresenter::remove()
{
    if (m_selectedRows.empty() || !m_context.prompter)
        return;
    Alert alert;
    alert.style = AlertStyle::Warning;
    alert.message = localized("Are you sure you want to delete the selected Keepvaults?");
    alert.informativeText = localized("The contents of the deleted Keepvaults will be lost.");
    // The order matters: "Delete" is the first button, which the handler below compares with, and
    // index 1 is "Cancel". Reordering the buttons means changing both.
    alert.buttons = { localized("Delete"), localized("Cancel") };
    // Return must not destroy anything: it chooses "Cancel".
    alert.defaultButton = 1;
    if (m_context.system)
        m_context.system->beep();
    m_context.prompter->showAlert(alert, Modality::Sheet, [weak = std::weak_ptr<KeepvaultsPresenter*>(m_self)](int response) {
        auto self = weak.lock();
        if (!self || response != kAlertFirstButtonReturn)
            return;
        KeepvaultsPresenter& presenter = **self;
        // The selection is read when the answer arrives, not when the question was put, so row
        // numbers shifted meanwhile by a finished operation are current.
        presenter.removeKeepvaultsAtIndexes(presenter.m_selectedRows);
    });
}

void KeepvaultsPresenter::addKeepvaultsForUsers(const SystemUsers& users)
{
    std::vector<Item> items;
    // A null user is skipped because an Item without a user would be taken for a deletion.
    for (const auto& user : users)
        if (user)
            items.push_back(Item { user, Value() });
    startBatch("__APPNAME__ is trying to add a Keepvault.", "Create Keepvault Connection Interrupted", std::move(items));
}

void KeepvaultsPresenter::removeKeepvaultsAtIndexes(const std::vector<std::size_t>& rows)
{
    // A copy is sorted, since the argument may be the page's own m_selectedRows.
    std::vector<std::size_t> sorted = rows;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    std::vector<Item> items;
    for (std::size_t r : sorted)
        if (r < m_keepvaults.size())
            items.push_back(Item { nullptr, m_keepvaults[r] });
    startBatch("__APPNAME__ is trying to delete a Keepvault.", "Delete Keepvault Connection Interrupted", std::move(items));
}

void KeepvaultsPresenter::startBatch(const char* prompt, const char* interruptionLine, std::vector<Item> items)
{
    // Nothing chosen: no reason to ask for an administrator's password.
    if (items.empty())
        return;
    // Covers a batch started before viewDidLoad() has made the authorization object.
    if (!m_authorization)
        m_authorization = std::make_shared<SFAuthorization>();
    auto chosen = obtainForm(*m_authorization, kKeepvaultsRightName, localized(prompt));
    if (auto* failure = std::get_if<CredentialFailure>(&chosen)) {
        // Cancelling the authorization is a choice, not a failure, so it ends quietly before any
        // connection is opened.
        if (!failure->cancelled)
            presentError(failure->error);
        return;
    }
    const Data authData = std::get<Credential>(chosen).form.value_or(Data {});

    auto batch = std::make_shared<KeepvaultBatch>();
    // All operations of the batch share this connection, so it stays open until finishIfEnded()
    // finds every row ended.
    batch->m_connection = qsxDaemonConnection();
    const std::string line = interruptionLine;
    batch->m_connection->setInterruptionHandler([line] { Logger().error("%{public}s", line); });
    batch->m_connection->resume();

    std::vector<std::shared_ptr<QSXPrivilegedOperation>> operations;
    for (const Item& item : items) {
        std::shared_ptr<KeepvaultResult> result;
        std::shared_ptr<QSXPrivilegedOperation> operation;
        if (item.creating()) {
            result = std::make_shared<KeepvaultCreateResult>(item.name(), item.global());
            auto create = QSXCreateKeepvaultOperation::privilegedOperationWithConnection(batch->m_connection);
            create->setKeepvault(keepvaultRequest(*item.user));
            operation = create;
        } else {
            result = std::make_shared<KeepvaultRemoveResult>(item.name(), item.global());
            // The row is added before the mount check, so that a Keepvault that is not mounted
            // still shows as failed in the results.
            batch->m_results.push_back(result);
            // quiescord deletes a mounted volume only; asking it by the name's usual place would fail
            // without saying why, or reach whatever is mounted there now.
            auto mountPoint = keepvaultMountPoint(item.entry);
            if (!mountPoint) {
                Logger().error("Keepvault \"%{public}@\" delete failed: it is not mounted", item.name());
                result->setStatus(KeepvaultStatus::Failed);
                continue;
            }
            auto removal = QSXRemoveKeepvaultOperation::privilegedOperationWithConnection(batch->m_connection);
            removal->setVolumeURL(disk::directoryFileUrl(*mountPoint));
            operation = removal;
        }
        if (item.creating())
            batch->m_results.push_back(result);
        operation->setAuthData(authData);
        operation->setStartBlock([batch, result] {
            dispatch::Queue::main().async([batch, result] {
                result->setStatus(KeepvaultStatus::Executing);
                batch->changed();
            });
        });
        // The operation stores its completion block, so a strong reference here would make the
        // operation keep itself alive.
        std::weak_ptr<QSXPrivilegedOperation> weakOperation = operation;
        std::weak_ptr<KeepvaultsPresenter*> weakSelf = m_self;
        operation->setCompletionBlock([weakOperation, weakSelf, batch, result, item] {
            auto operation = weakOperation.lock();
            if (!operation)
                return;
            std::optional<ErrorObject> error = operation->error();
            std::string uuid;
            if (auto create = std::dynamic_pointer_cast<QSXCreateKeepvaultOperation>(operation))
                uuid = create->uuidString();
            // Both conditions are needed: an operation flagged as cancelled that ended with
            // another outcome keeps that outcome.
            const bool cancelled = operation->isCancelled() && error && isPosixError(*error, DarwinErrno::kECANCELED);
            if (!cancelled && error && isError(*error, kOSStatusErrorDomain, errAuthorizationCanceled)) {
                // Suspended here, before this operation's slot is free, so that no further request of
                // the batch goes out before the rest is cancelled.
                privilegedOperationQueue().setSuspended(true);
                // Cancelling comes before lifting the suspension; the other way round, the next
                // request could start in between.
                dispatch::Queue::main().async([] {
                    privilegedOperationQueue().cancelAllOperations();
                    privilegedOperationQueue().setSuspended(false);
                });
            }
            // Say the person cancels the authorization at the second of three items. The first is
            // Done, the second ends with errAuthorizationCanceled and the third with ECANCELED, so
            // both of those show Cancelled and neither is logged as a failure.
            dispatch::Queue::main().async([weakSelf, batch, result, item, error, uuid, cancelled] {
                KeepvaultsPresenter* self = nullptr;
                auto strong = weakSelf.lock();
                if (strong)
                    self = *strong;
                const std::string name = item.name();
                KeepvaultStatus status = KeepvaultStatus::Done;
                if (cancelled) {
                    Logger().debug(item.creating() ? "Keepvault \"%{public}@\" create cancelled" : "Keepvault \"%{public}@\" delete cancelled", name);
                    status = KeepvaultStatus::Cancelled;
                } else if (error && isError(*error, kOSStatusErrorDomain, errAuthorizationCanceled)) {
                    status = KeepvaultStatus::Cancelled;
                } else if (error) {
                    Logger().error(item.creating() ? "Keepvault \"%{public}@\" create failed" : "Keepvault \"%{public}@\" delete failed", name);
                    status = KeepvaultStatus::Failed;
                } else if (self) {
                    // The list changes before the row's status does, so whoever hears of Done
                    // already finds the list up to date.
                    self->keepvaultChanged(item, uuid);
                }
                result->setStatus(status);
                if (self)
                    self->changed();
                batch->changed();
                finishIfEnded(*batch);
            });
        });
        operations.push_back(std::move(operation));
    }
    // Queued only now, when every row is in the batch. Status changes go through the main queue,
    // so they wait behind this main-thread call.
    for (const auto& operation : operations)
        privilegedOperationQueue().addOperation(operation);
    m_sheets.openResultsSheet(batch);
    // A batch none of whose Keepvaults could be asked for has ended already.
    finishIfEnded(*batch);
}

void KeepvaultsPresenter::keepvaultChanged(const Item& item, const std::string& uuid)
{
    if (item.creating()) {
        m_keepvaults.push_back(Dictionary {
            { kKeepvaultNameKey, Value(item.user->shortName) },
            { kKeepvaultUUIDKey, Value(uuid) },
            { kKeepvaultIsGlobalKey, Value(item.user->isGlobalKeepvaultUser()) },
        });
    } else {
        // Searched by value, because the row may have moved since the batch began. If the entry is
        // already gone, the selection stays as it is.
        auto at = std::find(m_keepvaults.begin(), m_keepvaults.end(), item.entry);
        if (at != m_keepvaults.end()) {
            const auto row = static_cast<std::size_t>(at - m_keepvaults.begin());
            m_keepvaults.erase(at);
            // Row numbers after the deleted one move up by one.
            std::vector<std::size_t> rows;
            // With rows {1, 3, 4} selected and row 3 deleted, 1 stays, 3 is dropped and 4 becomes
            // 3, giving {1, 3}. This must precede rearrange(), which reads the entries by these
            // numbers.
            for (std::size_t r : m_selectedRows)
                if (r != row)
                    rows.push_back(r > row ? r - 1 : r);
            m_selectedRows = std::move(rows);
        }
    }
    rearrange();
}

// Called after each outcome and once after queueing; m_done makes the closing happen a single
// time. It is static because a batch may outlive its page.
void KeepvaultsPresenter::finishIfEnded(KeepvaultBatch& batch)
{
    if (batch.m_done)
        return;
    for (const auto& result : batch.m_results)
        if (!result->ended())
            return;
    batch.m_done = true;
    // The connection is closed before the listener is told, so done() never reports an open one.
    if (batch.m_connection)
        batch.m_connection->invalidate();
    batch.changed();
}

void KeepvaultsPresenter::showLocalHelp()
{
    if (auto url = qsxWebHelpRedirectorURL(); url && m_context.system)
        m_context.system->openURL(*url);
}

} // namespace qsx::app

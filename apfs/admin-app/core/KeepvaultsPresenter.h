#pragma once
// The Keepvaults page: the computer's Keepvaults (one shared, one per local user; APFS volumes that
// quiescord makes), adding Keepvaults for chosen users and deleting selected ones.
//
// The list is read from quiescord once when the page loads and afterwards kept by the outcome of each
// operation. Adding and deleting run as a batch: one authorization for the Keepvault right (on the
// page's own authorization object, made when it loads), one connection, and one privileged operation
// per Keepvault on the application's privileged queue (core/PrivilegedOperation.h), so the requests
// reach quiescord one after another. A KeepvaultBatch carries the rows of the results sheet while the
// batch runs; an operation that ends because the person cancelled the authorization (-60006) cancels
// the rest of the batch.
//
// Everything here runs on the main thread; the operations' blocks hand their changes to the main
// queue first. A batch goes on to its end (and closes its connection) when the page is gone by then;
// only the list updates are dropped.
#include "apfs/admin-app/core/AppContext.h"
#include "apfs/admin-app/core/KeepvaultResult.h"
#include "apfs/admin-app/core/SFAuthorization.h"
#include "apfs/admin-app/core/SystemUser.h"
#include "platform/core/Value.h"
#include "platform/xpc/XpcConnection.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qsx::app {

inline constexpr const char* kKeepvaultsRightName = "com.tessaril.apfs.quiescor.keepvaults";

using SystemUsers = std::vector<std::shared_ptr<SystemUser>>;

// The rows of the results sheet of one batch, and whether the whole batch has ended.
class KeepvaultBatch {
public:
    const std::vector<std::shared_ptr<KeepvaultResult>>& results() const { return m_results; }
    // Every operation of the batch has ended; the batch's connection is closed.
    bool done() const { return m_done; }
    // Told on the main thread after every change of a row's status or of done().
    void setOnChange(std::function<void()> onChange) { m_onChange = std::move(onChange); }

private:
    friend class KeepvaultsPresenter;
    void changed() const
    {
        if (m_onChange)
            m_onChange();
    }

    std::vector<std::shared_ptr<KeepvaultResult>> m_results;
    bool m_done = false;
    std::shared_ptr<XpcConnection> m_connection;
    std::function<void()> m_onChange;
};

// The page's sheets, which the view opens on its window.
class KeepvaultSheets {
public:
    virtual ~KeepvaultSheets() = default;
    // The add sheet offering `candidates`; `done` runs once when it ends: code 1 (OK) with the users
    // chosen, in the order the sheet shows them, or 0 (Cancel).
    virtual void openAddSheet(const SystemUsers& candidates, std::function<void(int code, SystemUsers chosen)> done) = 0;
    // The results sheet of a batch that has just begun; it follows the batch's changes.
    virtual void openResultsSheet(std::shared_ptr<KeepvaultBatch> batch) = 0;
};

// The columns the page's tables sort by: "type" (the shared Keepvault before the users' ones) and
// "name".
enum class KeepvaultColumn { Type, Name };
struct KeepvaultSortDescriptor {
    KeepvaultColumn column = KeepvaultColumn::Type;
    bool ascending = true;
    friend bool operator==(const KeepvaultSortDescriptor&, const KeepvaultSortDescriptor&) = default;
};
// "type" then "name", both ascending: what a table gets when it has no order of its own.
std::vector<KeepvaultSortDescriptor> defaultKeepvaultSortDescriptors();
// Whether a row of kind `aGlobal` named `aName` comes before one of kind `bGlobal` named `bName`.
bool keepvaultOrderedBefore(bool aGlobal, const std::string& aName, bool bGlobal, const std::string& bName,
    const std::vector<KeepvaultSortDescriptor>& descriptors);

// The users who may get a Keepvault: every one of `users` whose short name is no entry's "Name", in the
// order of `users`, then `globalUser` when no entry is the shared Keepvault.
SystemUsers keepvaultCandidates(const SystemUsers& users, const Array& keepvaults, std::shared_ptr<SystemUser> globalUser);
// The KeepvaultRequest quiescord makes a user's Keepvault from.
Dictionary keepvaultRequest(const SystemUser& user);
// Where the Keepvault `entry` (a KeepvaultEntry) is mounted now, found by its volume's "UUID", so
// that one mounted under another name ("/Volumes/alice 1" after a clash of names) is still found;
// nullopt when it is not mounted. "/Volumes/<Name>" when the entry has no UUID or the mount table
// cannot be read.
std::optional<std::string> keepvaultMountPoint(const Value& entry);

class KeepvaultsPresenter {
public:
    using UserSource = std::function<SystemUsers()>;

    // `users` reads the local users (once, when the page loads); by default the machine's directory.
    KeepvaultsPresenter(AppContext& context, KeepvaultSheets& sheets, UserSource users = {});
    ~KeepvaultsPresenter();
    KeepvaultsPresenter(const KeepvaultsPresenter&) = delete;
    KeepvaultsPresenter& operator=(const KeepvaultsPresenter&) = delete;

    // The rows as shown: KeepvaultEntry dictionaries {"Name", "UUID", "IsGlobal"}, sorted.
    const Array& keepvaults() const { return m_keepvaults; }
    const SystemUsers& systemUsers() const { return m_systemUsers; }
    // The selected rows, ascending.
    const std::vector<std::size_t>& selectedRows() const { return m_selectedRows; }
    void setSelectedRows(std::vector<std::size_t> rows);
    const std::vector<KeepvaultSortDescriptor>& sortDescriptors() const { return m_sortDescriptors; }
    void setSortDescriptors(std::vector<KeepvaultSortDescriptor> descriptors);

    bool allowAdd() const { return m_allowAdd; }
    bool allowDelete() const { return m_allowDelete; }
    // The note that explains the page while it has no Keepvault.
    bool infoViewHidden() const { return !m_keepvaults.empty(); }
    std::string addButtonToolTip() const;
    std::string deleteButtonToolTip() const;

    // Told after every change of the state above.
    void setOnChange(std::function<void()> onChange) { m_onChange = std::move(onChange); }

    // Reads the users and the list.
    void viewDidLoad();
    void add();
    void remove();
    void addKeepvaultsForUsers(const SystemUsers& users);
    void removeKeepvaultsAtIndexes(const std::vector<std::size_t>& rows);
    void showLocalHelp();

private:
    struct Item;
    void startBatch(const char* prompt, const char* interruptionLine, std::vector<Item> items);
    // The list after `item`'s operation succeeded: its new entry (with the volume's `uuid`) added, or
    // its entry gone.
    void keepvaultChanged(const Item& item, const std::string& uuid);
    // Marks the batch done and closes its connection once every row has its outcome.
    static void finishIfEnded(KeepvaultBatch& batch);
    void presentError(const ErrorObject& error);
    // Sorts the rows, keeping the selected entries selected.
    void rearrange();
    static void onMain(std::weak_ptr<KeepvaultsPresenter*> weak, std::function<void(KeepvaultsPresenter&)> block);
    void changed() const
    {
        if (m_onChange)
            m_onChange();
    }

    AppContext& m_context;
    KeepvaultSheets& m_sheets;
    UserSource m_userSource;
    Array m_keepvaults;
    SystemUsers m_systemUsers;
    std::shared_ptr<SFAuthorization> m_authorization;
    std::vector<std::size_t> m_selectedRows;
    std::vector<KeepvaultSortDescriptor> m_sortDescriptors;
    bool m_allowAdd = false;
    bool m_allowDelete = false;
    std::function<void()> m_onChange;
    std::shared_ptr<KeepvaultsPresenter*> m_self;
};

} // namespace qsx::app

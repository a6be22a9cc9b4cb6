#pragma once
// The script deletion sheet of the schedule editor: the scripts of the daemon's Scripts folder, the
// ones a schedule uses marked and never selectable, and, when the sheet ends with Delete, a
// confirmation on the editor window, the scheduling right on the editor's script authorization and
// one request that deletes every selected script. The editor rebuilds its scripts pop-up afterwards.
//
// Main thread only; the daemon's reply hops to the main queue.
#include "apfs/admin-app/core/AppServices.h"
#include "apfs/admin-app/core/SFAuthorization.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace qsx::app {

class DeleteScriptPresenter : public std::enable_shared_from_this<DeleteScriptPresenter> {
public:
    // `scripts`: ScriptInfo records; `editorPrompter`: sheets on the editor window; `deleted` runs
    // after the daemon deleted the scripts.
    static std::shared_ptr<DeleteScriptPresenter> create(std::set<std::string> inUse, const Array& scripts,
        Prompter& editorPrompter, std::shared_ptr<SFAuthorization> authorization, std::function<void()> deleted);

    // The rows, sorted by "Name".
    const std::vector<std::string>& names() const { return m_names; }
    bool isInUse(std::size_t row) const;
    // Never a row out of range, nor a script in use.
    bool shouldSelectRow(long row) const;

    // The sheet ended with `response` (1 Delete, 0 Cancel) with `selectedRows` selected.
    void sheetEnded(int response, std::vector<std::size_t> selectedRows);

private:
    DeleteScriptPresenter(std::set<std::string> inUse, const Array& scripts, Prompter& editorPrompter,
        std::shared_ptr<SFAuthorization> authorization, std::function<void()> deleted);
    void deleteConfirmed(const std::vector<std::string>& names);
    void present(const ErrorObject& error);

    std::set<std::string> m_inUse;
    std::vector<std::string> m_names;
    Prompter& m_prompter;
    std::shared_ptr<SFAuthorization> m_authorization;
    std::function<void()> m_deleted;
};

} // namespace qsx::app

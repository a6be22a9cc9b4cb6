/*
 * Joins the Keepvault list and the user-folder mapping to the settings window. attach makes both
 * tabs and their logic objects and connects them, and the methods called before that return
 * harmless defaults or do nothing. Loaded data flows through keepvaultsLoaded into the list first
 * and then into the mapping, which needs to know which Keepvaults exist and whether the driver is
 * frozen. On saving, the list's changes are applied and its entries handed out, afterSave moves
 * the user folders, and showSaveResults reports on both.
 */
#include "hfsplus/legacy-admin-app/views/KeepvaultSettings.h"

#include "hfsplus/legacy-admin-app/core/UserManagement.h"
#include "hfsplus/legacy-admin-app/views/KeepvaultTab.h"
#include "hfsplus/legacy-admin-app/views/MappingTab.h"
#include "hfsplus/legacy-admin-app/views/SettingsWindow.h"

#include "platform/core/Files.h"
#include "platform/core/PropertyList.h"

#include <QTimer>
#include <QVBoxLayout>

namespace qsx::control {

KeepvaultSettings::KeepvaultSettings(std::unique_ptr<RootTasks> tasks, std::unique_ptr<KeepvaultSystem> system,
    SystemActions& actions, std::uint32_t runningUserId, std::function<std::optional<bool>()> frozen)
    : m_tasks(std::move(tasks))
    , m_system(std::move(system))
    , m_actions(actions)
    , m_runningUserId(runningUserId)
    , m_frozen(std::move(frozen))
{
}

KeepvaultSettings::~KeepvaultSettings() = default;

// The pages must already exist in the window under the names given to fill. The tabs belong to the
// window, but the list and the mapping belong to this object and the tabs hold only plain pointers
// to them.
void KeepvaultSettings::attach(SettingsWindow& window)
{
    m_window = &window;
    const auto fill = [&window](const char* name, QWidget* content) {
        QWidget* page = window.findChild<QWidget*>(QString::fromLatin1(name));
        auto* layout = new QVBoxLayout(page);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(content);
    };
    m_keepvaultTab = new KeepvaultTab(&window, *m_system);
    fill("keepvaultsTab", m_keepvaultTab);
    m_mappingTab = new MappingTab(&window);
    fill("userMappingTab", m_mappingTab);

    // The tabs come before the logic objects because each of those takes a reference to its tab;
    // the pointers back are set afterwards.
    m_list = std::make_unique<KeepvaultList>(*m_tasks, *m_system, *m_keepvaultTab, window.prompter(), m_actions);
    m_mapping = std::make_unique<MappingSession>(*m_tasks, *m_mappingTab, m_runningUserId);
    m_keepvaultTab->setList(m_list.get());
    m_mappingTab->setSession(m_mapping.get());
    const auto markEdited = [&window] { window.session().markEdited(); };
    m_list->setMarkWindowEdited(markEdited);
    m_mapping->setMarkWindowEdited(markEdited);
    m_list->setUsersMappedToKeepvault([this] { return m_mapping->usersMappedToKeepvault(); });
    // The path is read at each call, so setPlanPath still works after attach. A missing file, an
    // unreadable one and one whose top level is not a dictionary all give no plan.
    m_mapping->setPlanReader([this]() -> std::optional<Dictionary> {
        if (!files::exists(m_planPath))
            return std::nullopt;
        auto plist = readPropertyListFile(m_planPath);
        if (!plist || !plist->dictionary())
            return std::nullopt;
        return *plist->dictionary();
    });
}

// Only Keepvaults with a size count. A user entry with _size 0 is left out, and _gKeepvault set to
// true with _gKeepvaultSize 0 means no global one. The frozen state is copied from the list, so
// the list must have been told it first.
void KeepvaultSettings::updateKeysForKeepvaults(const Dictionary& global, const Array& users)
{
    const Value* has = find(global, "_gKeepvault");
    const Value* size = find(global, "_gKeepvaultSize");
    std::vector<std::string> names;
    for (const Value& value : users)
        if (const Dictionary* entry = value.dictionary()) {
            const Value* entrySize = find(*entry, "_size");
            if (entrySize && entrySize->uint64Value() != 0)
                names.push_back(stringOf(*entry, "_keepvaultName"));
        }
    m_mapping->setKeepvaults(has && has->boolValue() && size && size->uint64Value() != 0, std::move(names));
    m_mapping->setFrozen(m_list->isFrozen());
}

void KeepvaultSettings::keepvaultsLoaded(const Dictionary& global, const Array& users)
{
    if (!m_list)
        return;
    // Only a definite false counts as thawed: no function, no answer and true all pass true to
    // didLoad.
    const auto frozen = m_frozen ? m_frozen() : std::nullopt;
    m_list->didLoad(!frozen || *frozen);
    m_list->setGlobalKeepvault(global);
    m_list->setUserKeepvaults(users);
    std::vector<MappingVolume> volumes;
    // The presence of the bootDrive key is enough to leave a drive out, whatever its value.
    for (const Value& value : m_window->session().drives())
        if (const Dictionary* drive = value.dictionary(); drive && !find(*drive, "bootDrive"))
            volumes.push_back({ stringOf(*drive, "_name"), stringOf(*drive, "bsd_sub_name") });
    m_mapping->setVolumes(std::move(volumes));
    updateKeysForKeepvaults(global, users);
    m_mappingTab->refresh();
    // Later reloads refresh the tabs but do not look at the plan again. With the tab as the
    // timer's context, the call is dropped if the tab is destroyed first.
    if (!m_loadedOnce) {
        m_loadedOnce = true;
        // The plan is looked at once the window is up; its read waits for the task daemon, which must
        // happen from an event of the window's loop.
        QTimer::singleShot(0, m_mappingTab, [this] {
            m_mapping->mapUsersPerhaps();
            m_mappingTab->refresh();
        });
    }
}

// Before attach the caller's global and users are left untouched.
void KeepvaultSettings::keepvaultsToWrite(Dictionary* global, Array* users)
{
    if (!m_list)
        return;
    *global = m_list->globalKeepvault();
    *users = m_list->userKeepvaults();
}

// Before attach there is nothing to apply, which counts as success; the three questions below
// answer false.
bool KeepvaultSettings::applyKeepvaultChanges() { return !m_list || m_list->applyChanges(); }
bool KeepvaultSettings::keepvaultHasPendingEdits() { return m_list && m_list->isEdited(); }
bool KeepvaultSettings::addInitialKeepvaults() { return m_list && m_list->addInitialKeepvaults(); }
bool KeepvaultSettings::userMappingChanged() { return m_mapping && m_mapping->userMappingChanged(); }

// The list's own entries are now the saved ones, so the mapping is given them before it moves any
// folder. The refresh comes last to show the outcome of the moves.
void KeepvaultSettings::afterSave()
{
    if (!m_list)
        return;
    m_list->setIsEdited(false);
    updateKeysForKeepvaults(m_list->globalKeepvault(), m_list->userKeepvaults());
    m_mapping->moveUsers();
    m_mappingTab->refresh();
}

// The flag is cleared first so that the next showSaveResults does not show the same moves again.
void KeepvaultSettings::showMappingResults()
{
    m_mapping->clearMappedSomeone();
    control::showMappingResults(m_window, m_mapping->results(), nullptr);
}

// Returns whether a sheet was opened. With a Keepvault result and a moved user, the Keepvault
// sheet comes first and the mapping sheet opens when it closes; with only a moved user, the
// mapping sheet opens directly.
bool KeepvaultSettings::showSaveResults()
{
    if (!m_list)
        return false;
    if (!m_list->resultList().empty()) {
        showKeepvaultResults(m_window, m_list->resultList(), [this] {
            if (m_mapping->mappedSomeone())
                showMappingResults();
        });
        return true;
    }
    if (m_mapping->mappedSomeone()) {
        showMappingResults();
        return true;
    }
    return false;
}

bool KeepvaultSettings::buildComponentPaths()
{
    if (!m_mapping)
        return true;
    // The selected row is passed by pointer so that the session can change it while it rebuilds
    // the rows. It is selected again only after the refresh.
    std::optional<std::size_t> selected = m_mappingTab->selectedRow();
    m_mapping->buildComponentPaths(&selected);
    m_mappingTab->refresh();
    if (selected)
        m_mappingTab->selectRow(*selected);
    return true;
}

} // namespace qsx::control

/*
 * Runs the editing of user mappings, from fetching the daemon's report to sending the moves. A
 * fetch fills m_rows, the change methods edit a row by index and call edited(), and moveUsers
 * sends what differs from the original and fetches again. A plan can propose homes on top of a
 * fetch. moveUsers does nothing until m_didMapFetch is set, and a successful fetch replaces the
 * rows, so unsent edits are lost with it. Row indexes and pointers hold only until then.
 */
#include "hfsplus/legacy-admin-app/core/MappingSession.h"

#include "hfsplus/legacy-admin-app/core/Strings.h"
#include "hfsplus/legacy-admin-app/core/UserManagement.h"

#include "QSXUserMapping.h"

#include <algorithm>
#include <cstdio>

namespace qsx::control {

namespace {

constexpr std::size_t kPartCount = std::size(kMappingParts);

bool isRefusedOrCancelled(std::int64_t code)
{
    return code == kQSXPrivilegeReturnNotAuthorized || code == kQSXPrivilegeReturnCancelled;
}

// kPartCount stands for an unknown key; partToggled uses that to reject it.
std::size_t partIndex(const char* key)
{
    for (std::size_t i = 0; i < kPartCount; ++i)
        if (std::string_view(kMappingParts[i].key) == key)
            return i;
    return kPartCount;
}

} // namespace

// Gives empty text for 0 and for codes it does not know, and remap then stores no reason.
std::string mappingFailureReason(std::int64_t code)
{
    switch (code) {
    case 10001:
        return localized("No Room");
    case 10002:
        return localized("Destination Exists");
    case 10003:
        return localized("Destination does not exist");
    case 10004:
        return localized("Source does not exist");
    default:
        return {};
    }
}

MappingSession::MappingSession(RootTasks& tasks, MappingProgress& progress, std::uint32_t runningUserId)
    : m_tasks(tasks), m_progress(progress), m_runningUserId(runningUserId)
{
}

void MappingSession::setKeepvaults(bool hasGlobal, std::vector<std::string> userKeepvaults)
{
    m_hasGlobalKeepvault = hasGlobal;
    // Empty names are dropped so that a row with an empty short name cannot match one in
    // validateMenuItem.
    std::erase(userKeepvaults, std::string());
    m_userKeepvaults = std::move(userKeepvaults);
}

bool MappingSession::getUsersMappings()
{
    Array records;
    const std::uint32_t code = m_tasks.getMappings(&records);
    if (code != kQSXPrivilegeReturnSuccess)
        return false;
    const std::string me = std::to_string(m_runningUserId);
    // Collected aside and moved in at the end, so a failed request leaves the present rows and
    // their edits untouched.
    std::vector<UserMapping> rows;
    for (const Value& value : records) {
        const Dictionary* record = value.dictionary();
        // The account running the application is left out of the rows. The IDs are compared as
        // text, 501 as "501".
        if (!record || stringOf(*record, kQSXMappingUniqueIDKey) == me)
            continue;
        rows.emplace_back(*record);
    }
    m_rows = std::move(rows);
    m_didMapFetch = true;
    return true;
}

// Keeps the selection within the new rows: index 4 with three rows becomes 2, no selection becomes
// 0, and with no rows it is cleared. A failed fetch is not reported; the old rows then stay and
// the result is still true.
bool MappingSession::buildComponentPaths(std::optional<std::size_t>* selected)
{
    const std::size_t wanted = selected && *selected ? **selected : 0;
    getUsersMappings();
    if (selected) {
        if (m_rows.empty())
            selected->reset();
        else
            *selected = std::min(wanted, m_rows.size() - 1);
    }
    return true;
}

// Asks the daemon afresh and leaves m_rows alone, so unsent edits do not count and the running
// user is included. nullopt means the request failed, an empty list that nobody matched.
std::optional<std::vector<std::string>> MappingSession::usersMappedToKeepvault()
{
    Array records;
    std::vector<std::string> names;
    if (m_tasks.getMappings(&records) != kQSXPrivilegeReturnSuccess)
        return std::nullopt;
    for (const Value& value : records)
        if (const Dictionary* record = value.dictionary(); record && mapsIntoOwnKeepvault(*record))
            names.push_back(stringOf(*record, kQSXMappingShortNameKey));
    return names;
}

// With no rows the default enabling is returned; nullopt means that there are rows but no usable
// selection.
std::optional<MappingEnabling> MappingSession::enabling(std::optional<std::size_t> selected) const
{
    MappingEnabling enabling;
    if (m_rows.empty())
        return enabling;
    if (!selected || *selected >= m_rows.size() || m_rows[*selected].mapping().empty())
        return std::nullopt;
    const UserMapping& row = m_rows[*selected];
    const bool thawed = !m_frozen;
    const bool partial = row.isPartiallyMapped() && thawed;
    enabling.homeMenu = thawed;
    const bool library = row.partEnabled("_iLibraryLocation");
    const bool bookmarks
        = row.partEnabled("_iSafariBookmarksLocation") || row.partEnabled("_iFirefoxBookmarksLocation");
    for (std::size_t i = 0; i < kPartCount; ++i) {
        const std::string key = kMappingParts[i].key;
        bool on = partial;
        // Library and the bookmarks exclude each other: a ticked bookmark part disables the
        // Library box, and a ticked Library disables both bookmark boxes. The two bookmark parts
        // can be ticked together.
        if (key == "_iLibraryLocation")
            on = partial && !bookmarks;
        else if (key == "_iSafariBookmarksLocation" || key == "_iFirefoxBookmarksLocation")
            on = partial && !library;
        enabling.checkBox[i] = on;
        // A part's menu also needs its own tick, while the box needs only a partially mapped,
        // unfrozen row.
        enabling.partMenu[i] = partial && row.partEnabled(key);
    }
    return enabling;
}

bool MappingSession::validateMenuItem(std::optional<std::size_t> selected, const std::string& value) const
{
    const UserMapping* row = selected && *selected < m_rows.size() ? &m_rows[*selected] : nullptr;
    if (value == kMappingGlobalKeepvault)
        return m_hasGlobalKeepvault;
    // Requires a Keepvault named after the row's user, so without a valid selection the item is
    // off.
    if (value == kMappingUserKeepvault)
        return row
            && std::find(m_userKeepvaults.begin(), m_userKeepvaults.end(), row->shortName()) != m_userKeepvaults.end();
    if (value == kMappingPartially) {
        if (!row)
            return true;
        if (row->isMobile())
            return false;
        return row->canBePartiallyMapped();
    }
    return true;
}

void MappingSession::edited()
{
    m_userMappingChanged = true;
    if (m_markWindowEdited)
        m_markWindowEdited();
}

void MappingSession::homeChanged(std::size_t row, const std::string& value)
{
    if (row >= m_rows.size())
        return;
    UserMapping& mapping = m_rows[row];
    mapping.setDisplayedHome(value);
    // Part places left over from a partial mapping would still count as differences in
    // isEqualToOriginal, so they are cleared together with their ticks.
    if (!mapping.isPartiallyMapped())
        for (const MappingPart& part : kMappingParts) {
            mapping.setDisplayedPart(part.key, kMappingNotMapped);
            mapping.setPartEnabled(part.key, false);
        }
    edited();
}

void MappingSession::partToggled(std::size_t row, const std::string& key, bool on)
{
    if (row >= m_rows.size() || partIndex(key.c_str()) == kPartCount)
        return;
    UserMapping& mapping = m_rows[row];
    // Ticking alone picks no destination. Until partMenuChanged sets one, moveRequest uses the
    // boot location for the part.
    mapping.setPartEnabled(key, on);
    const auto reset = [&mapping](const char* other) {
        mapping.setDisplayedPart(other, kMappingNotMapped);
        mapping.setPartEnabled(other, false);
    };
    if (on) {
        // The bookmarks live inside Library: Library moves whole, or the bookmarks alone.
        if (key == "_iLibraryLocation") {
            reset("_iSafariBookmarksLocation");
            reset("_iFirefoxBookmarksLocation");
        } else if (key == "_iSafariBookmarksLocation" || key == "_iFirefoxBookmarksLocation") {
            reset("_iLibraryLocation");
        }
    } else {
        mapping.setDisplayedPart(key, kMappingNotMapped);
    }
    edited();
}

void MappingSession::partMenuChanged(std::size_t row, const std::string& key, const std::string& value)
{
    if (row >= m_rows.size())
        return;
    m_rows[row].setDisplayedPart(key, value);
    edited();
}

void MappingSession::mapUsersPerhaps()
{
    if (m_frozen || !m_readPlan)
        return;
    const auto plist = m_readPlan();
    if (!plist)
        return;
    const MappingPlan plan = parseMappingPlan(*plist);
    // The plan is applied to freshly fetched rows, so edits made before are replaced when the
    // fetch succeeds.
    buildComponentPaths();
    std::vector<std::string> volumeNames;
    for (const MappingVolume& volume : m_volumes)
        volumeNames.push_back(volume.name);
    bool any = false;
    for (UserMapping& row : m_rows) {
        const auto home = plannedHome(plan, row, volumeNames);
        // Only a home that is not there yet: a plan carried out proposes nothing again.
        if (home && row.homeFolder() != home) {
            row.setHomeFolder(home);
            any = true;
        }
    }
    m_didMapFetch = true;
    // Marks the window directly instead of through edited(), so proposals from the plan do not set
    // m_userMappingChanged.
    if (any && m_markWindowEdited)
        m_markWindowEdited();
}

void MappingSession::moveUsers()
{
    if (!m_didMapFetch)
        return;
    // Compares the rows rather than relying on m_userMappingChanged, so an edit that was taken
    // back sends nothing and keeps the earlier results.
    const bool changed
        = std::any_of(m_rows.begin(), m_rows.end(), [](const UserMapping& row) { return !row.isEqualToOriginal(); });
    if (changed) {
        m_results.clear();
        const std::int64_t code = remap();
        if (!isRefusedOrCancelled(code))
            m_mappedSomeone = true;
    }
    m_userMappingChanged = false;
    // Fetches even after a refusal, so that the rows show the places the daemon reports now.
    buildComponentPaths();
}

std::int64_t MappingSession::remap()
{
    m_progress.showUser({}, Value(), 0);
    // Requests are gathered before the first is sent, because the progress step needs their
    // number. The pointers refer into m_rows, which must not be rebuilt while the loop runs.
    std::vector<std::pair<UserMapping*, Dictionary>> moves;
    for (UserMapping& row : m_rows)
        if (auto request = row.moveRequest()) {
            (*request)[kQSXMappingShortNameKey] = row.shortName();
            if (const Value* gid = find(row.mapping(), kQSXMappingPrimaryGroupIDKey))
                (*request)[kQSXMappingPrimaryGroupIDKey] = *gid;
            moves.emplace_back(&row, std::move(*request));
        }
    double progress = 0;
    for (auto& [row, request] : moves) {
        char text[512];
        std::snprintf(text, sizeof text, localized("Mapping User \"%s\".").c_str(), row->longName().c_str());
        const Value* picture = find(row->mapping(), kQSXMappingUserIconKey);
        m_progress.showUser(text, picture ? *picture : Value(), progress);
        // No result from the daemon is no success: the move may not have happened.
        const std::int64_t code = m_tasks.doMappings(request).value_or(kQSXPrivilegeReturnNoReply);
        // A refusal or cancel stops the remaining users as well. Other failures are recorded for
        // their user, and the loop goes on.
        if (isRefusedOrCancelled(code)) {
            m_progress.closeProgress();
            return code;
        }
        Dictionary& mapping = row->mapping();
        mapping[kMappingMappedKey] = code == 0;
        if (const std::string reason = mappingFailureReason(code); !reason.empty())
            mapping[kMappingReasonKey] = reason;
        // Stored apart from the rows, which the fetch after the move replaces.
        m_results.emplace_back(mapping);
        // The value shown is the share finished before a user starts: four users are shown at 0,
        // 25, 50 and 75.
        progress += 100.0 / static_cast<double>(moves.size());
    }
    m_progress.closeProgress();
    // 0 means the run reached its end; whether a single user's move succeeded is found in
    // m_results.
    return 0;
}

} // namespace qsx::control

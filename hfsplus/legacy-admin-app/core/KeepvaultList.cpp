/*
 * Keeps an editable copy of the Keepvaults from the data block and carries the collected edits out
 * through the task daemon. Add, delete and resize change that copy in memory, with a status on
 * each entry for work still to do; deleted entries that have an image wait in a separate list.
 * applyChanges then works through deletions, creations and resizes, and afterwards publishes the
 * list and settings for the settings window to write. Call didLoad before the two setters, because
 * it empties what they fill. While the system is frozen, the button actions and Apply do nothing.
 */
#include "hfsplus/legacy-admin-app/core/KeepvaultList.h"

#include "hfsplus/legacy-admin-app/core/Strings.h"
#include "hfsplus/legacy-admin-app/core/UserManagement.h"

#include <algorithm>
#include <cstdio>

namespace qsx::control {

namespace {

constexpr std::uint64_t kGlobalType = 0;
constexpr std::uint64_t kUserType = 100;

// A missing key or a value of another type reads as 0. That is also the value of the global type
// and of the "existing" status, so an entry without these keys is treated as both.
std::uint64_t number(const Dictionary& entry, const char* key)
{
    const Value* value = find(entry, key);
    return value && value->isNumber() ? value->uint64Value() : 0;
}

bool flag(const Dictionary& entry, const char* key)
{
    const Value* value = find(entry, key);
    return value && value->boolValue();
}

// The name that identifies an entry throughout: lookups, selections, daemon results and volume
// names all use "_keepvaultName", not the display name in "_name".
std::string nameOf(const Dictionary& entry) { return stringOf(entry, "_keepvaultName"); }

// Builds the global entry with its fixed identity; only status and size vary. Its "_type" of 0 is
// what later sends it to m_globalKV instead of the user list.
Dictionary globalEntry(std::uint64_t status, std::uint64_t size)
{
    return Dictionary {
        { "_type", kGlobalType },
        { "_name", "Global Keepvault" },
        { "_keepvaultName", kGlobalKeepvaultName },
        { "_status", status },
        { "_size", size },
        { "dsAttrTypeStandard:UniqueID", "0" },
        { "dsAttrTypeStandard:PrimaryGroupID", "80" },
    };
}

// The reason shown beside a Keepvault whose task failed.
std::string reasonFor(std::uint32_t code)
{
    switch (code) {
    case kQSXPrivilegeReturnNotAuthorized:
        return localized("Not Authorized");
    case kQSXPrivilegeReturnCancelled:
        return localized("User Cancelled");
    case kQSXPrivilegeReturnMalformed:
        return localized("Size too Small");
    default:
        return localized("Failed");
    }
}

// Separates "the user or the system said no" from an ordinary failure. On these codes applyChanges
// stops asking the daemon, while any other failure is recorded for that one entry and the work
// goes on.
bool refusedOrCancelled(std::uint32_t code)
{
    return code == kQSXPrivilegeReturnNotAuthorized || code == kQSXPrivilegeReturnCancelled;
}

} // namespace

// The unit changes at 1000: 999 gives "999 MB" and 1500 gives "1.50 GB" with the unlocalized
// formats. Translations must keep the same conversion specifiers, since the localized text is used
// as the format string.
std::string keepvaultSizeText(std::uint64_t megabytes)
{
    char text[64];
    if (megabytes < 1000)
        std::snprintf(text, sizeof text, localized("%u MB").c_str(), static_cast<unsigned>(megabytes));
    else
        std::snprintf(text, sizeof text, localized("%.2f GB").c_str(), static_cast<double>(megabytes) / 1000.0);
    return text;
}

double keepvaultFieldValue(std::uint64_t megabytes, int units)
{
    return units == 1 ? static_cast<double>(megabytes) / 1000.0 : static_cast<double>(megabytes);
}

// The reverse of keepvaultFieldValue: 1.5 with units 1 gives 1500. Negative input becomes 0 before
// the cast, because converting a negative double to an unsigned integer is undefined. Fractions of
// a megabyte are cut, so 0.5 MB becomes 0, which checkAddedKeepvaultSize then refuses.
std::uint64_t keepvaultFieldMegabytes(double value, int units)
{
    if (value < 0)
        return 0;
    return units == 1 ? static_cast<std::uint64_t>(value * 1000.0) : static_cast<std::uint64_t>(value);
}

// Only builds the alert; showing it is left to the caller of the check.
static Alert invalidSize(const std::string& info)
{
    Alert alert;
    alert.style = AlertStyle::Critical;
    alert.message = localized("Invalid Keepvault Size");
    alert.informativeText = info;
    alert.buttons = { localized("OK") };
    return alert;
}

// Accepts 1 to 120000 MB, both ends included.
std::optional<Alert> checkAddedKeepvaultSize(std::uint64_t megabytes)
{
    if (megabytes == 0)
        return invalidSize(localized("Keepvault size must be 1 MB or greater."));
    if (megabytes > kMaxKeepvaultMegabytes)
        return invalidSize(localized("Keepvault size must be 120 GB or less."));
    return std::nullopt;
}

// Finds the smallest size that fits all selected entries, since one new size is applied to the
// whole selection. With 300 MB and 700 MB in use the minimum is 700, and largestUsed names the
// second entry for the error text.
KeepvaultResizeStart startKeepvaultResize(const Array& entries, std::uint64_t field, KeepvaultSystem& system)
{
    KeepvaultResizeStart start;
    start.entries = entries;
    for (Value& value : start.entries) {
        Dictionary* entry = value.dictionary();
        if (!entry)
            continue;
        // The first entry's name stands in until a volume with measured contents replaces it, so
        // the message has a name even when no usage could be read.
        if (start.largestUsed.empty())
            start.largestUsed = nameOf(*entry);
        // An entry still to be created has no volume to measure, so its usage is 0 and it does not
        // raise the minimum.
        if (number(*entry, "_status") == kKeepvaultCreate) {
            (*entry)["_used"] = std::uint64_t { 0 };
            continue;
        }
        const auto used = system.usedMegabytes(nameOf(*entry));
        // An unreadable volume is left without "_used" and does not affect the minimum; its usage
        // is unknown, not zero.
        if (!used)
            continue;
        (*entry)["_used"] = *used;
        // The minimum starts at 1, so an empty volume changes nothing. On a tie the later entry is
        // named.
        if (*used >= start.minimum) {
            start.minimum = *used;
            start.largestUsed = nameOf(*entry);
        }
    }
    // With a minimum of 700, a field of 500 becomes 701, 5000 stays 5000, and 200000 is lowered to
    // 120000.
    start.field = field > start.minimum ? std::min(field, kMaxKeepvaultMegabytes) : start.minimum + 1;
    return start;
}

// The minimum itself is accepted: with 700 in use, 699 is refused and 700 passes. Takes the result
// of startKeepvaultResize, so the usage is not measured again here.
std::optional<Alert> checkResizedKeepvaultSize(std::uint64_t megabytes, const KeepvaultResizeStart& start)
{
    if (megabytes < start.minimum) {
        char info[512];
        // snprintf cuts the text at the buffer's end, so a very long name or translation shortens
        // the message instead of overrunning it.
        std::snprintf(info, sizeof info,
            localized("Keepvault size must be %s or greater to contain the contents of the Keepvault \"%s\".").c_str(),
            keepvaultSizeText(start.minimum).c_str(), start.largestUsed.c_str());
        return invalidSize(info);
    }
    if (megabytes > kMaxKeepvaultMegabytes)
        return invalidSize(localized("Keepvault size must be 120 GB or less."));
    return std::nullopt;
}

// The five services are held by reference and must outlive the list. The sheet and alert callbacks
// capture `this`, so the list must in turn outlive any sheet or alert still open.
KeepvaultList::KeepvaultList(
    RootTasks& tasks, KeepvaultSystem& system, KeepvaultSheets& sheets, Prompter& prompter, SystemActions& actions)
    : m_tasks(tasks), m_system(system), m_sheets(sheets), m_prompter(prompter), m_actions(actions)
{
}

// Drops pending edits and results along with the old entries. The global settings stay until
// setGlobalKeepvault replaces them.
void KeepvaultList::didLoad(bool frozen)
{
    m_dirty = false;
    m_defaultsCreated = false;
    m_userKeepvaults.clear();
    m_userKV.clear();
    m_globalKV.reset();
    m_removed.clear();
    m_results.clear();
    m_frozen = frozen;
    m_sheets.listChanged();
}

// The global Keepvault is listed only when its flag is set and its size is not 0. The settings are
// kept whole either way, because addInitialKeepvaults reads the first-run keys from them.
void KeepvaultList::setGlobalKeepvault(const Dictionary& settings)
{
    m_globalSettings = settings;
    const std::uint64_t size = number(settings, "_gKeepvaultSize");
    if (flag(settings, "_gKeepvault") && size != 0)
        m_globalKV = globalEntry(kKeepvaultExisting, size);
    else
        m_globalKV.reset();
    m_sheets.listChanged();
}

// Keeps the stored array as it came for userKeepvaults, and builds a separate working copy for the
// table and the edits.
void KeepvaultList::setUserKeepvaults(const Array& entries)
{
    m_userKeepvaults = entries;
    m_userKV.clear();
    for (const Value& value : entries) {
        const Dictionary* stored = value.dictionary();
        if (!stored)
            continue;
        Dictionary entry = *stored;
        // Refreshes the account fields from the local directory. When the account is gone, or
        // lacks one of these keys, the stored value stays, so the entry is still listed.
        if (const auto account = m_system.account(nameOf(entry)))
            for (const char* key :
                { "_name", "dsAttrTypeStandard:UniqueID", "dsAttrTypeStandard:PrimaryGroupID", "_picturePath" })
                if (const Value* v = find(*account, key))
                    entry[key] = *v;
        m_userKV.emplace_back(std::move(entry));
    }
    m_sheets.listChanged();
}

// Returns a copy; changes made to it do not reach the list.
Array KeepvaultList::entries() const
{
    Array all = m_userKV;
    if (m_globalKV)
        all.emplace_back(*m_globalKV);
    return all;
}

// The pointer leads into the list itself, so writing through it edits the entry. It must not be
// used after m_userKV grows or shrinks or m_globalKV is reset.
Dictionary* KeepvaultList::findEntry(const std::string& name)
{
    if (m_globalKV && nameOf(*m_globalKV) == name)
        return &*m_globalKV;
    for (Value& value : m_userKV)
        if (Dictionary* entry = value.dictionary(); entry && nameOf(*entry) == name)
            return entry;
    return nullptr;
}

// Pending edits are kept when the state changes; they wait until applyChanges runs on a thawed
// system.
void KeepvaultList::setIsFrozen(bool frozen)
{
    m_frozen = frozen;
    m_sheets.listChanged();
}

// The window is told only when the mark is set. Clearing it here leaves the window's own mark
// alone.
void KeepvaultList::setIsEdited(bool edited)
{
    m_dirty = edited;
    if (edited && m_markWindowEdited)
        m_markWindowEdited();
}

void KeepvaultList::changed()
{
    setIsEdited(true);
    m_sheets.listChanged();
}

// This and the next two explain the disabled state in the table's buttons. The actions test
// m_frozen themselves and do not rely on the buttons being disabled.
std::string KeepvaultList::addButtonToolTip() const
{
    return localized(m_frozen ? "The system must be Thawed before you can add Keepvaults." : "Adds a Keepvault.");
}

std::string KeepvaultList::deleteButtonToolTip() const
{
    return localized(
        m_frozen ? "The system must be Thawed before you can delete Keepvaults." : "Deletes the selected Keepvaults.");
}

std::string KeepvaultList::resizeButtonToolTip() const
{
    return localized(
        m_frozen ? "The system must be Thawed before you can resize Keepvaults." : "Resizes the selected Keepvaults.");
}

// Takes no answer, so callers go on or return without waiting for the alert to be closed.
void KeepvaultList::showCritical(const std::string& message, const std::string& info)
{
    Alert alert;
    alert.style = AlertStyle::Critical;
    alert.message = message;
    alert.informativeText = info;
    alert.buttons = { localized("OK") };
    m_actions.beep();
    m_prompter.showAlert(alert, Modality::Sheet, [](int) {});
}

void KeepvaultList::addKeepvault()
{
    if (m_frozen)
        return;
    Array candidates;
    // Offers the system users that have no entry yet, including entries added since the last
    // Apply. Each is given the user type so that the callback below can sort the chosen ones.
    for (const Value& value : m_system.systemUsers()) {
        const Dictionary* account = value.dictionary();
        if (!account || findEntry(nameOf(*account)))
            continue;
        Dictionary candidate = *account;
        candidate["_type"] = kUserType;
        candidates.emplace_back(std::move(candidate));
    }
    if (!m_globalKV) {
        Dictionary global = globalEntry(kKeepvaultExisting, 0);
        // A candidate has no status or size yet; the add sheet supplies both for the entries that
        // are chosen.
        global.erase("_status");
        global.erase("_size");
        candidates.emplace_back(std::move(global));
    }
    if (candidates.empty()) {
        showCritical(localized("All users already have their own Keepvault created."), {});
        return;
    }
    // No value means the sheet was cancelled, and nothing is marked as edited. Otherwise the
    // chosen entries are sorted by type into the form addNewKeepvaults expects.
    m_sheets.openAdd(candidates, [this](std::optional<Array> chosen) {
        if (!chosen)
            return;
        Dictionary added;
        Array users;
        for (const Value& value : *chosen) {
            const Dictionary* entry = value.dictionary();
            if (!entry)
                continue;
            const std::uint64_t type = number(*entry, "_type");
            if (type == kGlobalType)
                added["global"] = *entry;
            else if (type == kUserType)
                users.push_back(value);
            else
                added["logging"] = *entry;
        }
        if (!users.empty())
            added["user"] = users;
        addNewKeepvaults(added);
    });
}

// Shared by the add sheet and the first-run proposal. The elements of "user" must all be
// dictionaries, because applyChanges later dereferences each one unchecked.
void KeepvaultList::addNewKeepvaults(const Dictionary& added)
{
    if (const Value* global = find(added, "global"); global && global->dictionary())
        m_globalKV = *global->dictionary();
    if (const Value* users = find(added, "user"); users && users->array()) {
        // The users are added together or not at all: with 30 listed, 2 more fit, but 3 more add
        // none. A global entry in the same call is still taken.
        if (m_userKV.size() + users->array()->size() <= kMaxUserKeepvaults)
            m_userKV.insert(m_userKV.end(), users->array()->begin(), users->array()->end());
        else
            showCritical(localized("Too many user Keepvaults"),
                localized("There can only be 32 user Keepvaults. Some user Keepvault could not be added."));
    }
    changed();
}

void KeepvaultList::removeKeepvaults(const std::vector<std::string>& selected)
{
    if (m_frozen || selected.empty())
        return;
    const std::optional<std::vector<std::string>> mappedUsers
        = m_usersMappedToKeepvault ? m_usersMappedToKeepvault() : std::vector<std::string> {};
    if (!mappedUsers) {
        // Unknown is not "none": a Keepvault that holds a user's home or folders would be lost with them.
        showCritical(localized("The Keepvault mappings could not be read."),
            localized("The selected Keepvault(s) were not deleted, as they may contain user account information."));
        return;
    }
    std::vector<std::string> mapped;
    for (const std::string& name : selected)
        if (std::find(mappedUsers->begin(), mappedUsers->end(), name) != mappedUsers->end())
            mapped.push_back(name);
    Alert alert;
    alert.style = AlertStyle::Warning;
    if (!mapped.empty()) {
        // Refused, not only warned: the Keepvault holds the user's home or folders, and deleting it
        // would lose them (and, for a home, the user's login).
        std::string names;
        // Puts each name on its own indented line: "a" and "b" give "\ta\n\tb" once the leading
        // tab is added below.
        for (const std::string& name : mapped)
            names += (names.empty() ? "" : "\n\t") + name;
        showCritical(localized("The following Keepvault(s) contain user account information. Remove mapping before "
                               "deleting the Keepvault(s)."),
            "\t" + names);
        return;
    }
    alert.message = localized("Are you sure you want to delete the selected Keepvaults?");
    alert.informativeText = localized("The contents of the deleted Keepvaults will be lost.");
    alert.buttons = { localized("Cancel"), localized("Delete") };
    m_actions.beep();
    // Button indexes follow the order of alert.buttons, so 1 is "Delete". The selection is
    // captured by value because the answer may come after this method has returned.
    m_prompter.showAlert(alert, Modality::Sheet, [this, selected](int button) {
        if (button != 1)
            return;
        for (const std::string& name : selected) {
            Dictionary* entry = findEntry(name);
            if (!entry)
                continue;
            // An entry added since the last Apply has no image yet: it only leaves the list.
            const bool created = number(*entry, "_status") != kKeepvaultCreate;
            // Copied before the erase below, which would leave `entry` pointing at a removed
            // element.
            Dictionary removed = *entry;
            removed["_status"] = std::uint64_t { kKeepvaultDelete };
            if (created)
                m_removed.emplace_back(removed);
            if (number(removed, "_type") == kGlobalType) {
                m_globalKV.reset();
                continue;
            }
            std::erase_if(
                m_userKV, [&name](const Value& v) { return v.dictionary() && nameOf(*v.dictionary()) == name; });
        }
        changed();
    });
}

void KeepvaultList::resizeKeepvaults(const std::vector<std::string>& selected)
{
    if (m_frozen || selected.empty())
        return;
    Alert alert;
    alert.style = AlertStyle::Warning;
    alert.message = localized("Restart before using the Keepvault");
    alert.informativeText = localized(
        "Before using the resized Keepvaults, click \"Apply\" to apply the changes and restart the computer.");
    alert.buttons = { localized("OK") };
    m_actions.beep();
    // The entries are looked up by name when the notice closes, and again when the size arrives,
    // so a name that has left the list in between is skipped.
    m_prompter.showAlert(alert, Modality::Sheet, [this, selected](int) {
        Array entries;
        for (const std::string& name : selected)
            if (const Dictionary* entry = findEntry(name))
                entries.emplace_back(*entry);
        if (entries.empty())
            return;
        m_sheets.openResize(entries, [this, selected](std::optional<std::uint64_t> size) {
            if (!size)
                return;
            for (const std::string& name : selected) {
                Dictionary* entry = findEntry(name);
                if (!entry)
                    continue;
                // An entry still to be created keeps that status and simply takes the new size;
                // there is no image to resize yet.
                if (number(*entry, "_status") != kKeepvaultCreate) {
                    (*entry)["_status"] = std::uint64_t { kKeepvaultResize };
                    // Keeps the size from before the first resize. Going from 1000 to 2000 and
                    // then 3000 leaves "_oldSize" at 1000, which is the image's real size and what
                    // a failed resize goes back to. It must be saved before "_size" is
                    // overwritten.
                    if (!find(*entry, "_oldSize"))
                        (*entry)["_oldSize"] = number(*entry, "_size");
                }
                (*entry)["_size"] = *size;
            }
            changed();
        });
    });
}

// Works from the first-run keys in the global settings and adds entries to be created; the images
// are made only by applyChanges.
bool KeepvaultList::addInitialKeepvaults()
{
    if (m_frozen)
        return false;
    const bool wantGlobal = flag(m_globalSettings, "_createKVOnFirstRun") && !m_globalKV;
    const bool wantUsers = flag(m_globalSettings, "_createUserKVOnFirstRun");
    Array missing;
    // The directory is searched only when user Keepvaults are wanted. Only dictionaries get into
    // `missing`, which is why the loop further down can dereference without a test.
    if (wantUsers)
        for (const Value& value : m_system.systemUsers())
            if (const Dictionary* account = value.dictionary(); account && !findEntry(nameOf(*account)))
                missing.push_back(value);
    if (!wantGlobal && missing.empty())
        return true;

    Alert alert;
    alert.style = AlertStyle::Critical;
    alert.message = localized("Adding Initial Keepvault");
    alert.informativeText = localized("Click 'Apply' to create new Keepvault(s).");
    alert.buttons = { localized("OK") };
    m_actions.beep();
    m_prompter.showAlert(alert, Modality::Application, [](int) {});

    Dictionary added;
    const std::uint64_t userSize = number(m_globalSettings, "_sizeOfUserKV");
    if (wantUsers && userSize != 0 && !missing.empty()) {
        Array users;
        for (const Value& value : missing) {
            Dictionary entry = *value.dictionary();
            entry["_type"] = kUserType;
            entry["_status"] = std::uint64_t { kKeepvaultCreate };
            entry["_size"] = userSize;
            users.emplace_back(std::move(entry));
        }
        added["user"] = users;
    }
    const std::uint64_t globalSize = number(m_globalSettings, "_gKeepvaultSize");
    if (wantGlobal && globalSize != 0)
        added["global"] = globalEntry(kKeepvaultCreate, globalSize);
    // Makes applyChanges clear the first-run keys once more before the settings are written.
    m_defaultsCreated = true;
    addNewKeepvaults(added);
    // With the keys cleared, a second call finds nothing wanted and returns true instead of
    // proposing the same entries again.
    m_globalSettings["_createUserKVOnFirstRun"] = false;
    m_globalSettings["_sizeOfUserKV"] = std::uint64_t { 0 };
    m_globalSettings["_createKVOnFirstRun"] = false;
    return false;
}

void KeepvaultList::addResult(const std::string& name, bool success, const std::string& reason)
{
    Dictionary result { { "_keepvaultName", name }, { "success", success } };
    if (!success)
        result["reason"] = reason;
    m_results.emplace_back(std::move(result));
}

// Without edits, or when frozen, it returns true at once with an empty result list. A false return
// means too little space or a refused or cancelled deletion or creation; the work still pending
// then stays in the lists, so another Apply can continue.
bool KeepvaultList::applyChanges()
{
    m_results.clear();
    if (!m_dirty || m_frozen)
        return true;

    std::uint64_t newSize = 0;
    std::uint64_t needed = 0;
    // `needed` counts what the disk must supply: a new 2000 MB image counts in full, a resize from
    // 2000 to 5000 adds 3000, and shrinking adds nothing. `newSize` counts creations alone and is
    // the base for the progress. Space that pending deletions would free is not counted.
    const auto countNeeds = [&](const Dictionary& entry) {
        const std::uint64_t status = number(entry, "_status");
        const std::uint64_t size = number(entry, "_size");
        if (status == kKeepvaultCreate) {
            newSize += size;
            needed += size;
        } else if (status == kKeepvaultResize && size > number(entry, "_oldSize")) {
            needed += size - number(entry, "_oldSize");
        }
    };
    if (m_globalKV)
        countNeeds(*m_globalKV);
    for (const Value& value : m_userKV)
        countNeeds(*value.dictionary());
    if (needed > m_system.bootVolumeFreeBytes() / 1000000) {
        showCritical(
            localized("There isn't enough free space on the boot volume to create the desired Keepvault images."),
            localized("Delete some files or make one or more desired Keepvaults smaller."));
        return false;
    }

    m_sheets.showProgress(localized("Configuring Keepvaults."));
    const auto stop = [this] {
        m_sheets.closeProgress();
        m_sheets.listChanged();
        return false;
    };

    // Deletions. One the daemon did not carry out goes back into the list as it was: its image is
    // still there.
    while (!m_removed.empty()) {
        // A copy, because the front element is erased before the entry is used again. The erase
        // comes after the refusal test, so a refused deletion stays queued.
        Dictionary entry = *m_removed.front().dictionary();
        const std::uint32_t code = m_tasks.keepvaultTask(kQSXPrivilegeCommandDeleteKeepvault, entry);
        if (refusedOrCancelled(code))
            return stop();
        m_removed.erase(m_removed.begin());
        if (code == kQSXPrivilegeReturnSuccess)
            continue;
        addResult(nameOf(entry), false, reasonFor(code));
        entry["_status"] = std::uint64_t { kKeepvaultExisting };
        if (number(entry, "_type") == kGlobalType) {
            // An entry of the same name may have been added after the deletion; it is kept, and no
            // second one is listed.
            if (!m_globalKV)
                m_globalKV = entry;
        } else if (!findEntry(nameOf(entry))) {
            m_userKV.emplace_back(std::move(entry));
        }
    }

    // Creations. One that failed is not written into the data block as an existing Keepvault.
    double progress = 0;
    // Advances by this entry's part of all new megabytes: creating 1000 and 3000 moves the bar to
    // 25 and then 100. Failed creations count too, so the bar still reaches the end.
    const auto share = [&](const Dictionary& entry) {
        if (newSize)
            progress += static_cast<double>(number(entry, "_size")) / static_cast<double>(newSize) * 100.0;
    };
    m_sheets.setProgress(localized("Configuring Keepvaults."), 0.0);
    if (m_globalKV && number(*m_globalKV, "_status") == kKeepvaultCreate) {
        m_sheets.setProgress(localized("Creating Global Keepvault."), progress);
        const std::uint32_t code = m_tasks.keepvaultTask(kQSXPrivilegeCommandCreateKeepvault, *m_globalKV);
        if (refusedOrCancelled(code))
            return stop();
        share(*m_globalKV);
        if (code == kQSXPrivilegeReturnSuccess) {
            m_globalSettings["_gKeepvaultSize"] = number(*m_globalKV, "_size");
            m_globalSettings["_gKeepvault"] = true;
            (*m_globalKV)["_status"] = std::uint64_t { kKeepvaultExisting };
        } else {
            addResult(kGlobalKeepvaultName, false, reasonFor(code));
            m_globalKV.reset();
        }
        m_sheets.setProgress(localized("Creating Global Keepvault."), progress);
    }
    // Covers both a deleted global Keepvault and one whose creation just failed, so the settings
    // do not claim an image that is not there.
    if (!m_globalKV) {
        m_globalSettings["_gKeepvaultSize"] = std::uint64_t { 0 };
        m_globalSettings["_gKeepvault"] = false;
    }
    // The index moves on only past entries that stay. After an erase the next entry has slid into
    // the same position and must be looked at there.
    for (std::size_t i = 0; i < m_userKV.size();) {
        Dictionary& entry = *m_userKV[i].dictionary();
        if (number(entry, "_status") != kKeepvaultCreate) {
            ++i;
            continue;
        }
        char text[256];
        std::snprintf(text, sizeof text, localized("Creating Keepvault for \"%s\".").c_str(), nameOf(entry).c_str());
        m_sheets.setProgress(text, progress);
        const std::uint32_t code = m_tasks.keepvaultTask(kQSXPrivilegeCommandCreateKeepvault, entry);
        if (refusedOrCancelled(code))
            return stop();
        share(entry);
        if (code == kQSXPrivilegeReturnSuccess) {
            entry["_status"] = std::uint64_t { kKeepvaultExisting };
            ++i;
        } else {
            // Must come before the erase, since `entry` refers to the element being removed.
            addResult(nameOf(entry), false, reasonFor(code));
            m_userKV.erase(m_userKV.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }

    // Resizes, in list order; once one was refused or cancelled the rest are not asked.
    std::uint32_t code = 0;
    // Uses the last daemon code from the enclosing scope. After a refusal, the remaining entries
    // skip the daemon but still get their old size back and a result with the same reason. Unlike
    // deletions and creations, resizes report successes as well.
    const auto resize = [&](Dictionary& entry) {
        if (number(entry, "_status") != kKeepvaultResize)
            return;
        if (!refusedOrCancelled(code)) {
            char text[256];
            std::snprintf(
                text, sizeof text, localized("Resizing Keepvault for \"%s\".").c_str(), nameOf(entry).c_str());
            m_sheets.setProgress(text, std::nullopt);
            code = m_tasks.keepvaultTask(kQSXPrivilegeCommandResizeKeepvault, entry);
        }
        if (code == kQSXPrivilegeReturnSuccess) {
            // The global size is also stored in the settings, which the settings window writes
            // separately from the user list, so both must be updated.
            if (number(entry, "_type") == kGlobalType)
                m_globalSettings["_gKeepvaultSize"] = number(entry, "_size");
        } else {
            entry["_size"] = number(entry, "_oldSize");
        }
        entry["_status"] = std::uint64_t { kKeepvaultExisting };
        entry.erase("_oldSize");
        addResult(nameOf(entry), code == kQSXPrivilegeReturnSuccess, reasonFor(code));
    };
    for (Value& value : m_userKV)
        resize(*value.dictionary());
    if (m_globalKV)
        resize(*m_globalKV);

    // Published only here, after all three stages, so a stopped Apply leaves userKeepvaults as it
    // was.
    m_userKeepvaults = m_userKV;
    if (m_defaultsCreated) {
        m_globalSettings["_createUserKVOnFirstRun"] = false;
        m_globalSettings["_sizeOfUserKV"] = std::uint64_t { 0 };
        m_globalSettings["_createKVOnFirstRun"] = false;
    }
    m_sheets.closeProgress();
    m_sheets.listChanged();
    return true;
}

} // namespace qsx::control

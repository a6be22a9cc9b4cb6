/*
 * Keeps the schedules as dictionaries and carries a status in each, which decides what the next
 * write sends. Reading marks entries as read; edit and setActive turn them into changed, while add
 * and importSchedules make new ones. Entries the driver knows move to m_deleted when they are
 * removed. writeToDriver then sends deletions, edits and additions and settles the status of those
 * accepted. The rest turns entries into the texts and icons of the list and into the form for
 * export.
 */
#include "hfsplus/legacy-admin-app/core/ScheduleList.h"

#include "hfsplus/legacy-admin-app/core/Formatters.h"
#include "hfsplus/legacy-admin-app/core/Strings.h"

#include "QSXClientLib.h"
#include "QSXDataObject.h"

#include "platform/core/Errors.h"

#include <QLocale>
#include <QTime>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace qsx::control {

namespace {

// Null when the key is missing; the pointer is into the dictionary's own value.
const std::string* listString(const Dictionary& d, const char* key)
{
    const Value* v = find(d, key);
    return v ? v->string() : nullptr;
}

bool listFlag(const Dictionary& d, const char* key)
{
    const Value* v = find(d, key);
    return v && v->boolValue();
}

// A missing number reads as 0, so a schedule without a start time shows as starting at midnight.
std::uint64_t listNumber(const Dictionary& d, const char* key)
{
    const Value* v = find(d, key);
    return v ? v->uint64Value() : 0;
}

int listStatus(const Dictionary& d) { return static_cast<int>(listNumber(d, kScheduleStatusKey)); }

// Fills the first "%@" only.
std::string listFormat(const std::string& pattern, const std::string& a)
{
    std::string out = pattern;
    if (auto at = out.find("%@"); at != std::string::npos)
        out.replace(at, 2, a);
    return out;
}

// Fills the "%@" places from left to right, one argument each. Arguments left over are dropped,
// and places left over stay in the text.
std::string listFormatAll(std::string pattern, const std::vector<std::string>& args)
{
    std::size_t from = 0;
    for (const std::string& arg : args) {
        const auto at = pattern.find("%@", from);
        if (at == std::string::npos)
            break;
        pattern.replace(at, 2, arg);
        // Goes on behind the inserted text, so that a "%@" in a schedule's name is not taken for
        // the next place. A name "A%@" put in at position 1 moves the search to 4.
        from = at + arg.size();
    }
    return pattern;
}

// The uuid is left out because the caller pairs the records by it. The texts are compared over
// their whole arrays, so bytes behind the end of a text count too; this works only because
// scheduleRecord starts from a zeroed record.
bool sameRecordContent(const QSXScheduleItem& a, const QSXScheduleItem& b)
{
    return a.warningMinutes == b.warningMinutes && a.dayOfWeek == b.dayOfWeek && a.startHour == b.startHour
        && a.startMinute == b.startMinute && a.endHour == b.endHour && a.endMinute == b.endMinute
        && a.active == b.active && a.onceOnly == b.onceOnly && a.installUpdates == b.installUpdates
        && a.takeOverMachine == b.takeOverMachine && a.shutdownAfter == b.shutdownAfter
        && std::memcmp(a.name, b.name, sizeof a.name) == 0 && std::memcmp(a.message, b.message, sizeof a.message) == 0
        && std::memcmp(a.scriptName, b.scriptName, sizeof a.scriptName) == 0;
}

// Passes the calls on to the client library. Changes carry the login's user and password, reading
// goes without.
class ClientLibraryScheduleDriver final : public ScheduleDriver {
public:
    int readSchedules(Array* schedules) override
    {
        // The list is handed over whatever the code says, so after a failure the caller gets what
        // the object holds at that point.
        QSXScheduleObject object;
        const int code = object.readFromDriver();
        *schedules = object.schedules();
        return code;
    }
    int readBlock(QSXSchedule* block) override { return QSXClientScheduleRead(block); }
    int addSchedule(const Credentials& login, const QSXScheduleItem& item) override
    {
        return QSXClientScheduleAdd(login.user().c_str(), login.password().c_str(), &item);
    }
    int editSchedule(const Credentials& login, const QSXScheduleItem& item) override
    {
        return QSXClientScheduleEdit(login.user().c_str(), login.password().c_str(), &item);
    }
    int deleteSchedule(const Credentials& login, const QSXScheduleItem& item) override
    {
        return QSXClientScheduleDelete(login.user().c_str(), login.password().c_str(), &item);
    }
};

} // namespace

std::shared_ptr<ScheduleDriver> makeClientLibraryScheduleDriver()
{
    return std::make_shared<ClientLibraryScheduleDriver>();
}

// Zeroed first, so that fields the fill leaves alone, and the bytes behind short texts, are equal
// in two records with the same content.
QSXScheduleItem scheduleRecord(const Dictionary& entry)
{
    QSXScheduleItem item {};
    qsxScheduleItemFill(entry, &item);
    return item;
}

QString scheduleTimeFormat()
{
    // Schedules are set to the minute: a locale whose short style carries seconds shows none here.
    QString format = QLocale().timeFormat(QLocale::ShortFormat);
    // "HH:mm:ss" becomes "HH:mm", and "HH.mm.ss" becomes "HH.mm".
    format.remove(QStringLiteral(":ss")).remove(QStringLiteral(".ss"));
    return format;
}

// Minutes after midnight: 780 is 13:00 in a 24-hour locale. A number that is no time of day gives
// an empty text.
std::string scheduleTimeText(std::uint64_t minutes)
{
    const auto time = minutesToTime(minutes);
    if (!time)
        return {};
    return QLocale().toString(*time, scheduleTimeFormat()).toStdString();
}

// The four places are filled by position: name, start, end, days. A translation has to keep them
// in this order. A schedule without a name leaves the quotes empty.
std::string scheduleConflictText(const Dictionary& other)
{
    const std::string* name = listString(other, kScheduleItemNameKey);
    return listFormatAll(
        localized("This schedule conflicts with \"%@\" that runs from %@ to %@ on %@. Two schedules have "
                  "to be at least 10 minutes apart."),
        { name ? *name : std::string(), ScheduleList::startText(other), ScheduleList::endText(other),
            ScheduleList::daysText(other) });
}

// The prompter and the editor are kept by reference and must outlive the list; the driver is
// shared.
ScheduleList::ScheduleList(std::shared_ptr<ScheduleDriver> driver, Prompter& prompter, ScheduleEditorRunner& editor)
    : m_driver(std::move(driver)), m_prompter(prompter), m_editor(editor)
{
}

// Tells the view to show the list again; this says nothing about whether there is something to
// save.
void ScheduleList::changed()
{
    if (m_listChanged)
        m_listChanged();
}

// Marks unsaved changes by the user. Kept apart from changed because reading and importing replace
// the list without calling it.
void ScheduleList::edited()
{
    if (m_markEdited)
        m_markEdited();
}

// Replaces only the visible list; deletions waiting in m_deleted stay.
void ScheduleList::setSchedules(Array schedules)
{
    m_schedules = std::move(schedules);
    changed();
}

// Gives the row order as indexes into m_schedules, which itself is not moved: names "b", "a" give
// 1, 0. A row picked in the view has to go through this before its index is used here.
std::vector<std::size_t> ScheduleList::displayOrder() const
{
    std::vector<std::size_t> order(m_schedules.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // An entry without a name compares as an empty one.
    auto nameOf = [this](std::size_t i) {
        const Dictionary* d = m_schedules[i].dictionary();
        const std::string* name = d ? listString(*d, kScheduleItemNameKey) : nullptr;
        return name ? QString::fromStdString(*name) : QString();
    };
    // Stable, so that schedules with equal names keep their order from one call to the next.
    std::stable_sort(order.begin(), order.end(),
        [&](std::size_t a, std::size_t b) { return QString::localeAwareCompare(nameOf(a), nameOf(b)) < 0; });
    return order;
}

// The list is replaced even when the code reports a failure, by whatever the driver handed over.
// Marked as read, an entry is not sent back by the next write.
int ScheduleList::readFromDriver()
{
    Array read;
    const int code = m_driver->readSchedules(&read);
    for (Value& value : read)
        if (Dictionary* entry = value.dictionary())
            (*entry)[kScheduleStatusKey] = static_cast<int>(kScheduleAsRead);
    setSchedules(std::move(read));
    return code;
}

// Returns the first error but does not stop at it, so one refused schedule does not keep the
// others from being written. The flag tells whether the stored schedules were to change, even if
// the driver then refused.
int ScheduleList::writeToDriver(const Credentials& login, bool* changedFlag)
{
    *changedFlag = false;
    int result = 0;
    // Later errors do not replace the first one.
    auto keepFirst = [&result](int code) {
        if (result == 0 && code != 0)
            result = code;
    };

    // A deletion the driver refused stays pending; one it no longer finds is done.
    Array stillDeleted;
    // Deletions go first. An imported schedule can carry the uuid of one it replaces; sent the
    // other way round, the deletion would name the uuid just added.
    for (Value& value : m_deleted) {
        const Dictionary* entry = value.dictionary();
        // An entry with another status is not sent and also drops out of m_deleted.
        if (!entry || listStatus(*entry) != kScheduleDeleted)
            continue;
        *changedFlag = true;
        const int code = m_driver->deleteSchedule(login, scheduleRecord(*entry));
        if (code != 0 && code != kIOReturnNotFound) {
            keepFirst(code);
            // Keeps its deleted status, so the next write takes it up again.
            stillDeleted.push_back(value);
        }
    }
    m_deleted = std::move(stillDeleted);

    // Starts out empty, so that there is nothing to compare with if the read fills in nothing.
    QSXSchedule block {};
    // Read after the deletions but before the edits, so the comparison below sees the records as
    // they were before this write touched them. A failed read is reported, yet the writing goes
    // on.
    const int readCode = m_driver->readBlock(&block);
    keepFirst(readCode);
    // The count comes from the block itself and is held to the size of its array before it bounds
    // the loop.
    const int stored = std::min<int>(block.numberOfSchedules, kQSXMaxSchedules);

    for (Value& value : m_schedules) {
        Dictionary* entry = value.dictionary();
        if (!entry)
            continue;
        const QSXScheduleItem record = scheduleRecord(*entry);
        // One difference is enough, so the comparison stops once the flag is set.
        if (!*changedFlag) {
            // Compares content and not status: an entry edited back to its stored form is still
            // sent below but does not raise the flag. An entry with no stored record of its uuid
            // is passed over here.
            for (int i = 0; i < stored; ++i)
                if (std::memcmp(block.schedules[i].uuid, record.uuid, sizeof record.uuid) == 0
                    && !sameRecordContent(block.schedules[i], record))
                    *changedFlag = true;
        }
        // Stays 0 for entries marked as read, which are not sent at all.
        int code = 0;
        const int status = listStatus(*entry);
        if (status == kScheduleChanged) {
            code = m_driver->editSchedule(login, record);
        } else if (status == kScheduleNew) {
            *changedFlag = true;
            code = m_driver->addSchedule(login, record);
        }
        // What the driver refused keeps its status, to be sent again at the next write.
        if (code == 0)
            (*entry)[kScheduleStatusKey] = static_cast<int>(kScheduleAsRead);
        keepFirst(code);
    }
    return result;
}

void ScheduleList::add()
{
    // Checked before the editor opens, so nobody fills in a schedule that cannot be kept.
    if (m_schedules.size() >= kScheduleListLimit) {
        Alert alert;
        alert.message = localized("Maximum number of schedules reached.");
        alert.informativeText = localized("You can only add up to 10 schedules.");
        alert.buttons = { localized("OK") };
        m_prompter.showAlert(alert, Modality::Sheet, [](int) {});
        return;
    }
    // The null pointer asks the editor for a new schedule.
    m_editor.run(localized("Add Schedule"), nullptr, m_schedules, [this](std::optional<Dictionary> result) {
        if (!result)
            return;
        Dictionary entry = std::move(*result);
        // New means the driver does not have it yet, so the next write adds it instead of editing
        // it.
        entry[kScheduleStatusKey] = static_cast<int>(kScheduleNew);
        m_schedules.push_back(std::move(entry));
        edited();
        changed();
    });
}

// Hands the editor a copy and puts the result back by uuid. Cancelling, or closing with nothing
// changed, leaves the status alone and marks nothing as edited.
void ScheduleList::edit(std::size_t index)
{
    if (index >= m_schedules.size() || !m_schedules[index].dictionary())
        return;
    // A copy, because the callback compares with it later, when the row may have changed or gone.
    const Dictionary original = *m_schedules[index].dictionary();
    const std::string uuid
        = listString(original, kScheduleItemUUIDKey) ? *listString(original, kScheduleItemUUIDKey) : "";
    m_editor.run(
        localized("Edit Schedule"), &original, m_schedules, [this, uuid, original](std::optional<Dictionary> result) {
            if (!result || *result == original)
                return;
            // The row may have moved while the editor was open: find it by its uuid.
            for (Value& value : m_schedules) {
                Dictionary* entry = value.dictionary();
                const std::string* id = entry ? listString(*entry, kScheduleItemUUIDKey) : nullptr;
                if (!id || *id != uuid)
                    continue;
                Dictionary updated = std::move(*result);
                // Only an entry marked as read becomes changed. A new one stays new, since the
                // driver could not edit a schedule it was never given.
                if (listStatus(updated) == kScheduleAsRead)
                    updated[kScheduleStatusKey] = static_cast<int>(kScheduleChanged);
                *entry = std::move(updated);
                edited();
                changed();
                return;
            }
        });
}

// Works in two steps: the uuids are collected now, the rows removed once the alert is answered.
// Indexes out of range and rows without a uuid are passed over.
void ScheduleList::remove(std::vector<std::size_t> indexes)
{
    if (indexes.empty())
        return;
    Alert alert;
    alert.message = localized("Do you want to delete the selected schedule?");
    alert.buttons = { localized("Delete"), localized("Cancel") };
    // The uuids, since the list may change while the alert is up.
    std::vector<std::string> uuids;
    for (std::size_t index : indexes)
        if (index < m_schedules.size())
            if (const Dictionary* entry = m_schedules[index].dictionary())
                if (const std::string* id = listString(*entry, kScheduleItemUUIDKey))
                    uuids.push_back(*id);
    m_prompter.showAlert(alert, Modality::Sheet, [this, uuids](int button) {
        if (button != 0)
            return;
        Array kept;
        bool removed = false;
        for (Value& value : m_schedules) {
            Dictionary* entry = value.dictionary();
            const std::string* id = entry ? listString(*entry, kScheduleItemUUIDKey) : nullptr;
            // Rows that are not to go are moved over in their order, including any without a uuid.
            if (!id || std::find(uuids.begin(), uuids.end(), *id) == uuids.end()) {
                kept.push_back(std::move(value));
                continue;
            }
            removed = true;
            const int status = listStatus(*entry);
            // The driver knows only these two kinds, so only they need a deletion sent. A new
            // schedule that was never written simply disappears.
            if (status == kScheduleAsRead || status == kScheduleChanged) {
                (*entry)[kScheduleStatusKey] = static_cast<int>(kScheduleDeleted);
                m_deleted.push_back(std::move(value));
            }
        }
        m_schedules = std::move(kept);
        if (removed)
            edited();
        // Called even if nothing matched, as the list was rebuilt either way.
        changed();
    });
}

// False means that the switch was not accepted, either for a bad index or for a conflict with
// another schedule.
bool ScheduleList::setActive(std::size_t index, bool on)
{
    if (index >= m_schedules.size() || !m_schedules[index].dictionary())
        return false;
    Dictionary& entry = *m_schedules[index].dictionary();
    // Set before the overlap check, which is given this entry as it would be when switched.
    entry[kScheduleItemActivateScheduleKey] = on;
    if (const Value* other = qsxScheduleOverlap(m_schedules, entry)) {
        const Dictionary conflicting = other->dictionary() ? *other->dictionary() : Dictionary {};
        // On a conflict the schedule ends up inactive, and its status is not touched.
        entry[kScheduleItemActivateScheduleKey] = false;
        Alert alert;
        alert.message = localized("Schedule conflicts.");
        alert.informativeText = scheduleConflictText(conflicting);
        alert.buttons = { localized("OK") };
        // The list is shown again first, so the row has its inactive state back when the alert
        // appears.
        changed();
        m_prompter.showAlert(alert, Modality::Sheet, [](int) {});
        return false;
    }
    // As in edit, a new entry keeps its status and goes out as an addition.
    if (listStatus(entry) == kScheduleAsRead)
        entry[kScheduleStatusKey] = static_cast<int>(kScheduleChanged);
    edited();
    changed();
    return true;
}

// Copies only the keys listed here, so the status, which concerns this list and driver alone, does
// not get into the export. Keys an entry lacks are left out and not filled in.
Array ScheduleList::exportSchedules() const
{
    static const char* const kKeys[] = { kScheduleItemNameKey, kScheduleItemStartTimeKey, kScheduleItemEndTimeKey,
        kScheduleItemDayOfWeekKey, kScheduleItemActivateScheduleKey, kScheduleItemOnceOnlyKey,
        kScheduleItemInstallUpdatesKey, kScheduleItemShutdownAfterKey, kScheduleItemTakeoverMachineKey,
        kScheduleItemWarnUserKey, kScheduleItemMessageKey, kScheduleItemWarningMinutesKey, kScheduleItemUUIDKey };
    Array out;
    for (const Value& value : m_schedules) {
        const Dictionary* entry = value.dictionary();
        if (!entry)
            continue;
        Dictionary exported;
        for (const char* key : kKeys)
            if (const Value* v = find(*entry, key))
                exported[key] = *v;
        // The run-script flag itself is not exported: the presence of a name stands for it. With
        // the flag off, a name still stored is left out, because importSchedules would read it as
        // switched on.
        if (listFlag(*entry, kScheduleItemRunScriptKey))
            if (const Value* v = find(*entry, kScheduleItemScriptNameKey))
                exported[kScheduleItemScriptNameKey] = *v;
        out.push_back(std::move(exported));
    }
    return out;
}

// Replaces the whole list. What the driver already has is queued for deletion, and what was new
// and unwritten is dropped with the old list.
void ScheduleList::importSchedules(const Array& schedules)
{
    for (Value& value : m_schedules) {
        Dictionary* entry = value.dictionary();
        if (!entry)
            continue;
        const int status = listStatus(*entry);
        if (status == kScheduleAsRead || status == kScheduleChanged) {
            (*entry)[kScheduleStatusKey] = static_cast<int>(kScheduleDeleted);
            // Leaves an emptied value in m_schedules, which is harmless only because setSchedules
            // replaces the list at the end.
            m_deleted.push_back(std::move(value));
        }
    }
    Array imported;
    for (const Value& value : schedules) {
        const Dictionary* source = value.dictionary();
        if (!source)
            continue;
        Dictionary entry = *source;
        const std::string* script = listString(entry, kScheduleItemScriptNameKey);
        // The counterpart of the export: a script name of "a.sh" switches the flag on, a missing
        // or empty one off, whatever the source says.
        entry[kScheduleItemRunScriptKey] = script && !script->empty();
        // New even when the uuid is known, because the old entry with it has been queued for
        // deletion.
        entry[kScheduleStatusKey] = static_cast<int>(kScheduleNew);
        imported.push_back(std::move(entry));
    }
    setSchedules(std::move(imported));
}

std::string ScheduleList::frequencyText(const Dictionary& entry)
{
    return localized(listFlag(entry, kScheduleItemOnceOnlyKey) ? "Once only" : "Repeating");
}

std::string ScheduleList::daysText(const Dictionary& entry)
{
    return daysScheduled(listNumber(entry, kScheduleItemDayOfWeekKey));
}

std::string ScheduleList::startText(const Dictionary& entry)
{
    return scheduleTimeText(listNumber(entry, kScheduleItemStartTimeKey));
}

std::string ScheduleList::endText(const Dictionary& entry)
{
    return scheduleTimeText(listNumber(entry, kScheduleItemEndTimeKey));
}

// Gives the icons in a fixed order: updates, script, lockout, shutdown, warning. Each is there in
// any case, as its enabled or its disabled form.
std::array<SummaryIcon, 5> ScheduleList::summary(const Dictionary& entry)
{
    std::array<SummaryIcon, 5> icons;
    // The text for on comes in localized, since two of them have values filled in; the text for
    // off is a plain key and is localized here.
    auto pick = [](bool on, const char* onImage, std::string onTip, const char* offImage, const char* offTip) {
        return on ? SummaryIcon { onImage, std::move(onTip) } : SummaryIcon { offImage, localized(offTip) };
    };
    icons[0] = pick(listFlag(entry, kScheduleItemInstallUpdatesKey), "AppleUpdate_enabled",
        localized("Install Apple Software Updates is enabled."), "AppleUpdate_disabled",
        "Install Apple Software Updates is disabled.");
    const std::string* script = listString(entry, kScheduleItemScriptNameKey);
    // The name is filled in even when the flag is off; the text is then not used.
    icons[1] = pick(listFlag(entry, kScheduleItemRunScriptKey), "RunScript_enabled",
        listFormat(localized("Run script is enabled. The script name is \"%@\"."), script ? *script : std::string()),
        "RunScript_disabled", "Run script is disabled.");
    icons[2] = pick(listFlag(entry, kScheduleItemTakeoverMachineKey), "Lockout_enabled",
        localized("Lock out user is enabled."), "Lockout_disabled", "Lock out user is disabled.");
    icons[3] = pick(listFlag(entry, kScheduleItemShutdownAfterKey), "Shutdown_enabled",
        localized("Shutdown after maintenance is enabled."), "Shutdown_disabled",
        "Shutdown after maintenance is disabled.");
    std::string warning = localized("Show message before maintenance is enabled. The message will be displayed %d "
                                    "minutes before scheduled maintenance starts.");
    // The number is put in by hand, so a translation without "%d" just shows no number. With 5
    // stored, the text reads "displayed 5 minutes before".
    if (auto at = warning.find("%d"); at != std::string::npos)
        warning.replace(at, 2, std::to_string(listNumber(entry, kScheduleItemWarningMinutesKey)));
    icons[4] = pick(listFlag(entry, kScheduleItemWarnUserKey), "Alert_enabled", std::move(warning), "Alert_disabled",
        "Show message before maintenance is disabled.");
    return icons;
}

} // namespace qsx::control

/*
 * Turns the session's boot settings and the schedule list into one property-list dictionary and
 * back. On the way in, the panel and the drop both reach loadFile(), which reads and parses the
 * file and picks one of two importers by the keys at its root. Each importer checks the settings
 * and collects the schedules in a local array, and only then writes to the session and the list,
 * marks the session edited and runs the model-changed callback. A refusal therefore returns false
 * with the model as it was, and the caller shows the alert.
 */
#include "hfsplus/legacy-admin-app/core/ExportImport.h"

#include "hfsplus/legacy-admin-app/core/ScheduleEditor.h"
#include "hfsplus/legacy-admin-app/core/Strings.h"

#include "QSXScheduleRules.h"

#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/PropertyList.h"
#include "platform/core/Text.h"
#include "platform/core/Uuid.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace qsx::control {

namespace {

// Stands for a missing or non-numeric entry. As the largest 64-bit value it fails the upper bounds
// in the importers, so one range check refuses both absent and too large numbers.
constexpr std::uint64_t kInvalid = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kScriptNameBytes = 255;
// Leaves room in the 31-byte name record for the three-byte suffix, such as \" 01\", that
// importV10Dictionary() adds to a repeated name: 28 + 3 = 31.
constexpr std::size_t kOldNameBytes = 28;

std::uint64_t unsignedOf(const Dictionary& d, const char* key)
{
    const Value* v = find(d, key);
    return v && v->isNumber() ? v->uint64Value() : kInvalid;
}

bool isNumberAt(const Dictionary& d, const char* key)
{
    const Value* v = find(d, key);
    return v && v->isNumber();
}

// The texts of a schedule fit the driver's record.
bool textsFitRecord(const Dictionary& schedule)
{
    // An absent or non-string text passes here, since only the length is judged; sizes are in
    // bytes, not characters.
    auto fits = [&](const char* key, std::size_t bytes) {
        const Value* v = find(schedule, key);
        return !v || !v->string() || v->string()->size() <= bytes;
    };
    return fits(kScheduleItemNameKey, kScheduleNameBytes) && fits(kScheduleItemMessageKey, kScheduleMessageBytes)
        && fits(kScheduleItemScriptNameKey, kScriptNameBytes);
}

// Both importers refuse a file that lacks one of these keys as a number, so a key added here also
// shuts out files written without it.
const char* const kFlagKeys[]
    = { "hideFrozenIcon", "hideThawedIcon", "restartInsteadOfLogoff", "dontBadgeFrozenPartitions" };

} // namespace

std::optional<Dictionary> updatedSchedule(const Value& old)
{
    const Dictionary* d = old.dictionary();
    if (!d || !isNumberAt(*d, "_startTime") || !isNumberAt(*d, "_endTime") || !isNumberAt(*d, "_dayOfWeek"))
        return std::nullopt;
    const std::uint64_t start = find(*d, "_startTime")->uint64Value();
    const std::uint64_t end = find(*d, "_endTime")->uint64Value();
    const std::uint64_t day = find(*d, "_dayOfWeek")->uint64Value();
    // Minutes of the day run from 0 to 1439 and days from 0 to 6; past this check the sums below
    // cannot wrap and the shift stays within bits 1 to 7.
    if (start > 1439 || end > 1439 || day > 6)
        return std::nullopt;
    Dictionary out;
    out[kScheduleItemStartTimeKey] = start;
    // Adding 1440 lets a schedule cross midnight: start 1430 and end 5 give 15 minutes, and the
    // end is kept. Anything under 10 minutes is stretched to 10: start 1435 and end 0 give 5, so
    // the end becomes (1435 + 10) % 1440 = 5.
    const std::uint64_t duration = (end + 1440 - start) % 1440;
    out[kScheduleItemEndTimeKey] = duration >= 10 ? end : (start + 10) % 1440;
    // The old day number becomes a one-bit mask: day 0 gives 0x02 and day 6 gives 0x80.
    out[kScheduleItemDayOfWeekKey] = static_cast<std::uint64_t>(1) << (day + 1);
    const Value* name = find(*d, "_scheduleName");
    out[kScheduleItemNameKey] = name && name->string() ? *name->string() : localized("Schedule");
    for (const char* key : { kScheduleItemActivateScheduleKey, kScheduleItemOnceOnlyKey, kScheduleItemInstallUpdatesKey,
             kScheduleItemShutdownAfterKey, kScheduleItemTakeoverMachineKey, kScheduleItemWarnUserKey }) {
        // A missing or non-numeric flag counts as off and does not refuse the schedule.
        const Value* v = find(*d, key);
        out[key] = v && v->isNumber() ? v->boolValue() : false;
    }
    const Value* message = find(*d, "_message");
    // An old file knew no limit: the message is cut to what the record holds.
    out[kScheduleItemMessageKey]
        = message && message->string() ? truncateUtf8(*message->string(), kScheduleMessageBytes) : std::string();
    std::uint64_t warning = 5;
    // The old form holds the clock time of the warning, the new one the minutes before the start.
    // Start 10 with a warning at 1430 gives 20. A warning at the start itself gives 0 and is
    // raised to 5; one at 610 for a start at 600 wraps to 1430 and is lowered to 999.
    if (const Value* at = find(*d, "_warningTime"); at && at->isNumber() && at->uint64Value() <= 1439)
        warning = std::clamp<std::uint64_t>((start + 1440 - at->uint64Value()) % 1440, 5, 999);
    out[kScheduleItemWarningMinutesKey] = warning;
    out[kScheduleItemScriptNameKey] = "";
    // The identifier is new at each conversion, so importing the same old file twice gives
    // different ones.
    out[kScheduleItemUUIDKey] = Uuid::generate().string();
    return out;
}

SettingsExportImport::SettingsExportImport(SettingsSession& session, ScheduleList& schedules, Prompter& prompter,
    SystemActions& system, SettingsFilePanels& panels)
    : m_session(session), m_schedules(schedules), m_prompter(prompter), m_system(system), m_panels(panels)
{
}

Dictionary SettingsExportImport::exportDictionary() const
{
    const Dictionary& settings = m_session.settings();
    Dictionary root;
    if (const Value* version = find(settings, "version"))
        root["version"] = *version;
    root["bootHow"] = find(settings, "bootHow") ? find(settings, "bootHow")->uint64Value() : 0;
    const Value* count = find(settings, "howManyTimes");
    // A count of zero or none is written as 1, because importDictionary() accepts only 1 to 99.
    root["howManyTimes"] = count && count->uint64Value() != 0 ? count->uint64Value() : 1;
    for (const char* key : kFlagKeys)
        root[key] = find(settings, key) ? find(settings, key)->boolValue() : false;
    root["tagUserKeepvaults"] = false;
    const Value* status = find(settings, "ardInfoFieldStatus");
    const Value* field = find(settings, "ardInfoField");
    // Two settings are folded into one number: 0 means the status is off, otherwise it is the
    // field plus 1. Field 2 with the status on is written as 3; with the status off the field's
    // number is not kept.
    root["ardInfoField"] = status && status->boolValue() ? (field ? field->uint64Value() : 0) + 1 : 0;
    root["schedule"] = m_schedules.exportSchedules();
    return root;
}

// `error` must not be null: each failure path writes through it.
bool SettingsExportImport::writeExport(const std::string& path, std::string* error) const
{
    auto bytes = writePropertyList(Value(exportDictionary()), PropertyListFormat::Binary);
    if (!bytes.ok()) {
        *error = errorDescription(bytes.error());
        return false;
    }
    auto writer = files::AtomicFileWriter::create(path, 0644);
    if (!writer.ok()) {
        *error = errorDescription(writer.error());
        return false;
    }
    if (auto written = writer.value().write(bytes.value()); !written.ok()) {
        // A failed write gives the writer up here, so commit() is reached only with the complete
        // data.
        writer.value().abandon();
        *error = errorDescription(written.error());
        return false;
    }
    if (auto committed = writer.value().commit(); !committed.ok()) {
        *error = errorDescription(committed.error());
        return false;
    }
    return true;
}

void SettingsExportImport::exportSettings()
{
    // The completion runs later and uses this object, which therefore has to outlive the open
    // panel; the same holds for the import panel.
    m_panels.chooseExportFile("Export.plist", [this](std::string path) {
        if (path.empty())
            return;
        std::string error;
        if (writeExport(path, &error))
            return;
        m_system.log("Export error \"" + error + "\"");
        Alert alert;
        alert.message = localized("The settings could not be exported.");
        alert.informativeText = error;
        alert.buttons = { localized("OK") };
        m_prompter.showAlert(alert, Modality::Sheet, [](int) {});
    });
}

void SettingsExportImport::badData()
{
    Alert alert;
    alert.message = localized("Bad data in import file, import failed.");
    alert.buttons = { localized("OK") };
    m_prompter.showAlert(alert, Modality::Sheet, [](int) {});
}

void SettingsExportImport::importSettings()
{
    m_panels.chooseImportFile([this](std::string path) {
        if (path.empty())
            return;
        if (!loadFile(path))
            badData();
        // This reads the session and not the file, so it also runs after a refused import. The
        // prompter then keeps this sheet waiting behind the one from badData().
        const Value* restart = find(m_session.settings(), "restartInsteadOfLogoff");
        if (restart && restart->boolValue()) {
            Alert alert;
            alert.message = localized("The 'Restart Instead of Log Out' option requires Fast User Switching to be "
                                      "disabled from the System Preferences.");
            alert.buttons = { localized("OK") };
            m_prompter.showAlert(alert, Modality::Sheet, [](int) {});
        }
    });
}

// Without administrator rights the drop is refused with no alert. An empty list counts as handled,
// and names after the first are ignored.
bool SettingsExportImport::performDrop(const std::vector<std::string>& paths)
{
    if (!m_session.isAdmin())
        return false;
    if (paths.empty())
        return true;
    if (loadFile(paths.front()))
        return true;
    badData();
    return false;
}

bool SettingsExportImport::loadFile(const std::string& path)
{
    auto bytes = files::readFile(path);
    if (!bytes.ok()) {
        m_system.log("Import error \"" + errorDescription(bytes.error()) + "\"");
        return false;
    }
    auto parsed = readPropertyList(std::span<const std::uint8_t>(bytes.value()));
    if (!parsed.ok()) {
        m_system.log("Import error \"" + errorDescription(parsed.error()) + "\"");
        return false;
    }
    const Dictionary* root = parsed.value().dictionary();
    if (!root)
        return false;
    // The older format is tested first, so a root that has both \"thawData\" and \"version\" is
    // read as the older one.
    if (find(*root, "thawData") && find(*root, "schedule"))
        return importV10Dictionary(*root);
    if (find(*root, "version") && find(*root, "schedule"))
        return importDictionary(*root);
    return false;
}

bool SettingsExportImport::importDictionary(const Dictionary& root)
{
    const std::uint64_t bootHow = unsignedOf(root, "bootHow");
    const std::uint64_t howManyTimes = unsignedOf(root, "howManyTimes");
    const std::uint64_t ardInfoField = unsignedOf(root, "ardInfoField");
    const Value* schedule = find(root, "schedule");
    if (!schedule || !schedule->array() || schedule->array()->size() > kScheduleListLimit)
        return false;
    if (!isNumberAt(root, "version"))
        return false;
    for (const char* key : kFlagKeys)
        if (!isNumberAt(root, key))
            return false;
    if (bootHow > 2 || howManyTimes < 1 || howManyTimes > 99 || ardInfoField > 4)
        return false;
    Array accepted;
    for (const Value& value : *schedule->array()) {
        const Dictionary* entry = value.dictionary();
        // Each entry is compared with those accepted before it, which covers every pair once. A
        // single bad entry refuses the whole file.
        if (!entry || !qsxScheduleItemValid(*entry) || !textsFitRecord(*entry)
            || qsxScheduleDuplicateName(accepted, *entry) || qsxScheduleOverlap(accepted, *entry))
            return false;
        accepted.push_back(value);
    }
    // Checks end here. A new check belongs above this line, or a refused file would leave the
    // model half changed.
    m_session.setSetting("bootHow", bootHow);
    m_session.setSetting("howManyTimes", howManyTimes);
    for (const char* key : kFlagKeys)
        m_session.setSetting(key, *find(root, key));
    // Undoes the folding of exportDictionary(): 3 becomes field 2 with the status on, and 0
    // becomes field 0 with it off.
    m_session.setSetting("ardInfoField", ardInfoField == 0 ? 0 : ardInfoField - 1);
    m_session.setSetting("ardInfoFieldStatus", ardInfoField != 0);
    m_schedules.importSchedules(accepted);
    m_session.markEdited();
    if (m_modelChanged)
        m_modelChanged();
    return true;
}

bool SettingsExportImport::importV10Dictionary(const Dictionary& root)
{
    const Value* thawValue = find(root, "thawData");
    const Dictionary* thaw = thawValue ? thawValue->dictionary() : nullptr;
    const std::uint64_t bootHow = thaw ? unsignedOf(*thaw, "bootHow") : kInvalid;
    const std::uint64_t howManyTimes = thaw ? unsignedOf(*thaw, "howManyTimes") : kInvalid;
    const std::uint64_t ardInfoField = thaw ? unsignedOf(*thaw, "ardInfoField") : kInvalid;
    const Value* schedule = find(root, "schedule");
    if (!schedule || !schedule->array() || schedule->array()->size() > 9 || !thaw)
        return false;
    for (const char* key : kFlagKeys)
        if (!isNumberAt(*thaw, key))
            return false;
    if (!isNumberAt(*thaw, "ardInfoFieldStatus"))
        return false;
    // The limit is 3 here, not 4, because this format keeps the status under its own key and the
    // field is not shifted by 1.
    if (bootHow > 2 || howManyTimes < 1 || howManyTimes > 99 || ardInfoField > 3)
        return false;
    Array accepted;
    for (const Value& value : *schedule->array()) {
        auto converted = updatedSchedule(value);
        if (!converted)
            return false;
        std::string base = localized("Schedule");
        const std::string* oldName = (*converted)[kScheduleItemNameKey].string();
        if (std::string cut = oldName ? truncateUtf8(*oldName, kOldNameBytes) : std::string(); !cut.empty())
            base = cut;
        (*converted)[kScheduleItemNameKey] = base;
        // Suffixes are added to the unchanged base, so they do not pile up: three schedules called
        // \"Daily\" become \"Daily\", \"Daily 01\" and \"Daily 02\".
        for (unsigned n = 1; qsxScheduleDuplicateName(accepted, *converted); ++n) {
            char suffix[16];
            std::snprintf(suffix, sizeof suffix, " %02u", n);
            (*converted)[kScheduleItemNameKey] = base + suffix;
        }
        // Where the current format is refused for an overlap, an old schedule is kept but switched
        // off.
        if (qsxScheduleOverlap(accepted, *converted))
            (*converted)[kScheduleItemActivateScheduleKey] = false;
        accepted.push_back(std::move(*converted));
    }
    m_session.setSetting("bootHow", bootHow);
    m_session.setSetting("howManyTimes", howManyTimes);
    for (const char* key : kFlagKeys)
        m_session.setSetting(key, *find(*thaw, key));
    m_session.setSetting("ardInfoFieldStatus", *find(*thaw, "ardInfoFieldStatus"));
    m_session.setSetting("ardInfoField", ardInfoField);
    m_schedules.importSchedules(accepted);
    m_session.markEdited();
    if (m_modelChanged)
        m_modelChanged();
    return true;
}

} // namespace qsx::control

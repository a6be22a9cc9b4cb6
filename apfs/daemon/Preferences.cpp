// The preferences store on the Holdbay: read with normalisation and cache, whole atomic writes, and the
// migration of a previous installation's settings.
#include "apfs/daemon/QuiescorDaemon.h"

#include "QSXConstants.h"
#include "platform/core/Clock.h"
#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/PropertyList.h"
#include "platform/services/disk/DiskTypes.h"
#include "platform/services/preferences/Preferences.h"
#include "platform/xpc/XpcTransaction.h"

#include <set>

namespace qsx::quiescord {

namespace {

constexpr const char* kPreferenceFileName = "com.tessaril.quiescord.plist";

// The outer code tells the client which step failed; the file or parser error that caused it
// travels inside as the underlying error.
ErrorObject preferenceError(std::int64_t code, std::optional<ErrorObject> underlying = std::nullopt)
{
    ErrorObject e { kQSXPreferenceErrorDomain, code, {} };
    if (underlying)
        e = withUnderlyingError(std::move(e), std::move(*underlying));
    return e;
}

void setError(ErrorObject* out, ErrorObject e)
{
    if (out)
        *out = std::move(e);
}

// Adds a slash only where the base lacks one, so "/Vol" and "/Vol/" both lead to "/Vol/Quiescor".
// A missing base gives nothing, which carries an absent Holdbay URL through to preferencesURL and
// scriptsURL. The name is appended without percent-encoding, so it must need none.
std::optional<Url> child(const std::optional<Url>& base, const std::string& name)
{
    if (!base)
        return std::nullopt;
    std::string text = base->text;
    if (text.empty() || text.back() != '/')
        text += '/';
    return Url { text + name };
}

std::optional<std::string> macPathOf(const std::optional<Url>& url)
{
    if (!url)
        return std::nullopt;
    return disk::pathOfFileUrl(*url);
}

// The previous installation's property list at a Mac path: nothing when it is missing or unreadable.
std::optional<Value> readOldPropertyList(const std::string& macPath)
{
    auto data = files::readFile(macPath);
    if (!data)
        return std::nullopt;
    auto parsed = readPropertyList(std::span<const std::uint8_t>(data->data(), data->size()));
    if (!parsed)
        return std::nullopt;
    return std::move(*parsed);
}

// Treats a value of the wrong type like a missing one, so that later code can rely on finding a
// number. The range is not checked here.
void defaultNumber(Dictionary& d, const char* key, Value fallback)
{
    auto it = d.find(key);
    if (it == d.end() || !it->second.isNumber())
        d[key] = std::move(fallback);
}

void defaultArray(Dictionary& d, const char* key)
{
    auto it = d.find(key);
    if (it == d.end() || !it->second.isArray())
        d[key] = Array {};
}

void normaliseMaintenancePeriod(Value& period, Date now)
{
    if (!period.isDictionary())
        period = Dictionary {};
    Dictionary& p = *period.dictionary();
    for (const char* key : { kMaintenanceStartKey, kMaintenanceEndKey }) {
        auto it = p.find(key);
        // A damaged period gets the present moment as its start and end. performMaintenance then
        // finds an end that has already passed and freezes the computer instead of entering a
        // window of unknown length.
        if (it == p.end() || !it->second.isDate())
            p[key] = now;
    }
    // These two are optional, so a value of the wrong type is removed, not replaced: without a
    // script name performMaintenance runs no script.
    for (const char* key : { kMaintenanceNameKey, kMaintenanceScriptNameKey }) {
        auto it = p.find(key);
        if (it != p.end() && !it->second.isString())
            p.erase(it);
    }
    defaultNumber(p, kMaintenanceInstallUpdatesKey, false);
    defaultNumber(p, kMaintenanceShutdownAfterKey, false);
}

// Repairs the dictionary in memory only; the file keeps its old content until the next
// writePreferences.
void normalise(Dictionary& d, Date now)
{
    defaultNumber(d, kPreferenceFrozenKey, false);
    defaultArray(d, kPreferenceThawedVolumesKey);
    defaultArray(d, kPreferenceSchedulesKey);
    defaultNumber(d, kPreferenceHideFrozenIconKey, false);
    defaultNumber(d, kPreferenceHideThawedIconKey, false);
    {
        auto it = d.find(kPreferenceARDInfoFieldKey);
        // Only 0 to 4 are accepted: a stored 4 stays, a stored 5 becomes 0.
        if (it == d.end() || !it->second.isNumber() || it->second.uint64Value() >= 5)
            d[kPreferenceARDInfoFieldKey] = 0;
    }
    defaultNumber(d, kPreferenceRestartInsteadOfLogoutKey, false);
    // Dropped at each load from disk, so values left in the file do not reach the callers, and the
    // next write of the loaded settings removes them there too.
    d.erase(kPreferencePolicyChangedKey);
    d.erase(kPreferenceUninstallKeepKeepvaultsKey);
    d.erase(kPreferenceDeleteDuringUpdateKey);
    d[kPreferenceAllowLocalConfigChangeKey] = true;
    // Relies on the default set above, which guarantees a number here. A frozen computer has no
    // lockout and no maintenance period, so a period left in the file is discarded at the load;
    // only a thawed one has its period repaired and kept.
    if (d[kPreferenceFrozenKey].boolValue()) {
        d[kPreferenceLockOutUserKey] = false;
        d.erase(kPreferenceMaintenanceKey);
    } else {
        defaultNumber(d, kPreferenceLockOutUserKey, false);
        if (auto it = d.find(kPreferenceMaintenanceKey); it != d.end())
            normaliseMaintenancePeriod(it->second, now);
    }
}

} // namespace

std::optional<Url> QuiescorDaemon::quiescorFolderURL() const { return child(holdbayURL(), "Quiescor"); }
std::optional<Url> QuiescorDaemon::preferencesURL() const { return child(quiescorFolderURL(), kPreferenceFileName); }
std::optional<Url> QuiescorDaemon::scriptsURL() const { return child(quiescorFolderURL(), "Scripts"); }

std::optional<Dictionary> QuiescorDaemon::readPreferencesWithError(ErrorObject* error)
{
    // The cache answers even while the Holdbay is not mounted. The caller gets a copy, so its
    // edits stay private until writePreferences has succeeded.
    if (m_cachedPreferences)
        return *m_cachedPreferences;
    // Must come before the read: a missing file counts as a first start below, so an absent volume
    // would otherwise pass for a computer with default settings.
    if (!holdbayMounted()) {
        prefsLog().error("Error reading preference file: Holdbay not mounted");
        setError(error, preferenceError(kPreferenceHoldbayNotMountedError));
        return std::nullopt;
    }
    auto path = macPathOf(preferencesURL());
    Dictionary preferences;
    auto data = path ? files::readFile(*path) : Result<Data>(posixError(DarwinErrno::kEINVAL, "no preference file path"));
    if (!data) {
        // Only a file that does not exist is no error: the dictionary stays empty and normalise
        // fills in the defaults. Any other failure is reported, since going on with defaults would
        // let the next write replace settings that merely could not be read.
        if (!isPosixError(data.error(), DarwinErrno::kENOENT)) {
            auto e = cocoaError(CocoaError::FileReadUnknown, data.error());
            prefsLog().error("Error reading preference file: %{public}@", errorDescription(e));
            setError(error, preferenceError(kPreferenceReadError, e));
            return std::nullopt;
        }
    } else {
        auto parsed = readPropertyList(std::span<const std::uint8_t>(data->data(), data->size()));
        // A readable list whose top level is not a dictionary is turned into a corruption error,
        // so it takes the same way out as one that cannot be parsed.
        if (parsed && !parsed->isDictionary())
            parsed = cocoaError(CocoaError::PropertyListReadCorrupt);
        if (!parsed) {
            prefsLog().error("Error de-serializing preference file: %{public}@", errorDescription(parsed.error()));
            setError(error, preferenceError(kPreferenceReadError, parsed.error()));
            return std::nullopt;
        }
        preferences = std::move(*parsed->dictionary());
    }
    normalise(preferences, currentClock().now());
    // Reached only after a good read or a missing file, so a failure is not remembered and the
    // next call tries the disk again.
    m_cachedPreferences = preferences;
    return preferences;
}

// Stores the dictionary as given, without normalise, so callers should start from what
// readPreferencesWithError returned. Keys left out of it are gone from the file.
bool QuiescorDaemon::writePreferences(const Dictionary& preferences, ErrorObject* error)
{
    if (!holdbayMounted()) {
        prefsLog().error("Error writing preference file: Holdbay not mounted");
        setError(error, preferenceError(kPreferenceHoldbayNotMountedError));
        return false;
    }
    auto bytes = writePropertyList(Value(preferences), PropertyListFormat::Xml);
    if (!bytes) {
        prefsLog().error("Error serializing preference file: %{public}@", errorDescription(bytes.error()));
        setError(error, preferenceError(kPreferenceWriteError, bytes.error()));
        return false;
    }
    auto folder = macPathOf(quiescorFolderURL());
    // A folder that cannot be made is only logged here; if it is really missing, creating the
    // writer fails and that error goes to the caller.
    if (folder && !files::status(*folder)) {
        if (auto made = files::makeFolder(*folder, 0700); !made)
            prefsLog().error("Error creating \"Quiescor\" folder: %{public}@", errorDescription(made.error()));
    }
    auto path = macPathOf(preferencesURL());
    // Keeps the daemon from being ended as idle while the file is replaced. Both ways on from
    // here, the failed open and the finished write, have to end it exactly once.
    xpcTransactionBegin();
    // The file is replaced as a whole: a crash mid-write leaves the previous settings, never an empty
    // or partial file that would lose every setting at the next start.
    auto writer = path ? files::AtomicFileWriter::create(*path, 0600)
                       : Result<files::AtomicFileWriter>(posixError(DarwinErrno::kEINVAL, "no preference file path"));
    if (!writer) {
        xpcTransactionEnd();
        prefsLog().error("Error opening preference file: %{darwin.errno}d", writer.error().code);
        setError(error, preferenceError(kPreferenceWriteError, writer.error()));
        return false;
    }
    // The new content takes the file's place at the commit, and only when all of it was written.
    // An error of either step ends up in the same result, so one check below covers both.
    Result<void> written = writer->write(std::span<const std::uint8_t>(*bytes));
    if (written)
        written = writer->commit();
    else
        writer->abandon();
    xpcTransactionEnd();
    if (!written) {
        prefsLog().error("Error writing preference file: %{darwin.errno}d", written.error().code);
        setError(error, preferenceError(kPreferenceWriteError, written.error()));
        return false;
    }
    // Updated last, so after a failed write readers that use the cache still see the earlier
    // settings.
    m_cachedPreferences = preferences;
    return true;
}

// The old file is removed only once its values are written. A failure at an earlier step leaves it
// in place, and a later call can start over.
void QuiescorDaemon::movePreferenceFile()
{
    if (!files::exists(kOldPreferenceFilePath))
        return;
    auto old = readOldPropertyList(kOldPreferenceFilePath);
    if (!old || !old->isDictionary())
        return;
    ErrorObject error;
    auto current = readPreferencesWithError(&error);
    if (!current)
        return;
    for (const char* key : { kPreferenceEnablePassKey, kPreferencePasswordsKey, kPreferenceKeepvaultsKey }) {
        const Value* value = old->find(key);
        // A setting that already exists wins over the old one, even if it is empty, so a repeated
        // migration cannot undo newer choices.
        if (value && !current->count(key))
            (*current)[key] = *value;
    }
    if (!writePreferences(*current, &error))
        return;
    if (auto removed = files::removeFile(kOldPreferenceFilePath); removed) {
        startupLog().log("Successfully moved the preference file from previous install");
    } else {
        const ErrorObject& e = removed.error();
        startupLog().log("Error when removing preference file from previous install (%ld): %{public}@", e.code, errorDescription(e));
    }
}

// Belongs after movePreferenceFile, which copies the old Keepvault list only while the key is
// absent: a list created here first would keep that one out.
void QuiescorDaemon::reinstallOldKeepvaults()
{
    using namespace prefs;
    if (!files::exists(kKeptKeepvaultsFilePath))
        return;
    Value kept = CFPreferencesCopyValue(kPreferenceKeepvaultsKey, kKeptKeepvaultsDomain, kCFPreferencesAnyUser, kCFPreferencesCurrentHost);
    if (kept.isArray() && !kept.array()->empty()) {
        ErrorObject error;
        auto current = readPreferencesWithError(&error);
        if (!current)
            return;
        // Merged by volume UUID: an entry that is already listed (also an empty list just copied by the
        // migration) must not make the kept volumes disappear from the list, or their data would be
        // reverted at every restart.
        Value& list = (*current)[kPreferenceKeepvaultsKey];
        // The lookup above creates the key when it is missing; this turns such a value, or one of
        // the wrong type, into a list that can be appended to.
        if (!list.isArray())
            list = Array {};
        std::set<std::string> known;
        for (const auto& entry : *list.array())
            if (const Value* uuid = entry.find(kKeepvaultUUIDKey); uuid && uuid->string())
                known.insert(*uuid->string());
        std::size_t added = 0;
        for (const auto& entry : *kept.array()) {
            const Value* uuid = entry.find(kKeepvaultUUIDKey);
            // An entry without a UUID cannot be compared and is added rather than lost. With A
            // listed and A, B and an entry without UUID kept, A is skipped and added ends at 2.
            if (uuid && uuid->string() && known.count(*uuid->string()))
                continue;
            list.array()->push_back(entry);
            ++added;
        }
        if (added == 0) {
            startupLog().log("Ignored Keepvaults from previous install (Already have Keepvaults)");
        } else {
            // Returns ahead of the clean-up below, so the kept information survives a failed
            // write.
            if (!writePreferences(*current, &error))
                return;
            startupLog().log("Successfully added Keepvaults from previous install");
        }
    } else {
        startupLog().log("No Keepvault information from previous install");
    }
    // Reached when entries were added, when all were already listed and when none were found. The
    // value is cleared through the preferences system before the file goes, because that system
    // keeps its own cached copy, which deleting the file alone would not clear.
    CFPreferencesSetValue(kPreferenceKeepvaultsKey, Value(), kKeptKeepvaultsDomain, kCFPreferencesAnyUser, kCFPreferencesCurrentHost);
    CFPreferencesSynchronize(kKeptKeepvaultsDomain, kCFPreferencesAnyUser, kCFPreferencesCurrentHost);
    if (auto removed = files::removeFile(kKeptKeepvaultsFilePath); !removed)
        startupLog().error("Error deleting Keepvault information file: %{public}@", errorDescription(removed.error()));
}

} // namespace qsx::quiescord

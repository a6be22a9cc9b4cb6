/*
 * Merges the bundled task templates into Remote Desktop's saved tasks, one generation per run.
 * installTasks starts a Merge for each box that is on, APFS first, and Merge::run goes from the
 * running and installed checks through reading preferences and templates to the merge and the
 * write. The merge edits a copy of the saved tasks and the group list held in ARDPreferences, and
 * its result decides whether write is called at all. Because each run reads the preferences
 * afresh, the HFS+ run starts from what the APFS run stored. Messages collect in the
 * InstallerOutcome that both runs share.
 */
#include "apfs/task-installer/core/TaskTemplateMerging.h"

#include "platform/core/Files.h"
#include "platform/core/Log.h"
#include "platform/core/PropertyList.h"
#include "platform/services/preferences/Preferences.h"
#include "apfs/task-installer/core/RemoteDesktop.h"
#include "apfs/task-installer/core/TaskTemplateScript.h"

#include <algorithm>
#include <cctype>

namespace qsx::tasks {

namespace {

constexpr const char* kSavedTasksKey = "SavedTasks";
constexpr const char* kObjectListKey = "ObjectList";

// findGroup compares whole names, so the older group "Quiescor" is not confused with "Quiescor
// (APFS)", which merely starts the same way.
constexpr const char* kAPFSGroupName = "Quiescor (APFS)";
constexpr const char* kHFSPlusGroupName = "Quiescor (HFS+)";
constexpr const char* kOldHFSPlusGroupName = "Quiescor";
// A name in which this prefix was replaced no longer contains it, because " (HFS+)" then stands
// before the colon; a second run finds nothing left to rename in it.
constexpr std::string_view kOldHFSPlusTaskPrefix = "Quiescor:";
constexpr std::string_view kHFSPlusTaskPrefix = "Quiescor (HFS+):";

// Templates are singled out by these uuids, so one whose uuid changes in the plist loses its
// special handling here.
constexpr const char* kNoEditsWithoutPasswordUuid = "CF694141-8FB7-4036-A47D-E74E7BE87702";
constexpr const char* kKeepsEnvUuid1 = "A4CB7F5E-6E97-4C4E-9FA9-22152E1E0754";
constexpr const char* kKeepsEnvUuid2 = "E81A61AE-2812-4260-80DE-A19785828951";
constexpr const char* kNotRootUuid = "21EED008-E05A-4C97-BFC1-C438A2BD8CFA";
constexpr const char* kAddScheduleUuid = "0AA15017-80BF-415C-9DE4-CBC10EF27CBB";
constexpr const char* kEditScheduleUuid = "9F946093-3F8F-4C68-9585-6EA4BC2C3258";

constexpr std::string_view kAPFSPasswordPlaceholder = "_password_";
// The trailing blank belongs to the fragment, so that removing it leaves no blank in front of the
// command.
constexpr std::string_view kAPFSPasswordFragment = "QSXPSWD=\"_password_\" ";
constexpr std::string_view kAPFSEnvOption = " --env";

enum class Generation { APFS, HFSPlus };

// Remote Desktop's preferences as read: where they came from and the two arrays taken from them.
struct ARDPreferences {
    // Chooses the target in write: true replaces the file at sandboxedPath, false goes through the
    // preferences domain.
    bool sandboxed = false;
    std::string sandboxedPath;
    Dictionary dictionary; // the sandboxed file's whole content, written back around the two keys
    // Filled in by the read, so that the sandboxed file goes back in the format it was found in.
    PropertyListFormat format = PropertyListFormat::Xml;
    std::optional<Array> savedTasks;
    // While this is empty, the merges file nothing in groups and write does not set the key.
    std::optional<Array> objectList;
};

// Returns a copy, so edits to the list do not reach the dictionary it came from until write puts
// them back. A null value and one of another type both give nullopt.
std::optional<Array> arrayValue(const Value* value)
{
    if (value && value->isArray())
        return *value->array();
    return std::nullopt;
}

// Null both for a missing key and for a value that is not a string. The pointer leads into the
// record, so it lasts no longer than that entry.
const std::string* stringAt(const Value& record, std::string_view key)
{
    const Value* v = record.find(key);
    return v ? v->string() : nullptr;
}

bool hasString(const Value& record, std::string_view key, std::string_view expected)
{
    const std::string* s = stringAt(record, key);
    return s && *s == expected;
}

std::string lowercased(std::string_view text)
{
    std::string lower(text);
    // The unsigned char parameter matters: std::tolower is undefined for most negative values,
    // which a plain char can hold for bytes outside ASCII.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// Lowering goes byte by byte and keeps the length, so the position found is also valid in the
// original text; the rename in mergeHFSPlus relies on that.
std::size_t findIgnoringCase(std::string_view text, std::string_view what)
{
    return lowercased(text).find(lowercased(what));
}

Value* findGroup(Array& objectList, std::string_view name)
{
    for (Value& record : objectList) {
        if (hasString(record, "name", name))
            return &record;
    }
    return nullptr;
}

// The new, empty group appended to the list; its members array.
Array* appendGroup(Array& objectList, const char* name)
{
    objectList.push_back(Value(Dictionary { { "name", Value(name) }, { "state", Value(false) }, { "members", Value(Array {}) } }));
    // Leads into the element just added, so callers can file uuids in it without another lookup.
    // Do not keep the pointer once the list itself grows again.
    return objectList.back().dictionary()->at("members").array();
}

// Both merges ask this before filing a task that was already saved, so its uuid is not listed
// twice. Entries that are not strings are passed over.
bool holds(const Array& members, const std::string& uuid)
{
    return std::any_of(members.begin(), members.end(), [&](const Value& m) { return m.string() && *m.string() == uuid; });
}

// A null value, which stringAt gives for a template without the key, matches nothing, so such a
// template counts as not saved yet.
Value* findTask(Array& savedTasks, std::string_view key, const std::string* value)
{
    if (!value)
        return nullptr;
    for (Value& task : savedTasks) {
        if (hasString(task, key, *value))
            return &task;
    }
    return nullptr;
}

// Null when the task is not a dictionary or has no dictionary under "descriptor"; otherwise edits
// through the pointer change the task in place.
Dictionary* descriptorOf(Value& task)
{
    Dictionary* record = task.dictionary();
    if (!record)
        return nullptr;
    auto it = record->find("descriptor");
    return it == record->end() ? nullptr : it->second.dictionary();
}

// Gives a copy, or an empty string when a level on the way to the script is missing or of another
// type.
std::string scriptOf(Value& task)
{
    Dictionary* descriptor = descriptorOf(task);
    if (!descriptor)
        return {};
    const Value* script = find(*descriptor, "script");
    return script && script->string() ? *script->string() : std::string();
}

// Does nothing without a descriptor, so callers need no check of their own; with one, a missing
// "script" entry is created.
void setScript(Value& task, std::string script)
{
    if (Dictionary* descriptor = descriptorOf(task))
        (*descriptor)["script"] = Value(std::move(script));
}

} // namespace

// Holds what the steps of one run share. Apart from the generation these are references, so a
// Merge must not outlive the call that made it. As a nested type it can reach the installer's
// private bundle and error presenter, and the brace initialisers further down depend on this
// member order.
struct TaskInstaller::Merge {
    TaskInstaller& installer;
    const InstallerInputs& inputs;
    InstallerOutcome& outcome;
    Generation generation;

    std::string text(std::string_view english) const { return installer.m_bundle.localizedString(english); }
    // True when the user asked for the other generation as well, which makes the failure messages
    // name both.
    bool otherBoxOn() const { return generation == Generation::APFS ? inputs.installHFSPlus : inputs.installAPFS; }

    std::optional<ARDPreferences> readPreferences();
    std::optional<Array> readTemplates();
    bool write(ARDPreferences& prefs, Array& savedTasks);
    bool mergeAPFS(ARDPreferences& prefs, Array& savedTasks, Array& templates);
    bool mergeHFSPlus(ARDPreferences& prefs, Array& savedTasks, Array& templates);
    bool run();
};

// Picks one source and stays with it: when the sandboxed file exists but cannot be read, the
// domain is not tried instead. A failure also sets the message for the Done step.
std::optional<ARDPreferences> TaskInstaller::Merge::readPreferences()
{
    ARDPreferences prefs;
    // Besides returning the dictionary, this stores the format it met in prefs.format, which write
    // needs for the sandboxed file.
    auto parse = [&](const std::string& macPath) -> std::optional<Dictionary> {
        Result<Data> bytes = files::readFile(macPath);
        if (!bytes)
            return std::nullopt;
        Result<Value> plist = readPropertyList(std::span<const std::uint8_t>(*bytes), &prefs.format);
        if (!plist) {
            tasksLog().error("Error while converting Preferences data to dictionary : (%ld) %{public}@", static_cast<long>(plist.error().code),
                plist.error().localizedDescription());
            return std::nullopt;
        }
        if (!plist->isDictionary())
            return std::nullopt;
        return *plist->dictionary();
    };

    std::optional<Dictionary> dictionary;
    const std::string sandboxedPath = expandTilde(kARDSandboxedPreferencesPath);
    if (files::exists(sandboxedPath)) {
        prefs.sandboxed = true;
        prefs.sandboxedPath = sandboxedPath;
        dictionary = parse(sandboxedPath);
        if (dictionary) {
            prefs.savedTasks = arrayValue(find(*dictionary, kSavedTasksKey));
            prefs.objectList = arrayValue(find(*dictionary, kObjectListKey));
            // Has to follow the two lookups, since the move may empty the dictionary. The optional
            // still counts as filled afterwards, so the failure check below does not fire.
            prefs.dictionary = std::move(*dictionary);
        }
    } else {
        // The file is read only to know that the preferences can be read; the values come from the domain.
        dictionary = parse(expandTilde(kARDPreferencesPath));
        if (dictionary) {
            // Here prefs means the namespace although a local variable has the same name, because
            // lookup of a name before :: ignores variables.
            const Value saved = prefs::CFPreferencesCopyAppValue(kSavedTasksKey, kARDPreferencesDomain);
            const Value list = prefs::CFPreferencesCopyAppValue(kObjectListKey, kARDPreferencesDomain);
            prefs.savedTasks = arrayValue(&saved);
            prefs.objectList = arrayValue(&list);
        }
    }
    if (!dictionary) {
        tasksLog().error("Could not read the ARD pref");
        if (otherBoxOn())
            outcome.installMessage = text("Quiescor tasks for APFS and HFS+ were not installed. Run ARD and try installing Quiescor tasks again.");
        else if (generation == Generation::APFS)
            outcome.installMessage = text("Quiescor tasks for APFS were not installed. Run ARD and try installing Quiescor tasks again.");
        else
            outcome.installMessage = text("Quiescor tasks for HFS+ were not installed. Run ARD and try installing Quiescor tasks again.");
        return std::nullopt;
    }
    return prefs;
}

// Returning nullopt ends the run. A missing resource does so without a log line, an unusable one
// after its error is logged.
std::optional<Array> TaskInstaller::Merge::readTemplates()
{
    const char* name = generation == Generation::APFS ? "QuiescorAPFSTasks" : "QuiescorHFSPlusTasks";
    const std::optional<std::string> path = installer.m_bundle.pathForResource(name, "plist");
    if (!path)
        return std::nullopt;
    Result<Value> plist = readPropertyListFile(*path);
    if (plist && !plist->isArray()) {
        // A template file holds an array of tasks; anything else is as unusable as malformed bytes.
        plist = ErrorObject { kCocoaErrorDomain, 3840,
            { { ErrorObject::kLocalizedDescriptionKey, Value("The data couldn't be read because it isn't in the correct format.") } } };
    }
    if (!plist) {
        const char* format = generation == Generation::APFS ? "Error while reading APFS tasks : (%ld) %{public}@"
                                                             : "Error while reading HFS+ tasks : (%ld) %{public}@";
        tasksLog().error(format, static_cast<long>(plist.error().code), plist.error().localizedDescription());
        return std::nullopt;
    }
    Array templates;
    // Entries that are not dictionaries are dropped, so the merges can look up keys in each
    // template they get.
    for (Value& task : *plist->array()) {
        if (task.isDictionary())
            templates.push_back(std::move(task));
    }
    return templates;
}

// Matches templates to saved tasks by name. A template whose name is already saved is not added
// again; the others are adapted to the password choice and appended. Returns whether the tasks or
// the groups changed.
bool TaskInstaller::Merge::mergeAPFS(ARDPreferences& prefs, Array& savedTasks, Array& templates)
{
    bool changed = false;
    // Stays null when there is no group list or the APFS group already exists, so an existing
    // group is left as it is.
    Array* members = nullptr;
    if (prefs.objectList && !findGroup(*prefs.objectList, kAPFSGroupName)) {
        members = appendGroup(*prefs.objectList, kAPFSGroupName);
        changed = true;
    }

    const bool withPassword = inputs.useQSPassword && inputs.passwordForApfs.has_value();
    for (Value& task : templates) {
        const std::string* uuid = stringAt(task, "uuid");
        if (Value* saved = findTask(savedTasks, "name", stringAt(task, "name"))) {
            const std::string* savedUuid = stringAt(*saved, "uuid");
            // The saved task may have another uuid than the template of the same name, so its own
            // uuid is the one to file.
            if (members && savedUuid && !holds(*members, *savedUuid)) {
                members->push_back(Value(*savedUuid));
                changed = true;
            }
            continue;
        }

        const std::string id = uuid ? *uuid : std::string();
        std::string script = scriptOf(task);
        if (withPassword) {
            // The placeholder stands inside double quotes, so the password is escaped first: pa$s
            // goes in as pa\$s, which the shell reads as pa$s again.
            script = replacingAll(script, kAPFSPasswordPlaceholder, escapeForDoubleQuotes(*inputs.passwordForApfs));
        } else if (id != kNoEditsWithoutPasswordUuid) {
            // Without a password the whole assignment goes, so the script does not run with the
            // placeholder as its value. The template excluded by the condition above keeps both
            // its script and its user settings.
            script = replacingAll(script, kAPFSPasswordFragment, "");
            if (id != kKeepsEnvUuid1 && id != kKeepsEnvUuid2)
                script = replacingAll(script, kAPFSEnvOption, "");
            Dictionary* descriptor = descriptorOf(task);
            const Value* userSelect = descriptor ? find(*descriptor, "userSelect") : nullptr;
            // A userSelect of 0 turns into 1 with the user root. Other values, a missing entry and
            // the one excluded template stay as they are.
            if (userSelect && userSelect->int64Value() == 0 && id != kNotRootUuid) {
                (*descriptor)["userSelect"] = Value(1);
                (*descriptor)["user"] = Value("root");
            }
        }
        setScript(task, std::move(script));
        savedTasks.push_back(task);
        // A template without a uuid is still saved, but there is nothing to file it under.
        if (members && uuid)
            members->push_back(Value(*uuid));
        changed = true;
    }
    return changed;
}

// Works in two stages: tasks and group with the older names are brought up to date, then the
// templates are merged. Matching is by uuid, so a task is recognised whatever its name is now.
// Returns whether the tasks or the groups changed.
bool TaskInstaller::Merge::mergeHFSPlus(ARDPreferences& prefs, Array& savedTasks, Array& templates)
{
    bool changed = false;
    Array* members = nullptr;
    if (prefs.objectList) {
        Value* oldGroup = findGroup(*prefs.objectList, kOldHFSPlusGroupName);
        // One saved task is enough, with the older prefix anywhere in its name and in upper or
        // lower case.
        const bool oldNamed = std::any_of(savedTasks.begin(), savedTasks.end(), [](const Value& task) {
            const std::string* name = stringAt(task, "name");
            return name && findIgnoringCase(*name, kOldHFSPlusTaskPrefix) != std::string::npos;
        });
        auto isTemplateUuid = [&](const std::string& uuid) {
            return std::any_of(templates.begin(), templates.end(), [&](const Value& t) { return hasString(t, "uuid", uuid); });
        };
        if (oldGroup || oldNamed) {
            // The old group's members are the filing target from here on, whether or not the group
            // gets its new name below.
            if (oldGroup && oldGroup->dictionary()) {
                auto it = oldGroup->dictionary()->find("members");
                if (it != oldGroup->dictionary()->end())
                    members = it->second.array();
            }
            bool rename = oldNamed;
            // With no older task name around, renaming still goes ahead if the old group lists at
            // least one template uuid. A group that lists none keeps its name.
            if (!rename && members) {
                rename = std::any_of(members->begin(), members->end(), [&](const Value& m) { return m.string() && isTemplateUuid(*m.string()); });
            }
            if (rename) {
                for (Value& task : savedTasks) {
                    const std::string* uuid = stringAt(task, "uuid");
                    const std::string* name = stringAt(task, "name");
                    // Only tasks that carry a template's uuid are renamed; others keep their names
                    // even with the older prefix.
                    if (!uuid || !isTemplateUuid(*uuid))
                        continue;
                    tasksLog().debug("Replacing Saved Task %@", name ? *name : std::string());
                    if (!name)
                        continue;
                    const std::size_t at = findIgnoringCase(*name, kOldHFSPlusTaskPrefix);
                    if (at == std::string::npos)
                        continue;
                    std::string renamed = *name;
                    // For "quiescor: Freeze" the match is at 0, and its 9 bytes give way to 16,
                    // which makes "Quiescor (HFS+): Freeze".
                    renamed.replace(at, kOldHFSPlusTaskPrefix.size(), kHFSPlusTaskPrefix);
                    (*task.dictionary())["name"] = Value(std::move(renamed));
                    // Only a real rename is a change: the administrator's own tasks named with the
                    // older prefix would otherwise make every later run write the preferences again.
                    changed = true;
                }
                if (oldGroup && oldGroup->dictionary()) {
                    (*oldGroup->dictionary())["name"] = Value(kHFSPlusGroupName);
                    changed = true;
                }
            }
        }
        // oldGroup still says that such a group was found at the start, renamed or not, so no
        // second one is appended. When only the current group exists, members stays null and the
        // loop below files nothing.
        if (!oldGroup && !findGroup(*prefs.objectList, kHFSPlusGroupName)) {
            members = appendGroup(*prefs.objectList, kHFSPlusGroupName);
            changed = true;
        }
    }

    const std::string user = inputs.username.value_or("");
    const std::string password = inputs.password.value_or("");
    for (Value& task : templates) {
        const std::string* uuid = stringAt(task, "uuid");
        Value* saved = findTask(savedTasks, "uuid", uuid);
        if (!saved) {
            // Filled in before the push, because savedTasks receives a copy that later changes to
            // the template would not reach.
            setScript(task, fillHFSPlusPlaceholders(scriptOf(task), user, password));
            savedTasks.push_back(task);
            if (members && uuid)
                members->push_back(Value(*uuid));
            changed = true;
            continue;
        }
        // From here on uuid is not null, since findTask finds a task only for a value that is
        // there.
        if (!members)
            continue;
        // A task that was saved but not listed is only filed in this run; its script is left
        // alone.
        if (!holds(*members, *uuid)) {
            members->push_back(Value(*uuid));
            changed = true;
            continue;
        }
        // Among tasks already saved and filed, only the two schedule tasks get new script text.
        const bool addSchedule = *uuid == kAddScheduleUuid;
        if (!addSchedule && *uuid != kEditScheduleUuid)
            continue;
        // The credentials come from the saved script, not from the wizard's fields. If they cannot
        // be read, the saved script stays unchanged.
        const std::optional<ScheduleCredentials> credentials = scanScheduleCredentials(scriptOf(*saved));
        if (!credentials) {
            tasksLog().error(addSchedule ? "addSchedule failed when obtaining user and password" : "editSchedule failed when obtaining user and password");
            continue;
        }
        tasksLog().debug(addSchedule ? "addSchedule got user and password" : "editSchedule got user and password");
        // The scan undid the escaping and the fill applies it again: a saved a\$b is read as a$b
        // and written as a\$b.
        setScript(*saved, fillHFSPlusPlaceholders(scriptOf(task), credentials->user, credentials->password));
        changed = true;
    }
    return changed;
}

bool TaskInstaller::Merge::write(ARDPreferences& prefs, Array& savedTasks)
{
    if (!prefs.sandboxed) {
        Dictionary values { { kSavedTasksKey, Value(savedTasks) } };
        if (prefs.objectList)
            values[kObjectListKey] = Value(*prefs.objectList);
        // One write for both keys, so that the tasks and their group never land apart.
        prefs::CFPreferencesSetMultiple(values, {}, kARDPreferencesDomain, prefs::kCFPreferencesCurrentUser, prefs::kCFPreferencesAnyHost);
        return prefs::CFPreferencesSynchronize(kARDPreferencesDomain, prefs::kCFPreferencesCurrentUser, prefs::kCFPreferencesAnyHost);
    }

    prefs.dictionary[kSavedTasksKey] = Value(savedTasks);
    // Without a list the key is not assigned, so whatever the file held under it remains.
    if (prefs.objectList)
        prefs.dictionary[kObjectListKey] = Value(*prefs.objectList);
    Result<Data> bytes = writePropertyList(Value(prefs.dictionary), prefs.format);
    if (!bytes) {
        tasksLog().error("Error while converting preferences dictionary to data : (%ld) %{public}@", static_cast<long>(bytes.error().code),
            bytes.error().localizedDescription());
        return false;
    }
    // Returns false so that callers can return its result directly. The test is needed because
    // calling an empty std::function throws.
    auto fail = [&](const ErrorObject& error) {
        if (installer.m_presentError)
            installer.m_presentError(error);
        return false;
    };
    // The new file takes over the permissions of the one it replaces; 0644 serves only when these
    // cannot be read.
    std::uint32_t mode = 0644;
    if (Result<files::FileStatus> status = files::status(prefs.sandboxedPath))
        mode = status->permissions();
    Result<files::AtomicFileWriter> writer = files::AtomicFileWriter::create(prefs.sandboxedPath, mode);
    if (!writer)
        return fail(writer.error());
    if (Result<void> written = writer->write(*bytes); !written) {
        writer->abandon();
        return fail(written.error());
    }
    if (Result<void> committed = writer->commit(); !committed)
        return fail(committed.error());
    return true;
}

bool TaskInstaller::Merge::run()
{
    // Ends without a message of its own, so installTasks falls back on its general lines.
    if (isARDRunning())
        return false;
    if (!isARDInstalled()) {
        if (otherBoxOn())
            outcome.installMessage = text("Quiescor tasks for APFS and HFS+ were not installed since Apple Remote Desktop is not installed.");
        else if (generation == Generation::APFS)
            outcome.installMessage = text("Quiescor tasks for APFS were not installed since Apple Remote Desktop is not installed.");
        else
            outcome.installMessage = text("Quiescor tasks for HFS+ were not installed since Apple Remote Desktop is not installed.");
        return false;
    }
    std::optional<ARDPreferences> prefs = readPreferences();
    if (!prefs)
        return false;
    std::optional<Array> templates = readTemplates();
    if (!templates)
        return false;

    // A missing list counts as empty. The tasks are merged in this copy while the groups are
    // edited in prefs itself, and neither is stored before write.
    Array savedTasks = prefs->savedTasks.value_or(Array {});
    const bool changed = generation == Generation::APFS ? mergeAPFS(*prefs, savedTasks, *templates) : mergeHFSPlus(*prefs, savedTasks, *templates);
    // Having nothing to change counts as success, and the preferences are not written.
    if (!changed)
        return true;
    return write(*prefs, savedTasks);
}

TaskInstaller::TaskInstaller(const Bundle& bundle, ErrorPresenter presentError)
    : m_bundle(bundle)
    , m_presentError(std::move(presentError))
{
}

bool TaskInstaller::installQSXTasksForAPFS(const InstallerInputs& inputs, InstallerOutcome& outcome)
{
    return Merge { *this, inputs, outcome, Generation::APFS }.run();
}

bool TaskInstaller::installQSXTasksForHFSPlus(const InstallerInputs& inputs, InstallerOutcome& outcome)
{
    return Merge { *this, inputs, outcome, Generation::HFSPlus }.run();
}

InstallerOutcome TaskInstaller::installTasks(const InstallerInputs& inputs)
{
    InstallerOutcome outcome;
    // These stay false for a box that is off as well as after a failure, so the messages below
    // also look at inputs.
    bool apfsOK = false;
    bool hfsOK = false;
    if (inputs.installAPFS) {
        apfsOK = installQSXTasksForAPFS(inputs, outcome);
        outcome.restartRequired = apfsOK && isARDSandboxed();
    }
    if (inputs.installHFSPlus) {
        hfsOK = installQSXTasksForHFSPlus(inputs, outcome);
        // Only ever raises the flag: a failed HFS+ run must not withdraw the restart that the APFS
        // run called for.
        if (!outcome.restartRequired)
            outcome.restartRequired = hfsOK && isARDSandboxed();
    }
    // A message set during a run names its cause and takes precedence over the general lines
    // below.
    if (outcome.installMessage)
        return outcome;

    auto text = [&](std::string_view english) { return m_bundle.localizedString(english); };
    if (apfsOK && hfsOK) {
        outcome.installMessage = text("Quiescor tasks for APFS and HFS+ were successfully installed.");
    } else if (!apfsOK && hfsOK) {
        // With the APFS box on, the failure needs a line beside the HFS+ success; with it off,
        // APFS is not mentioned.
        if (inputs.installAPFS) {
            outcome.installMessage = text("Quiescor tasks for APFS were not installed.");
            outcome.secondInstallMessage = text("Quiescor tasks for HFS+ were successfully installed.");
        } else {
            outcome.installMessage = text("Quiescor tasks for HFS+ were successfully installed.");
        }
    } else if (apfsOK && !hfsOK) {
        outcome.installMessage = text("Quiescor tasks for APFS were successfully installed.");
        if (inputs.installHFSPlus)
            outcome.secondInstallMessage = text("Quiescor tasks for HFS+ were not installed.");
    } else {
        outcome.installMessage = text("Quiescor tasks for APFS and HFS+ were not installed.");
    }
    return outcome;
}

} // namespace qsx::tasks

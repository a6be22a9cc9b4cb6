/*
 * Stands in for the services around the settings logic, so that tests run without a driver,
 * windows or a real restart. Tests set the answers in public fields beforehand and read the
 * recorded calls afterwards. Alerts and the user sheet do not answer by themselves: they keep the
 * completion they are given until the test calls answer, ok or cancel, and the logic under test
 * goes on from there. The record that the driver hands out is built by makeStoredData, and
 * seededUuid gives the matching text form of its identifiers.
 */
#pragma once
// Recording stand-ins for what QSXControl's logic talks to: the driver, the registry watch, the
// prompter (alerts answered by the test), the system, the windows and the user sheet.
#include "hfsplus/legacy-admin-app/core/AppServices.h"
#include "hfsplus/legacy-admin-app/core/DriverAccess.h"
#include "hfsplus/legacy-admin-app/core/SettingsSession.h"
#include "hfsplus/legacy-admin-app/core/Startup.h"
#include "hfsplus/legacy-admin-app/core/UserManagement.h"

#include "QSXDataObject.h"

#include "platform/core/Bundle.h"
#include "platform/core/Errors.h"
#include "platform/core/Uuid.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qsx::control::test {

// The application's bundle (its string table) as the main bundle.
inline void useAppBundle()
{
    // Static, so the folder and its link are made once and stay until the process ends, for all
    // the tests that need them.
    static qsx::testing::TempDir dir;
    static bool made = false;
    if (!made) {
        std::error_code ec;
        std::filesystem::create_directory_symlink(QSX_CONTROL_RESOURCES, dir.path() + "/Contents", ec);
        made = true;
    }
    // Set on each call, so a test does not depend on which main bundle an earlier one left behind.
    Bundle::setMainForTesting(dir.path());
}

// A record with users and volumes, in host order as the driver hands it out.
struct StoredUser {
    std::string name;
    bool isAdmin = false;
    // Repeated over all bytes of the identifier: seed 1 gives sixteen bytes of 0x01. Users that
    // must be told apart need different seeds.
    std::uint8_t uuidSeed = 0;
};
struct StoredVolume {
    std::string name;
    bool frozen = true;
    std::uint8_t uuidSeed = 0;
};

// The loops index the record's fixed arrays directly, so pass no more users or volumes than it has
// slots.
inline QSXData makeStoredData(const std::vector<StoredUser>& users, const std::vector<StoredVolume>& volumes = {})
{
    // The braces zero the whole record, so unused slots and the fields not set below read as 0.
    QSXData data {};
    data.version = 12;
    data.bootHow = 0;
    data.howManyTimes = 1;
    for (std::size_t i = 0; i < users.size(); ++i) {
        User& slot = data.users[i];
        // strncpy pads a short name with zeros, but a name as long as the field or longer fills it
        // without a closing zero.
        std::strncpy(slot.name, users[i].name.c_str(), sizeof(slot.name));
        slot.isAdmin = users[i].isAdmin ? 1 : 0;
        std::memset(slot.uuid, users[i].uuidSeed, sizeof(slot.uuid));
        // Exactly four characters are copied; the literal's closing zero stays out of the field.
        std::memcpy(slot.password.type, "   0", 4);
        slot.password.hash[0] = 1;
    }
    data.numberOfUsers = static_cast<std::uint16_t>(users.size());
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        VolInfo& volume = data.volume[i];
        std::strncpy(volume.apple_name, volumes[i].name.c_str(), sizeof(volume.apple_name));
        // Numbering starts at 2: the first volume is disk1s2, the second disk1s3.
        std::snprintf(volume.bsd_name, sizeof(volume.bsd_name), "disk1s%zu", i + 2);
        volume.isFrozen = volumes[i].frozen ? 1 : 0;
        std::memset(volume.uuid, volumes[i].uuidSeed, sizeof(volume.uuid));
    }
    return data;
}

// Fills the bytes as makeStoredData does, so a test can name a stored user or volume by its seed.
inline std::string seededUuid(std::uint8_t seed)
{
    std::uint8_t bytes[16];
    std::memset(bytes, seed, sizeof bytes);
    return Uuid::fromRaw(bytes).string();
}

class FakeDriver final : public DriverAccess {
public:
    std::optional<MasterServiceProperties> master = MasterServiceProperties {};
    std::optional<bool> frozen = true;
    // Independent of accounts: a user added here cannot log in until accounts has the name and
    // password too. The defaults agree on one administrator.
    QSXData stored = makeStoredData({ { "ada", true, 1 } });
    int readResult = 0;
    int writeResult = 0;
    bool policyInUse = false;
    bool policyEnforced = false;
    // Accepted credentials; any other pair gets kIOReturnNotPrivileged.
    std::map<std::string, std::pair<std::string, bool>> accounts { { "ada", { "secret", true } } };

    // Holds authenticate, read and write in the order they came, failed ones included; the service
    // and policy queries are not recorded.
    std::vector<std::string> calls;
    std::vector<std::pair<std::string, std::string>> authentications;
    std::vector<QSXData> written;
    std::vector<std::pair<std::string, std::string>> writeCredentials;

    std::optional<MasterServiceProperties> masterService() override { return master; }
    // Without a master service there is no frozen state either, whatever frozen is set to.
    std::optional<bool> masterIsFrozen() override { return master ? frozen : std::nullopt; }
    // isAdmin is written only when the login succeeds, so a caller must not read it after an
    // error.
    int authenticate(const std::string& user, const std::string& password, bool* isAdmin) override
    {
        calls.push_back("authenticate");
        authentications.emplace_back(user, password);
        auto it = accounts.find(user);
        if (it == accounts.end() || it->second.first != password)
            return kIOReturnNotPrivileged;
        *isAdmin = it->second.second;
        return 0;
    }
    int readData(QSXData* data) override
    {
        calls.push_back("read");
        if (readResult != 0)
            return readResult;
        *data = stored;
        return 0;
    }
    // Leaves stored as it is: a later read returns the old record unless the test assigns the new
    // one. Credentials are noted even when writeResult makes the write fail, so writeCredentials
    // can be longer than written.
    int writeData(const std::string& user, const std::string& password, const QSXDataObject& object) override
    {
        calls.push_back("write");
        writeCredentials.emplace_back(user, password);
        if (writeResult != 0)
            return writeResult;
        written.push_back(*object.qsxdata());
        return 0;
    }
    int isPolicyInUse(bool* flag) override
    {
        *flag = policyInUse;
        return 0;
    }
    int isPolicyEnforced(bool* flag) override
    {
        *flag = policyEnforced;
        return 0;
    }
};

// Alerts wait for the test's answer.
class RecordingPrompter final : public Prompter {
public:
    struct Shown {
        Alert alert;
        Modality modality;
        std::function<void(int)> done;
    };
    // Only the alerts still waiting, oldest first; all keeps the answered ones as well.
    std::deque<Shown> open;
    std::vector<Alert> all;

    void showAlert(const Alert& alert, Modality modality, std::function<void(int)> done) override
    {
        all.push_back(alert);
        open.push_back({ alert, modality, std::move(done) });
    }
    bool hasOpen() const { return !open.empty(); }
    const Alert& front() const { return open.front().alert; }
    // Answers the oldest open alert with the button titled `title`.
    void answer(const std::string& title)
    {
        ASSERT_FALSE(open.empty()) << "no alert is open to answer " << title;
        // Taken off the queue before done runs, because done may show the next alert and so add to
        // the same queue.
        Shown shown = std::move(open.front());
        open.pop_front();
        // An alert that names no buttons is answered as if it had a single "OK", with index 0.
        std::vector<std::string> buttons
            = shown.alert.buttons.empty() ? std::vector<std::string> { "OK" } : shown.alert.buttons;
        int index = -1;
        for (std::size_t i = 0; i < buttons.size(); ++i)
            if (buttons[i] == title)
                index = static_cast<int>(i);
        // A failed ASSERT returns from this function, so done is not called with an index of -1.
        ASSERT_GE(index, 0) << "the alert \"" << shown.alert.message << "\" has no button " << title;
        shown.done(index);
    }
    std::vector<std::string> messages() const
    {
        std::vector<std::string> texts;
        for (const Alert& alert : all)
            texts.push_back(alert.message);
        return texts;
    }
};

// Restarting and terminating are only counted, so the test process carries on and can check what
// follows.
class RecordingSystem final : public SystemActions {
public:
    int beeps = 0;
    int restarts = 0;
    int terminations = 0;
    std::vector<std::string> urls;
    std::vector<std::string> logs;
    void beep() override { ++beeps; }
    void openURL(const std::string& url) override { urls.push_back(url); }
    void restartComputer() override { ++restarts; }
    void terminate() override { ++terminations; }
    void log(const std::string& line) override { logs.push_back(line); }
};

// The user sheet: the test fills in the form of the open sheet and presses OK or Cancel.
class FakeUserSheet final : public UserSheet {
public:
    // Keeps the last form after the sheet has closed; whether a sheet is open is told by done.
    std::optional<UserForm> shown;
    bool editing = false;
    std::function<void(std::optional<UserForm>)> done;
    int opened = 0;

    void open(const UserForm& form, bool isEditing, std::function<void(std::optional<UserForm>)> completion) override
    {
        ++opened;
        shown = form;
        editing = isEditing;
        done = std::move(completion);
    }
    void ok(const std::string& name, const std::string& password, const std::string& verify)
    {
        ASSERT_TRUE(done) << "no user sheet is open";
        // Starts from the form that was shown, so fields other than these three go back as they
        // came.
        UserForm form = *shown;
        form.userName = name;
        form.userPassword = password;
        form.userVerifyPassword = verify;
        // Emptied before the call, since the completion may open the sheet again; clearing done
        // afterwards would lose the new completion.
        auto completion = std::move(done);
        done = nullptr;
        completion(form);
    }
    void cancel()
    {
        ASSERT_TRUE(done) << "no user sheet is open";
        auto completion = std::move(done);
        done = nullptr;
        // No form at all means Cancel, which is different from a form with empty fields.
        completion(std::nullopt);
    }
};

class FakeSettingsUi final : public SettingsWindowUi {
public:
    int modelChanges = 0;
    std::vector<std::string> tabs;
    int closes = 0;
    std::vector<bool> terminateReplies;
    void modelChanged() override { ++modelChanges; }
    void stateChanged() override { }
    void selectTab(const std::string& id) override { tabs.push_back(id); }
    void closeWindow() override { ++closes; }
    void replyToApplicationShouldTerminate(bool terminate) override { terminateReplies.push_back(terminate); }
};

// The neighbours with their answers set by the test and their calls recorded.
class FakeNeighbours final : public SettingsNeighbours {
public:
    // With these defaults each step succeeds and nothing is pending; a test changes just the
    // answer it is about.
    bool keepvaultApplies = true;
    bool pendingKeepvaultEdits = false;
    int scheduleResult = 0;
    bool schedulesChanged = false;
    bool componentPaths = true;
    bool mappingChanged = false;
    std::vector<std::string> calls;
    // Not owned, and must outlive this object. Pointed at FakeDriver::calls, it puts both fakes'
    // calls into one sequence.
    std::vector<std::string>* shared = nullptr; // also recorded here (the driver's calls, for their order)

    void record(const std::string& call)
    {
        calls.push_back(call);
        if (shared)
            shared->push_back(call);
    }

    bool applyKeepvaultChanges() override
    {
        record("keepvaults");
        return keepvaultApplies;
    }
    bool keepvaultHasPendingEdits() override { return pendingKeepvaultEdits; }
    int writeSchedules(const Credentials&, bool* changed) override
    {
        record("schedules");
        *changed = schedulesChanged;
        return scheduleResult;
    }
    bool buildComponentPaths() override
    {
        record("componentPaths");
        return componentPaths;
    }
    bool userMappingChanged() override { return mappingChanged; }
};

} // namespace qsx::control::test

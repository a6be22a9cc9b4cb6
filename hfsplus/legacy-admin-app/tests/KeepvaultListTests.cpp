// The Keepvault list: adding, deleting and resizing in memory, the sheets' size checks, and Apply's
// requests to the task daemon with what it records of their results.
#include "KeepvaultFakes.h"
#include "FakeServices.h"

#include "hfsplus/legacy-admin-app/core/KeepvaultList.h"

#include <gtest/gtest.h>

namespace qsx::control::test {
namespace {

// Builds an entry as it looks once it exists on disk: status 0 is also what Apply leaves on the
// entries it has finished.
Dictionary storedKeepvault(const std::string& name, std::uint64_t size)
{
    return Dictionary { { "_keepvaultName", name }, { "_size", size }, { "_type", std::uint64_t { 100 } },
        { "_status", std::uint64_t { 0 } } };
}

// A missing key and a stored 0 both read as 0, so tests that care about absence call find instead.
std::uint64_t numberIn(const Dictionary& d, const char* key)
{
    const Value* v = find(d, key);
    return v ? v->uint64Value() : 0;
}

std::vector<std::string> keepvaultNames(const Array& entries)
{
    std::vector<std::string> out;
    for (const Value& v : entries)
        out.push_back(stringOf(*v.dictionary(), "_keepvaultName"));
    return out;
}

// The list is given references to the doubles, so they are declared before it and outlive it. Its
// callbacks read edits and mapped through this at the time of the call, which lets a test change
// mapped halfway through.
struct KeepvaultTab : ::testing::Test {
    KeepvaultTab()
    {
        useAppBundle();
        system.users
            = { account("anna", "Anna A", "501"), account("bob", "Bob B", "502"), account("cy", "Cy C", "503") };
        list.setMarkWindowEdited([this] { ++edits; });
        list.setUsersMappedToKeepvault([this] { return mapped; });
        list.didLoad(false);
    }
    // Feeds the list through its two setters, as stored data would arrive; an earlier load is
    // replaced, not added to.
    void load(bool global, std::uint64_t globalSize, Array users)
    {
        list.setGlobalKeepvault(Dictionary { { "_gKeepvault", global }, { "_gKeepvaultSize", globalSize } });
        list.setUserKeepvaults(users);
    }
    // Opens the add sheet and chooses the candidates of these names with this size.
    void add(const std::vector<std::string>& chosen, std::uint64_t size)
    {
        // The assertion below leaves this helper, not the test, when no sheet opened. A chosen
        // name that was not offered is skipped without a failure.
        list.addKeepvault();
        ASSERT_TRUE(sheets.addCandidates);
        Array picked;
        for (const Value& v : *sheets.addCandidates) {
            Dictionary entry = *v.dictionary();
            if (std::find(chosen.begin(), chosen.end(), stringOf(entry, "_keepvaultName")) == chosen.end())
                continue;
            entry["_size"] = size;
            // Status 1 marks an entry whose image has yet to be created, as opposed to 0 for a
            // stored one.
            entry["_status"] = std::uint64_t { 1 };
            picked.emplace_back(entry);
        }
        sheets.addDone(picked);
        // Cleared so that the next call cannot pass its assertion on the candidates of this one.
        sheets.addCandidates.reset();
    }
    void remove(const std::vector<std::string>& selected)
    {
        // Works where the list asks for confirmation. When a deletion is refused the alert has
        // just an OK button, so those tests call removeKeepvaults themselves.
        list.removeKeepvaults(selected);
        prompter.answer("Delete");
    }
    void resize(const std::vector<std::string>& selected, std::optional<std::uint64_t> size)
    {
        list.resizeKeepvaults(selected);
        // The advice alert comes first and has to be answered before the sheet hands over its
        // callback.
        prompter.answer("OK");
        ASSERT_TRUE(sheets.resizeDone);
        sheets.resizeDone(size);
    }

    FakeRootTasks tasks;
    FakeKeepvaultSystem system;
    FakeKeepvaultSheets sheets;
    RecordingPrompter prompter;
    RecordingSystem actions;
    KeepvaultList list { tasks, system, sheets, prompter, actions };
    // An empty list means the mappings were read and nobody is mapped; nullopt means they could
    // not be read.
    std::optional<std::vector<std::string>> mapped = std::vector<std::string> {};
    int edits = 0;
};

TEST_F(KeepvaultTab, LoadsTheStoredListWithTheAccounts)
{
    // "gone" has no account on the computer. It is still listed, with an empty full name, and the
    // global Keepvault follows the user ones.
    load(true, 2000, { storedKeepvault("anna", 500), storedKeepvault("gone", 300) });
    const Array entries = list.entries();
    EXPECT_EQ(keepvaultNames(entries), (std::vector<std::string> { "anna", "gone", "KEEPVAULT" }));
    EXPECT_EQ(stringOf(*entries[0].dictionary(), "_name"), "Anna A");
    EXPECT_EQ(stringOf(*entries[0].dictionary(), "dsAttrTypeStandard:UniqueID"), "501");
    EXPECT_EQ(stringOf(*entries[1].dictionary(), "_name"), "");
    EXPECT_EQ(numberIn(*entries[2].dictionary(), "_size"), 2000u);
    load(true, 0, {}); // a global flag without a size is no Keepvault
    EXPECT_TRUE(list.entries().empty());
}

TEST_F(KeepvaultTab, AddOffersUsersWithoutAKeepvaultAndTheGlobalOne)
{
    // anna has a Keepvault already, which leaves bob, cy and the global one to offer.
    load(false, 0, { storedKeepvault("anna", 500) });
    list.addKeepvault();
    ASSERT_TRUE(sheets.addCandidates);
    EXPECT_EQ(keepvaultNames(*sheets.addCandidates), (std::vector<std::string> { "bob", "cy", "KEEPVAULT" }));

    sheets.addCandidates.reset();
    // With the global one and all three accounts taken there is nothing left to offer, so an alert
    // appears in place of the sheet.
    load(true, 1000, { storedKeepvault("anna", 500), storedKeepvault("bob", 500), storedKeepvault("cy", 500) });
    list.addKeepvault();
    EXPECT_FALSE(sheets.addCandidates);
    EXPECT_EQ(prompter.front().message, "All users already have their own Keepvault created.");

    sheets.addCandidates.reset();
    list.setIsFrozen(true);
    list.addKeepvault();
    EXPECT_FALSE(sheets.addCandidates);
}

TEST_F(KeepvaultTab, KeepsAtMost32UserKeepvaults)
{
    struct Case {
        std::size_t adding;
        std::size_t after;
        bool alert;
    };
    // Both cases start from 30. Three more would make 33, so the whole batch is turned down and 30
    // remain, rather than the first two being taken; two more make exactly 32 and are accepted
    // silently.
    for (const Case& c : { Case { 3, 30, true }, Case { 2, 32, false } }) {
        SCOPED_TRACE(c.adding);
        Array existing;
        for (int i = 0; i < 30; ++i)
            existing.emplace_back(storedKeepvault("u" + std::to_string(i), 10));
        load(false, 0, existing);
        // Dropped so that an alert from the previous case is not counted for this one.
        prompter.all.clear();
        Array users;
        for (std::size_t i = 0; i < c.adding; ++i) {
            Dictionary entry = account("new" + std::to_string(i), "New", "600");
            entry["_type"] = std::uint64_t { 100 };
            users.emplace_back(entry);
        }
        list.addNewKeepvaults(Dictionary { { "user", users } });
        EXPECT_EQ(list.entries().size(), c.after);
        EXPECT_EQ(!prompter.all.empty(), c.alert);
        if (c.alert)
            EXPECT_EQ(prompter.all.back().message, "Too many user Keepvaults");
    }
}

TEST(KeepvaultSizes, SheetsCheckTheirSizes)
{
    useAppBundle();
    struct Case {
        std::uint64_t megabytes;
        const char* info; // nullptr: accepted
    };
    // Both ends of the range are allowed: 1 and 120000 pass, while 0 and 120001 are refused, each
    // with its own text.
    const Case cases[] = { { 0, "Keepvault size must be 1 MB or greater." }, { 1, nullptr }, { 120000, nullptr },
        { 120001, "Keepvault size must be 120 GB or less." } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.megabytes);
        const auto alert = checkAddedKeepvaultSize(c.megabytes);
        EXPECT_EQ(alert.has_value(), c.info != nullptr);
        if (alert && c.info)
            EXPECT_EQ(alert->informativeText, c.info);
    }
    // The second argument is the unit, 0 for MB and 1 for GB, with 1000 MB to the GB. 120.0001 GB
    // is 120000.1 MB and comes out as 120000, so the fraction does not push it over the limit.
    EXPECT_EQ(keepvaultFieldMegabytes(120.0001, 1), 120000u);
    EXPECT_EQ(keepvaultFieldMegabytes(1.5, 1), 1500u);
    EXPECT_EQ(keepvaultFieldMegabytes(700, 0), 700u);
    EXPECT_DOUBLE_EQ(keepvaultFieldValue(1500, 1), 1.5);
    // Sizes under 1000 MB are shown whole in MB; 1500 MB is shown in GB with two decimals.
    EXPECT_EQ(keepvaultSizeText(999), "999 MB");
    EXPECT_EQ(keepvaultSizeText(1500), "1.50 GB");
}

TEST(KeepvaultSizes, ResizeStartsAboveTheLargestContents)
{
    useAppBundle();
    FakeKeepvaultSystem system;
    // bob's 700 MB is the largest use, so it sets the minimum for the whole selection. The field
    // was at 500, below that, and therefore starts at 701.
    system.used = { { "anna", 300 }, { "bob", 700 } };
    Dictionary fresh = storedKeepvault("cy", 100);
    fresh["_status"] = std::uint64_t { 1 };
    const auto start = startKeepvaultResize(
        { storedKeepvault("anna", 500), storedKeepvault("bob", 800), fresh, storedKeepvault("gone", 10) }, 500, system);
    EXPECT_EQ(start.minimum, 700u);
    EXPECT_EQ(start.largestUsed, "bob");
    EXPECT_EQ(start.field, 701u);
    // cy has status 1, so there is no image to measure and its use is 0.
    EXPECT_EQ(numberIn(*start.entries[2].dictionary(), "_used"), 0u);
    // The use of "gone" is unknown, which is kept as a missing key instead of being passed off as
    // 0.
    EXPECT_FALSE(find(*start.entries[3].dictionary(), "_used"));
    // The minimum itself is accepted even though the field starts one above it.
    EXPECT_FALSE(checkResizedKeepvaultSize(700, start));
    const auto refused = checkResizedKeepvaultSize(699, start);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->informativeText,
        "Keepvault size must be 700 MB or greater to contain the contents of the Keepvault \"bob\".");
    // The upper limit for new Keepvaults holds for resizing too.
    EXPECT_TRUE(checkResizedKeepvaultSize(120001, start));
    // A field already above the contents stays, capped at the largest size.
    EXPECT_EQ(startKeepvaultResize({ storedKeepvault("anna", 500) }, 130000, system).field, 120000u);
}

TEST_F(KeepvaultTab, ApplySendsDeletionsThenCreationsThenResizes)
{
    load(false, 0, { storedKeepvault("anna", 500), storedKeepvault("bob", 500) });
    // The edits are made as add, remove, resize, yet the requests below go out as delete, create,
    // resize, so the order comes from Apply and not from the user's steps.
    add({ "cy", "KEEPVAULT" }, 1000);
    remove({ "anna" });
    resize({ "bob" }, 900);
    EXPECT_TRUE(list.isEdited());
    EXPECT_GT(edits, 0);
    ASSERT_TRUE(list.applyChanges());
    // Among the creations the global Keepvault goes before cy, although cy was named first.
    EXPECT_EQ(tasks.calls, (std::vector<std::string> { "delete anna", "create KEEPVAULT", "create cy", "resize bob" }));
    // The entry sent with a deletion carries status 3.
    EXPECT_EQ(numberIn(tasks.sent[0], "_status"), 3u);
    EXPECT_EQ(keepvaultNames(list.userKeepvaults()), (std::vector<std::string> { "bob", "cy" }));
    // With the requests done, the added and the resized entry both count as stored again.
    for (const Value& v : list.userKeepvaults())
        EXPECT_EQ(numberIn(*v.dictionary(), "_status"), 0u);
    EXPECT_TRUE(find(list.globalKeepvault(), "_gKeepvault")->boolValue());
    EXPECT_EQ(numberIn(list.globalKeepvault(), "_gKeepvaultSize"), 1000u);
    // Four requests succeeded but the result list has one row, so a success does not always earn
    // one.
    ASSERT_EQ(list.resultList().size(), 1u);
    EXPECT_TRUE(find(*list.resultList()[0].dictionary(), "success")->boolValue());
    EXPECT_FALSE(sheets.progressOpen);
}

TEST_F(KeepvaultTab, FailedCreationsAndDeletionsAreNotRecordedAsDone)
{
    load(true, 2000, { storedKeepvault("anna", 500) });
    add({ "bob", "cy" }, 100);
    remove({ "KEEPVAULT" });
    // Codes 1 and 7 are both reported as "Failed". Codes 3 and 4 get special treatment, which
    // later tests cover.
    tasks.codes = { { "bob", 1 }, { "KEEPVAULT", 7 } };
    // Apply returns true although two requests failed: such failures are reported in the result
    // list and do not stop the run.
    ASSERT_TRUE(list.applyChanges());
    // bob's image was not made: it is not written as existing. The global image is still there.
    EXPECT_EQ(keepvaultNames(list.userKeepvaults()), (std::vector<std::string> { "anna", "cy" }));
    EXPECT_TRUE(find(list.globalKeepvault(), "_gKeepvault")->boolValue());
    EXPECT_EQ(numberIn(list.globalKeepvault(), "_gKeepvaultSize"), 2000u);
    EXPECT_EQ(keepvaultNames(list.entries()), (std::vector<std::string> { "anna", "cy", "KEEPVAULT" }));
    ASSERT_EQ(list.resultList().size(), 2u);
    // Results follow the order of the requests, so the failed deletion precedes the failed
    // creation.
    EXPECT_EQ(keepvaultNames(list.resultList()), (std::vector<std::string> { "KEEPVAULT", "bob" }));
    for (const Value& v : list.resultList())
        EXPECT_EQ(stringOf(*v.dictionary(), "reason"), "Failed");

    // A failed global creation leaves no global Keepvault in the data block.
    load(false, 0, {});
    // The pending entry must also vanish from the list, or it would show a Keepvault that has no
    // image.
    add({ "KEEPVAULT" }, 100);
    tasks.codes = { { "KEEPVAULT", 1 } };
    ASSERT_TRUE(list.applyChanges());
    EXPECT_FALSE(find(list.globalKeepvault(), "_gKeepvault")->boolValue());
    EXPECT_TRUE(list.entries().empty());
}

TEST_F(KeepvaultTab, AnEntryAddedAndDeletedBeforeApplyNeverReachesTheDaemon)
{
    load(false, 0, {});
    add({ "anna", "KEEPVAULT" }, 100);
    // Deleting an entry that is still pending cancels it: there is no image to remove, so neither
    // a create nor a delete is sent.
    remove({ "anna", "KEEPVAULT" });
    ASSERT_TRUE(list.applyChanges());
    EXPECT_TRUE(tasks.calls.empty());
    EXPECT_FALSE(find(list.globalKeepvault(), "_gKeepvault")->boolValue());
}

TEST_F(KeepvaultTab, AKeepvaultHoldingMappedDataCannotBeDeleted)
{
    load(false, 0, { storedKeepvault("anna", 500), storedKeepvault("bob", 500) });
    mapped = std::vector<std::string> { "anna" };
    // One mapped name blocks the whole request. bob is free to go but stays too, and the alert
    // lists just anna, the name in the way.
    list.removeKeepvaults({ "anna", "bob" });
    ASSERT_TRUE(prompter.hasOpen());
    EXPECT_EQ(prompter.front().buttons, (std::vector<std::string> { "OK" }));
    EXPECT_EQ(prompter.front().informativeText, "\tanna");
    prompter.answer("OK");
    EXPECT_EQ(list.entries().size(), 2u);
    EXPECT_FALSE(list.isEdited());

    // With no mappings in the way the same call asks for confirmation, and Cancel has to leave the
    // list unchanged.
    mapped = std::vector<std::string> {};
    list.removeKeepvaults({ "bob" });
    prompter.answer("Cancel");
    EXPECT_EQ(list.entries().size(), 2u);
    remove({ "bob" });
    EXPECT_EQ(keepvaultNames(list.entries()), (std::vector<std::string> { "anna" }));

    // Mappings that cannot be read may hide a mapped home: nothing is deleted then either.
    mapped.reset();
    list.removeKeepvaults({ "anna" });
    ASSERT_TRUE(prompter.hasOpen());
    EXPECT_EQ(prompter.front().buttons, (std::vector<std::string> { "OK" }));
    prompter.answer("OK");
    EXPECT_EQ(keepvaultNames(list.entries()), (std::vector<std::string> { "anna" }));
    // No confirmation may follow the refusal once it has been answered.
    EXPECT_FALSE(prompter.hasOpen());
}

TEST_F(KeepvaultTab, ResizeCancelledOnTheFirstLeavesAllAtTheirOldSizes)
{
    load(true, 1000, { storedKeepvault("anna", 500), storedKeepvault("bob", 500) });
    // anna goes from 500 to 800 and then to 900, and the size to fall back on must remain 500, not
    // 800.
    resize({ "anna", "bob" }, 800);
    resize({ "anna" }, 900); // the old size is that before the first resize
    // Code 4 means the user cancelled. anna's is the first resize sent, so bob's is never
    // requested and both return to 500.
    tasks.codes = { { "anna", 4 } };
    ASSERT_TRUE(list.applyChanges());
    EXPECT_EQ(tasks.calls, (std::vector<std::string> { "resize anna" }));
    for (const Value& v : list.userKeepvaults()) {
        EXPECT_EQ(numberIn(*v.dictionary(), "_size"), 500u);
        // A leftover old size would make the entry look as if a resize were still pending.
        EXPECT_FALSE(find(*v.dictionary(), "_oldSize"));
    }
    // bob gets a result row as well, although no request was made for him.
    ASSERT_EQ(list.resultList().size(), 2u);
    for (const Value& v : list.resultList())
        EXPECT_EQ(stringOf(*v.dictionary(), "reason"), "User Cancelled");
}

TEST_F(KeepvaultTab, RefusedCreationStopsApplyAndKeepsTheEdits)
{
    load(false, 0, { storedKeepvault("anna", 500) });
    remove({ "anna" });
    add({ "bob", "cy" }, 100);
    // Code 3 ends the run at once: cy's creation is not attempted and applyChanges returns false,
    // unlike code 1, which is noted while the run goes on.
    tasks.codes = { { "bob", 3 } };
    EXPECT_FALSE(list.applyChanges());
    EXPECT_EQ(tasks.calls, (std::vector<std::string> { "delete anna", "create bob" }));
    // The edits must survive, since the creations would otherwise be lost when the user tries
    // again.
    EXPECT_TRUE(list.isEdited());
    EXPECT_FALSE(sheets.progressOpen);
    // The delete is done; the creations are still pending for the next Apply.
    tasks.codes.clear();
    tasks.calls.clear();
    EXPECT_TRUE(list.applyChanges());
    // anna's deletion is not sent a second time, so finished work is settled even when the run
    // stops early.
    EXPECT_EQ(tasks.calls, (std::vector<std::string> { "create bob", "create cy" }));
}

TEST_F(KeepvaultTab, FreeSpaceCheck)
{
    struct Case {
        std::uint64_t freeBytes;
        bool applies;
    };
    // The need is 1000 MB for bob plus anna's growth from 500 to 800, together 1300 MB or
    // 1'300'000'000 bytes. The first case has just over that and the second is one byte short.
    // Counting anna's full 800 would make it 1800 and refuse both.
    for (const Case& c : { Case { 1'300'999'999, true }, Case { 1'299'999'999, false } }) {
        SCOPED_TRACE(c.freeBytes);
        tasks.calls.clear();
        // The list is shared by both cases, so it is told of a fresh load before the stored
        // entries are set again.
        list.didLoad(false);
        load(false, 0, { storedKeepvault("anna", 500) });
        system.freeBytes = c.freeBytes;
        add({ "bob" }, 1000);
        resize({ "anna" }, 800); // grows by 300
        EXPECT_EQ(list.applyChanges(), c.applies);
        // A refusal comes before the first request, so nothing is half done.
        EXPECT_EQ(tasks.calls.empty(), !c.applies);
        if (!c.applies)
            EXPECT_EQ(prompter.all.back().message,
                "There isn't enough free space on the boot volume to create the desired Keepvault images.");
    }
}

TEST_F(KeepvaultTab, InitialKeepvaultsAreProposedOnce)
{
    list.setGlobalKeepvault(Dictionary { { "_gKeepvault", false }, { "_gKeepvaultSize", 4000 },
        { "_createKVOnFirstRun", true }, { "_createUserKVOnFirstRun", true }, { "_sizeOfUserKV", 200 } });
    list.setUserKeepvaults({ storedKeepvault("anna", 500) });
    // False says that entries were just proposed and are waiting for Apply. anna has a Keepvault
    // already, so the user ones added are those for bob and cy.
    EXPECT_FALSE(list.addInitialKeepvaults());
    EXPECT_EQ(prompter.front().message, "Adding Initial Keepvault");
    EXPECT_EQ(keepvaultNames(list.entries()), (std::vector<std::string> { "anna", "bob", "cy", "KEEPVAULT" }));
    // The first-run flag is dropped as soon as the proposal is made, before Apply; with it still
    // set a second call could propose again.
    EXPECT_FALSE(find(list.globalKeepvault(), "_createKVOnFirstRun")->boolValue());
    // True this time: there is nothing left to propose, and the pending entries are not doubled,
    // as the requests below show.
    EXPECT_TRUE(list.addInitialKeepvaults());
    ASSERT_TRUE(list.applyChanges());
    EXPECT_EQ(tasks.calls, (std::vector<std::string> { "create KEEPVAULT", "create bob", "create cy" }));
    EXPECT_EQ(numberIn(list.globalKeepvault(), "_sizeOfUserKV"), 0u);
}

} // namespace
} // namespace qsx::control::test

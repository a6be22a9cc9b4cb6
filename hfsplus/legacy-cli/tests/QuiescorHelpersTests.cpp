// The pure helpers every command shares, and the command table.
#include "Quiescor.h"

#include "platform/iokit/IOKitLib.h"

#include <gtest/gtest.h>

#include <cstring>

namespace quiescor {
namespace {

// Only the beginning of the argument counts, so "online" is on and "offline" is off, while "of" is
// too short to be either. Case matters, a leading space is not skipped, and a null argument gives
// no value instead of a crash.
TEST(QuiescorHelpers, OnOffByPrefix)
{
    struct Case {
        const char* argument;
        std::optional<bool> expected;
    };
    const Case cases[] = {
        { "on", true }, { "online", true }, { "off", false }, { "offline", false }, { "of", std::nullopt },
        { "o", std::nullopt }, { "ON", std::nullopt }, { "yes", std::nullopt }, { "", std::nullopt }, { " on", std::nullopt },
        { nullptr, std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument ? c.argument : "(null)");
        EXPECT_EQ(parseOnOff(c.argument), c.expected);
    }
}

// White space ends the word and is not skipped at the start, so " leading" gives an empty word,
// the same result as for an empty or null argument.
TEST(QuiescorHelpers, FirstWordStopsAtWhiteSpaceAndIsBounded)
{
    struct Case {
        const char* argument;
        std::size_t limit;
        std::string expected;
    };
    const Case cases[] = {
        { "keepKeepvault", 255, "keepKeepvault" },
        { "keepKeepvault extra", 255, "keepKeepvault" },
        { "keep\tKeepvault", 255, "keep" },
        { "keep\nvault", 255, "keep" },
        { " leading", 255, "" },
        { "", 255, "" },
        { "abcdef", 3, "abc" },
        { nullptr, 255, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument ? c.argument : "(null)");
        EXPECT_EQ(firstWord(c.argument, c.limit), c.expected);
    }
    // Called without a limit to pin the default: 300 characters come back as 255.
    EXPECT_EQ(firstWord(std::string(300, 'w').c_str()).size(), 255u);
}

TEST(QuiescorHelpers, NfcIsCutAtAWholeCharacter)
{
    struct Case {
        const char* label;
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    // The order of the two steps shows in the fourth row. "cafe" with a combining accent is six
    // bytes and composes to five; a limit of 4 then falls inside C3 A9, so "caf" is left. Cutting
    // first would have kept "cafe", a different word.
    const Case cases[] = {
        { "composed", "cafe\xcc\x81", 128, "caf\xc3\xa9" },
        { "fits exactly", "caf\xc3\xa9", 5, "caf\xc3\xa9" },
        { "cut before a two-byte character", "caf\xc3\xa9", 4, "caf" },
        { "composed first, then cut", "cafe\xcc\x81", 4, "caf" },
        { "four-byte character", "a\xf0\x9f\x98\x80", 4, "a" },
        { "128 limit", std::string(127, 'p') + "\xc3\xa9", 128, std::string(127, 'p') },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(nfcUtf8(c.text.c_str(), c.limit), c.expected);
    }
}

// Two ways to turn a driver code into an exit status. mappedStatus gives 13 for a missing
// privilege, 22 for a bad argument and 5 for the other failures here; codeStatus hands on the code
// itself, of which the caller of the program sees the low byte, so 0xe00002c2 shows as 0xc2.
TEST(QuiescorHelpers, DriverCodesAsExitStatuses)
{
    struct Case {
        std::uint32_t code;
        int mapped;
        int passedOn;
    };
    const Case cases[] = {
        { 0, 0, 0 },
        { static_cast<std::uint32_t>(kIOReturnNotPrivileged), 13, static_cast<int>(0xe00002c1u) },
        { static_cast<std::uint32_t>(kIOReturnBadArgument), 22, static_cast<int>(0xe00002c2u) },
        { static_cast<std::uint32_t>(kIOReturnNotFound), 5, static_cast<int>(0xe00002f0u) },
        { static_cast<std::uint32_t>(kIOReturnNoDevice), 5, static_cast<int>(0xe00002c0u) },
        // A code whose low byte is zero would exit 0: it is passed on as 5 instead.
        { 0xe0000300u, 5, 5 },
        { 0x100u, 5, 5 },
        { 1, 5, 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(mappedStatus(c.code), c.mapped);
        EXPECT_EQ(codeStatus(c.code), c.passedOn);
        // Zero is left out because it is success. For the other codes the low byte is what counts:
        // 0xe0000300 passed on unchanged would look like success to a script.
        if (c.code != 0)
            EXPECT_NE(codeStatus(c.code) & 0xff, 0) << "a failure never exits 0";
    }
}

// The flags decide which gates a command meets, so a change here changes who may run it and when.
// Only the words listed are looked up; a new command needs its own row to be covered.
TEST(QuiescorHelpers, TheCommandTable)
{
    struct Case {
        const char* word;
        bool found;
        bool withoutUser;
        bool atOnce;
        bool underPolicy;
    };
    // The flags are independent: status needs a user yet runs at once, and getARDInfoField is the
    // reverse. restart is allowed under the policy, but rebootFrozen and rebootThawed, which also
    // write the record, are not.
    const Case cases[] = {
        { "help", true, true, true, false },
        { "version", true, true, true, false },
        { "checkForUpdates", true, true, true, false },
        { "status", true, false, true, false },
        { "getARDInfoField", true, true, false, true },
        { "bootFrozen", true, false, false, true },
        { "bootThawed", true, false, false, true },
        { "bootThawedFor", true, false, false, true },
        { "restart", true, false, false, true },
        { "rebootFrozen", true, false, false, false },
        { "rebootThawed", true, false, false, false },
        { "showFrozenIcon", true, false, false, false },
        { "setARDInfoField", true, false, false, false },
        { "freezePartition", true, false, false, false },
        { "thawPartition", true, false, false, false },
        { "uninstall", true, false, false, false },
        { "addUser", true, false, false, false },
        { "deleteUser", true, false, false, false },
        { "editUser", true, false, false, false },
        { "addSchedule", true, false, false, false },
        { "editSchedule", true, false, false, false },
        { "activateSchedule", true, false, false, false },
        { "deactivateSchedule", true, false, false, false },
        { "removeSchedule", true, false, false, false },
        { "removeAllSchedules", true, false, false, false },
        { "deleteScript", true, false, false, false },
        { "deleteAllScripts", true, false, false, false },
        { "createKeepvault", true, false, false, false },
        { "removeKeepvault", true, false, false, true },
        { "removeAllKeepvault", true, false, false, true },
        { "resizeKeepvault", true, false, false, true },
        { "tagUserKeepvaults", true, false, false, true },
        { "mapAllUsers", true, false, false, true },
        // Words are matched exactly.
        { "Help", false, false, false, false },
        { "boot", false, false, false, false },
        { "", false, false, false, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        const CommandEntry* entry = findCommand(c.word);
        // A mismatch ends the test here, so below this line a null entry can only mean a row that
        // expects none, and the loop skips it.
        ASSERT_EQ(entry != nullptr, c.found);
        if (!entry)
            continue;
        EXPECT_STREQ(entry->word, c.word);
        EXPECT_NE(entry->handler, nullptr);
        EXPECT_EQ(entry->runsWithoutUser, c.withoutUser);
        EXPECT_EQ(entry->runsAtOnce, c.atOnce);
        EXPECT_EQ(entry->allowedUnderPolicy, c.underPolicy);
    }
}

TEST(QuiescorHelpers, ArgumentsAreReadOneAfterAnother)
{
    // Writable arrays, because argv holds pointers to non-const char and a string literal cannot
    // be bound to one.
    char a0[] = "quiescor", a1[] = "-u", a2[] = "admin", a3[] = "-p", a4[] = "editUser", a5[] = "old", a6[] = "new";
    char* argv[] = { a0, a1, a2, a3, a4, a5, a6, nullptr };
    CommandContext context;
    context.argv = argv;
    // Seven counts the words without the closing null pointer, as main receives them.
    context.argc = 7;
    // Reading starts at index 5, just after the command word. The order matters to
    // processEditUser, which takes the current name first and the new one second.
    EXPECT_STREQ(context.nextArgument(), "old");
    EXPECT_STREQ(context.nextArgument(), "new");
    EXPECT_EQ(context.nextArgument(), nullptr);
    // Asking again past the end must keep giving null and not move beyond the array.
    EXPECT_EQ(context.nextArgument(), nullptr);

    // fail has to set both fields: processAddUser and processEditUser may report several faults in
    // a row and then look only at `success` before they change anything.
    context.fail(kExitNoRoom);
    EXPECT_FALSE(context.success);
    EXPECT_EQ(context.status, kExitNoRoom);
}

} // namespace
} // namespace quiescor

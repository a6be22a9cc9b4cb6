// The request and reply accessors the daemon and its client share: what each value under the command
// and return-code keys reads as, and when an external form becomes a reference.
#include "QSXPrivilegeCommand.h"

#include "platform/services/authorization/AuthorizationBackend.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace qsx;

// Checks how command and return-code values turn into 32-bit numbers, which right name belongs to
// which command number, and which data becomes an authorization reference. The first two checks
// are plain tables run against the accessors. The last one installs FormAuthority as the
// authorization backend, which counts the forms it is offered, so a refusal made before the
// backend can be told from one made by it. The backend is set globally, so that test sets it back
// to null when it ends.
TEST(QSXPrivilegeCommand, CommandAndReturnCodeReadNumbersOnly)
{
    struct Case {
        const char* what;
        Value value;
        std::uint32_t command;
        std::uint32_t returnCode;
    };
    // The two columns differ where a value has no numeric reading: absent, string and data give
    // command 0 but the no-reply code, so a missing reply cannot pass for a return code of 0. NaN
    // still counts as a number and gives 0 in both. 0x100000002 keeps its low 32 bits, which is 2.
    const Case cases[] = {
        { "absent", Value(), 0, kQSXPrivilegeReturnNoReply },
        { "unsigned", Value(5u), 5, 5 },
        { "integer", Value(3), 3, 3 },
        { "negative, wrapped as unsignedIntValue does", Value(-1), 0xFFFFFFFFu, 0xFFFFFFFFu },
        { "past 32 bits, cut", Value(std::uint64_t(0x100000002)), 2, 2 },
        { "real, truncated", Value(5.9), 5, 5 },
        { "not a number", Value(NAN), 0, 0 },
        { "boolean", Value(true), 1, 1 },
        { "string", Value("5"), 0, kQSXPrivilegeReturnNoReply },
        { "data", Value(Data { 5 }), 0, kQSXPrivilegeReturnNoReply },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Dictionary d;
        // A nil value leaves the dictionary empty, so "absent" tests a missing key and not a key
        // that holds nil.
        if (!c.value.isNil())
            d = Dictionary { { kQSXPrivilegeCommandKey, c.value }, { kQSXPrivilegeReturnCodeKey, c.value } };
        EXPECT_EQ(QSXPrivilegeCommandOf(d), c.command);
        EXPECT_EQ(QSXPrivilegeReturnCodeOf(d), c.returnCode);
    }
}

TEST(QSXPrivilegeCommand, EveryCommandHasItsOwnRightAndOtherNumbersNone)
{
    const std::pair<std::uint32_t, const char*> rights[] = {
        { 1, "com.tessaril.quiescor.uninstall" },
        { 2, "com.tessaril.quiescor.mappings.get" },
        { 3, "com.tessaril.quiescor.mappings.perform" },
        { 5, "com.tessaril.quiescor.keepvault.create" },
        { 6, "com.tessaril.quiescor.keepvault.delete" },
        { 7, "com.tessaril.quiescor.keepvault.resize" },
        { 8, "com.tessaril.quiescor.script.add" },
        { 9, "com.tessaril.quiescor.script.delete" },
    };
    for (auto [command, right] : rights)
        EXPECT_STREQ(QSXPrivilegeRightForCommand(command), right) << command;
    // 4 is the gap inside the table, 10 is one past its end, and 0xFFFFFFFF is what a command of
    // -1 reads as. The answer must be a null pointer, not an empty string.
    for (std::uint32_t none : { 0u, 4u, 10u, 0xFFFFFFFFu })
        EXPECT_EQ(QSXPrivilegeRightForCommand(none), nullptr) << none;
}

// authd as far as forms go: it knows one form, of 32 bytes of 7.
class FormAuthority final : public authorization::AuthorizationBackend {
public:
    int asked = 0;
    OSStatus create(const AuthorizationRights&, const AuthorizationEnvironment&, AuthorizationFlags,
        authorization::Handle*) override
    {
        return errAuthorizationInternal;
    }
    OSStatus free(authorization::Handle, AuthorizationFlags) override { return errAuthorizationSuccess; }
    OSStatus copyRights(authorization::Handle, const AuthorizationRights&, const AuthorizationEnvironment&,
        AuthorizationFlags, AuthorizationRights*) override
    {
        return errAuthorizationDenied;
    }
    OSStatus makeExternalForm(authorization::Handle, AuthorizationExternalForm*) override
    {
        return errAuthorizationInternal;
    }
    OSStatus createFromExternalForm(std::span<const std::uint8_t> form, authorization::Handle* handle) override
    {
        // Counted before the form is judged, so refused forms show up in the total too.
        ++asked;
        // The size is tested first, which keeps the reads of form[0] and form[31] in bounds.
        if (form.size() != 32 || form[0] != 7 || form[31] != 7)
            return errAuthorizationInvalidRef;
        *handle = 1;
        return errAuthorizationSuccess;
    }
    OSStatus rightGet(const std::string&, Value*) override { return errAuthorizationDenied; }
    OSStatus rightSet(authorization::Handle, const std::string&, const Value&) override
    {
        return errAuthorizationDenied;
    }
    OSStatus rightRemove(authorization::Handle, const std::string&) override { return errAuthorizationDenied; }
};

TEST(QSXPrivilegeCommand, OnlyAKnownFormOfThirtyTwoBytesBecomesAReference)
{
    // The test keeps its own shared pointer so it can read the count after the cases have run.
    auto authority = std::make_shared<FormAuthority>();
    authorization::setBackend(authority);
    struct Case {
        const char* what;
        Value form;
        bool reference;
    };
    // The string holds the same 32 bytes as the known form, so its type alone must rule it out.
    const Case cases[] = {
        { "absent", Value(), false },
        { "31 bytes", Value(Data(31, 7)), false },
        { "33 bytes", Value(Data(33, 7)), false },
        { "32 unknown bytes", Value(Data(32, 8)), false },
        { "a string of 32 characters", Value(std::string(32, '\7')), false },
        { "the known form", Value(Data(32, 7)), true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Dictionary d;
        if (!c.form.isNil())
            d[kQSXPrivilegeAuthorizationKey] = c.form;
        AuthorizationRef ref = QSXPrivilegeCopyAuthorization(d);
        EXPECT_EQ(ref != nullptr, c.reference);
        if (ref)
            AuthorizationFree(ref, kAuthorizationFlagDefaults);
    }
    // The two are the 32 unknown bytes and the known form; the other four rows must be turned away
    // earlier.
    EXPECT_EQ(authority->asked, 2) << "only data of 32 bytes is taken to authd";
    authorization::setBackend(nullptr);
}

} // namespace

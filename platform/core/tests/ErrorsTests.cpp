/*
 * Checks how errors are numbered, described and passed on. Linux errno values become Darwin
 * numbers before they enter an ErrorObject, so the domain, code and text that a caller compares
 * are Darwin's. An ErrorObject can hold another as its underlying error, and the tests follow such
 * chains through the wrapping functions. The second half covers Result, which holds a value or an
 * ErrorObject, and the two macros that return early with the error.
 */
#include "platform/core/Errors.h"
#include "platform/core/Result.h"

#include <cerrno>
#include <memory>
#include <gtest/gtest.h>

namespace qsx {
namespace {

TEST(DarwinErrno, LinuxNumbersTranslateToDarwinNumbers)
{
    // Linux has one number for ENOTSUP and EOPNOTSUPP, Darwin has two, 45 and 102, so the
    // translation has to settle on one. Numbers without a Darwin counterpart, 4000 and -1 among
    // them, become 5, which is EIO, and 0 stays 0.
    struct Case {
        int linuxErrno;
        int darwin;
    } cases[] = {
        { 0, 0 },
        { EPERM, 1 },
        { ENOENT, 2 },
        { EINTR, 4 },
        { EIO, 5 },
        { EAGAIN, 35 }, // 11 on Linux, which is EDEADLK on Darwin
        { EDEADLK, 11 },
        { EEXIST, 17 },
        { EXDEV, 18 },
        { EINVAL, 22 },
        { ENAMETOOLONG, 63 },
        { ENOTEMPTY, 66 },
        { ENOTSUP, 45 },
        { EOPNOTSUPP, 45 }, // same number as ENOTSUP on Linux; Darwin callers compare with 45
        { ECANCELED, 89 },
        { ENODATA, 93 },    // a missing extended attribute
        { ETIMEDOUT, 60 },
        { ECONNREFUSED, 61 },
        { ELOOP, 62 },
        { ENOSYS, 78 },
        { EOVERFLOW, 84 },
        { EILSEQ, 92 },
        { EOWNERDEAD, 105 },
        { EHWPOISON, 5 },   // no Darwin kin
        { 4000, 5 },
        { -1, 5 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(static_cast<int>(darwinErrnoFromLinux(c.linuxErrno)), c.darwin) << "Linux errno " << c.linuxErrno;
}

TEST(DarwinErrno, NamesNumbersAndTextsFollowDarwin)
{
    struct Case {
        DarwinErrno code;
        int value;
        const char* name;
        const char* text;
    } cases[] = {
        { DarwinErrno::kEPERM, 1, "EPERM", "Operation not permitted" },
        { DarwinErrno::kENOENT, 2, "ENOENT", "No such file or directory" },
        { DarwinErrno::kEBUSY, 16, "EBUSY", "Resource busy" },
        { DarwinErrno::kEAGAIN, 35, "EAGAIN", "Resource temporarily unavailable" },
        { DarwinErrno::kENOTSUP, 45, "ENOTSUP", "Operation not supported" },
        { DarwinErrno::kETIMEDOUT, 60, "ETIMEDOUT", "Operation timed out" },
        { DarwinErrno::kECANCELED, 89, "ECANCELED", "Operation canceled" },
        { DarwinErrno::kENOATTR, 93, "ENOATTR", "Attribute not found" },
        { DarwinErrno::kEOPNOTSUPP, 102, "EOPNOTSUPP", "Operation not supported on socket" },
        { DarwinErrno::kEQFULL, 106, "EQFULL", "Interface output queue is full" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<int>(c.code), c.value);
        EXPECT_STREQ(darwinErrnoName(c.value), c.name);
        EXPECT_EQ(darwinStrerror(c.code), c.text);
    }
    // The table ends at 106, so 107 is the first number past it: the text falls back to one that
    // carries the number, while the name is null and has to be checked before use.
    EXPECT_EQ(darwinStrerror(107), "Unknown error: 107");
    EXPECT_EQ(darwinStrerror(-3), "Unknown error: -3");
    EXPECT_EQ(darwinErrnoName(107), nullptr);
    // Every number of the table has a name and a text.
    for (int n = 1; n <= 106; ++n) {
        EXPECT_NE(darwinErrnoName(n), nullptr) << n;
        // Searching backwards from position 0 can match only at the start, so the result is 0
        // exactly when the text begins like the fallback.
        EXPECT_NE(darwinStrerror(n).rfind("Unknown error", 0), 0u) << n;
    }
}

TEST(ErrorObjects, CarryDomainCodeAndUnderlyingError)
{
    // The code becomes Darwin's 89, and the description takes its wording from that number; the
    // message passed here does not show up in it.
    ErrorObject posix = posixErrorFromLinux(ECANCELED, "cancelled by the user");
    EXPECT_EQ(posix.domain, "NSPOSIXErrorDomain");
    EXPECT_EQ(posix.code, 89);
    EXPECT_TRUE(isPosixError(posix, DarwinErrno::kECANCELED));
    EXPECT_EQ(errorDescription(posix), "The operation couldn\u2019t be completed. Operation canceled");

    ErrorObject status = osStatusError(errAuthorizationDenied);
    EXPECT_EQ(status.domain, "NSOSStatusErrorDomain");
    EXPECT_EQ(status.code, -60005);

    ErrorObject cocoa = cocoaError(CocoaError::FileWriteOutOfSpace, posixError(DarwinErrno::kENOSPC));
    EXPECT_EQ(cocoa.domain, "NSCocoaErrorDomain");
    EXPECT_EQ(cocoa.code, 640);
    ASSERT_NE(cocoa.underlying(), nullptr);
    EXPECT_TRUE(isPosixError(*cocoa.underlying(), DarwinErrno::kENOSPC));

    // Three levels: the OSStatus error holds the Cocoa error with code 640, which holds the POSIX
    // error with code 28.
    ErrorObject wrapped = withUnderlyingError(osStatusError(errAuthorizationInternal), cocoa);
    ASSERT_NE(wrapped.underlying(), nullptr);
    ASSERT_NE(wrapped.underlying()->underlying(), nullptr);
    EXPECT_EQ(wrapped.underlying()->underlying()->code, 28);
}

Result<int> parsePositive(int v)
{
    if (v <= 0)
        return posixError(DarwinErrno::kEINVAL);
    return v;
}

Result<void> addPositive(int v, int& sum)
{
    QSX_TRY(parsePositive(v));
    // Reached only when v was positive, since QSX_TRY returns the error first; that is why sum
    // stays 2 after the call with -1.
    sum += v;
    return {};
}

TEST(ResultType, TryPropagatesTheFirstError)
{
    int sum = 0;
    EXPECT_TRUE(addPositive(2, sum).ok());
    Result<void> failed = addPositive(-1, sum);
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(isPosixError(failed.error(), DarwinErrno::kEINVAL));
    EXPECT_EQ(sum, 2);

    Result<int> r = parsePositive(7);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 7);
    EXPECT_EQ(parsePositive(0).valueOr(-1), -1);
    // Taking the value of a failed Result ends the process, so this runs in a child process;
    // valueOr is the way to get a fallback.
    EXPECT_DEATH((void)parsePositive(0).value(), "");
}

// Two in one function (their hidden results must not collide), one into an existing variable, and a
// move-only value.
Result<std::unique_ptr<int>> sumOfPositives(int a, int b, int& last)
{
    QSX_TRY_ASSIGN(const int first, parsePositive(a));
    // last is assigned only if b is positive, so a failure leaves the caller's variable as it was.
    QSX_TRY_ASSIGN(last, parsePositive(b));
    QSX_TRY_ASSIGN(auto sum, Result<std::unique_ptr<int>>(std::make_unique<int>(first + last)));
    return sum;
}

TEST(ResultType, TryAssignGivesTheValueOrReturnsTheError)
{
    int last = 0;
    auto sum = sumOfPositives(2, 3, last);
    ASSERT_TRUE(sum);
    EXPECT_EQ(**sum, 5);
    EXPECT_EQ(last, 3);

    last = 0;
    auto failed = sumOfPositives(2, -3, last);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(isPosixError(failed.error(), DarwinErrno::kEINVAL));
    EXPECT_EQ(last, 0);
}

} // namespace
} // namespace qsx

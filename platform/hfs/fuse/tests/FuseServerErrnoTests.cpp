/*
 * Checks the errno translation from three sides: a table of chosen pairs, a round trip over a
 * range of Darwin numbers, and error objects that need the fallback. The expected values are the
 * host's own errno macros or a translation back to Darwin's numbers. No volume and no mount are
 * involved.
 */
#include "platform/hfs/fuse/LinuxErrno.h"

#include "platform/core/Errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace qsx::hfs {
namespace {

TEST(FuseServerErrno, TheVolumesErrorsReachTheHostKernelAsLinuxNumbers)
{
    using D = DarwinErrno;
    struct Case {
        D darwin;
        int linux;
    };
    // The table mixes numbers that pass through unchanged, numbers that differ between the
    // systems, and two, EAUTH and EFTYPE, that have no Linux namesake and must fall back to EIO.
    for (const Case& c : { Case { D::kENOENT, ENOENT }, Case { D::kEACCES, EACCES }, Case { D::kEEXIST, EEXIST },
             Case { D::kENOTDIR, ENOTDIR }, Case { D::kEISDIR, EISDIR }, Case { D::kEINVAL, EINVAL },
             Case { D::kENOSPC, ENOSPC }, Case { D::kEROFS, EROFS }, Case { D::kEFBIG, EFBIG },
             Case { D::kEDEADLK, EDEADLK }, Case { D::kEAGAIN, EAGAIN }, Case { D::kENOTSUP, EOPNOTSUPP },
             Case { D::kENAMETOOLONG, ENAMETOOLONG }, Case { D::kENOTEMPTY, ENOTEMPTY }, Case { D::kELOOP, ELOOP },
             Case { D::kENOATTR, ENODATA }, Case { D::kEDQUOT, EDQUOT }, Case { D::kENOSYS, ENOSYS },
             Case { D::kEAUTH, EIO }, Case { D::kEFTYPE, EIO } }) {
        SCOPED_TRACE(darwinErrnoName(static_cast<int>(c.darwin)));
        EXPECT_EQ(linuxErrnoFromDarwin(static_cast<int>(c.darwin)), c.linux);
    }
}

TEST(FuseServerErrno, EveryTranslationComesBackToTheSameDarwinError)
{
    for (int darwin = 1; darwin <= 106; ++darwin) {
        const int linux = linuxErrnoFromDarwin(darwin);
        // EIO is the fallback as well as an error of its own, so a fallback cannot be turned back;
        // only Darwin's real EIO stays in the check.
        if (linux == EIO && darwin != static_cast<int>(DarwinErrno::kEIO))
            continue; // no Linux counterpart
        // Darwin keeps a socket-only EOPNOTSUPP beside ENOTSUP; Linux has one number for both.
        const int expected = darwin == static_cast<int>(DarwinErrno::kEOPNOTSUPP) ? static_cast<int>(DarwinErrno::kENOTSUP) : darwin;
        EXPECT_EQ(static_cast<int>(darwinErrnoFromLinux(linux)), expected) << darwinErrnoName(darwin);
    }
}

TEST(FuseServerErrno, RepliesNeverCarryZeroOrAForeignDomain)
{
    EXPECT_EQ(linuxErrnoFromError(posixError(DarwinErrno::kENOTEMPTY)), ENOTEMPTY);
    // Zero and -3 are in the right domain but name no error, while -50 below is turned away by its
    // domain; all of them must give EIO.
    EXPECT_EQ(linuxErrnoFromError(ErrorObject { kPOSIXErrorDomain, 0, {} }), EIO);
    EXPECT_EQ(linuxErrnoFromError(ErrorObject { kPOSIXErrorDomain, -3, {} }), EIO);
    EXPECT_EQ(linuxErrnoFromError(osStatusError(-50)), EIO);
}

} // namespace
} // namespace qsx::hfs

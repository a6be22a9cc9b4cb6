/*
 * Translates host errno values to Darwin's, looks up Darwin's names and texts, and builds and
 * reads the error objects that carry them. A failing primitive's errno passes through
 * darwinErrnoFromLinux into posixError and from there into makeError, which fills in the domain,
 * code and debug text. The lookups by Darwin number share one switch generated from
 * QSX_DARWIN_ERRNO_TABLE.
 */
#include "platform/core/Errors.h"

#include <cerrno>

namespace qsx {

namespace {

struct DarwinErrnoEntry {
    const char* name;
    const char* text;
};

// Must stay the highest number in QSX_DARWIN_ERRNO_TABLE, and the table must have a row for each
// number from 1 up to it, because darwinStrerror checks this bound and not the pointer it gets
// back.
constexpr int kLastDarwinErrno = 106;

// A switch lets the compiler reject two rows with the same number. For 2 it returns "ENOENT" and
// "No such file or directory".
constexpr DarwinErrnoEntry darwinEntry(int value)
{
    switch (value) {
// The # operator takes its argument unexpanded, so the name stays "ENOENT" even though cerrno
// defines ENOENT as a macro for a number.
#define QSX_X(name, value, text) \
    case value:                  \
        return { #name, text };
        QSX_DARWIN_ERRNO_TABLE(QSX_X)
#undef QSX_X
    default:
        return { nullptr, nullptr };
    }
}

struct LinuxToDarwin {
    int host;
    DarwinErrno darwin;
};

// Keyed by the host's macros, so the table holds whatever numbers this Linux uses. Aliases (EWOULDBLOCK,
// EDEADLOCK, ENOTSUP == EOPNOTSUPP) resolve to the first row with that number.
constexpr LinuxToDarwin kLinuxToDarwin[] = {
    { EPERM, DarwinErrno::kEPERM },
    { ENOENT, DarwinErrno::kENOENT },
    { ESRCH, DarwinErrno::kESRCH },
    { EINTR, DarwinErrno::kEINTR },
    { EIO, DarwinErrno::kEIO },
    { ENXIO, DarwinErrno::kENXIO },
    { E2BIG, DarwinErrno::kE2BIG },
    { ENOEXEC, DarwinErrno::kENOEXEC },
    { EBADF, DarwinErrno::kEBADF },
    { ECHILD, DarwinErrno::kECHILD },
    { EDEADLK, DarwinErrno::kEDEADLK },
    { ENOMEM, DarwinErrno::kENOMEM },
    { EACCES, DarwinErrno::kEACCES },
    { EFAULT, DarwinErrno::kEFAULT },
    { ENOTBLK, DarwinErrno::kENOTBLK },
    { EBUSY, DarwinErrno::kEBUSY },
    { EEXIST, DarwinErrno::kEEXIST },
    { EXDEV, DarwinErrno::kEXDEV },
    { ENODEV, DarwinErrno::kENODEV },
    { ENOTDIR, DarwinErrno::kENOTDIR },
    { EISDIR, DarwinErrno::kEISDIR },
    { EINVAL, DarwinErrno::kEINVAL },
    { ENFILE, DarwinErrno::kENFILE },
    { EMFILE, DarwinErrno::kEMFILE },
    { ENOTTY, DarwinErrno::kENOTTY },
    { ETXTBSY, DarwinErrno::kETXTBSY },
    { EFBIG, DarwinErrno::kEFBIG },
    { ENOSPC, DarwinErrno::kENOSPC },
    { ESPIPE, DarwinErrno::kESPIPE },
    { EROFS, DarwinErrno::kEROFS },
    { EMLINK, DarwinErrno::kEMLINK },
    { EPIPE, DarwinErrno::kEPIPE },
    { EDOM, DarwinErrno::kEDOM },
    { ERANGE, DarwinErrno::kERANGE },
    { EAGAIN, DarwinErrno::kEAGAIN },
    { EINPROGRESS, DarwinErrno::kEINPROGRESS },
    { EALREADY, DarwinErrno::kEALREADY },
    { ENOTSOCK, DarwinErrno::kENOTSOCK },
    { EDESTADDRREQ, DarwinErrno::kEDESTADDRREQ },
    { EMSGSIZE, DarwinErrno::kEMSGSIZE },
    { EPROTOTYPE, DarwinErrno::kEPROTOTYPE },
    { ENOPROTOOPT, DarwinErrno::kENOPROTOOPT },
    { EPROTONOSUPPORT, DarwinErrno::kEPROTONOSUPPORT },
    { ESOCKTNOSUPPORT, DarwinErrno::kESOCKTNOSUPPORT },
    // Linux has one number for both; Darwin code compares against ENOTSUP (45).
    { ENOTSUP, DarwinErrno::kENOTSUP },
    { EPFNOSUPPORT, DarwinErrno::kEPFNOSUPPORT },
    { EAFNOSUPPORT, DarwinErrno::kEAFNOSUPPORT },
    { EADDRINUSE, DarwinErrno::kEADDRINUSE },
    { EADDRNOTAVAIL, DarwinErrno::kEADDRNOTAVAIL },
    { ENETDOWN, DarwinErrno::kENETDOWN },
    { ENETUNREACH, DarwinErrno::kENETUNREACH },
    { ENETRESET, DarwinErrno::kENETRESET },
    { ECONNABORTED, DarwinErrno::kECONNABORTED },
    { ECONNRESET, DarwinErrno::kECONNRESET },
    { ENOBUFS, DarwinErrno::kENOBUFS },
    { EISCONN, DarwinErrno::kEISCONN },
    { ENOTCONN, DarwinErrno::kENOTCONN },
    { ESHUTDOWN, DarwinErrno::kESHUTDOWN },
    { ETOOMANYREFS, DarwinErrno::kETOOMANYREFS },
    { ETIMEDOUT, DarwinErrno::kETIMEDOUT },
    { ECONNREFUSED, DarwinErrno::kECONNREFUSED },
    { ELOOP, DarwinErrno::kELOOP },
    { ENAMETOOLONG, DarwinErrno::kENAMETOOLONG },
    { EHOSTDOWN, DarwinErrno::kEHOSTDOWN },
    { EHOSTUNREACH, DarwinErrno::kEHOSTUNREACH },
    { ENOTEMPTY, DarwinErrno::kENOTEMPTY },
    { EUSERS, DarwinErrno::kEUSERS },
    { EDQUOT, DarwinErrno::kEDQUOT },
    { ESTALE, DarwinErrno::kESTALE },
    { EREMOTE, DarwinErrno::kEREMOTE },
    { ENOLCK, DarwinErrno::kENOLCK },
    { ENOSYS, DarwinErrno::kENOSYS },
    { EOVERFLOW, DarwinErrno::kEOVERFLOW },
    { ECANCELED, DarwinErrno::kECANCELED },
    { EIDRM, DarwinErrno::kEIDRM },
    { ENOMSG, DarwinErrno::kENOMSG },
    { EILSEQ, DarwinErrno::kEILSEQ },
    // Linux reports a missing extended attribute as ENODATA; Darwin as ENOATTR.
    { ENODATA, DarwinErrno::kENOATTR },
    { EBADMSG, DarwinErrno::kEBADMSG },
    { EMULTIHOP, DarwinErrno::kEMULTIHOP },
    { ENOLINK, DarwinErrno::kENOLINK },
    { ENOSR, DarwinErrno::kENOSR },
    { ENOSTR, DarwinErrno::kENOSTR },
    { EPROTO, DarwinErrno::kEPROTO },
    { ETIME, DarwinErrno::kETIME },
    { ENOTRECOVERABLE, DarwinErrno::kENOTRECOVERABLE },
    { EOWNERDEAD, DarwinErrno::kEOWNERDEAD },
    // Linux-only errors with a close Darwin kin.
    { EBADFD, DarwinErrno::kEBADF },
    { ENOMEDIUM, DarwinErrno::kENODEV },
    { EMEDIUMTYPE, DarwinErrno::kEFTYPE },
    { ENOKEY, DarwinErrno::kEAUTH },
    { EKEYEXPIRED, DarwinErrno::kEAUTH },
    { EKEYREJECTED, DarwinErrno::kEAUTH },
    { EKEYREVOKED, DarwinErrno::kEAUTH },
    { ENOTUNIQ, DarwinErrno::kEINVAL },
    { ENONET, DarwinErrno::kEHOSTUNREACH },
    { ECOMM, DarwinErrno::kECONNRESET },
    { ERFKILL, DarwinErrno::kEPWROFF },
};

ErrorObject makeError(const char* domain, std::int64_t code, std::string_view debugDescription)
{
    ErrorObject e;
    e.domain = domain;
    e.code = code;
    // An empty description adds no entry, so the key is either absent or holds text.
    if (!debugDescription.empty())
        e.userInfo[kDebugDescriptionErrorKey] = Value(std::string(debugDescription));
    return e;
}

} // namespace

DarwinErrno darwinErrnoFromLinux(int linuxErrno)
{
    // 0 has no row and would otherwise end as EIO, turning success into a failure. The enum has a
    // fixed underlying type, so it can hold 0 without an enumerator.
    if (linuxErrno == 0)
        return static_cast<DarwinErrno>(0);
    // The scan stops at the first match, so row order decides for aliases: EOPNOTSUPP, 95 on Linux
    // like ENOTSUP, gives 45 and not Darwin's separate EOPNOTSUPP, 102.
    for (const auto& row : kLinuxToDarwin) {
        if (row.host == linuxErrno)
            return row.darwin;
    }
    // Negative values end here too: a negated errno such as -2 matches no row, so the sign must be
    // flipped before the call.
    return DarwinErrno::kEIO;
}

std::string darwinStrerror(int darwinErrno)
{
    if (darwinErrno == 0)
        return "Undefined error: 0";
    // The range check keeps darwinEntry's null text out of the std::string constructor, which must
    // not be given a null pointer.
    if (darwinErrno > 0 && darwinErrno <= kLastDarwinErrno)
        return darwinEntry(darwinErrno).text;
    return "Unknown error: " + std::to_string(darwinErrno);
}

const char* darwinErrnoName(int darwinErrno)
{
    // 0 gives nullptr here although darwinStrerror has a text for it, so the result must be
    // checked before it is printed.
    return darwinEntry(darwinErrno).name;
}

ErrorObject posixError(DarwinErrno code, std::string_view debugDescription)
{
    return makeError(kPOSIXErrorDomain, static_cast<std::int64_t>(code), debugDescription);
}

ErrorObject posixErrorFromLinux(int linuxErrno, std::string_view debugDescription)
{
    return posixError(darwinErrnoFromLinux(linuxErrno), debugDescription);
}

ErrorObject posixErrorFromErrno(std::string_view debugDescription)
{
    // errno is read before makeError allocates anything, but after the caller has built the
    // argument; an argument that needs a call or an allocation may already have changed errno.
    return posixErrorFromLinux(errno, debugDescription);
}

ErrorObject osStatusError(OSStatus status)
{
    return makeError(kOSStatusErrorDomain, status, {});
}

ErrorObject cocoaError(CocoaError code, std::optional<ErrorObject> underlying)
{
    ErrorObject e = makeError(kCocoaErrorDomain, static_cast<std::int64_t>(code), {});
    if (underlying)
        e.userInfo[ErrorObject::kUnderlyingErrorKey] = Value(std::move(*underlying));
    return e;
}

ErrorObject withUnderlyingError(ErrorObject error, ErrorObject underlying)
{
    error.userInfo[ErrorObject::kUnderlyingErrorKey] = Value(std::move(underlying));
    return error;
}

// The user info plays no part, so errors with different debug texts or underlying errors still
// match.
bool isError(const ErrorObject& error, std::string_view domain, std::int64_t code)
{
    return error.domain == domain && error.code == code;
}

std::string errorDescription(const ErrorObject& error)
{
    // A value under this key that is not a string is passed over, and the text is derived from
    // domain and code.
    if (auto* text = qsx::find(error.userInfo, ErrorObject::kLocalizedDescriptionKey); text && text->string())
        return *text->string();
    // The code has 64 bits and must fit an int before the cast; 4294967298 would otherwise shrink
    // to 2 and read as a missing file. Negative or larger POSIX codes get the generic text.
    if (error.domain == kPOSIXErrorDomain && error.code >= 0 && error.code <= 0x7fffffff)
        return "The operation couldn\u2019t be completed. " + darwinStrerror(static_cast<int>(error.code));
    return error.localizedDescription();
}

} // namespace qsx

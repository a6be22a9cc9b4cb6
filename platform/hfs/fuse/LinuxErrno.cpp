/*
 * Turns the volume's Darwin error numbers into Linux ones for replies to the host kernel.
 * linuxErrnoFromError filters by error domain and hands the code to linuxErrnoFromDarwin, which
 * passes most low numbers through and matches the rest by name. What has no counterpart becomes
 * EIO, so the reply still carries an error. No state is kept, and the calls may come in any order.
 */
#include "platform/hfs/fuse/LinuxErrno.h"

#include "platform/core/Errors.h"

#include <cerrno>

namespace qsx::hfs {

int linuxErrnoFromDarwin(int darwinErrno)
{
    // 1-34 are the same numbers on both systems, except 11 (Darwin's EDEADLK, Linux's EAGAIN).
    if (darwinErrno >= 1 && darwinErrno <= 34 && darwinErrno != 11)
        return darwinErrno;
    using D = DarwinErrno;
    // The labels are Darwin's numbers and the results the host's own macros: Darwin's 35 (EAGAIN)
    // leaves as 11, and Darwin's 11 (EDEADLK) as 35. Zero and negative numbers get this far too,
    // since the range test above lets none of them through.
    switch (static_cast<D>(darwinErrno)) {
    case D::kEDEADLK: return EDEADLK;
    case D::kEAGAIN: return EAGAIN;
    case D::kEINPROGRESS: return EINPROGRESS;
    case D::kEALREADY: return EALREADY;
    case D::kENOTSOCK: return ENOTSOCK;
    case D::kEDESTADDRREQ: return EDESTADDRREQ;
    case D::kEMSGSIZE: return EMSGSIZE;
    case D::kEPROTOTYPE: return EPROTOTYPE;
    case D::kENOPROTOOPT: return ENOPROTOOPT;
    case D::kEPROTONOSUPPORT: return EPROTONOSUPPORT;
    case D::kESOCKTNOSUPPORT: return ESOCKTNOSUPPORT;
    // Linux gives ENOTSUP and EOPNOTSUPP one value, so the two Darwin numbers end in the same
    // reply and cannot be told apart afterwards.
    case D::kENOTSUP: return EOPNOTSUPP;
    case D::kEOPNOTSUPP: return EOPNOTSUPP;
    case D::kEPFNOSUPPORT: return EPFNOSUPPORT;
    case D::kEAFNOSUPPORT: return EAFNOSUPPORT;
    case D::kEADDRINUSE: return EADDRINUSE;
    case D::kEADDRNOTAVAIL: return EADDRNOTAVAIL;
    case D::kENETDOWN: return ENETDOWN;
    case D::kENETUNREACH: return ENETUNREACH;
    case D::kENETRESET: return ENETRESET;
    case D::kECONNABORTED: return ECONNABORTED;
    case D::kECONNRESET: return ECONNRESET;
    case D::kENOBUFS: return ENOBUFS;
    case D::kEISCONN: return EISCONN;
    case D::kENOTCONN: return ENOTCONN;
    case D::kESHUTDOWN: return ESHUTDOWN;
    case D::kETOOMANYREFS: return ETOOMANYREFS;
    case D::kETIMEDOUT: return ETIMEDOUT;
    case D::kECONNREFUSED: return ECONNREFUSED;
    case D::kELOOP: return ELOOP;
    case D::kENAMETOOLONG: return ENAMETOOLONG;
    case D::kEHOSTDOWN: return EHOSTDOWN;
    case D::kEHOSTUNREACH: return EHOSTUNREACH;
    case D::kENOTEMPTY: return ENOTEMPTY;
    case D::kEUSERS: return EUSERS;
    case D::kEDQUOT: return EDQUOT;
    case D::kESTALE: return ESTALE;
    case D::kEREMOTE: return EREMOTE;
    case D::kENOLCK: return ENOLCK;
    case D::kENOSYS: return ENOSYS;
    case D::kEOVERFLOW: return EOVERFLOW;
    case D::kECANCELED: return ECANCELED;
    case D::kEIDRM: return EIDRM;
    case D::kENOMSG: return ENOMSG;
    case D::kEILSEQ: return EILSEQ;
    case D::kENOATTR: return ENODATA; // Linux's "no such attribute"
    case D::kEBADMSG: return EBADMSG;
    case D::kEMULTIHOP: return EMULTIHOP;
    case D::kENOLINK: return ENOLINK;
    case D::kENOSR: return ENOSR;
    case D::kENOSTR: return ENOSTR;
    case D::kEPROTO: return EPROTO;
    case D::kETIME: return ETIME;
    case D::kENOTRECOVERABLE: return ENOTRECOVERABLE;
    case D::kEOWNERDEAD: return EOWNERDEAD;
    default: return EIO;
    }
}

int linuxErrnoFromError(const ErrorObject& error)
{
    // A code of another domain is no errno: an OSStatus of -50 must not be looked up as one.
    if (error.domain != kPOSIXErrorDomain)
        return EIO;
    const int linux = linuxErrnoFromDarwin(static_cast<int>(error.code));
    // An error reply of 0 would read as success.
    return linux > 0 ? linux : EIO;
}

} // namespace qsx::hfs

/*
 * Holds the program's error vocabulary: a table of Darwin errno rows, code lists for Cocoa,
 * OSStatus, IOReturn and DiskArbitration, and functions that wrap a code in an ErrorObject or turn
 * it into text. The table feeds both the DarwinErrno enumerators here and the lookup in
 * Errors.cpp, so a new row changes both. A failing primitive's errno becomes a Darwin code in an
 * error object through posixErrorFromErrno; the object is then tested with isError or isPosixError
 * and worded with errorDescription. OSStatus, IOReturn and DAReturn are aliases of one 32-bit
 * integer type, so the compiler does not stop one being passed as another.
 */
#pragma once
// Error numbers as the programs and their peers see them: Darwin's, never the host's.
//
// Every number that leaves the platform layer (an errno in an error object, a status in a reply, a
// code in a log line) is Darwin's. Linux errno values are translated once, where a platform primitive
// fails, with darwinErrnoFromLinux(); code above the platform never includes <cerrno> numbers in
// anything it sends, stores or compares, because 45, 89 or 93 mean unrelated things on Linux.
//
// The enumerators carry the Darwin names with a "k" in front (kENOENT), because <cerrno> defines the
// bare names as macros with Linux values.
//
// Error contract: nothing here fails. Unknown Linux errno values become EIO; unknown Darwin numbers get
// Darwin's "Unknown error: N" text.
#include "platform/core/Value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qsx {

// Error domains, byte for byte as Foundation spells them.
inline constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";
// Numbers from different domains overlap: 4 is EINTR in the POSIX domain and FileNoSuchFile in the
// Cocoa one, so a code means nothing without its domain.
inline constexpr const char* kOSStatusErrorDomain = "NSOSStatusErrorDomain";
// Codes in this domain are the CocoaError values below; encodeEnvelope and decodeEnvelope report
// their failures in it too.
inline constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr const char* kMachErrorDomain = "NSMachErrorDomain";

// User-info keys used next to ErrorObject's own.
inline constexpr const char* kDebugDescriptionErrorKey = "NSDebugDescription";
inline constexpr const char* kFilePathErrorKey = "NSFilePath";

// ---- Darwin errno --------------------------------------------------------------------------------

// name, value, strerror text (Darwin's wording)
#define QSX_DARWIN_ERRNO_TABLE(X)                                                                  \
    X(EPERM, 1, "Operation not permitted")                                                         \
    X(ENOENT, 2, "No such file or directory")                                                      \
    X(ESRCH, 3, "No such process")                                                                 \
    X(EINTR, 4, "Interrupted system call")                                                         \
    X(EIO, 5, "Input/output error")                                                                \
    X(ENXIO, 6, "Device not configured")                                                           \
    X(E2BIG, 7, "Argument list too long")                                                          \
    X(ENOEXEC, 8, "Exec format error")                                                             \
    X(EBADF, 9, "Bad file descriptor")                                                             \
    X(ECHILD, 10, "No child processes")                                                            \
    X(EDEADLK, 11, "Resource deadlock avoided")                                                    \
    X(ENOMEM, 12, "Cannot allocate memory")                                                        \
    X(EACCES, 13, "Permission denied")                                                             \
    X(EFAULT, 14, "Bad address")                                                                   \
    X(ENOTBLK, 15, "Block device required")                                                        \
    X(EBUSY, 16, "Resource busy")                                                                  \
    X(EEXIST, 17, "File exists")                                                                   \
    X(EXDEV, 18, "Cross-device link")                                                              \
    X(ENODEV, 19, "Operation not supported by device")                                             \
    X(ENOTDIR, 20, "Not a directory")                                                              \
    X(EISDIR, 21, "Is a directory")                                                                \
    X(EINVAL, 22, "Invalid argument")                                                              \
    X(ENFILE, 23, "Too many open files in system")                                                 \
    X(EMFILE, 24, "Too many open files")                                                           \
    X(ENOTTY, 25, "Inappropriate ioctl for device")                                                \
    X(ETXTBSY, 26, "Text file busy")                                                               \
    X(EFBIG, 27, "File too large")                                                                 \
    X(ENOSPC, 28, "No space left on device")                                                       \
    X(ESPIPE, 29, "Illegal seek")                                                                  \
    X(EROFS, 30, "Read-only file system")                                                          \
    X(EMLINK, 31, "Too many links")                                                                \
    X(EPIPE, 32, "Broken pipe")                                                                    \
    X(EDOM, 33, "Numerical argument out of domain")                                                \
    X(ERANGE, 34, "Result too large")                                                              \
    X(EAGAIN, 35, "Resource temporarily unavailable")                                              \
    X(EINPROGRESS, 36, "Operation now in progress")                                                \
    X(EALREADY, 37, "Operation already in progress")                                               \
    X(ENOTSOCK, 38, "Socket operation on non-socket")                                              \
    X(EDESTADDRREQ, 39, "Destination address required")                                            \
    X(EMSGSIZE, 40, "Message too long")                                                            \
    X(EPROTOTYPE, 41, "Protocol wrong type for socket")                                            \
    X(ENOPROTOOPT, 42, "Protocol not available")                                                   \
    X(EPROTONOSUPPORT, 43, "Protocol not supported")                                               \
    X(ESOCKTNOSUPPORT, 44, "Socket type not supported")                                            \
    X(ENOTSUP, 45, "Operation not supported")                                                      \
    X(EPFNOSUPPORT, 46, "Protocol family not supported")                                           \
    X(EAFNOSUPPORT, 47, "Address family not supported by protocol family")                         \
    X(EADDRINUSE, 48, "Address already in use")                                                    \
    X(EADDRNOTAVAIL, 49, "Can't assign requested address")                                         \
    X(ENETDOWN, 50, "Network is down")                                                             \
    X(ENETUNREACH, 51, "Network is unreachable")                                                   \
    X(ENETRESET, 52, "Network dropped connection on reset")                                        \
    X(ECONNABORTED, 53, "Software caused connection abort")                                        \
    X(ECONNRESET, 54, "Connection reset by peer")                                                  \
    X(ENOBUFS, 55, "No buffer space available")                                                    \
    X(EISCONN, 56, "Socket is already connected")                                                  \
    X(ENOTCONN, 57, "Socket is not connected")                                                     \
    X(ESHUTDOWN, 58, "Can't send after socket shutdown")                                           \
    X(ETOOMANYREFS, 59, "Too many references: can't splice")                                       \
    X(ETIMEDOUT, 60, "Operation timed out")                                                        \
    X(ECONNREFUSED, 61, "Connection refused")                                                      \
    X(ELOOP, 62, "Too many levels of symbolic links")                                              \
    X(ENAMETOOLONG, 63, "File name too long")                                                      \
    X(EHOSTDOWN, 64, "Host is down")                                                               \
    X(EHOSTUNREACH, 65, "No route to host")                                                        \
    X(ENOTEMPTY, 66, "Directory not empty")                                                        \
    X(EPROCLIM, 67, "Too many processes")                                                          \
    X(EUSERS, 68, "Too many users")                                                                \
    X(EDQUOT, 69, "Disc quota exceeded")                                                           \
    X(ESTALE, 70, "Stale NFS file handle")                                                         \
    X(EREMOTE, 71, "Too many levels of remote in path")                                            \
    X(EBADRPC, 72, "RPC struct is bad")                                                            \
    X(ERPCMISMATCH, 73, "RPC version wrong")                                                       \
    X(EPROGUNAVAIL, 74, "RPC prog. not avail")                                                     \
    X(EPROGMISMATCH, 75, "Program version wrong")                                                  \
    X(EPROCUNAVAIL, 76, "Bad procedure for program")                                               \
    X(ENOLCK, 77, "No locks available")                                                            \
    X(ENOSYS, 78, "Function not implemented")                                                      \
    X(EFTYPE, 79, "Inappropriate file type or format")                                             \
    X(EAUTH, 80, "Authentication error")                                                           \
    X(ENEEDAUTH, 81, "Need authenticator")                                                         \
    X(EPWROFF, 82, "Device power is off")                                                          \
    X(EDEVERR, 83, "Device error")                                                                 \
    X(EOVERFLOW, 84, "Value too large to be stored in data type")                                  \
    X(EBADEXEC, 85, "Bad executable (or shared library)")                                          \
    X(EBADARCH, 86, "Bad CPU type in executable")                                                  \
    X(ESHLIBVERS, 87, "Shared library version mismatch")                                           \
    X(EBADMACHO, 88, "Malformed Mach-o file")                                                      \
    X(ECANCELED, 89, "Operation canceled")                                                         \
    X(EIDRM, 90, "Identifier removed")                                                             \
    X(ENOMSG, 91, "No message of desired type")                                                    \
    X(EILSEQ, 92, "Illegal byte sequence")                                                         \
    X(ENOATTR, 93, "Attribute not found")                                                          \
    X(EBADMSG, 94, "Bad message")                                                                  \
    X(EMULTIHOP, 95, "EMULTIHOP (Reserved)")                                                       \
    X(ENODATA, 96, "No message available on STREAM")                                               \
    X(ENOLINK, 97, "ENOLINK (Reserved)")                                                           \
    X(ENOSR, 98, "No STREAM resources")                                                            \
    X(ENOSTR, 99, "Not a STREAM")                                                                  \
    X(EPROTO, 100, "Protocol error")                                                               \
    X(ETIME, 101, "STREAM ioctl timeout")                                                          \
    X(EOPNOTSUPP, 102, "Operation not supported on socket")                                        \
    X(ENOPOLICY, 103, "Policy not found")                                                          \
    X(ENOTRECOVERABLE, 104, "State not recoverable")                                               \
    X(EOWNERDEAD, 105, "Previous owner died")                                                      \
    X(EQFULL, 106, "Interface output queue is full")

// Scoped, so a plain int or a host macro such as ENOENT does not convert to it by accident. The
// fixed int type lets it also hold 0, which darwinErrnoFromLinux returns for no error although no
// enumerator has that value. ENOTSUP (45) and EOPNOTSUPP (102) are two values here, while Linux
// uses one number for both.
enum class DarwinErrno : int {
// Token pasting uses the argument before macro expansion, so k and ENOENT join to kENOENT even
// where cerrno has defined ENOENT as 2.
#define QSX_X(name, value, text) k##name = value,
    // kEWOULDBLOCK stands outside the table because a second row with 35 would give the switch in
    // Errors.cpp two equal case labels and stop the build.
    QSX_DARWIN_ERRNO_TABLE(QSX_X)
#undef QSX_X
    kEWOULDBLOCK = kEAGAIN,
};

// Darwin's errno for a Linux errno. Same-named errors map to each other (ENOTSUP/EOPNOTSUPP 95 → 45,
// ECANCELED 125 → 89, EAGAIN 11 → 35 ...); Linux ENODATA, which Linux returns for a missing extended
// attribute, maps to ENOATTR 93; a few Linux-only errors map to their nearest Darwin kin; 0 stays 0;
// anything else becomes EIO.
DarwinErrno darwinErrnoFromLinux(int linuxErrno);

// Darwin's strerror text: "No such file or directory"; "Unknown error: N" outside the table.
std::string darwinStrerror(int darwinErrno);
// A scoped enum does not turn into an int by itself; this overload saves the caller the cast and
// cannot be ambiguous with the int one.
inline std::string darwinStrerror(DarwinErrno e) { return darwinStrerror(static_cast<int>(e)); }
// The enumerator's Darwin name ("ENOENT"); nullptr outside the table.
const char* darwinErrnoName(int darwinErrno);

// ---- Cocoa (NSCocoaErrorDomain) ------------------------------------------------------------------

enum class CocoaError : std::int64_t {
    // Foundation uses 4 for operations on a file that should exist, such as removing or moving it,
    // and 260 for a failed read. Code that tests for a missing file may meet either, or ENOENT in
    // the POSIX domain.
    FileNoSuchFile = 4,
    FileLocking = 255,
    // The codes from 256 to 264 are failures while reading; 256 is the fallback when no closer one
    // fits.
    FileReadUnknown = 256,
    FileReadNoPermission = 257,
    FileReadInvalidFileName = 258,
    FileReadCorruptFile = 259,
    FileReadNoSuchFile = 260,
    FileReadInapplicableStringEncoding = 261,
    FileReadUnsupportedScheme = 262,
    FileReadTooLarge = 263,
    FileReadUnknownStringEncoding = 264,
    // Write failures start at 512, and several sit exactly 256 above their read counterpart: 257
    // and 513 for permission, 258 and 514 for the name, 261 and 517 for the encoding, 262 and 518
    // for the scheme. 516 pairs with 260 in number but is its opposite in meaning: the file is
    // there when it should not be.
    FileWriteUnknown = 512,
    FileWriteNoPermission = 513,
    FileWriteInvalidFileName = 514,
    FileWriteFileExists = 516,
    FileWriteInapplicableStringEncoding = 517,
    FileWriteUnsupportedScheme = 518,
    // Nothing here translates ENOSPC (28) or EROFS (30) into 640 or 642; the caller picks the
    // Cocoa code and can hand the POSIX error to cocoaError as the underlying one.
    FileWriteOutOfSpace = 640,
    FileWriteVolumeReadOnly = 642,
    KeyValueValidation = 1024,
    Formatting = 2048,
    // A cancelled operation has a different number in each family: 3072 here, -128 as a general
    // OSStatus, -60006 from Authorization Services and 89 (ECANCELED) in the POSIX domain. A test
    // for cancellation has to name the domain and code it expects.
    UserCancelled = 3072,
    FeatureUnsupported = 3328,
    PropertyListReadCorrupt = 3840,
    PropertyListReadUnknownVersion = 3841,
    PropertyListReadStream = 3842,
    PropertyListWriteStream = 3851,
    // Also the code encodeEnvelope and encodeEnvelopeDictionary give for a value they cannot
    // encode, although an envelope is not a property list.
    PropertyListWriteInvalid = 3852,
    // In XPC an interrupted connection may be used again, since the service can be started anew,
    // while an invalid one cannot; a retry on the same connection makes sense for 4097 but not for
    // 4099.
    XPCConnectionInterrupted = 4097,
    XPCConnectionInvalid = 4099,
    XPCConnectionReplyInvalid = 4101,
    // decodeEnvelope gives this code for malformed, truncated or non-canonical bytes; 4865 is the
    // different case of readable data that lacks an expected value.
    CoderReadCorrupt = 4864,
    CoderValueNotFound = 4865,
};

// ---- OSStatus: Authorization Services and Security ------------------------------------------------

using OSStatus = std::int32_t;

// These five share their numbers with errSecSuccess, errSecUnimplemented, errSecParam,
// errSecAllocate and errSecUserCanceled: 0, -4, -50, -108 and -128. A bare status therefore cannot
// tell which name produced it, and a switch with both names of a pair as cases does not compile.
inline constexpr OSStatus noErr = 0;
inline constexpr OSStatus unimpErr = -4;
inline constexpr OSStatus paramErr = -50;
inline constexpr OSStatus memFullErr = -108;
inline constexpr OSStatus userCanceledErr = -128;

// Same value as noErr and errSecSuccess, so comparing with any of the three gives the same answer.
// The failures below are negative, and a test for greater than 0 would miss them.
inline constexpr OSStatus errAuthorizationSuccess = 0;
inline constexpr OSStatus errAuthorizationInvalidSet = -60001;
inline constexpr OSStatus errAuthorizationInvalidRef = -60002;
inline constexpr OSStatus errAuthorizationInvalidTag = -60003;
inline constexpr OSStatus errAuthorizationInvalidPointer = -60004;
// Refusal and cancellation are separate results: -60005 means the right was not granted, -60006
// that the user ended the request.
inline constexpr OSStatus errAuthorizationDenied = -60005;
inline constexpr OSStatus errAuthorizationCanceled = -60006;
// The right could be obtained only by asking the user, and the call's flags did not allow that; it
// does not tell whether the user would have been granted it.
inline constexpr OSStatus errAuthorizationInteractionNotAllowed = -60007;
inline constexpr OSStatus errAuthorizationInternal = -60008;
// Externalizing turns an authorization reference into a form that another process can internalize,
// so this code and the next belong to opposite ends of that hand-over.
inline constexpr OSStatus errAuthorizationExternalizeNotAllowed = -60009;
inline constexpr OSStatus errAuthorizationInternalizeNotAllowed = -60010;
inline constexpr OSStatus errAuthorizationInvalidFlags = -60011;
inline constexpr OSStatus errAuthorizationToolExecuteFailure = -60031;
inline constexpr OSStatus errAuthorizationToolEnvironmentError = -60032;
inline constexpr OSStatus errAuthorizationBadAddress = -60033;

inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecUnimplemented = -4;
inline constexpr OSStatus errSecParam = -50;
inline constexpr OSStatus errSecAllocate = -108;
inline constexpr OSStatus errSecUserCanceled = -128;
inline constexpr OSStatus errSecNotAvailable = -25291;
// Authentication failed, as with a wrong keychain password; a missing item is -25300 and a prompt
// that was not allowed to appear is -25308.
inline constexpr OSStatus errSecAuthFailed = -25293;
// Adding an item that is already stored gives -25299, and the usual next step is an update;
// looking up, changing or deleting an absent one gives -25300.
inline constexpr OSStatus errSecDuplicateItem = -25299;
inline constexpr OSStatus errSecItemNotFound = -25300;
inline constexpr OSStatus errSecInteractionNotAllowed = -25308;
inline constexpr OSStatus errSecDecode = -26275;

// ---- IOReturn (sys_iokit | sub_iokit_common | code) -----------------------------------------------

using IOReturn = std::int32_t;

// Puts the code into the low bits under a fixed prefix: 0x2bc becomes 0xe00002bc, which reads as
// -536870212 once cast to the signed type. The parts are joined with OR and nothing masks the
// code, so it must fit the low 14 bits; higher bits would run into the subsystem field. The OR is
// done on unsigned values because the prefix does not fit a signed 32-bit integer.
constexpr IOReturn iokitCommonError(std::uint32_t code) { return static_cast<IOReturn>(0xe0000000u | code); }

// Zero by itself, not built with iokitCommonError, which would make 0xe0000000 of it and so a
// failure.
inline constexpr IOReturn kIOReturnSuccess = 0;
inline constexpr IOReturn kIOReturnError = iokitCommonError(0x2bc);
inline constexpr IOReturn kIOReturnNoMemory = iokitCommonError(0x2bd);
inline constexpr IOReturn kIOReturnNoResources = iokitCommonError(0x2be);
inline constexpr IOReturn kIOReturnIPCError = iokitCommonError(0x2bf);
inline constexpr IOReturn kIOReturnNoDevice = iokitCommonError(0x2c0);
// Lack of privilege (0xe00002c1) and an operation that is not permitted (0xe00002e2,
// kIOReturnNotPermitted) are separate codes; a caller that treats both as access failures has to
// test for both.
inline constexpr IOReturn kIOReturnNotPrivileged = iokitCommonError(0x2c1);
inline constexpr IOReturn kIOReturnBadArgument = iokitCommonError(0x2c2);
inline constexpr IOReturn kIOReturnLockedRead = iokitCommonError(0x2c3);
inline constexpr IOReturn kIOReturnLockedWrite = iokitCommonError(0x2c4);
// Another client already holds the device exclusively, so the same open can succeed later, once
// that client has closed it.
inline constexpr IOReturn kIOReturnExclusiveAccess = iokitCommonError(0x2c5);
inline constexpr IOReturn kIOReturnBadMessageID = iokitCommonError(0x2c6);
inline constexpr IOReturn kIOReturnUnsupported = iokitCommonError(0x2c7);
inline constexpr IOReturn kIOReturnVMError = iokitCommonError(0x2c8);
inline constexpr IOReturn kIOReturnInternalError = iokitCommonError(0x2c9);
inline constexpr IOReturn kIOReturnIOError = iokitCommonError(0x2ca);
// 0x2cb is skipped before this row and 0x2dc before kIOReturnPortExists, so the numbers cannot be
// produced by counting on from the row above; each row keeps its own literal.
inline constexpr IOReturn kIOReturnCannotLock = iokitCommonError(0x2cc);
// Opposite state errors: 0x2cd reports use of a device that is not open, 0x2d2 a device that still
// has something open on it.
inline constexpr IOReturn kIOReturnNotOpen = iokitCommonError(0x2cd);
inline constexpr IOReturn kIOReturnNotReadable = iokitCommonError(0x2ce);
inline constexpr IOReturn kIOReturnNotWritable = iokitCommonError(0x2cf);
inline constexpr IOReturn kIOReturnNotAligned = iokitCommonError(0x2d0);
inline constexpr IOReturn kIOReturnBadMedia = iokitCommonError(0x2d1);
inline constexpr IOReturn kIOReturnStillOpen = iokitCommonError(0x2d2);
inline constexpr IOReturn kIOReturnRLDError = iokitCommonError(0x2d3);
inline constexpr IOReturn kIOReturnDMAError = iokitCommonError(0x2d4);
inline constexpr IOReturn kIOReturnBusy = iokitCommonError(0x2d5);
inline constexpr IOReturn kIOReturnTimeout = iokitCommonError(0x2d6);
inline constexpr IOReturn kIOReturnOffline = iokitCommonError(0x2d7);
inline constexpr IOReturn kIOReturnNotReady = iokitCommonError(0x2d8);
inline constexpr IOReturn kIOReturnNotAttached = iokitCommonError(0x2d9);
inline constexpr IOReturn kIOReturnNoChannels = iokitCommonError(0x2da);
inline constexpr IOReturn kIOReturnNoSpace = iokitCommonError(0x2db);
inline constexpr IOReturn kIOReturnPortExists = iokitCommonError(0x2dd);
inline constexpr IOReturn kIOReturnCannotWire = iokitCommonError(0x2de);
inline constexpr IOReturn kIOReturnNoInterrupt = iokitCommonError(0x2df);
inline constexpr IOReturn kIOReturnNoFrames = iokitCommonError(0x2e0);
inline constexpr IOReturn kIOReturnMessageTooLarge = iokitCommonError(0x2e1);
inline constexpr IOReturn kIOReturnNotPermitted = iokitCommonError(0x2e2);
inline constexpr IOReturn kIOReturnNoPower = iokitCommonError(0x2e3);
inline constexpr IOReturn kIOReturnNoMedia = iokitCommonError(0x2e4);
inline constexpr IOReturn kIOReturnUnformattedMedia = iokitCommonError(0x2e5);
inline constexpr IOReturn kIOReturnUnsupportedMode = iokitCommonError(0x2e6);
// Data ran out on an underrun and came faster than it was taken on an overrun, so the pair
// describes opposite directions of the same timing problem.
inline constexpr IOReturn kIOReturnUnderrun = iokitCommonError(0x2e7);
inline constexpr IOReturn kIOReturnOverrun = iokitCommonError(0x2e8);
inline constexpr IOReturn kIOReturnDeviceError = iokitCommonError(0x2e9);
inline constexpr IOReturn kIOReturnNoCompletion = iokitCommonError(0x2ea);
inline constexpr IOReturn kIOReturnAborted = iokitCommonError(0x2eb);
inline constexpr IOReturn kIOReturnNoBandwidth = iokitCommonError(0x2ec);
inline constexpr IOReturn kIOReturnNotResponding = iokitCommonError(0x2ed);
// For isochronous transfers, whose requests name a time: 0x2ee means the time asked for has
// already passed, 0x2ef that it lies too far ahead.
inline constexpr IOReturn kIOReturnIsoTooOld = iokitCommonError(0x2ee);
inline constexpr IOReturn kIOReturnIsoTooNew = iokitCommonError(0x2ef);
inline constexpr IOReturn kIOReturnNotFound = iokitCommonError(0x2f0);
// Out of sequence with the rest: the value is 0xe0000001, which is not zero and so still counts as
// a failure.
inline constexpr IOReturn kIOReturnInvalid = iokitCommonError(0x001);

// ---- DiskArbitration (err_local | err_local_diskarbitration | code) -------------------------------

using DAReturn = std::int32_t;

// Works like iokitCommonError with another prefix: 0x01 becomes 0xF8DA0001, or -119930879 as a
// signed number. The code must stay within the low 14 bits here too, because OR does not mask it.
constexpr DAReturn daError(std::uint32_t code) { return static_cast<DAReturn>(0xF8DA0000u | code); }

inline constexpr DAReturn kDAReturnSuccess = 0;
inline constexpr DAReturn kDAReturnError = daError(0x01);
// Same word as kIOReturnBusy but another number: 0xF8DA0002 against 0xe00002d5. The shared integer
// type lets the two be compared without a compile error, and the result is then false.
inline constexpr DAReturn kDAReturnBusy = daError(0x02);
inline constexpr DAReturn kDAReturnBadArgument = daError(0x03);
inline constexpr DAReturn kDAReturnExclusiveAccess = daError(0x04);
inline constexpr DAReturn kDAReturnNoResources = daError(0x05);
inline constexpr DAReturn kDAReturnNotFound = daError(0x06);
// The disk is known but its volume is not mounted, unlike 0x06, where the thing asked for was not
// found at all.
inline constexpr DAReturn kDAReturnNotMounted = daError(0x07);
inline constexpr DAReturn kDAReturnNotPermitted = daError(0x08);
inline constexpr DAReturn kDAReturnNotPrivileged = daError(0x09);
inline constexpr DAReturn kDAReturnNotReady = daError(0x0A);
inline constexpr DAReturn kDAReturnNotWritable = daError(0x0B);
inline constexpr DAReturn kDAReturnUnsupported = daError(0x0C);

// ---- Error objects ---------------------------------------------------------------------------------

// NSPOSIXErrorDomain with a Darwin errno. `debugDescription`, when given, goes under
// "NSDebugDescription" so the localized description stays Foundation's.
ErrorObject posixError(DarwinErrno code, std::string_view debugDescription = {});
// NSPOSIXErrorDomain from a Linux errno, translated with darwinErrnoFromLinux().
ErrorObject posixErrorFromLinux(int linuxErrno, std::string_view debugDescription = {});
// The current Linux errno, translated; call right after the failing primitive.
ErrorObject posixErrorFromErrno(std::string_view debugDescription = {});
// NSOSStatusErrorDomain.
ErrorObject osStatusError(OSStatus status);
// NSCocoaErrorDomain, with an optional underlying error under "NSUnderlyingError".
ErrorObject cocoaError(CocoaError code, std::optional<ErrorObject> underlying = std::nullopt);
// A copy of `error` with `underlying` under "NSUnderlyingError" (replacing any there).
ErrorObject withUnderlyingError(ErrorObject error, ErrorObject underlying);

// True when `error` is in `domain` with `code`.
bool isError(const ErrorObject& error, std::string_view domain, std::int64_t code);
// The typed parameter keeps host numbers out: isPosixError(e, EAGAIN) does not compile, while
// isError would accept the Linux value 11 and miss Darwin's 35.
inline bool isPosixError(const ErrorObject& e, DarwinErrno code)
{
    // An error that merely carries this one as its underlying error does not match; the outer
    // domain and code are what is compared.
    return isError(e, kPOSIXErrorDomain, static_cast<std::int64_t>(code));
}

// The localized description Foundation would give: the user-info text when present; for the POSIX
// domain "The operation couldn’t be completed. " + Darwin's strerror text; otherwise ErrorObject's
// generic "The operation couldn’t be completed. (domain error code.)".
std::string errorDescription(const ErrorObject& error);

} // namespace qsx

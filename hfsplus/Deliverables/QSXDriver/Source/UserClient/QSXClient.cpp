// The connection: open, close, the method table and authentication.
#include "QSXClient.h"
#include "QSXClientWork.h"
#include "QSXDriver.h"
#include "QSXDriverConstants.h"

#include "platform/kernel/libkern/Crypto.h"
#include "platform/kernel/libkern/KernelClock.h"
#include "platform/kernel/libkern/Log.h"

#include <array>
#include <cstring>
#include <new>

// Carries calls from a user process into the driver. externalMethod finds the selector in
// sMethods, the base class tests the scalar counts and stray structures, and the stub in that
// entry turns the raw arguments into a typed call on the connection. A connection gains its rights
// in steps: start ties it to a driver, openUserClient takes the driver's exclusive open, and
// qsxClientAuthenticate may then bind it to a stored user; commonChecks tests these states in that
// order. The record of who holds the open, and since when, belongs to the driver and is shared by
// its connections, so it is read and changed under its own lock. Passwords are checked against
// either of two stored hash types.
OSDefineMetaClassAndStructors(com_tessaril_driver_QSXClient, IOUserClient);

namespace {

// Both the derivation and the check take their round count from here. Changing it makes the PBKDF2
// hashes already stored stop matching, even for the right password.
constexpr unsigned kPasswordIterations = 75187;
// Upper limit on how many bytes of a password are looked at, whatever field size the caller gives.
constexpr size_t kPasswordFieldMax = 128;
constexpr size_t kSHA1BlockBytes = 64;
// The MD5 type hashes a password area of fixed width, zero-filled, so this width is part of the
// stored format.
constexpr size_t kMD5PasswordBytes = 32;

using Client = com_tessaril_driver_QSXClient;

// Gives null when the target is null or an object of another class; the stubs turn that into
// kIOReturnBadArgument.
Client* clientOf(OSObject* target) { return OSDynamicCast(Client, target); }

// The base tested the count; a caller in the kernel could still give a count without the values.
bool hasScalars(const IOExternalMethodArguments* a) { return a->scalarInputCount == 0 || a->scalarInput; }

// The record a stub hands its handler, of the type the contract declares for the selector: a handler
// that takes another record does not compile.
template <QSXClientSelector Selector>
const typename QSXMethodOf<Selector>::InRecord* inRecord(const IOExternalMethodArguments* a)
{
    static_assert(QSXMethodOf<Selector>::structureInputSize != 0, "the selector takes no record");
    // Only a cast: a null structure pointer comes through as null and the size is not looked at.
    // That is why each stub also hands the size to its handler.
    return static_cast<const typename QSXMethodOf<Selector>::InRecord*>(a->structureInput);
}
template <QSXClientSelector Selector>
typename QSXMethodOf<Selector>::OutRecord* outRecord(IOExternalMethodArguments* a)
{
    static_assert(QSXMethodOf<Selector>::structureOutputSize != 0, "the selector gives no record");
    // As with the input record, null and size are left to the handler. The memory belongs to the
    // caller of the stub.
    return static_cast<typename QSXMethodOf<Selector>::OutRecord*>(a->structureOutput);
}

// HMAC-SHA1 with the key's inner and outer pads hashed once: every round of the derivation starts
// from these two states instead of hashing the pads again.
struct HmacSHA1 {
    // The state after hashing one 64-byte pad block. mac copies it and leaves it unchanged, so one
    // object serves any number of messages.
    SHA1_CTX inner;
    SHA1_CTX outer;

    // Brings the key to exactly 64 bytes and hashes the two pads made from it. A null key is
    // allowed when keyLength is 0, since the key is then not read; the block stays zero.
    HmacSHA1(const std::uint8_t* key, size_t keyLength)
    {
        std::uint8_t block[kSHA1BlockBytes] = {};
        // A key over 64 bytes is replaced by its 20-byte SHA-1 digest, and the other 44 bytes stay
        // zero. A key of exactly 64 bytes is used as it is.
        if (keyLength > kSHA1BlockBytes) {
            SHA1_CTX digest;
            SHA1Init(&digest);
            SHA1Update(&digest, key, keyLength);
            SHA1Final(block, &digest);
        } else if (keyLength > 0) {
            std::memcpy(block, key, keyLength);
        }
        std::uint8_t pad[kSHA1BlockBytes];
        // The pad covers all 64 bytes, including the zeros after a short key. A key byte 0x41
        // gives 0x77 here and 0x1d in the outer pad; a zero byte gives 0x36 and 0x5c.
        for (size_t i = 0; i < kSHA1BlockBytes; ++i)
            pad[i] = block[i] ^ 0x36;
        SHA1Init(&inner);
        SHA1Update(&inner, pad, sizeof(pad));
        for (size_t i = 0; i < kSHA1BlockBytes; ++i)
            pad[i] = block[i] ^ 0x5c;
        SHA1Init(&outer);
        SHA1Update(&outer, pad, sizeof(pad));
        // Both buffers give away the key, the pad by a plain XOR with a constant, so they are
        // cleared before the stack is reused.
        std::memset(block, 0, sizeof(block));
        std::memset(pad, 0, sizeof(pad));
    }

    // Computes the HMAC of one message from copies of the saved states. For a message of up to 55
    // bytes this costs two SHA-1 block operations, one for the message and one for the inner
    // digest.
    void mac(const std::uint8_t* message, size_t length, std::uint8_t out[SHA_DIGEST_LENGTH]) const
    {
        SHA1_CTX context = inner;
        SHA1Update(&context, message, length);
        std::uint8_t innerDigest[SHA_DIGEST_LENGTH];
        SHA1Final(innerDigest, &context);
        context = outer;
        SHA1Update(&context, innerDigest, sizeof(innerDigest));
        // `out` is first written here, after the message has been fully taken in, so `out` and
        // `message` may be the same buffer. The rounds of qsxDerivePasswordHash depend on this.
        SHA1Final(out, &context);
    }
};

// Equal over `length` bytes, in a time that does not depend on where the first difference lies.
bool sameBytes(const std::uint8_t* a, const std::uint8_t* b, size_t length)
{
    // Gathers the XOR of each pair of bytes. A bit set by one difference stays set, so the loop
    // needs no early exit: 0x41 against 0x43 leaves 0x02, and the result is false whatever
    // follows.
    std::uint8_t difference = 0;
    for (size_t i = 0; i < length; ++i)
        difference |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    return difference == 0;
}

// --- the stubs: unpack the arguments and call the handler on the connection ---

IOReturn sOpenUserClient(OSObject* target, void*, IOExternalMethodArguments*)
{
    // The calls without arguments skip hasScalars because they do not touch the argument block.
    Client* client = clientOf(target);
    return client ? client->openUserClient() : kIOReturnBadArgument;
}

IOReturn sCloseUserClient(OSObject* target, void*, IOExternalMethodArguments*)
{
    Client* client = clientOf(target);
    return client ? client->closeUserClient() : kIOReturnBadArgument;
}

IOReturn sQSXStatus(OSObject* target, void*, IOExternalMethodArguments* a)
{
    // hasScalars must come before the read of scalarInput[0]. It rules out a count without values;
    // that the count covers index 0 rests on the shape the contract declares and the base's exact
    // test.
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxStatus(a->scalarInput[0], a->scalarOutput) : kIOReturnBadArgument;
}

IOReturn sQSXScheduleRead(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    // The output size goes by address: it enters as the room the caller gave, and the handler can
    // change it to what it wrote. Input sizes go by value.
    return client ? client->qsxScheduleRead(outRecord<kQSXScheduleRead>(a), &a->structureOutputSize)
                  : kIOReturnBadArgument;
}

IOReturn sQSXScheduleWrite(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxScheduleWrite(inRecord<kQSXScheduleWrite>(a), a->structureInputSize)
                  : kIOReturnBadArgument;
}

IOReturn sQSXClientPDBRead(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxClientPDBRead(outRecord<kQSXClientPDBRead>(a), &a->structureOutputSize)
                  : kIOReturnBadArgument;
}

IOReturn sQSXClientPDBStatus(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxClientPDBStatus(outRecord<kQSXClientPDBStatus>(a), &a->structureOutputSize)
                  : kIOReturnBadArgument;
}

IOReturn sQSXClientPDBWrite(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxClientPDBWrite(inRecord<kQSXClientPDBWrite>(a), a->structureInputSize)
                  : kIOReturnBadArgument;
}

IOReturn sQSXClientAuthenticate(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    // A call with both a record and a scalar result. The handler tests the scalarOutput pointer
    // itself, so it is passed on untested.
    return client ? client->qsxClientAuthenticate(
                        inRecord<kQSXClientAuthenticate>(a), a->structureInputSize, a->scalarOutput)
                  : kIOReturnBadArgument;
}

IOReturn sQSXSetMaintenance(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxSetMaintenance(inRecord<kQSXSetMaintenance>(a), a->structureInputSize)
                  : kIOReturnBadArgument;
}

IOReturn sQSXDeactivateAllSchedules(OSObject* target, void*, IOExternalMethodArguments*)
{
    Client* client = clientOf(target);
    return client ? client->qsxDeactivateAllSchedules() : kIOReturnBadArgument;
}

// Nothing is served here: the call is answered without looking at the connection or the driver.
IOReturn sQSXSetRebootForMaintenance(OSObject*, void*, IOExternalMethodArguments*) { return kIOReturnUnsupported; }

IOReturn sQSXScheduleGet(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxScheduleGet(
                        a->scalarInput[0], outRecord<kQSXScheduleGet>(a), &a->structureOutputSize)
                  : kIOReturnBadArgument;
}

IOReturn sQSXScheduleAdd(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxScheduleAdd(inRecord<kQSXScheduleAdd>(a), a->structureInputSize)
                  : kIOReturnBadArgument;
}

IOReturn sQSXScheduleEdit(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxScheduleEdit(inRecord<kQSXScheduleEdit>(a), a->structureInputSize)
                  : kIOReturnBadArgument;
}

IOReturn sQSXScheduleDelete(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxScheduleDelete(inRecord<kQSXScheduleDelete>(a), a->structureInputSize)
                  : kIOReturnBadArgument;
}

IOReturn sQSXScheduleDeleteAll(OSObject* target, void*, IOExternalMethodArguments*)
{
    Client* client = clientOf(target);
    return client ? client->qsxScheduleDeleteAll() : kIOReturnBadArgument;
}

IOReturn sQSXScheduleScriptHasRun(OSObject* target, void*, IOExternalMethodArguments*)
{
    Client* client = clientOf(target);
    return client ? client->qsxScheduleScriptHasRun() : kIOReturnBadArgument;
}

IOReturn sQSXGetMaintenance(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxGetMaintenance(outRecord<kQSXGetMaintenance>(a), &a->structureOutputSize)
                  : kIOReturnBadArgument;
}

IOReturn sQSXSetFrozen(OSObject* target, void*, IOExternalMethodArguments*)
{
    Client* client = clientOf(target);
    return client ? client->qsxSetFrozen() : kIOReturnBadArgument;
}

// The count goes on whole: cut to 16 bits, 65537 would pass the handler's range test as 1.
IOReturn sQSXSetThawed(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    // The full 64-bit value is passed, so the handler's parameter must stay wide enough for its
    // range test to see all of it.
    return client ? client->qsxSetThawed(a->scalarInput[0]) : kIOReturnBadArgument;
}

IOReturn sQSXVolumesRead(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    // One handler serves this selector and kQSXVolumesStatus, told apart by the last argument.
    // Both selectors' records must therefore convert to the same parameter type.
    return client ? client->qsxVolumesGet(outRecord<kQSXVolumesRead>(a), &a->structureOutputSize, false)
                  : kIOReturnBadArgument;
}

IOReturn sQSXVolumesStatus(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxVolumesGet(outRecord<kQSXVolumesStatus>(a), &a->structureOutputSize, true)
                  : kIOReturnBadArgument;
}

IOReturn sQSXVolumeSetState(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxVolumeSetState(inRecord<kQSXVolumeSetState>(a), a->structureInputSize)
                  : kIOReturnBadArgument;
}

IOReturn sQSXUsersGet(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxUsersGet(outRecord<kQSXUsersGet>(a), &a->structureOutputSize)
                  : kIOReturnBadArgument;
}

IOReturn sQSXUsersReplace(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxUsersReplace(inRecord<kQSXUsersReplace>(a), a->structureInputSize)
                  : kIOReturnBadArgument;
}

IOReturn sQSXUserEdit(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    // Edit and add share qsxUserEdit; false here means edit, and sQSXUserAdd passes true.
    return client ? client->qsxUserEdit(inRecord<kQSXUserEdit>(a), a->structureInputSize, false)
                  : kIOReturnBadArgument;
}

IOReturn sQSXUserAdd(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxUserEdit(inRecord<kQSXUserAdd>(a), a->structureInputSize, true)
                  : kIOReturnBadArgument;
}

IOReturn sQSXUserDelete(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxUserDelete(inRecord<kQSXUserDelete>(a), a->structureInputSize)
                  : kIOReturnBadArgument;
}

IOReturn sQSXPDBGetStatus(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    // Shares its handler with sQSXPDBGetValue; true selects the status form and false the value
    // form. The first input scalar goes to both unchanged.
    return client ? client->qsxPDBGetValue(a->scalarInput[0], a->scalarOutput, true) : kIOReturnBadArgument;
}

IOReturn sQSXPDBGetValue(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxPDBGetValue(a->scalarInput[0], a->scalarOutput, false) : kIOReturnBadArgument;
}

IOReturn sQSXPDBSetValue(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    // Reads two input scalars, so the contract must declare a count of at least two for this
    // selector.
    return client ? client->qsxPDBSetValue(a->scalarInput[0], a->scalarInput[1]) : kIOReturnBadArgument;
}

IOReturn sQSXKeepvaultsGet(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxKeepvaultsGet(outRecord<kQSXKeepvaultsGet>(a), &a->structureOutputSize)
                  : kIOReturnBadArgument;
}

IOReturn sQSXKeepvaultAdd(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxKeepvaultAdd(inRecord<kQSXKeepvaultAdd>(a), a->structureInputSize)
                  : kIOReturnBadArgument;
}

IOReturn sQSXKeepvaultResize(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxKeepvaultResize(inRecord<kQSXKeepvaultResize>(a), a->structureInputSize)
                  : kIOReturnBadArgument;
}

IOReturn sQSXKeepvaultDelete(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxKeepvaultDelete(inRecord<kQSXKeepvaultDelete>(a), a->structureInputSize)
                  : kIOReturnBadArgument;
}

// This marker tells the base not to compare the structure size. The handler receives the actual
// size and has to test it.
constexpr uint32_t kVariable = kIOUCVariableStructureSize;

// Pairs a selector with its stub. The order of the pairs in kHandlers does not matter, because
// methodTable places each one by its selector.
struct Handler {
    QSXClientSelector selector;
    IOExternalMethodAction function;
};

// Scalar counts are exact and tested by the base. A structure a selector carries is declared variable
// and its handler tests the size exactly, so that it answers in the order every handler keeps; a
// direction without a structure is declared empty, so the base refuses a stray one. Each entry is put
// at its own selector, with the shape the contract declares for it.
template <std::size_t N>
constexpr std::array<IOExternalMethodDispatch, kQSXNumberOfMethods> methodTable(const Handler (&handlers)[N])
{
    // Zero-initialised, so an entry without a handler keeps a null function.
    std::array<IOExternalMethodDispatch, kQSXNumberOfMethods> table {};
    for (std::uint32_t selector = 0; selector < kQSXNumberOfMethods; ++selector) {
        const QSXMethodShape& shape = kQSXMethodShapes[selector];
        // A size in the contract becomes either kVariable or 0. For kQSXVolumesStatus the output
        // size is not zero, or outRecord would not compile, so its entry holds kVariable for the
        // output.
        table[selector] = { nullptr, shape.scalarInputCount, shape.structureInputSize ? kVariable : 0,
            shape.scalarOutputCount, shape.structureOutputSize ? kVariable : 0 };
    }
    // This must follow the loop above, which writes nullptr into every function. Two handlers for
    // one selector would leave the later one in place without notice;
    // everyServedSelectorHasOneHandler rules that out.
    for (const Handler& handler : handlers)
        table[handler.selector].function = handler.function;
    return table;
}

// A new selector needs an entry here as well as a served shape in the contract; with just one of
// the two the static_assert below fails.
constexpr Handler kHandlers[] = {
    { kQSXOpenUserClient, sOpenUserClient },
    { kQSXCloseUserClient, sCloseUserClient },
    { kQSXStatus, sQSXStatus },
    { kQSXScheduleRead, sQSXScheduleRead },
    { kQSXScheduleWrite, sQSXScheduleWrite },
    { kQSXClientPDBRead, sQSXClientPDBRead },
    { kQSXClientPDBStatus, sQSXClientPDBStatus },
    { kQSXClientPDBWrite, sQSXClientPDBWrite },
    { kQSXClientAuthenticate, sQSXClientAuthenticate },
    { kQSXSetMaintenance, sQSXSetMaintenance },
    { kQSXDeactivateAllSchedules, sQSXDeactivateAllSchedules },
    { kQSXSetRebootForMaintenance, sQSXSetRebootForMaintenance },
    { kQSXScheduleGet, sQSXScheduleGet },
    { kQSXScheduleAdd, sQSXScheduleAdd },
    { kQSXScheduleEdit, sQSXScheduleEdit },
    { kQSXScheduleDelete, sQSXScheduleDelete },
    { kQSXScheduleDeleteAll, sQSXScheduleDeleteAll },
    { kQSXScheduleScriptHasRun, sQSXScheduleScriptHasRun },
    { kQSXGetMaintenance, sQSXGetMaintenance },
    { kQSXSetFrozen, sQSXSetFrozen },
    { kQSXSetThawed, sQSXSetThawed },
    { kQSXVolumesRead, sQSXVolumesRead },
    { kQSXVolumesStatus, sQSXVolumesStatus },
    { kQSXVolumeSetState, sQSXVolumeSetState },
    { kQSXUsersGet, sQSXUsersGet },
    { kQSXUsersReplace, sQSXUsersReplace },
    { kQSXUserEdit, sQSXUserEdit },
    { kQSXUserAdd, sQSXUserAdd },
    { kQSXUserDelete, sQSXUserDelete },
    { kQSXPDBGetStatus, sQSXPDBGetStatus },
    { kQSXPDBGetValue, sQSXPDBGetValue },
    { kQSXPDBSetValue, sQSXPDBSetValue },
    { kQSXKeepvaultsGet, sQSXKeepvaultsGet },
    { kQSXKeepvaultAdd, sQSXKeepvaultAdd },
    { kQSXKeepvaultResize, sQSXKeepvaultResize },
    { kQSXKeepvaultDelete, sQSXKeepvaultDelete },
};

// A reserved selector has no handler (the base answers kIOReturnUnsupported); every other one has one.
constexpr bool everyServedSelectorHasOneHandler()
{
    for (std::uint32_t selector = 0; selector < kQSXNumberOfMethods; ++selector) {
        // Counts instead of stopping at the first match, so that a duplicate shows up as 2. A
        // served selector must reach exactly 1 and a reserved one 0, which catches a missing, a
        // doubled and an unwanted handler.
        unsigned handlers = 0;
        for (const Handler& handler : kHandlers)
            handlers += handler.selector == selector ? 1 : 0;
        if (handlers != (kQSXMethodShapes[selector].served ? 1u : 0u))
            return false;
    }
    return true;
}
static_assert(everyServedSelectorHasOneHandler());

} // namespace

// Indexed directly by selector in externalMethod. It is not const because the base takes a pointer
// to a non-const dispatch entry.
std::array<IOExternalMethodDispatch, kQSXNumberOfMethods> com_tessaril_driver_QSXClient::sMethods = methodTable(kHandlers);

// --- password records ---

bool qsxDerivePasswordHash(const char* password, size_t passwordField, const uint8_t salt[8], uint8_t hash[32])
{
    // Derives 32 bytes from password and salt with PBKDF2 over HMAC-SHA1. A null password is
    // accepted with a field size of 0 and counts as empty. On false, `hash` has not been written.
    if (!hash || !salt || (!password && passwordField != 0))
        return false;
    const size_t field = passwordField < kPasswordFieldMax ? passwordField : kPasswordFieldMax;
    // The password ends at its first zero byte or at the end of the field, so a field filled
    // completely needs no terminator. With a field of 200 bytes at most 128 are read.
    const size_t length = password ? strnlen(password, field) : 0;

    // Two 20-byte blocks give the 32 bytes; each block's first message is the salt and the block index.
    auto* work = static_cast<HmacSHA1*>(IOMalloc(sizeof(HmacSHA1)));
    // With valid arguments this is the one way to fail, which lets qsxCheckPassword report false
    // as kIOReturnNoMemory.
    if (!work)
        return false;
    // IOMalloc gives raw memory, so the object is constructed in place. Keeping it on the heap
    // spares the kernel stack two hash contexts, and it holds nothing that needs a destructor
    // call.
    new (work) HmacSHA1(reinterpret_cast<const std::uint8_t*>(password), length);
    std::uint8_t output[2 * SHA_DIGEST_LENGTH];
    for (std::uint32_t block = 1; block <= 2; ++block) {
        std::uint8_t message[12];
        std::memcpy(message, salt, 8);
        // The block index goes in big-endian, as PBKDF2 requires: block 1 ends the message with 00
        // 00 00 01 and block 2 with 00 00 00 02.
        message[8] = static_cast<std::uint8_t>(block >> 24);
        message[9] = static_cast<std::uint8_t>(block >> 16);
        message[10] = static_cast<std::uint8_t>(block >> 8);
        message[11] = static_cast<std::uint8_t>(block);
        std::uint8_t u[SHA_DIGEST_LENGTH];
        work->mac(message, sizeof(message), u);
        // Block 1 fills bytes 0 to 19 of the output and block 2 bytes 20 to 39.
        std::uint8_t* t = output + (block - 1) * SHA_DIGEST_LENGTH;
        std::memcpy(t, u, SHA_DIGEST_LENGTH);
        // Starts at 1 because the mac over the salt was already the first round. Each block thus
        // takes 75187 macs, 150374 for the whole derivation, which makes this a slow call that
        // should not run under a lock.
        for (unsigned round = 1; round < kPasswordIterations; ++round) {
            // Each round's message is the result of the round before, written back into the same
            // buffer, while t collects the XOR of all of them.
            work->mac(u, sizeof(u), u);
            for (size_t i = 0; i < SHA_DIGEST_LENGTH; ++i)
                t[i] ^= u[i];
        }
    }
    // The last 8 of the 40 bytes are dropped.
    std::memcpy(hash, output, 32);
    std::memset(output, 0, sizeof(output));
    // The saved states can stand in for the password in an HMAC, so they are cleared before the
    // memory goes back to the allocator.
    std::memset(static_cast<void*>(work), 0, sizeof(HmacSHA1));
    IOFree(work, sizeof(HmacSHA1));
    return true;
}

// Compares a password with a stored record, by the method its four-byte type names. The caller
// depends on the codes being distinct: kIOReturnNotPrivileged means the password does not match or
// the type is unknown, while kIOReturnNoMemory says nothing about the password.
IOReturn qsxCheckPassword(const QSXPassword& stored, const char* password, size_t passwordField)
{
    if (!password && passwordField != 0)
        return kIOReturnBadArgument;
    const size_t field = passwordField < kPasswordFieldMax ? passwordField : kPasswordFieldMax;
    const size_t length = password ? strnlen(password, field) : 0;

    if (std::memcmp(stored.type, kPBKDF2HashType, 4) == 0) {
        std::uint8_t derived[32];
        if (!qsxDerivePasswordHash(password, field, stored.salt, derived))
            return kIOReturnNoMemory;
        const bool same = sameBytes(derived, stored.hash, sizeof(derived));
        std::memset(derived, 0, sizeof(derived));
        return same ? kIOReturnSuccess : kIOReturnNotPrivileged;
    }
    if (std::memcmp(stored.type, kMD5HashType, 4) == 0) {
        // The hashed message is 36 bytes whatever the password length: 4 of salt, then 32 of
        // password. A five-character password takes bytes 4 to 8, and bytes 9 to 35 stay zero and
        // are hashed too.
        std::uint8_t buffer[4 + kMD5PasswordBytes] = {};
        std::memcpy(buffer, stored.salt, 4);
        if (length > 0)
            std::memcpy(buffer + 4, password, length < kMD5PasswordBytes ? length : kMD5PasswordBytes);
        MD5_CTX context;
        MD5Init(&context);
        MD5Update(&context, buffer, sizeof(buffer));
        std::uint8_t digest[MD5_DIGEST_LENGTH];
        MD5Final(digest, &context);
        // Compares just the 16 bytes of an MD5 digest, the start of the stored hash field.
        const bool same = sameBytes(digest, stored.hash, sizeof(digest));
        std::memset(buffer, 0, sizeof(buffer));
        return same ? kIOReturnSuccess : kIOReturnNotPrivileged;
    }
    return kIOReturnNotPrivileged;
}

// --- the connection ---

bool com_tessaril_driver_QSXClient::initWithTask(task_t owningTask, void* securityToken, UInt32 type)
{
    return initWithTask(owningTask, securityToken, type, nullptr);
}

bool com_tessaril_driver_QSXClient::initWithTask(task_t owningTask, void* securityToken, UInt32 type,
    OSDictionary* properties)
{
    // The base is initialised first; if it refuses, none of the fields below are set.
    if (!owningTask || !IOUserClient::initWithTask(owningTask, securityToken, type, properties))
        return false;
    task = owningTask;
    // Decided once, from the token given at connection time. A process that changes its user
    // afterwards keeps the answer until clientClose clears it.
    privileged = clientHasPrivilege(securityToken, kIOClientPrivilegeAdministrator) == kIOReturnSuccess;
    authenticated = false;
    authenticatedIsAdmin = false;
    std::memset(authenticatedUUID, 0, sizeof(authenticatedUUID));
    // Null means not attached, and the methods that need the driver answer kIOReturnNotAttached
    // until start sets it.
    provider = nullptr;
    return true;
}

bool com_tessaril_driver_QSXClient::start(IOService* newProvider)
{
    if (!IOUserClient::start(newProvider))
        return false;
    // The cast makes sure the provider is this driver's class before anything uses it as such;
    // with another provider the connection does not start.
    auto* driver = OSDynamicCast(com_tessaril_driver_QSXDriver, newProvider);
    if (!driver)
        return false;
    provider = driver;
    return true;
}

// Replaces the caller's dispatch with the table entry and leaves the shape test and the call to
// the base. A selector outside the table goes to the base with the dispatch it came with.
IOReturn com_tessaril_driver_QSXClient::externalMethod(uint32_t selector, IOExternalMethodArguments* arguments,
    IOExternalMethodDispatch* dispatch, OSObject* target, void* reference)
{
    // An authentication refused for its shape, before its handler runs, must not leave an earlier
    // one standing either.
    if (selector == kQSXClientAuthenticate) {
        authenticated = false;
        authenticatedIsAdmin = false;
        std::memset(authenticatedUUID, 0, sizeof(authenticatedUUID));
    }
    if (selector < kQSXNumberOfMethods) {
        dispatch = &sMethods[selector];
        // The stubs cast the target to a connection, so without one given the call is aimed at
        // this object.
        if (!target)
            target = this;
    }
    return IOUserClient::externalMethod(selector, arguments, dispatch, target, reference);
}

// Decides whether a holder may lose the open to this connection. Against a holder that is neither
// privileged nor authenticated, a privileged caller succeeds at once and any other caller once
// kUnauthenticatedHoldNanos has passed. Call it with the open's lock held, since a successful
// authentication is recorded under that lock.
bool com_tessaril_driver_QSXClient::mayTakeOpenFrom(const com_tessaril_driver_QSXClient* holder, UInt64 heldNanos) const
{
    // Root and a product user keep what they hold: the open is what serialises their changes.
    if (holder->privileged || holder->authenticated)
        return false;
    return privileged || heldNanos >= kUnauthenticatedHoldNanos;
}

// Takes the exclusive open, if need be from a holder that mayTakeOpenFrom gives up. Trying,
// closing the holder and trying again happen under one lock, so two connections going through here
// cannot both displace the same holder.
IOReturn com_tessaril_driver_QSXClient::openUserClient()
{
    if (!provider)
        return kIOReturnNotAttached;
    auto& open = provider->userClientOpen();
    UInt64 now = 0;
    clock_get_uptime(&now);
    IOLockLock(open.lock);
    bool opened = provider->open(this);
    if (!opened) {
        auto* holder = OSDynamicCast(com_tessaril_driver_QSXClient, open.holder);
        // The recorded holder counts only while the driver still has it open. `now` was read
        // before waiting for the lock, so a holder that opened meanwhile can have a later `since`;
        // the unsigned difference would wrap to a huge hold time, hence the 0.
        if (holder && holder != this && provider->isOpen(holder)
            && mayTakeOpenFrom(holder, now > open.since ? now - open.since : 0)) {
            const task_t holderTask = holder->task;
            // The open is exclusive, so the holder has to be closed before this connection can
            // open. The displaced connection stays attached, and its next commonChecks answers
            // kIOReturnNotOpen.
            provider->close(holder);
            opened = provider->open(this);
            IOLog(QSX_LOG_OPEN_TAKEN, provider->getDriverIndex(), holderTask ? static_cast<unsigned>(holderTask->euid) : ~0u);
        }
    }
    // Opening again keeps the time of the first open: a holder cannot renew its hold that way.
    if (opened && open.holder != this) {
        open.holder = this;
        open.since = now;
    }
    IOLockUnlock(open.lock);
    return opened ? kIOReturnSuccess : kIOReturnExclusiveAccess;
}

// Gives the open back. A connection that does not hold it also gets success, so calling twice does
// no harm.
IOReturn com_tessaril_driver_QSXClient::closeUserClient()
{
    if (!provider)
        return kIOReturnNotAttached;
    auto& open = provider->userClientOpen();
    IOLockLock(open.lock);
    if (provider->isOpen(this))
        provider->close(this);
    // Cleared only when the record names this connection; if another one has taken the open since,
    // its record and start time must stay.
    if (open.holder == this)
        open.holder = nullptr;
    IOLockUnlock(open.lock);
    return kIOReturnSuccess;
}

// Ends the connection. closeUserClient has to run while provider is still set, or it would return
// early and leave the driver open. Clearing the fields makes a late call fail with
// kIOReturnNotAttached.
IOReturn com_tessaril_driver_QSXClient::clientClose()
{
    // A process that never sent kQSXCloseUserClient must not keep the driver from every later connection.
    closeUserClient();
    provider = nullptr;
    task = nullptr;
    privileged = false;
    authenticated = false;
    authenticatedIsAdmin = false;
    std::memset(authenticatedUUID, 0, sizeof(authenticatedUUID));
    terminate();
    return kIOReturnSuccess;
}

// The base answers a dead process by calling clientClose, so the open is released on that path
// too.
IOReturn com_tessaril_driver_QSXClient::clientDied() { return IOUserClient::clientDied(); }

// Asks the driver each time and keeps no flag of its own, because another connection can take the
// open without this one being told.
bool com_tessaril_driver_QSXClient::isOpener() const { return provider && provider->isOpen(this); }

// Tests attachment, then the open, then rights, so a caller without the open gets kIOReturnNotOpen
// whatever its rights. kAny still requires the open.
IOReturn com_tessaril_driver_QSXClient::commonChecks(Privilege rule) const
{
    if (!provider)
        return kIOReturnNotAttached;
    if (!isOpener())
        return kIOReturnNotOpen;
    if (rule == kAny)
        return kIOReturnSuccess;
    // The rule is a set of bits and one match is enough: with kRoot and kAuth both set, an
    // authenticated user passes without being privileged. With kRoot alone, authentication does
    // not help.
    const bool granted = ((rule & kRoot) && privileged) || ((rule & kAuth) && authenticated);
    return granted ? kIOReturnSuccess : kIOReturnNotPrivileged;
}

// --- authentication ---

IOReturn com_tessaril_driver_QSXClient::qsxClientAuthenticate(const QSXAuthRequest* request, uint32_t requestSize,
    uint64_t* isAdmin)
{
    // Whatever the answer, only a success leaves the connection authenticated.
    authenticated = false;
    authenticatedIsAdmin = false;
    std::memset(authenticatedUUID, 0, sizeof(authenticatedUUID));

    // The arguments are tested before the first write to isAdmin, which then stays 0 on every
    // later refusal.
    if (!request || !isAdmin || requestSize != sizeof(QSXAuthRequest))
        return kIOReturnBadArgument;
    *isAdmin = 0;
    if (IOReturn result = commonChecks(kAny))
        return result;
    // A user who guessed wrong too often is refused before the password is looked at: a check that
    // waited for its turn here would keep the driver from every other caller meanwhile.
    const uid_t uid = task ? task->euid : static_cast<uid_t>(-1);
    // Wrong guesses are counted per effective user in an object the driver holds, so a new
    // connection does not start a fresh count. A connection without a task is counted under uid
    // -1.
    qsx::ProductPasswordThrottle& throttle = provider->passwordThrottle();
    UInt64 now = 0;
    clock_get_uptime(&now);
    // admit gives the time still to wait; anything above zero refuses the call at once.
    if (throttle.admit(uid, now).count() > 0)
        return kIOReturnNotPermitted;
    QSXWorkRecord<QSXData> stored;
    if (IOReturn result = qsxReadStored(provider, stored, true))
        return result;

    // With no users stored, name and password are not looked at and nothing is recorded in the
    // throttle.
    const unsigned users = qsxUsedUsers(*stored);
    const User* found = nullptr;
    if (users > 0) {
        // A negative match means the name is unknown. It gets the same code as a wrong password
        // and also counts as a wrong guess.
        const int match = qsxFindUserByName(*stored, request->name);
        const IOReturn checked = match < 0
            ? kIOReturnNotPrivileged
            : qsxCheckPassword(stored->users[match].password, request->password, sizeof(request->password));
        // Only a real mismatch counts against the user; running out of memory during the check
        // does not.
        if (checked == kIOReturnNotPrivileged)
            throttle.record(uid, false);
        if (checked != kIOReturnSuccess)
            return checked;
        // Recorded before the open is tested again, so a correct password counts as a success even
        // if the call ends in kIOReturnNotOpen.
        throttle.record(uid, true);
        found = &stored->users[match];
    }

    // The open may have been taken while the password was checked; an authentication decided under the
    // open's lock cannot race a connection deciding whether to take it.
    auto& open = provider->userClientOpen();
    // Taken only now, after the slow derivation, so other connections can open and close while a
    // password is being checked.
    IOLockLock(open.lock);
    const bool stillOpener = isOpener();
    if (stillOpener) {
        // An installation without users admits everyone, as an administrator.
        *isAdmin = found ? found->isAdmin : 1;
        // Without users the UUID stays all zero from the reset at the start, so authenticated can
        // be true with no user behind it.
        authenticatedIsAdmin = found ? found->isAdmin != 0 : true;
        if (found)
            std::memcpy(authenticatedUUID, found->uuid, sizeof(authenticatedUUID));
        authenticated = true;
    }
    IOLockUnlock(open.lock);
    // If the open was lost, the password was right but the connection stays unauthenticated, and
    // the caller has to open and authenticate again.
    return stillOpener ? kIOReturnSuccess : kIOReturnNotOpen;
}

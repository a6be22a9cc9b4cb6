/*
 * Lets user-space programs call the freeze driver's user client through plain functions that
 * return a kern_return_t. Most calls run inside withConnection, which opens the driver,
 * authenticates where the rule asks for it, runs one or more selectors and closes again. No state
 * survives between calls, so credentials are passed again each time they are needed. The record
 * and scalar helpers take their shapes from QSXMethodOf, so a contract change that a wrapper does
 * not follow stops the build. The finder functions work without a user client: they match services
 * in the registry and read the properties published there.
 */
#include "QSXClientLib.h"
#include "QSXScheduleRules.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace {

// Each call below sends what the contract declares for its selector: the helpers take the selector as
// a template argument and check the shape they send against QSXMethodOf<selector> when they compile.
template <QSXClientSelector Selector>
using Method = QSXMethodOf<Selector>;

// True when the selector takes and gives exactly these scalar counts and no record either way. It
// is meant for static_assert, so a call that passes null for its records cannot be built for a
// selector that expects one.
template <QSXClientSelector Selector, std::uint32_t ScalarsIn, std::uint32_t ScalarsOut>
constexpr bool kScalarsOnly = Method<Selector>::scalarInputCount == ScalarsIn
    && Method<Selector>::scalarOutputCount == ScalarsOut && Method<Selector>::structureInputSize == 0
    && Method<Selector>::structureOutputSize == 0;

// When a call sends the authentication selector before its data selector.
enum class Auth {
    // No credentials are sent; callers pass null for the name and the password.
    Never,
    UnlessRoot, // only for a caller whose effective uid is not 0
    // Root has to supply a name and a password here too.
    Always,
};

// Builds a matching dictionary that asks for the class and, below IOPropertyMatch, for one
// property with exactly this value. The type of the value counts: a boolean true does not match
// the string "Yes".
qsx::Dictionary matchingWithProperty(const char* className, const char* key, qsx::Value value)
{
    qsx::Dictionary matching = IOServiceMatching(className);
    matching["IOPropertyMatch"] = qsx::Dictionary { { key, std::move(value) } };
    return matching;
}

// Copies at most `size` bytes of `text` up to its terminator; the rest of the field stays zero, so a
// text that fills the field goes without a terminator.
void copyBounded(char* field, std::size_t size, const char* text)
{
    // The index is tested before the text is read, so a text longer than the field is cut without
    // a sign. The field must be zeroed beforehand, because nothing here writes a terminator.
    for (std::size_t i = 0; i < size && text[i]; ++i)
        field[i] = text[i];
}

// Sends the credentials over a connection that is already open, so that selectors sent later on
// the same connection follow a successful authentication. The caller must have ruled out null for
// both strings, because copyBounded reads them at once.
kern_return_t authenticate(io_connect_t connection, const char* user, const char* password, std::uint64_t* isAdmin)
{
    using Authenticate = Method<kQSXClientAuthenticate>;
    static_assert(Authenticate::scalarInputCount == 0 && Authenticate::scalarOutputCount == 1
        && Authenticate::structureOutputSize == 0);
    // Zeroing the whole request gives copyBounded its terminators and keeps stray stack bytes out
    // of the record that goes to the driver.
    Authenticate::InRecord request {};
    copyBounded(request.name, sizeof(request.name), user);
    copyBounded(request.password, sizeof(request.password), password);
    std::uint64_t answer = 0;
    std::uint32_t answerCount = Authenticate::scalarOutputCount;
    const kern_return_t result = IOConnectCallMethod(connection, kQSXClientAuthenticate, nullptr, 0, &request,
        Authenticate::structureInputSize, &answer, &answerCount, nullptr, nullptr);
    // Written on failure as well, where the answer is still 0 unless the call filled it in. A
    // caller must therefore look at the result before it believes the flag.
    if (isAdmin)
        *isAdmin = answer;
    return result;
}

// The driver is held open by one connection at a time, and the tool, the administration application
// and the agent share it: a busy open is tried again for a while before it is reported. The while
// outlasts the hold the driver grants a connection that did not authenticate.
constexpr int kBusyOpenAttempts = 20;
constexpr std::chrono::milliseconds kBusyOpenPause { 100 };

// Sends the open selector that claims the driver for this connection. Only
// kIOReturnExclusiveAccess is tried again; success or any other error goes back at once. If the
// driver stays busy through the last attempt, the caller gets kIOReturnExclusiveAccess.
kern_return_t openUserClient(io_connect_t connection)
{
    static_assert(kScalarsOnly<kQSXOpenUserClient, 0, 0>);
    kern_return_t result = IOConnectCallMethod(connection, kQSXOpenUserClient, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
    // Counting starts at 1 because the call above was already the first attempt.
    for (int attempt = 1; result == kIOReturnExclusiveAccess && attempt < kBusyOpenAttempts; ++attempt) {
        // A pause in real time: the holder gives the driver back when its call is done, whatever the
        // machine's clock is told.
        std::this_thread::sleep_for(kBusyOpenPause);
        result = IOConnectCallMethod(connection, kQSXOpenUserClient, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
    }
    return result;
}

// One connection around `call`: the authentication the rule asks for, the data selectors only when it
// succeeded, and the close whatever happened (its result is not reported).
template <typename Call>
kern_return_t withConnection(Auth rule, const char* user, const char* password, Call call)
{
    // Under UnlessRoot a process with effective uid 0 skips authentication and may pass null
    // credentials, while the same call from uid 501 needs both.
    const bool sendAuth = rule == Auth::Always || (rule == Auth::UnlessRoot && ::geteuid() != 0);
    // Checked before the open, so a call that cannot authenticate never takes the driver away from
    // another program.
    if (sendAuth && (!user || !password))
        return kIOReturnBadArgument;
    io_connect_t connection = 0;
    kern_return_t result = QSXClientOpenConnection(&connection);
    if (result != KERN_SUCCESS)
        return result;
    // The administrator answer is dropped here; the result code alone decides whether the call
    // goes on.
    if (sendAuth)
        result = authenticate(connection, user, password, nullptr);
    if (result == KERN_SUCCESS)
        result = call(connection);
    // Reached on each path after a successful open, including a refused authentication. Leaving it
    // out would keep the driver busy for other callers. A failed open needs no close, because
    // QSXClientOpenConnection cleans up after itself.
    QSXClientCloseConnection(connection);
    return result;
}

// Fetches one record from a selector that takes no input. The record type follows from the
// selector, so a caller cannot hand in a buffer of another type.
template <QSXClientSelector Selector>
kern_return_t structOut(io_connect_t connection, typename Method<Selector>::OutRecord* record)
{
    static_assert(Method<Selector>::scalarInputCount == 0 && Method<Selector>::structureInputSize == 0
        && Method<Selector>::scalarOutputCount == 0 && Method<Selector>::structureOutputSize != 0);
    // Goes in as the room available in the record. It has to be a variable because the call writes
    // the returned size back into it.
    std::size_t outSize = Method<Selector>::structureOutputSize;
    return IOConnectCallStructMethod(connection, Selector, nullptr, 0, record, &outSize);
}

// The counterpart of structOut: sends one record of exactly the contract's size and expects
// nothing back.
template <QSXClientSelector Selector>
kern_return_t structIn(io_connect_t connection, const typename Method<Selector>::InRecord* record)
{
    static_assert(Method<Selector>::scalarInputCount == 0 && Method<Selector>::structureInputSize != 0
        && Method<Selector>::scalarOutputCount == 0 && Method<Selector>::structureOutputSize == 0);
    return IOConnectCallStructMethod(connection, Selector, record, Method<Selector>::structureInputSize, nullptr, nullptr);
}

// Serves the selectors that are a bare command. Closing the user client goes through it as well as
// requests such as freezing.
template <QSXClientSelector Selector>
kern_return_t noArguments(io_connect_t connection)
{
    static_assert(kScalarsOnly<Selector, 0, 0>);
    return IOConnectCallMethod(connection, Selector, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
}

// A missing record is refused before anything is opened: the driver would be handed no room.
template <QSXClientSelector Selector>
kern_return_t readRecord(typename Method<Selector>::OutRecord* record)
{
    if (!record)
        return kIOReturnBadArgument;
    // Capturing by reference is sound because withConnection runs the lambda before it returns and
    // does not keep it.
    return withConnection(Auth::Never, nullptr, nullptr, [&](io_connect_t c) { return structOut<Selector>(c, record); });
}

// A null record is refused before the credentials are looked at and before anything is opened.
// Both mistakes give the same kIOReturnBadArgument, so a caller cannot tell them apart by the
// code.
template <QSXClientSelector Selector>
kern_return_t writeRecord(Auth rule, const char* user, const char* password, const typename Method<Selector>::InRecord* record)
{
    if (!record)
        return kIOReturnBadArgument;
    return withConnection(rule, user, password, [&](io_connect_t c) { return structIn<Selector>(c, record); });
}

// Reads one number by its id. kQSXPDBGetValue and kQSXPDBGetStatus share this shape, so the
// template argument picks which of the two the driver is asked for.
template <QSXClientSelector Selector>
kern_return_t getValue(std::uint32_t valueID, std::uint64_t* value)
{
    static_assert(kScalarsOnly<Selector, 1, 1>);
    if (!value)
        return kIOReturnBadArgument;
    return withConnection(Auth::Never, nullptr, nullptr, [&](io_connect_t c) {
        // Scalars cross as 64-bit numbers, so the 32-bit id is widened into a variable whose
        // address can be passed.
        const std::uint64_t in = valueID;
        std::uint32_t outCount = Method<Selector>::scalarOutputCount;
        return IOConnectCallScalarMethod(c, Selector, &in, Method<Selector>::scalarInputCount, value, &outCount);
    });
}

// Writes one number by its id. The flag setters and the clearing calls below all end here and
// differ only in the id, the value and the authentication rule.
kern_return_t setValue(Auth rule, const char* user, const char* password, std::uint32_t valueID, std::uint64_t value)
{
    static_assert(kScalarsOnly<kQSXPDBSetValue, 2, 0>);
    return withConnection(rule, user, password, [&](io_connect_t c) {
        // The order is fixed by the contract: the id first, then the value. Both are 64-bit
        // integers, so the compiler would not notice a swap.
        const std::uint64_t in[2] = { valueID, value };
        std::uint32_t outCount = 0;
        return IOConnectCallScalarMethod(c, kQSXPDBSetValue, in, 2, nullptr, &outCount);
    });
}

// The answer starts at 0 and the flag is written after the close, also when the call failed.
template <QSXClientSelector Selector>
kern_return_t readFlag(std::uint32_t valueID, bool* flag)
{
    if (!flag)
        return kIOReturnBadArgument;
    std::uint64_t answer = 0;
    const kern_return_t result = getValue<Selector>(valueID, &answer);
    *flag = answer != 0;
    return result;
}

} // namespace

// ---- Finding the driver ----------------------------------------------------------------------------

qsx::Dictionary QSXCreatePDBServiceMatching() { return matchingWithProperty("IOService", kQSXPbdProperty, true); }

// IOService is the base class of driver services, so the boolean property does the selecting here
// and not the class.
qsx::Dictionary QSXCreateMasterServiceMatching() { return matchingWithProperty("IOService", kQSXMasterProperty, true); }

// Matches by class together with the string "Yes" under the PDB property, where the two functions
// above match a boolean on any service class.
qsx::Dictionary QSXMasterServiceMatchingCreate(const char* className)
{
    return matchingWithProperty(className, kQSXPDBProperty, kQSXPDBYes);
}

// Gives 0 when no service matches. Otherwise the caller owns the returned reference and has to
// release it with IOObjectRelease.
io_service_t QSXFindPDBService() { return IOServiceGetMatchingService(kIOMainPortDefault, QSXCreatePDBServiceMatching()); }

io_service_t QSXFindMasterService()
{
    return IOServiceGetMatchingService(kIOMainPortDefault, QSXCreateMasterServiceMatching());
}

io_service_t QSXFindMasterDriver()
{
    return IOServiceGetMatchingService(kIOMainPortDefault, QSXMasterServiceMatchingCreate(kDriversIOKitClassName));
}

// Returns the first object of the iterator, or 0 when it is empty; the caller releases it. The
// rest are released here. The iterator has to be read to its end because a matching notification
// is not armed again until it is drained, so stopping after the first object would silence later
// arrivals.
io_object_t QSXMatchingNotificationFind(io_iterator_t iterator)
{
    const io_object_t first = IOIteratorNext(iterator);
    if (!first)
        return 0;
    while (io_object_t more = IOIteratorNext(iterator))
        IOObjectRelease(more);
    return first;
}

// Answers thawed only when the service publishes a status dictionary whose Frozen entry is the
// boolean false. A missing property, a missing entry or another type counts as frozen, so a caller
// must not take true as proof that the driver answered.
bool QSXDriverIsFrozen(io_service_t service)
{
    const auto status = IORegistryEntryCreateCFProperty(service, kQSXStatusProperty);
    if (!status || !status->isDictionary())
        return true;
    const qsx::Value* frozen = status->find(kQSXStatusFrozen);
    if (!frozen || !frozen->isBoolean())
        return true;
    return frozen->boolValue();
}

// A service without the property counts as having a PDB. Once the property is there it must be the
// boolean true, and a value of any other type gives false.
bool QSXDriverHasPDB(io_service_t service)
{
    const auto pbd = IORegistryEntryCreateCFProperty(service, kQSXPbdProperty);
    if (!pbd)
        return true;
    return pbd->isBoolean() && pbd->boolValue();
}

// ---- Connections -----------------------------------------------------------------------------------

kern_return_t QSXClientOpenConnection(io_connect_t* connection)
{
    // The output is written only on full success, so after an error the caller's variable keeps
    // its old value and there is nothing to close.
    if (!connection)
        return kIOReturnBadArgument;
    const io_service_t service = QSXFindPDBService();
    if (!service)
        return kIOReturnNoDevice;
    io_connect_t opened = 0;
    kern_return_t result = IOServiceOpen(service, mach_task_self(), 0, &opened);
    // The service reference was needed only for the open. It is released before the result is
    // tested, so both outcomes give it back.
    IOObjectRelease(service);
    if (result != KERN_SUCCESS)
        return result;
    result = openUserClient(opened);
    if (result != KERN_SUCCESS) {
        // The port is open but the driver was not claimed. The caller receives no handle, so the
        // port has to be closed here or it would leak.
        IOServiceClose(opened);
        return result;
    }
    *connection = opened;
    return KERN_SUCCESS;
}

// The close selector must go first, since the port cannot carry it after IOServiceClose. Both
// steps run even if the first fails, and the selector's error takes precedence over the port's in
// the result.
kern_return_t QSXClientCloseConnection(io_connect_t connection)
{
    const kern_return_t closeSelector = noArguments<kQSXCloseUserClient>(connection);
    const kern_return_t closed = IOServiceClose(connection);
    return closeSelector != KERN_SUCCESS ? closeSelector : closed;
}

// Asks one status query; for example 0x100 answers 1 for frozen and 2 for thawed. It does not use
// withConnection, because that reaches the PDB service alone, while this query falls back to the
// master driver when there is none. On failure the reply is left untouched.
kern_return_t QSXClientSendReceiveMessage(std::uint32_t query, std::uint32_t* reply)
{
    if (!reply)
        return kIOReturnBadArgument;
    io_service_t service = QSXFindPDBService();
    if (!service)
        service = QSXFindMasterDriver();
    if (!service)
        return kIOReturnNoDevice;
    io_connect_t connection = 0;
    kern_return_t result = IOServiceOpen(service, mach_task_self(), 0, &connection);
    if (result != KERN_SUCCESS) {
        IOObjectRelease(service);
        return result;
    }
    result = openUserClient(connection);
    if (result == KERN_SUCCESS) {
        const std::uint64_t in = query;
        std::uint64_t answer = 0;
        std::uint32_t answerCount = 1;
        static_assert(kScalarsOnly<kQSXStatus, 1, 1>);
        result = IOConnectCallScalarMethod(connection, kQSXStatus, &in, 1, &answer, &answerCount);
        // The answer crosses as 64 bits and is narrowed to the caller's 32.
        if (result == KERN_SUCCESS)
            *reply = static_cast<std::uint32_t>(answer);
        // Sent only after a successful open; the port and the service reference below are given
        // back either way. The close result is dropped so that the query's own result is reported.
        noArguments<kQSXCloseUserClient>(connection);
    }
    IOServiceClose(connection);
    IOObjectRelease(service);
    return result;
}

// ---- Calls -----------------------------------------------------------------------------------------

kern_return_t QSXClientAuthenticate(const char* user, const char* password, bool* isAdmin)
{
    // Cleared first, so the early return for missing credentials also leaves a definite false.
    if (isAdmin)
        *isAdmin = false;
    if (!user || !password)
        return kIOReturnBadArgument;
    std::uint64_t admin = 0;
    // The rule is Never because the call itself is the authentication; another rule would send the
    // credentials twice over the same connection.
    const kern_return_t result = withConnection(Auth::Never, nullptr, nullptr,
        [&](io_connect_t c) { return authenticate(c, user, password, &admin); });
    // Both conditions are needed: valid credentials of a user who is no administrator give
    // KERN_SUCCESS with the flag false.
    if (isAdmin)
        *isAdmin = result == KERN_SUCCESS && admin != 0;
    return result;
}

kern_return_t QSXClientPDBRead(QSXData* data) { return readRecord<kQSXClientPDBRead>(data); }

kern_return_t QSXClientPDBStatus(QSXData* data) { return readRecord<kQSXClientPDBStatus>(data); }

// Root may pass null for the name and the password; for anyone else null is refused before the
// driver is opened.
kern_return_t QSXClientPDBWrite(const char* user, const char* password, const QSXData* data)
{
    return writeRecord<kQSXClientPDBWrite>(Auth::UnlessRoot, user, password, data);
}

// Collects the schedules one index at a time over a single connection instead of fetching the
// whole block. With three stored, indexes 0 to 2 succeed, index 3 gives kIOReturnNotFound, and the
// call reports success with a count of 3.
kern_return_t QSXClientScheduleRead(QSXSchedule* schedule)
{
    if (!schedule)
        return kIOReturnBadArgument;
    schedule->numberOfSchedules = 0;
    std::uint16_t count = 0;
    const kern_return_t result = withConnection(Auth::Never, nullptr, nullptr, [&](io_connect_t c) {
        kern_return_t code = KERN_SUCCESS;
        // The bound keeps the slot address inside the array. When the list is full the loop ends
        // here, without a kIOReturnNotFound from the driver.
        while (code == KERN_SUCCESS && count < kQSXMaxSchedules) {
            const std::uint64_t index = count;
            using ScheduleGet = Method<kQSXScheduleGet>;
            static_assert(ScheduleGet::scalarInputCount == 1 && ScheduleGet::structureInputSize == 0
                && ScheduleGet::scalarOutputCount == 0);
            ScheduleGet::OutRecord* item = &schedule->schedules[count];
            std::size_t outSize = ScheduleGet::structureOutputSize;
            code = IOConnectCallMethod(c, kQSXScheduleGet, &index, 1, nullptr, 0, nullptr, nullptr, item, &outSize);
            if (code == KERN_SUCCESS)
                ++count;
        }
        // The driver ends the list by not finding the next index.
        return code == kIOReturnNotFound ? KERN_SUCCESS : code;
    });
    // Any real error sets the count to 0, even if some slots were already filled, so a partial
    // list is never presented as a complete one.
    schedule->numberOfSchedules = result == KERN_SUCCESS ? count : 0;
    return result;
}

// Replaces the stored schedules with the given block. A block with a count of 0 is valid and
// simply deletes everything.
kern_return_t QSXClientScheduleWrite(const char* user, const char* password, const QSXSchedule* schedule)
{
    // The stored schedules are deleted before the block's items go in: a block with a count past its
    // ten slots or an item that breaks the schedule rules is refused first, so that it cannot cost
    // schedules that the driver would then refuse to take back.
    if (!schedule || schedule->numberOfSchedules > kQSXMaxSchedules)
        return kIOReturnBadArgument;
    // The whole block is tested before the connection opens, so one bad item in the last slot is
    // enough to leave the stored schedules as they were.
    for (std::uint16_t i = 0; i < schedule->numberOfSchedules; ++i)
        if (!QSXScheduleItemValid(&schedule->schedules[i]))
            return kIOReturnBadArgument;
    // The deletion and all additions share one connection, so the credentials are sent once and
    // the driver is not released between the steps.
    return withConnection(Auth::UnlessRoot, user, password, [&](io_connect_t c) {
        kern_return_t result = noArguments<kQSXScheduleDeleteAll>(c);
        if (result != KERN_SUCCESS)
            return result;
        // An item the driver rejects is left out and the rest still go in; any other failure ends it.
        for (std::uint16_t i = 0; i < schedule->numberOfSchedules; ++i) {
            const kern_return_t added = structIn<kQSXScheduleAdd>(c, &schedule->schedules[i]);
            if (added == kIOReturnBadArgument) {
                // Remembered for the end. If the driver rejects the second of three items, the
                // first and the third are still sent, yet the call returns kIOReturnBadArgument.
                result = added;
                continue;
            }
            // Stops at once and does not undo anything: the old schedules are deleted by now, and
            // items already added are not taken out again.
            if (added != KERN_SUCCESS)
                return added;
        }
        return result;
    });
}

kern_return_t QSXClientGetMaintenance(QSXMaintenance* maintenance) { return readRecord<kQSXGetMaintenance>(maintenance); }

kern_return_t QSXClientSetMaintenance(const QSXMaintenance* maintenance)
{
    return writeRecord<kQSXSetMaintenance>(Auth::Never, nullptr, nullptr, maintenance);
}

kern_return_t QSXClientDeactivateAllSchedules()
{
    return withConnection(Auth::Never, nullptr, nullptr, [](io_connect_t c) { return noArguments<kQSXDeactivateAllSchedules>(c); });
}

kern_return_t QSXClientScheduleAdd(const char* user, const char* password, const QSXScheduleItem* item)
{
    return writeRecord<kQSXScheduleAdd>(Auth::UnlessRoot, user, password, item);
}

kern_return_t QSXClientScheduleEdit(const char* user, const char* password, const QSXScheduleItem* item)
{
    return writeRecord<kQSXScheduleEdit>(Auth::UnlessRoot, user, password, item);
}

kern_return_t QSXClientScheduleDelete(const char* user, const char* password, const QSXScheduleItem* item)
{
    return writeRecord<kQSXScheduleDelete>(Auth::UnlessRoot, user, password, item);
}

kern_return_t QSXClientScheduleDeleteAll(const char* user, const char* password)
{
    return withConnection(Auth::UnlessRoot, user, password, [](io_connect_t c) { return noArguments<kQSXScheduleDeleteAll>(c); });
}

kern_return_t QSXClientScheduleScriptHasRun()
{
    return withConnection(Auth::Never, nullptr, nullptr, [](io_connect_t c) { return noArguments<kQSXScheduleScriptHasRun>(c); });
}

kern_return_t QSXClientSetFrozen(const char* user, const char* password)
{
    return withConnection(Auth::UnlessRoot, user, password, [](io_connect_t c) { return noArguments<kQSXSetFrozen>(c); });
}

// The count is the number of restarts handed to the driver. 9999 has a meaning of its own, as
// QSXClientSetThawedLockoutUser shows, so it cannot be used as an ordinary count.
kern_return_t QSXClientSetThawed(const char* user, const char* password, std::uint32_t count)
{
    return withConnection(Auth::UnlessRoot, user, password, [&](io_connect_t c) {
        const std::uint64_t in = count;
        std::uint32_t outCount = 0;
        static_assert(kScalarsOnly<kQSXSetThawed, 1, 0>);
        return IOConnectCallScalarMethod(c, kQSXSetThawed, &in, 1, nullptr, &outCount);
    });
}

kern_return_t QSXClientSetThawedLockoutUser(const char* user, const char* password)
{
    return QSXClientSetThawed(user, password, kQSXThawedLockoutUsersCount);
}

kern_return_t QSXClientVolumesRead(QSXVolumeList* list)
{
    return readRecord<kQSXVolumesRead>(list);
}

kern_return_t QSXClientVolumesStatus(QSXVolumeList* list)
{
    return readRecord<kQSXVolumesStatus>(list);
}

// Authenticates even for root, unlike the schedule and freeze calls above, so a root process also
// needs real credentials here. The calls for single user and Keepvault entries follow the same
// rule.
kern_return_t QSXClientVolumeSetState(const char* user, const char* password, const QSXVolumeEntry* entry)
{
    return writeRecord<kQSXVolumeSetState>(Auth::Always, user, password, entry);
}

kern_return_t QSXClientUsersGet(QSXUserList* list)
{
    return readRecord<kQSXUsersGet>(list);
}

kern_return_t QSXClientUsersReplace(const QSXUserList* list)
{
    return writeRecord<kQSXUsersReplace>(Auth::Never, nullptr, nullptr, list);
}

kern_return_t QSXClientUserEdit(const char* user, const char* password, const QSXUserEntry* entry)
{
    return writeRecord<kQSXUserEdit>(Auth::Always, user, password, entry);
}

kern_return_t QSXClientUserAdd(const char* user, const char* password, const QSXUserEntry* entry)
{
    return writeRecord<kQSXUserAdd>(Auth::Always, user, password, entry);
}

kern_return_t QSXClientUserDelete(const char* user, const char* password, const QSXUserEntry* entry)
{
    return writeRecord<kQSXUserDelete>(Auth::Always, user, password, entry);
}

kern_return_t QSXClientPDBGetStatus(std::uint32_t valueID, std::uint64_t* value) { return getValue<kQSXPDBGetStatus>(valueID, value); }

kern_return_t QSXClientPDBGetValue(std::uint32_t valueID, std::uint64_t* value) { return getValue<kQSXPDBGetValue>(valueID, value); }

kern_return_t QSXClientPDBSetValue(const char* user, const char* password, std::uint32_t valueID, std::uint64_t value)
{
    return setValue(Auth::Always, user, password, valueID, value);
}

// Clearing means writing 0 under the value's id through the general set selector. The two calls
// below do the same with their own ids.
kern_return_t QSXClientClearGlobalKeepvaultCreate()
{
    return setValue(Auth::Never, nullptr, nullptr, QSXPDBValueCreateKVOnFirstRun, 0);
}

kern_return_t QSXClientClearUserKeepvaultCreate()
{
    return setValue(Auth::Never, nullptr, nullptr, QSXPDBValueCreateUserKVOnFirstRun, 0);
}

kern_return_t QSXClientClearMapUsers() { return setValue(Auth::Never, nullptr, nullptr, QSXPDBValueMapUsersOnFirstRun, 0); }

kern_return_t QSXClientKeepvaultsGet(QSXKeepvaultList* list)
{
    return readRecord<kQSXKeepvaultsGet>(list);
}

kern_return_t QSXClientKeepvaultAdd(const char* user, const char* password, const QSXKeepvaultEntry* entry)
{
    return writeRecord<kQSXKeepvaultAdd>(Auth::Always, user, password, entry);
}

kern_return_t QSXClientKeepvaultResize(const char* user, const char* password, const QSXKeepvaultEntry* entry)
{
    return writeRecord<kQSXKeepvaultResize>(Auth::Always, user, password, entry);
}

kern_return_t QSXClientKeepvaultDelete(const char* user, const char* password, const QSXKeepvaultEntry* entry)
{
    return writeRecord<kQSXKeepvaultDelete>(Auth::Always, user, password, entry);
}

// ---- Flags -----------------------------------------------------------------------------------------

kern_return_t QSXClientIsPolicyInUse(bool* flag) { return readFlag<kQSXPDBGetValue>(QSXPDBValuePolicyInUse, flag); }

// Stored as exactly 1 or 0, while readFlag takes any value other than 0 as true.
kern_return_t QSXClientSetPolicyInUse(bool flag)
{
    return setValue(Auth::Never, nullptr, nullptr, QSXPDBValuePolicyInUse, flag ? 1 : 0);
}

kern_return_t QSXClientIsPolicyEnforced(bool* flag) { return readFlag<kQSXPDBGetValue>(QSXPDBValuePolicyEnforced, flag); }

kern_return_t QSXClientSetPolicyEnforced(bool flag)
{
    return setValue(Auth::Never, nullptr, nullptr, QSXPDBValuePolicyEnforced, flag ? 1 : 0);
}

kern_return_t QSXClientIsPolicyChanged(bool* flag) { return readFlag<kQSXPDBGetValue>(QSXPDBValuePolicyChanged, flag); }

// Unlike the other flag setters here, this one needs credentials from a caller that is not root.
kern_return_t QSXClientSetPolicyChanged(const char* user, const char* password, bool flag)
{
    return setValue(Auth::UnlessRoot, user, password, QSXPDBValuePolicyChanged, flag ? 1 : 0);
}

kern_return_t QSXClientGetSkipRestartWarning(bool* flag)
{
    return readFlag<kQSXPDBGetValue>(QSXPDBValueSkipRestartWarning, flag);
}

kern_return_t QSXClientSetSkipRestartWarning(bool flag)
{
    return setValue(Auth::Never, nullptr, nullptr, QSXPDBValueSkipRestartWarning, flag ? 1 : 0);
}

// Reads through kQSXPDBGetStatus, where the flags above use kQSXPDBGetValue. The two selectors
// have the same shape, so the compiler would not catch one used in place of the other.
kern_return_t QSXClientIsRebootNeededInFrozenState(bool* flag)
{
    return readFlag<kQSXPDBGetStatus>(QSXPDBValueRebootNeededInFrozenState, flag);
}

// Writes through kQSXPDBSetValue like the other setters, although the matching read goes through
// the status selector.
kern_return_t QSXClientSetRebootNeededInFrozenState(bool flag)
{
    return setValue(Auth::Never, nullptr, nullptr, QSXPDBValueRebootNeededInFrozenState, flag ? 1 : 0);
}

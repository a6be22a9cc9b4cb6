#include "QSXClientLib.h"
#include "QSXScheduleRules.h"

#include <unistd.h>

#include <cstring>

namespace {

// The driver's method table, by selector.
enum Selector : std::uint32_t {
    kOpenUserClient = 0,
    kCloseUserClient = 1,
    kStatus = 3,
    kClientPDBRead = 6,
    kClientPDBStatus = 7,
    kClientPDBWrite = 8,
    kClientAuthenticate = 9,
    kSetMaintenance = 10,
    kDeactivateAllSchedules = 11,
    kScheduleGet = 14,
    kScheduleAdd = 15,
    kScheduleEdit = 16,
    kScheduleDelete = 17,
    kScheduleDeleteAll = 18,
    kScheduleScriptHasRun = 19,
    kGetMaintenance = 20,
    kSetFrozen = 21,
    kSetThawed = 22,
    kVolumesRead = 23,
    kVolumesStatus = 24,
    kVolumeSetState = 25,
    kUsersGet = 26,
    kUsersReplace = 27,
    kUserEdit = 28,
    kUserAdd = 29,
    kUserDelete = 30,
    kPDBGetStatus = 31,
    kPDBGetValue = 32,
    kPDBSetValue = 33,
    kKeepvaultsGet = 34,
    kKeepvaultAdd = 35,
    kKeepvaultResize = 36,
    kKeepvaultDelete = 37,
};

constexpr const char* kPbdProperty = "com.tessaril.quiescor.pbd";
constexpr const char* kMasterProperty = "com.tessaril.quiescor.master";
constexpr const char* kStatusProperty = "com.tessaril.quiescor.status";
constexpr const char* kStatusFrozen = "Frozen";
constexpr std::uint32_t kThawedLockoutUserCount = 9999;

// When a call sends the authentication selector before its data selector.
enum class Auth {
    Never,
    UnlessRoot, // only for a caller whose effective uid is not 0
    Always,
};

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
    for (std::size_t i = 0; i < size && text[i]; ++i)
        field[i] = text[i];
}

kern_return_t authenticate(io_connect_t connection, const char* user, const char* password, std::uint64_t* isAdmin)
{
    QSXAuthRequest request {};
    copyBounded(request.name, sizeof(request.name), user);
    copyBounded(request.password, sizeof(request.password), password);
    std::uint64_t answer = 0;
    std::uint32_t answerCount = 1;
    const kern_return_t result = IOConnectCallMethod(connection, kClientAuthenticate, nullptr, 0, &request,
        sizeof(request), &answer, &answerCount, nullptr, nullptr);
    if (isAdmin)
        *isAdmin = answer;
    return result;
}

// One connection around `call`: the authentication the rule asks for, the data selectors only when it
// succeeded, and the close whatever happened (its result is not reported).
template <typename Call>
kern_return_t withConnection(Auth rule, const char* user, const char* password, Call call)
{
    const bool sendAuth = rule == Auth::Always || (rule == Auth::UnlessRoot && ::geteuid() != 0);
    if (sendAuth && (!user || !password))
        return kIOReturnBadArgument;
    io_connect_t connection = 0;
    kern_return_t result = QSXClientOpenConnection(&connection);
    if (result != KERN_SUCCESS)
        return result;
    if (sendAuth)
        result = authenticate(connection, user, password, nullptr);
    if (result == KERN_SUCCESS)
        result = call(connection);
    QSXClientCloseConnection(connection);
    return result;
}

kern_return_t structOut(io_connect_t connection, std::uint32_t selector, void* record, std::size_t size)
{
    std::size_t outSize = size;
    return IOConnectCallStructMethod(connection, selector, nullptr, 0, record, &outSize);
}

kern_return_t structIn(io_connect_t connection, std::uint32_t selector, const void* record, std::size_t size)
{
    return IOConnectCallStructMethod(connection, selector, record, size, nullptr, nullptr);
}

kern_return_t noArguments(io_connect_t connection, std::uint32_t selector)
{
    return IOConnectCallMethod(connection, selector, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
}

// A missing record is refused before anything is opened: the driver would be handed no room.
template <typename Record>
kern_return_t readRecord(std::uint32_t selector, Record* record)
{
    if (!record)
        return kIOReturnBadArgument;
    return withConnection(Auth::Never, nullptr, nullptr,
        [&](io_connect_t c) { return structOut(c, selector, record, sizeof(Record)); });
}

template <typename Record>
kern_return_t writeRecord(Auth rule, const char* user, const char* password, std::uint32_t selector, const Record* record)
{
    if (!record)
        return kIOReturnBadArgument;
    return withConnection(rule, user, password, [&](io_connect_t c) { return structIn(c, selector, record, sizeof(Record)); });
}

kern_return_t getValue(std::uint32_t selector, std::uint32_t valueID, std::uint64_t* value)
{
    if (!value)
        return kIOReturnBadArgument;
    return withConnection(Auth::Never, nullptr, nullptr, [&](io_connect_t c) {
        const std::uint64_t in = valueID;
        std::uint32_t outCount = 1;
        return IOConnectCallScalarMethod(c, selector, &in, 1, value, &outCount);
    });
}

kern_return_t setValue(Auth rule, const char* user, const char* password, std::uint32_t valueID, std::uint64_t value)
{
    return withConnection(rule, user, password, [&](io_connect_t c) {
        const std::uint64_t in[2] = { valueID, value };
        std::uint32_t outCount = 0;
        return IOConnectCallScalarMethod(c, kPDBSetValue, in, 2, nullptr, &outCount);
    });
}

// The answer starts at 0 and the flag is written after the close, also when the call failed.
kern_return_t readFlag(std::uint32_t selector, std::uint32_t valueID, bool* flag)
{
    if (!flag)
        return kIOReturnBadArgument;
    std::uint64_t answer = 0;
    const kern_return_t result = getValue(selector, valueID, &answer);
    *flag = answer != 0;
    return result;
}

} // namespace

// ---- Finding the driver ----------------------------------------------------------------------------

qsx::Dictionary QSXCreatePDBServiceMatching() { return matchingWithProperty("IOService", kPbdProperty, true); }

qsx::Dictionary QSXCreateMasterServiceMatching() { return matchingWithProperty("IOService", kMasterProperty, true); }

qsx::Dictionary QSXMasterServiceMatchingCreate(const char* className)
{
    return matchingWithProperty(className, "PDB", "Yes");
}

io_service_t QSXFindPDBService() { return IOServiceGetMatchingService(kIOMainPortDefault, QSXCreatePDBServiceMatching()); }

io_service_t QSXFindMasterService()
{
    return IOServiceGetMatchingService(kIOMainPortDefault, QSXCreateMasterServiceMatching());
}

io_service_t QSXFindMasterDriver()
{
    return IOServiceGetMatchingService(kIOMainPortDefault, QSXMasterServiceMatchingCreate(kDriversIOKitClassName));
}

io_object_t QSXMatchingNotificationFind(io_iterator_t iterator)
{
    const io_object_t first = IOIteratorNext(iterator);
    if (!first)
        return 0;
    while (io_object_t more = IOIteratorNext(iterator))
        IOObjectRelease(more);
    return first;
}

bool QSXDriverIsFrozen(io_service_t service)
{
    const auto status = IORegistryEntryCreateCFProperty(service, kStatusProperty);
    if (!status || !status->isDictionary())
        return true;
    const qsx::Value* frozen = status->find(kStatusFrozen);
    if (!frozen || !frozen->isBoolean())
        return true;
    return frozen->boolValue();
}

bool QSXDriverHasPDB(io_service_t service)
{
    const auto pbd = IORegistryEntryCreateCFProperty(service, kPbdProperty);
    if (!pbd)
        return true;
    return pbd->isBoolean() && pbd->boolValue();
}

// ---- Connections -----------------------------------------------------------------------------------

kern_return_t QSXClientOpenConnection(io_connect_t* connection)
{
    if (!connection)
        return kIOReturnBadArgument;
    const io_service_t service = QSXFindPDBService();
    if (!service)
        return kIOReturnNoDevice;
    io_connect_t opened = 0;
    kern_return_t result = IOServiceOpen(service, mach_task_self(), 0, &opened);
    IOObjectRelease(service);
    if (result != KERN_SUCCESS)
        return result;
    result = noArguments(opened, kOpenUserClient);
    if (result != KERN_SUCCESS) {
        IOServiceClose(opened);
        return result;
    }
    *connection = opened;
    return KERN_SUCCESS;
}

kern_return_t QSXClientCloseConnection(io_connect_t connection)
{
    const kern_return_t closeSelector = noArguments(connection, kCloseUserClient);
    const kern_return_t closed = IOServiceClose(connection);
    return closeSelector != KERN_SUCCESS ? closeSelector : closed;
}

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
    result = noArguments(connection, kOpenUserClient);
    if (result == KERN_SUCCESS) {
        const std::uint64_t in = query;
        std::uint64_t answer = 0;
        std::uint32_t answerCount = 1;
        result = IOConnectCallScalarMethod(connection, kStatus, &in, 1, &answer, &answerCount);
        if (result == KERN_SUCCESS)
            *reply = static_cast<std::uint32_t>(answer);
        noArguments(connection, kCloseUserClient);
    }
    IOServiceClose(connection);
    IOObjectRelease(service);
    return result;
}

// ---- Calls -----------------------------------------------------------------------------------------

kern_return_t QSXClientAuthenticate(const char* user, const char* password, bool* isAdmin)
{
    if (isAdmin)
        *isAdmin = false;
    if (!user || !password)
        return kIOReturnBadArgument;
    std::uint64_t admin = 0;
    const kern_return_t result = withConnection(Auth::Never, nullptr, nullptr,
        [&](io_connect_t c) { return authenticate(c, user, password, &admin); });
    if (isAdmin)
        *isAdmin = result == KERN_SUCCESS && admin != 0;
    return result;
}

kern_return_t QSXClientPDBRead(QSXData* data) { return readRecord(kClientPDBRead, data); }

kern_return_t QSXClientPDBStatus(QSXData* data) { return readRecord(kClientPDBStatus, data); }

kern_return_t QSXClientPDBWrite(const char* user, const char* password, const QSXData* data)
{
    return writeRecord(Auth::UnlessRoot, user, password, kClientPDBWrite, data);
}

kern_return_t QSXClientScheduleRead(QSXSchedule* schedule)
{
    if (!schedule)
        return kIOReturnBadArgument;
    schedule->numberOfSchedules = 0;
    std::uint16_t count = 0;
    const kern_return_t result = withConnection(Auth::Never, nullptr, nullptr, [&](io_connect_t c) {
        kern_return_t code = KERN_SUCCESS;
        while (code == KERN_SUCCESS && count < kQSXMaxSchedules) {
            const std::uint64_t index = count;
            std::size_t outSize = sizeof(QSXScheduleItem);
            code = IOConnectCallMethod(c, kScheduleGet, &index, 1, nullptr, 0, nullptr, nullptr,
                &schedule->schedules[count], &outSize);
            if (code == KERN_SUCCESS)
                ++count;
        }
        // The driver ends the list by not finding the next index.
        return code == kIOReturnNotFound ? KERN_SUCCESS : code;
    });
    schedule->numberOfSchedules = result == KERN_SUCCESS ? count : 0;
    return result;
}

kern_return_t QSXClientScheduleWrite(const char* user, const char* password, const QSXSchedule* schedule)
{
    // The stored schedules are deleted before the block's items go in: a block with a count past its
    // ten slots or an item that breaks the schedule rules is refused first, so that it cannot cost
    // schedules that the driver would then refuse to take back.
    if (!schedule || schedule->numberOfSchedules > kQSXMaxSchedules)
        return kIOReturnBadArgument;
    for (std::uint16_t i = 0; i < schedule->numberOfSchedules; ++i)
        if (!QSXScheduleItemValid(&schedule->schedules[i]))
            return kIOReturnBadArgument;
    return withConnection(Auth::UnlessRoot, user, password, [&](io_connect_t c) {
        kern_return_t result = noArguments(c, kScheduleDeleteAll);
        if (result != KERN_SUCCESS)
            return result;
        // An item the driver rejects is left out and the rest still go in; any other failure ends it.
        for (std::uint16_t i = 0; i < schedule->numberOfSchedules; ++i) {
            const kern_return_t added = structIn(c, kScheduleAdd, &schedule->schedules[i], sizeof(QSXScheduleItem));
            if (added == kIOReturnBadArgument) {
                result = added;
                continue;
            }
            if (added != KERN_SUCCESS)
                return added;
        }
        return result;
    });
}

kern_return_t QSXClientGetMaintenance(QSXMaintenance* maintenance) { return readRecord(kGetMaintenance, maintenance); }

kern_return_t QSXClientSetMaintenance(const QSXMaintenance* maintenance)
{
    return writeRecord(Auth::Never, nullptr, nullptr, kSetMaintenance, maintenance);
}

kern_return_t QSXClientDeactivateAllSchedules()
{
    return withConnection(Auth::Never, nullptr, nullptr, [](io_connect_t c) { return noArguments(c, kDeactivateAllSchedules); });
}

kern_return_t QSXClientScheduleAdd(const char* user, const char* password, const QSXScheduleItem* item)
{
    return writeRecord(Auth::UnlessRoot, user, password, kScheduleAdd, item);
}

kern_return_t QSXClientScheduleEdit(const char* user, const char* password, const QSXScheduleItem* item)
{
    return writeRecord(Auth::UnlessRoot, user, password, kScheduleEdit, item);
}

kern_return_t QSXClientScheduleDelete(const char* user, const char* password, const QSXScheduleItem* item)
{
    return writeRecord(Auth::UnlessRoot, user, password, kScheduleDelete, item);
}

kern_return_t QSXClientScheduleDeleteAll(const char* user, const char* password)
{
    return withConnection(Auth::UnlessRoot, user, password, [](io_connect_t c) { return noArguments(c, kScheduleDeleteAll); });
}

kern_return_t QSXClientScheduleScriptHasRun()
{
    return withConnection(Auth::Never, nullptr, nullptr, [](io_connect_t c) { return noArguments(c, kScheduleScriptHasRun); });
}

kern_return_t QSXClientSetFrozen(const char* user, const char* password)
{
    return withConnection(Auth::UnlessRoot, user, password, [](io_connect_t c) { return noArguments(c, kSetFrozen); });
}

kern_return_t QSXClientSetThawed(const char* user, const char* password, std::uint32_t count)
{
    return withConnection(Auth::UnlessRoot, user, password, [&](io_connect_t c) {
        const std::uint64_t in = count;
        std::uint32_t outCount = 0;
        return IOConnectCallScalarMethod(c, kSetThawed, &in, 1, nullptr, &outCount);
    });
}

kern_return_t QSXClientSetThawedLockoutUser(const char* user, const char* password)
{
    return QSXClientSetThawed(user, password, kThawedLockoutUserCount);
}

kern_return_t QSXClientVolumesRead(QSXVolumeList* list)
{
    return readRecord(kVolumesRead, list);
}

kern_return_t QSXClientVolumesStatus(QSXVolumeList* list)
{
    return readRecord(kVolumesStatus, list);
}

kern_return_t QSXClientVolumeSetState(const char* user, const char* password, const QSXVolumeEntry* entry)
{
    return writeRecord(Auth::Always, user, password, kVolumeSetState, entry);
}

kern_return_t QSXClientUsersGet(QSXUserList* list)
{
    return readRecord(kUsersGet, list);
}

kern_return_t QSXClientUsersReplace(const QSXUserList* list)
{
    return writeRecord(Auth::Never, nullptr, nullptr, kUsersReplace, list);
}

kern_return_t QSXClientUserEdit(const char* user, const char* password, const QSXUserEntry* entry)
{
    return writeRecord(Auth::Always, user, password, kUserEdit, entry);
}

kern_return_t QSXClientUserAdd(const char* user, const char* password, const QSXUserEntry* entry)
{
    return writeRecord(Auth::Always, user, password, kUserAdd, entry);
}

kern_return_t QSXClientUserDelete(const char* user, const char* password, const QSXUserEntry* entry)
{
    return writeRecord(Auth::Always, user, password, kUserDelete, entry);
}

kern_return_t QSXClientPDBGetStatus(std::uint32_t valueID, std::uint64_t* value) { return getValue(kPDBGetStatus, valueID, value); }

kern_return_t QSXClientPDBGetValue(std::uint32_t valueID, std::uint64_t* value) { return getValue(kPDBGetValue, valueID, value); }

kern_return_t QSXClientPDBSetValue(const char* user, const char* password, std::uint32_t valueID, std::uint64_t value)
{
    return setValue(Auth::Always, user, password, valueID, value);
}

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
    return readRecord(kKeepvaultsGet, list);
}

kern_return_t QSXClientKeepvaultAdd(const char* user, const char* password, const QSXKeepvaultEntry* entry)
{
    return writeRecord(Auth::Always, user, password, kKeepvaultAdd, entry);
}

kern_return_t QSXClientKeepvaultResize(const char* user, const char* password, const QSXKeepvaultEntry* entry)
{
    return writeRecord(Auth::Always, user, password, kKeepvaultResize, entry);
}

kern_return_t QSXClientKeepvaultDelete(const char* user, const char* password, const QSXKeepvaultEntry* entry)
{
    return writeRecord(Auth::Always, user, password, kKeepvaultDelete, entry);
}

// ---- Flags -----------------------------------------------------------------------------------------

kern_return_t QSXClientIsPolicyInUse(bool* flag) { return readFlag(kPDBGetValue, QSXPDBValuePolicyInUse, flag); }

kern_return_t QSXClientSetPolicyInUse(bool flag)
{
    return setValue(Auth::Never, nullptr, nullptr, QSXPDBValuePolicyInUse, flag ? 1 : 0);
}

kern_return_t QSXClientIsPolicyEnforced(bool* flag) { return readFlag(kPDBGetValue, QSXPDBValuePolicyEnforced, flag); }

kern_return_t QSXClientSetPolicyEnforced(bool flag)
{
    return setValue(Auth::Never, nullptr, nullptr, QSXPDBValuePolicyEnforced, flag ? 1 : 0);
}

kern_return_t QSXClientIsPolicyChanged(bool* flag) { return readFlag(kPDBGetValue, QSXPDBValuePolicyChanged, flag); }

kern_return_t QSXClientSetPolicyChanged(const char* user, const char* password, bool flag)
{
    return setValue(Auth::UnlessRoot, user, password, QSXPDBValuePolicyChanged, flag ? 1 : 0);
}

kern_return_t QSXClientGetSkipRestartWarning(bool* flag)
{
    return readFlag(kPDBGetValue, QSXPDBValueSkipRestartWarning, flag);
}

kern_return_t QSXClientSetSkipRestartWarning(bool flag)
{
    return setValue(Auth::Never, nullptr, nullptr, QSXPDBValueSkipRestartWarning, flag ? 1 : 0);
}

kern_return_t QSXClientIsRebootNeededInFrozenState(bool* flag)
{
    return readFlag(kPDBGetStatus, QSXPDBValueRebootNeededInFrozenState, flag);
}

kern_return_t QSXClientSetRebootNeededInFrozenState(bool flag)
{
    return setValue(Auth::Never, nullptr, nullptr, QSXPDBValueRebootNeededInFrozenState, flag ? 1 : 0);
}

// The client library against a kernel with the freeze driver, served from this process: finding the
// driver, the frame every call shares (its checks, authentication and the codes it returns), the
// schedule read and the whole-schedule write, and the flag readers. Calls of a caller that is not root
// run in QSXClientLibTestCaller, which drops to another user when this process is root.
#include "QSXClientLib.h"
#include "QSXDataObject.h"
#include "QSXDriverKernel.h"

#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <tuple>
#include <vector>

using qsx::testing::QSXDriverKernel;
using qsx::testing::ScopedEnv;
using qsx::testing::TempDir;

namespace {

// Used only when this process is root. Otherwise asOtherUser runs the calls under the process's
// own user, which is then not root either.
constexpr uid_t kOtherUser = 501;

// dataWithUsers stores both users with these passwords. The tests expect the administrator flag
// for the first and not for the second. Either password given with the other name serves as a
// wrong one.
const char* const kAdmin = "ada";
const char* const kAdminPassword = "secret";
const char* const kUser = "bob";
const char* const kUserPassword = "bobpw";
const std::string kLongName(32, 'n'); // fills the name field: no terminator

// The driver served at a socket that this process's IOKit calls reach.
struct ServedDriver {
    // The constructor does not report a kernel that failed to start, so each test asserts
    // kernel.ok() before its first call. The default records hold no product users, and a driver
    // in that state accepts any name and password. A test that expects a refusal has to pass
    // dataWithUsers().
    explicit ServedDriver(const QSXData& data = QSXDriverKernel::freshData(),
        const QSXSchedule& schedules = QSXDriverKernel::freshSchedules())
        : kernel(data, schedules)
        , env("QSX_KERNEL_SOCKET", kernel.socketPath())
    {
    }
    // The order of these two members matters. They are built as declared, and env takes its value
    // from kernel.socketPath(), so the kernel has to exist first. They are destroyed the other way
    // round, so env goes while the kernel is still there.
    QSXDriverKernel kernel;
    ScopedEnv env;
};

// A record with three product users: the administrator, a user, and one whose name fills its field.
QSXData dataWithUsers()
{
    // addUser works on the object's own record, so the fresh record is copied in first, the two
    // ordinary users are added through the object, and the result is copied out again for the
    // third.
    QSXDataObject object;
    const QSXData fresh = QSXDriverKernel::freshData();
    std::memcpy(object.qsxdata(), &fresh, sizeof(QSXData));
    const std::string adminPassword = kAdminPassword, userPassword = kUserPassword;
    object.addUser(kAdmin, &adminPassword);
    object.addUser(kUser, &userPassword);
    QSXData data = *object.qsxdata();
    // The two addUser calls fill slots 0 and 1, so slot 2 is the next free one. This user is
    // written by hand, field by field, and does not count until numberOfUsers is raised to 3
    // below.
    User& last = data.users[2];
    // Copies exactly 32 bytes, with no terminating zero. A string copy that adds one would write
    // past the name field.
    std::memcpy(last.name, kLongName.data(), 32);
    EXPECT_TRUE(QSXMakePasswordRecord("longpw", &last.password));
    last.uuid[0] = 3;
    data.numberOfUsers = 3;
    return data;
}

// A valid item; `seed` makes its uuid.
QSXScheduleItem scheduleItem(const std::string& name, std::uint8_t seed)
{
    // Whatever is not set below stays zero, so the item runs from 1:00 to 2:00 on a single day
    // bit. WholeScheduleWriteRefusesABrokenBlockAndSkipsItemsTheDriverRejects breaks these values
    // one at a time: no day at all, or an end only five minutes after the start.
    QSXScheduleItem item {};
    item.dayOfWeek = 0x02;
    item.startHour = 1;
    item.endHour = 2;
    // Every byte of the uuid is the seed, so different seeds give different uuids, and passing one
    // seed twice makes a clash on purpose.
    std::memset(item.uuid, seed, sizeof(item.uuid));
    // Pads the rest of the field with zeros, but writes no terminator when the name is as long as
    // the field. Readers of the name therefore need a length limit, as in storedNames.
    std::strncpy(item.name, name.c_str(), sizeof(item.name));
    return item;
}

// The count must not exceed kQSXMaxSchedules, because the loop writes that many array slots
// without a check. A test that wants a count out of range builds a full block first and then
// changes the number alone. For a count of 3 the items are item0, item1 and item2, with uuids made
// of the bytes 1, 2 and 3.
QSXSchedule schedulesOf(int count)
{
    QSXSchedule schedules = QSXDriverKernel::freshSchedules();
    schedules.numberOfSchedules = static_cast<std::uint16_t>(count);
    for (int i = 0; i < count; ++i)
        schedules.schedules[i] = scheduleItem("item" + std::to_string(i), static_cast<std::uint8_t>(i + 1));
    return schedules;
}

// Asks the kernel for its stored schedule instead of reading through the client library, so a
// check of what a write did does not depend on the library's own read. The loop is bounded by the
// array as well as by the stored count, and strnlen stops at 32 for a name without terminator.
std::vector<std::string> storedNames(const QSXDriverKernel& kernel)
{
    const QSXSchedule stored = kernel.storedSchedules();
    std::vector<std::string> names;
    for (int i = 0; i < stored.numberOfSchedules && i < kQSXMaxSchedules; ++i)
        names.emplace_back(stored.schedules[i].name, ::strnlen(stored.schedules[i].name, 32));
    return names;
}

// Runs calls of QSXClientLibTestCaller as a caller that is not root (another user when this process
// is root, else this process's own user) and returns its output lines.
std::vector<std::string> asOtherUser(std::vector<std::string> calls)
{
    // A root process has to name another user here, since root callers may skip authentication and
    // would not show the behaviour under test. A process that is not root keeps its own user.
    const uid_t uid = ::geteuid() == 0 ? kOtherUser : ::geteuid();
    // The uid goes in front of the calls, as the first argument of the child.
    calls.insert(calls.begin(), std::to_string(uid));
    qsx::testing::PipedChild child(QSX_CLIENTLIB_TEST_CALLER, calls);
    std::string output;
    char buffer[256];
    ssize_t n;
    // The output is read to its end before the child is waited for. In the other order a child
    // that fills the pipe would block in its write while this process blocks in wait. The loop
    // also ends on a read error, where n is -1.
    while ((n = ::read(child.output(), buffer, sizeof buffer)) > 0)
        output.append(buffer, static_cast<std::size_t>(n));
    const int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the caller failed: " << status;
    std::vector<std::string> lines;
    // Only text closed by a newline becomes a line, and a trailing fragment is dropped. Output of
    // "0\n0 0\n" gives the two entries "0" and "0 0".
    std::size_t start = 0;
    for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(output.substr(start, end - start));
    return lines;
}

// Writes the raw bytes of the record, so Record has to be a plain structure without pointers. The
// path returned lies in the caller's directory, which must stay in place until the child has read
// the file.
template <typename Record>
std::string recordFile(const TempDir& dir, const std::string& name, const Record& record)
{
    const std::string path = dir.path() + "/" + name;
    FILE* file = std::fopen(path.c_str(), "wb");
    // A non-fatal check, because the ASSERT macros return without a value and cannot be used in a
    // function that returns one. The if below then keeps a null file from being used.
    EXPECT_NE(file, nullptr);
    if (file) {
        EXPECT_EQ(std::fwrite(&record, sizeof(Record), 1, file), 1u);
        std::fclose(file);
    }
    return path;
}

// The decimal form in which the caller's output lines carry a result, so success is "0".
std::string code(kern_return_t value) { return std::to_string(value); }

// Two searches may hand out different handles for one and the same service, so the tests compare
// registry entry IDs and not handles. If the lookup fails the answer may be 0, but the failure is
// already recorded, so two failed lookups cannot pass as a match.
std::uint64_t entryID(io_registry_entry_t entry)
{
    std::uint64_t id = 0;
    EXPECT_EQ(IORegistryEntryGetRegistryEntryID(entry, &id), KERN_SUCCESS);
    return id;
}

// A service released at the end of the scope.
struct Service {
    // Zero means that the search found nothing, and is not released.
    io_service_t handle = 0;
    explicit Service(io_service_t h)
        : handle(h)
    {
    }
    ~Service()
    {
        if (handle)
            IOObjectRelease(handle);
    }
};

// One call of the library, named for the failure message.
struct Call {
    // The call is stored and not yet made: run holds a lambda that captures the test's locals by
    // reference, so a table of calls may only be used while those locals live.
    const char* name;
    std::function<kern_return_t()> run;
};

} // namespace

// ---- Finding the driver ----------------------------------------------------------------------------

TEST(ClientLibDiscovery, TheThreeSearchesFindTheMasterDriver)
{
    ServedDriver served;
    ASSERT_TRUE(served.kernel.ok());
    // Declared after served, so the handles are released before the kernel and its socket setting
    // go away.
    Service pdb(QSXFindPDBService());
    Service master(QSXFindMasterService());
    Service driver(QSXFindMasterDriver());
    ASSERT_NE(pdb.handle, 0u);
    ASSERT_NE(master.handle, 0u);
    ASSERT_NE(driver.handle, 0u);
    // All three searches have to end at the same registry entry, whatever handle each of them
    // returned.
    EXPECT_EQ(entryID(pdb.handle), entryID(master.handle));
    EXPECT_EQ(entryID(pdb.handle), entryID(driver.handle));
    io_name_t className {};
    ASSERT_EQ(IOObjectGetClass(pdb.handle, className), KERN_SUCCESS);
    EXPECT_STREQ(className, kDriversIOKitClassName);

    EXPECT_TRUE(QSXDriverHasPDB(pdb.handle));
    EXPECT_TRUE(QSXDriverIsFrozen(pdb.handle)) << "the stored record boots frozen";

    // A service without the driver's properties: frozen, with its data block.
    qsx::Dictionary matching = IOServiceMatching("IOMedia");
    // Narrows the match to the one media object that carries the served volume's BSD name.
    matching["IOPropertyMatch"] = qsx::Dictionary { { "BSD Name", served.kernel.volumeBSDName() } };
    Service volume(IOServiceGetMatchingService(kIOMainPortDefault, matching));
    ASSERT_NE(volume.handle, 0u);
    EXPECT_TRUE(QSXDriverIsFrozen(volume.handle));
    EXPECT_TRUE(QSXDriverHasPDB(volume.handle));
}

TEST(ClientLibDiscovery, IsFrozenReadsTheDriversStatus)
{
    QSXData thawed = QSXDriverKernel::freshData();
    // The fresh record boots frozen, as the previous test shows, so the answer "not frozen" can
    // only come from this field.
    thawed.bootHow = 2;
    ServedDriver served(thawed);
    ASSERT_TRUE(served.kernel.ok());
    Service pdb(QSXFindPDBService());
    ASSERT_NE(pdb.handle, 0u);
    EXPECT_FALSE(QSXDriverIsFrozen(pdb.handle));
    std::uint32_t reply = 0;
    // Asks a second way, through a message to the driver instead of a look at the service, and
    // both have to agree that it is thawed.
    EXPECT_EQ(QSXClientSendReceiveMessage(kQSXStatusQueryFreezeState, &reply), KERN_SUCCESS);
    EXPECT_EQ(reply, 2u) << "thawed";
}

TEST(ClientLibDiscovery, MatchingNotificationFindKeepsTheFirstAndDrainsTheRest)
{
    ServedDriver served;
    ASSERT_TRUE(served.kernel.ok());
    io_iterator_t iterator = 0;
    ASSERT_EQ(IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching("IOMedia"), &iterator), KERN_SUCCESS);
    // The first service is returned and the rest are taken off the iterator, so a second find on
    // it has nothing left and answers 0. The iterator itself still belongs to the caller, who
    // releases it at the end.
    Service first(QSXMatchingNotificationFind(iterator));
    EXPECT_NE(first.handle, 0u);
    EXPECT_EQ(IOIteratorNext(iterator), 0u) << "the iterator was left holding services";
    EXPECT_EQ(QSXMatchingNotificationFind(iterator), 0u);
    IOObjectRelease(iterator);
}

TEST(ClientLibDiscovery, TheServedKernelBootsFromTheRecordsGiven)
{
    QSXData data = QSXDriverKernel::freshData();
    // Six bytes without a terminator, which is why the stored text is compared below with an
    // explicit length of 6.
    std::memcpy(data.aBuffer, "marked", 6);
    ServedDriver served(data, schedulesOf(1));
    ASSERT_TRUE(served.kernel.ok());
    EXPECT_EQ(served.kernel.volumeBSDName(), "disk0s2");
    const QSXData stored = served.kernel.storedData();
    EXPECT_EQ(stored.version, kQSXDataVersion);
    EXPECT_EQ(std::string(stored.aBuffer, 6), "marked");
    EXPECT_EQ(storedNames(served.kernel), std::vector<std::string> { "item0" });

    // On the disk the records are scrambled: the plain text is nowhere in the file.
    const std::vector<std::uint8_t> bytes = served.kernel.dataFileBytes();
    ASSERT_EQ(bytes.size(), 12288u);
    // Built from the whole byte range, so zero bytes do not end the string and the searches below
    // cover the entire file.
    const std::string file(bytes.begin(), bytes.end());
    EXPECT_EQ(file.find("marked"), std::string::npos);
    EXPECT_EQ(file.find("item0"), std::string::npos);
}

// ---- The frame -------------------------------------------------------------------------------------

TEST(ClientLibFrame, WithoutADriverEveryCallAnswersNoDeviceAndMissingPointersBadArgument)
{
    // Nothing listens there: no registry, no driver.
    TempDir dir;
    // The directory is new and nothing creates a file in it, so the path cannot lead to a socket.
    ScopedEnv env("QSX_KERNEL_SOCKET", dir.path() + "/nobody");
    // Zeroed records are enough, since these calls should fail before their content matters. That
    // holds even for the item, which has no day set: adding it is expected to answer that there is
    // no device, not that the item is bad.
    QSXData data {};
    QSXSchedule schedule {};
    QSXScheduleItem item {};
    QSXMaintenance window {};
    QSXVolumeList volumes {};
    QSXVolumeEntry volume {};
    QSXUserList users {};
    QSXUserEntry user {};
    QSXKeepvaultList keepvaults {};
    QSXKeepvaultEntry keepvault {};
    std::uint64_t value = 0;
    std::uint32_t reply = 0;
    io_connect_t connection = 0;
    const char* u = kAdmin;
    const char* p = kAdminPassword;

    // Every pointer in this table is valid, credentials included, so the calls get past their
    // argument checks and fail only for want of a driver. A new call of the library that opens the
    // driver belongs here, and one that takes a pointer also in the table below.
    const Call noDevice[] = {
        { "OpenConnection", [&] { return QSXClientOpenConnection(&connection); } },
        { "SendReceiveMessage", [&] { return QSXClientSendReceiveMessage(kQSXStatusQueryFreezeState, &reply); } },
        { "Authenticate", [&] { return QSXClientAuthenticate(u, p, nullptr); } },
        { "PDBRead", [&] { return QSXClientPDBRead(&data); } },
        { "PDBStatus", [&] { return QSXClientPDBStatus(&data); } },
        { "PDBWrite", [&] { return QSXClientPDBWrite(u, p, &data); } },
        { "ScheduleRead", [&] { return QSXClientScheduleRead(&schedule); } },
        { "ScheduleWrite", [&] { return QSXClientScheduleWrite(u, p, &schedule); } },
        { "GetMaintenance", [&] { return QSXClientGetMaintenance(&window); } },
        { "SetMaintenance", [&] { return QSXClientSetMaintenance(&window); } },
        { "DeactivateAllSchedules", [&] { return QSXClientDeactivateAllSchedules(); } },
        { "ScheduleAdd", [&] { return QSXClientScheduleAdd(u, p, &item); } },
        { "ScheduleEdit", [&] { return QSXClientScheduleEdit(u, p, &item); } },
        { "ScheduleDelete", [&] { return QSXClientScheduleDelete(u, p, &item); } },
        { "ScheduleDeleteAll", [&] { return QSXClientScheduleDeleteAll(u, p); } },
        { "ScheduleScriptHasRun", [&] { return QSXClientScheduleScriptHasRun(); } },
        { "SetFrozen", [&] { return QSXClientSetFrozen(u, p); } },
        { "SetThawed", [&] { return QSXClientSetThawed(u, p, 3); } },
        { "SetThawedLockoutUser", [&] { return QSXClientSetThawedLockoutUser(u, p); } },
        { "VolumesRead", [&] { return QSXClientVolumesRead(&volumes); } },
        { "VolumesStatus", [&] { return QSXClientVolumesStatus(&volumes); } },
        { "VolumeSetState", [&] { return QSXClientVolumeSetState(u, p, &volume); } },
        { "UsersGet", [&] { return QSXClientUsersGet(&users); } },
        { "UsersReplace", [&] { return QSXClientUsersReplace(&users); } },
        { "UserEdit", [&] { return QSXClientUserEdit(u, p, &user); } },
        { "UserAdd", [&] { return QSXClientUserAdd(u, p, &user); } },
        { "UserDelete", [&] { return QSXClientUserDelete(u, p, &user); } },
        { "PDBGetStatus", [&] { return QSXClientPDBGetStatus(QSXPDBValueVersion, &value); } },
        { "PDBGetValue", [&] { return QSXClientPDBGetValue(QSXPDBValueVersion, &value); } },
        { "PDBSetValue", [&] { return QSXClientPDBSetValue(u, p, QSXPDBValueHideThawedIcon, 1); } },
        { "ClearGlobalKeepvaultCreate", [&] { return QSXClientClearGlobalKeepvaultCreate(); } },
        { "ClearUserKeepvaultCreate", [&] { return QSXClientClearUserKeepvaultCreate(); } },
        { "ClearMapUsers", [&] { return QSXClientClearMapUsers(); } },
        { "KeepvaultsGet", [&] { return QSXClientKeepvaultsGet(&keepvaults); } },
        { "KeepvaultAdd", [&] { return QSXClientKeepvaultAdd(u, p, &keepvault); } },
        { "KeepvaultResize", [&] { return QSXClientKeepvaultResize(u, p, &keepvault); } },
        { "KeepvaultDelete", [&] { return QSXClientKeepvaultDelete(u, p, &keepvault); } },
        { "SetPolicyInUse", [&] { return QSXClientSetPolicyInUse(true); } },
        { "SetPolicyEnforced", [&] { return QSXClientSetPolicyEnforced(true); } },
        { "SetPolicyChanged", [&] { return QSXClientSetPolicyChanged(u, p, true); } },
        { "SetSkipRestartWarning", [&] { return QSXClientSetSkipRestartWarning(true); } },
        { "SetRebootNeededInFrozenState", [&] { return QSXClientSetRebootNeededInFrozenState(true); } },
    };
    for (const Call& call : noDevice)
        EXPECT_EQ(call.run(), kIOReturnNoDevice) << call.name;

    // A missing pointer is refused before anything is opened: not even the missing driver is noticed.
    const Call badArgument[] = {
        { "OpenConnection", [&] { return QSXClientOpenConnection(nullptr); } },
        { "SendReceiveMessage", [&] { return QSXClientSendReceiveMessage(kQSXStatusQueryFreezeState, nullptr); } },
        { "Authenticate without user", [&] { return QSXClientAuthenticate(nullptr, p, nullptr); } },
        { "Authenticate without password", [&] { return QSXClientAuthenticate(u, nullptr, nullptr); } },
        { "PDBRead", [&] { return QSXClientPDBRead(nullptr); } },
        { "PDBStatus", [&] { return QSXClientPDBStatus(nullptr); } },
        { "PDBWrite", [&] { return QSXClientPDBWrite(u, p, nullptr); } },
        { "ScheduleRead", [&] { return QSXClientScheduleRead(nullptr); } },
        { "ScheduleWrite", [&] { return QSXClientScheduleWrite(u, p, nullptr); } },
        { "ScheduleWrite of a count past ten", [&] {
             // Eleven is the smallest count that no longer fits the array. The pointer is valid
             // here, yet the block must be refused just as early as a missing one.
             QSXSchedule damaged {};
             damaged.numberOfSchedules = kQSXMaxSchedules + 1;
             return QSXClientScheduleWrite(u, p, &damaged);
         } },
        { "GetMaintenance", [&] { return QSXClientGetMaintenance(nullptr); } },
        { "SetMaintenance", [&] { return QSXClientSetMaintenance(nullptr); } },
        { "ScheduleAdd", [&] { return QSXClientScheduleAdd(u, p, nullptr); } },
        { "ScheduleEdit", [&] { return QSXClientScheduleEdit(u, p, nullptr); } },
        { "ScheduleDelete", [&] { return QSXClientScheduleDelete(u, p, nullptr); } },
        { "VolumesRead", [&] { return QSXClientVolumesRead(nullptr); } },
        { "VolumesStatus", [&] { return QSXClientVolumesStatus(nullptr); } },
        { "VolumeSetState entry", [&] { return QSXClientVolumeSetState(u, p, nullptr); } },
        { "VolumeSetState user", [&] { return QSXClientVolumeSetState(nullptr, p, &volume); } },
        { "UsersGet", [&] { return QSXClientUsersGet(nullptr); } },
        { "UsersReplace", [&] { return QSXClientUsersReplace(nullptr); } },
        { "UserEdit", [&] { return QSXClientUserEdit(u, nullptr, &user); } },
        { "UserAdd entry", [&] { return QSXClientUserAdd(u, p, nullptr); } },
        { "UserAdd user", [&] { return QSXClientUserAdd(nullptr, nullptr, &user); } },
        { "UserDelete", [&] { return QSXClientUserDelete(nullptr, p, &user); } },
        { "PDBGetStatus", [&] { return QSXClientPDBGetStatus(QSXPDBValueVersion, nullptr); } },
        { "PDBGetValue", [&] { return QSXClientPDBGetValue(QSXPDBValueVersion, nullptr); } },
        { "PDBSetValue", [&] { return QSXClientPDBSetValue(nullptr, nullptr, QSXPDBValueHideThawedIcon, 1); } },
        { "KeepvaultsGet", [&] { return QSXClientKeepvaultsGet(nullptr); } },
        { "KeepvaultAdd", [&] { return QSXClientKeepvaultAdd(u, p, nullptr); } },
        { "KeepvaultResize", [&] { return QSXClientKeepvaultResize(nullptr, p, &keepvault); } },
        { "KeepvaultDelete", [&] { return QSXClientKeepvaultDelete(u, nullptr, &keepvault); } },
        { "IsPolicyInUse", [&] { return QSXClientIsPolicyInUse(nullptr); } },
        { "IsPolicyEnforced", [&] { return QSXClientIsPolicyEnforced(nullptr); } },
        { "IsPolicyChanged", [&] { return QSXClientIsPolicyChanged(nullptr); } },
        { "GetSkipRestartWarning", [&] { return QSXClientGetSkipRestartWarning(nullptr); } },
        { "IsRebootNeededInFrozenState", [&] { return QSXClientIsRebootNeededInFrozenState(nullptr); } },
    };
    // The entries that lack a user or password belong to functions that ask for credentials
    // whoever calls. ScheduleAdd and PDBWrite without credentials are left out, because root may
    // call them that way and the answer would then depend on who runs the test.
    for (const Call& call : badArgument)
        EXPECT_EQ(call.run(), kIOReturnBadArgument) << call.name;

    // The flag readers write false after a failed call; authentication clears its flag first.
    using Reader = kern_return_t (*)(bool*);
    const std::pair<const char*, Reader> readers[] = {
        { "IsPolicyInUse", QSXClientIsPolicyInUse },
        { "IsPolicyEnforced", QSXClientIsPolicyEnforced },
        { "IsPolicyChanged", QSXClientIsPolicyChanged },
        { "GetSkipRestartWarning", QSXClientGetSkipRestartWarning },
        { "IsRebootNeededInFrozenState", QSXClientIsRebootNeededInFrozenState },
    };
    for (const auto& [name, reader] : readers) {
        // Starts as true, so a reader that fails without writing its flag is caught.
        bool flag = true;
        EXPECT_EQ(reader(&flag), kIOReturnNoDevice) << name;
        EXPECT_FALSE(flag) << name;
    }
    // The two names fail at different points: the valid one finds no driver, the null one is
    // refused as an argument. Only failure is checked for that reason, and the flag must be false
    // in both cases. The cast gives both list elements one type, without which the loop's list has
    // no deducible type.
    for (const char* user : { kAdmin, static_cast<const char*>(nullptr) }) {
        bool isAdmin = true;
        EXPECT_NE(QSXClientAuthenticate(user, p, &isAdmin), KERN_SUCCESS);
        EXPECT_FALSE(isAdmin);
    }
}

TEST(ClientLibFrame, ConnectionsOpenTheDriverForOneCallerAtATime)
{
    ServedDriver served;
    ASSERT_TRUE(served.kernel.ok());
    io_connect_t held = 0;
    ASSERT_EQ(QSXClientOpenConnection(&held), KERN_SUCCESS);
    ASSERT_NE(held, 0u);
    QSXData data {};
    // This call does not fail at once: a busy driver is tried again for a while first, as the next
    // test shows. The holder never lets go here, so the call has to give up, and with a code other
    // than the one for a driver that was not found.
    const kern_return_t whileHeld = QSXClientPDBRead(&data);
    EXPECT_NE(whileHeld, KERN_SUCCESS) << "the driver is held open by another connection";
    EXPECT_NE(whileHeld, kIOReturnNoDevice);
    EXPECT_EQ(QSXClientCloseConnection(held), KERN_SUCCESS);

    // The refused connection was closed as well: the driver is free again.
    ASSERT_EQ(QSXClientPDBRead(&data), KERN_SUCCESS);
    EXPECT_EQ(data.version, kQSXDataVersion);
    // Every call closed what it opened: call after call finds the driver free.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(QSXClientPDBStatus(&data), KERN_SUCCESS) << i;
}

// The tool, the administration application and the agent share the driver: a call that finds it held
// tries again for a while, and gets through once the holder lets go.
TEST(ClientLibFrame, ABusyDriverIsTriedAgainUntilItsHolderLetsGo)
{
    ServedDriver served;
    ASSERT_TRUE(served.kernel.ok());
    io_connect_t held = 0;
    ASSERT_EQ(QSXClientOpenConnection(&held), KERN_SUCCESS);
    served.kernel.takeCalls();
    // Written by the other thread through a reference, so it must not be looked at before
    // read.get() has returned. It is declared before the future so that it also outlives it.
    QSXData data {};
    // The read needs its own thread. It waits for the connection that this thread holds, and this
    // thread lets go only after it has seen the read refused, so on one thread the read could only
    // run out of tries.
    std::future<kern_return_t> read = std::async(std::launch::async, [&data] { return QSXClientPDBRead(&data); });
    bool refused = false;
    // Not a fatal check, so that the held connection is closed and the read collected even if no
    // refusal was seen. Returning early would leave the future's destructor waiting for a read
    // that still finds the driver busy.
    EXPECT_TRUE(qsx::testing::waitUntil([&] {
        // The result is kept across polls, so a refusal seen in one batch of calls still counts
        // when a later batch has none.
        for (const auto& call : served.kernel.takeCalls())
            refused = refused || (call.selector == kQSXOpenUserClient && call.status == kIOReturnExclusiveAccess);
        return refused;
    })) << "the read never found the driver busy";
    EXPECT_EQ(QSXClientCloseConnection(held), KERN_SUCCESS);
    EXPECT_EQ(read.get(), KERN_SUCCESS);
    EXPECT_EQ(data.version, kQSXDataVersion);
}

TEST(ClientLibFrame, AuthenticationChecksNameAndPasswordAndAnswersTheAdministratorFlag)
{
    ServedDriver served(dataWithUsers());
    ASSERT_TRUE(served.kernel.ok());
    struct Case {
        std::string user, password;
        kern_return_t code;
        bool isAdmin;
    };
    // The third case gives a password that is right for another user, which must not do. For the
    // last three, the stored name is 32 times "n": the same 32 with "tail" is 36 characters long
    // and matches once cut to 32, while 31 of them are a different name and are refused.
    const Case cases[] = {
        { kAdmin, kAdminPassword, KERN_SUCCESS, true },
        { kUser, kUserPassword, KERN_SUCCESS, false },
        { kUser, kAdminPassword, kIOReturnNotPrivileged, false },
        { "nobody", kUserPassword, kIOReturnNotPrivileged, false },
        // A name that fills its field goes without terminator, and a longer one is cut to it.
        { kLongName, "longpw", KERN_SUCCESS, false },
        { kLongName + "tail", "longpw", KERN_SUCCESS, false },
        { kLongName.substr(0, 31), "longpw", kIOReturnNotPrivileged, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user + " / " + c.password);
        // Set to the opposite of the expected answer, so the check passes only if the call writes
        // the flag. For a refused login this means that a true left by the caller is cleared.
        bool isAdmin = !c.isAdmin;
        EXPECT_EQ(QSXClientAuthenticate(c.user.c_str(), c.password.c_str(), &isAdmin), c.code);
        EXPECT_EQ(isAdmin, c.isAdmin);
    }
    EXPECT_EQ(QSXClientAuthenticate(kAdmin, kAdminPassword, nullptr), KERN_SUCCESS) << "the flag is optional";
}

TEST(ClientLibFrame, WithoutProductUsersTheDriverAcceptsAnyoneAsAdministrator)
{
    // The default record, without product users, is the point of this test: no name or password is
    // stored that the given ones could be checked against.
    ServedDriver served;
    ASSERT_TRUE(served.kernel.ok());
    bool isAdmin = false;
    EXPECT_EQ(QSXClientAuthenticate("anyone", "anything", &isAdmin), KERN_SUCCESS);
    EXPECT_TRUE(isAdmin);
}

TEST(ClientLibFrame, RootCallsSendNoAuthenticationUnlessTheFunctionAlwaysDoes)
{
    // For other callers the same calls without credentials end in a bad argument, which
    // OtherCallersAuthenticateBeforeTheirDataSelector covers.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs a root caller";
    ServedDriver served(dataWithUsers(), schedulesOf(1));
    ASSERT_TRUE(served.kernel.ok());

    // Unless root: no credentials, or wrong ones, make no difference, since selector 9 is not sent.
    const QSXScheduleItem first = scheduleItem("by-root", 0x41);
    // The seeds 0x41 and 0x42 keep the uuids apart from each other and from the stored item's,
    // since the driver refuses a uuid in use. The check after both adds also shows that new items
    // go to the end of the list.
    EXPECT_EQ(QSXClientScheduleAdd(nullptr, nullptr, &first), KERN_SUCCESS);
    const QSXScheduleItem second = scheduleItem("by-root-wrong", 0x42);
    EXPECT_EQ(QSXClientScheduleAdd(kAdmin, "wrong", &second), KERN_SUCCESS);
    EXPECT_EQ(storedNames(served.kernel), (std::vector<std::string> { "item0", "by-root", "by-root-wrong" }));

    QSXData data {};
    // A write replaces the whole record, so the current one is read first and a single field
    // changed. Writing a zeroed record would ask the driver to drop the users as well.
    ASSERT_EQ(QSXClientPDBRead(&data), KERN_SUCCESS);
    data.hideThawedIcon = 1;
    EXPECT_EQ(QSXClientPDBWrite(nullptr, nullptr, &data), KERN_SUCCESS);
    EXPECT_EQ(served.kernel.storedData().hideThawedIcon, 1);

    // Always: credentials are required from root too, and a wrong password stops the call before its
    // data selector.
    QSXUserEntry entry {};
    std::strcpy(entry.name, "carol");
    // Two ways to fail, told apart by code: missing credentials are a bad argument found without
    // asking the driver, while a wrong password is refused by the driver's own check.
    EXPECT_EQ(QSXClientPDBSetValue(nullptr, nullptr, QSXPDBValueHideThawedIcon, 0), kIOReturnBadArgument);
    EXPECT_EQ(QSXClientUserAdd(nullptr, nullptr, &entry), kIOReturnBadArgument);
    EXPECT_EQ(QSXClientPDBSetValue(kAdmin, "wrong", QSXPDBValueHideThawedIcon, 0), kIOReturnNotPrivileged);
    EXPECT_EQ(QSXClientUserAdd(kAdmin, "wrong", &entry), kIOReturnNotPrivileged);
    const QSXKeepvaultEntry keepvault {};
    EXPECT_EQ(QSXClientKeepvaultAdd(kUser, kAdminPassword, &keepvault), kIOReturnNotPrivileged);
    // The flag was set to 1 above and both calls on it asked for 0, so a 1 here shows that neither
    // reached the record.
    EXPECT_EQ(served.kernel.storedData().hideThawedIcon, 1);
}

TEST(ClientLibFrame, OtherCallersAuthenticateBeforeTheirDataSelector)
{
    ServedDriver served(dataWithUsers(), schedulesOf(1));
    ASSERT_TRUE(served.kernel.ok());
    TempDir dir;
    // The items differ in name and uuid, so the stored list at the end tells which of them got
    // through.
    const std::string wrong = recordFile(dir, "wrong", scheduleItem("wrong-password", 0x51));
    const std::string right = recordFile(dir, "right", scheduleItem("right-password", 0x52));
    const std::string user = kUser, password = kUserPassword;
    // Each call names a function, then user, password and file, separated by colons, with "-" for
    // a pointer left out. They run in this order, so the wrong password comes before the right
    // one, and deleteAll without credentials comes while item0 is stored and must leave it there.
    const std::vector<std::string> lines = asOtherUser({
        "add:-:-:" + right,
        "add:" + user + ":-:" + right,
        "deleteAll:-:-",
        "add:" + user + ":wrong:" + wrong,
        "add:" + user + ":" + password + ":" + right,
        "read",
        "auth:" + user + ":" + password,
    });
    // One line for each call, in the same order. The login adds the administrator flag after its
    // code.
    const std::vector<std::string> expected {
        code(kIOReturnBadArgument), // no credentials
        code(kIOReturnBadArgument), // no password
        code(kIOReturnBadArgument),
        code(kIOReturnNotPrivileged), // selector 9 refused: the item is not sent
        code(KERN_SUCCESS),
        code(KERN_SUCCESS), // reads need no authentication
        code(KERN_SUCCESS) + " 0", // not an administrator
    };
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(storedNames(served.kernel), (std::vector<std::string> { "item0", "right-password" }));
}

// ---- Schedules -------------------------------------------------------------------------------------

TEST(ClientLibSchedules, ReadingStopsAtTheEndOfTheListOrAtTen)
{
    // An empty list, a list that ends before the array does, and a full one, where the read has to
    // stop at the size of the array.
    for (int count : { 0, 3, 10 }) {
        SCOPED_TRACE(count);
        const QSXSchedule given = schedulesOf(count);
        ServedDriver served(QSXDriverKernel::freshData(), given);
        ASSERT_TRUE(served.kernel.ok());
        QSXSchedule read {};
        read.version = 77;
        // Nine is none of the counts tested, so a right answer means that the read has set it. The
        // version and the name in the last slot are marks as well, but for parts that the read
        // must leave alone.
        read.numberOfSchedules = 9;
        std::strcpy(read.schedules[kQSXMaxSchedules - 1].name, "untouched");
        ASSERT_EQ(QSXClientScheduleRead(&read), KERN_SUCCESS);
        EXPECT_EQ(read.numberOfSchedules, count);
        EXPECT_EQ(read.version, 77) << "the header stays as the caller set it";
        for (int i = 0; i < count; ++i)
            EXPECT_EQ(std::memcmp(&read.schedules[i], &given.schedules[i], sizeof(QSXScheduleItem)), 0) << i;
        // With ten items the last slot is filled by the list itself, so the mark is rightly gone.
        if (count < kQSXMaxSchedules)
            EXPECT_STREQ(read.schedules[kQSXMaxSchedules - 1].name, "untouched") << "slots past the list are not cleared";
    }
}

TEST(ClientLibSchedules, ReadingThroughAHeldDriverCountsNothing)
{
    ServedDriver served(QSXDriverKernel::freshData(), schedulesOf(3));
    ASSERT_TRUE(served.kernel.ok());
    io_connect_t held = 0;
    ASSERT_EQ(QSXClientOpenConnection(&held), KERN_SUCCESS);
    QSXSchedule read {};
    // A count left from earlier use must not survive a failed read, or the caller would go on to
    // use five items that were never read. Zero is expected although the call fails.
    read.numberOfSchedules = 5;
    EXPECT_NE(QSXClientScheduleRead(&read), KERN_SUCCESS);
    EXPECT_EQ(read.numberOfSchedules, 0);
    QSXClientCloseConnection(held);
}

TEST(ClientLibSchedules, WholeScheduleWriteRefusesABrokenBlockAndSkipsItemsTheDriverRejects)
{
    ServedDriver served(dataWithUsers(), schedulesOf(2));
    ASSERT_TRUE(served.kernel.ok());
    // Root may leave the credentials out, while other callers have to log in, so the test works
    // for both.
    const char* user = ::geteuid() == 0 ? nullptr : kAdmin;
    const char* password = ::geteuid() == 0 ? nullptr : kAdminPassword;

    // Refused before anything is deleted: a count past ten, or an item that breaks the rules.
    QSXSchedule schedule = schedulesOf(10);
    // The ten items are all valid and only the number is wrong, so the refusal can only be due to
    // the count.
    schedule.numberOfSchedules = 11;
    EXPECT_EQ(QSXClientScheduleWrite(user, password, &schedule), kIOReturnBadArgument);
    schedule = schedulesOf(3);
    // The bad item comes second, after a valid one. The block has to be checked as a whole before
    // the first change, or the stored items would be gone by the time the bad one is met.
    schedule.schedules[1].dayOfWeek = 0; // no day
    EXPECT_EQ(QSXClientScheduleWrite(user, password, &schedule), kIOReturnBadArgument);
    // The day is restored first, so that the next refusal is due to the length alone: the item
    // starts at 1:00 and now ends at 1:05.
    schedule.schedules[1].dayOfWeek = 0x02;
    schedule.schedules[1].endHour = 1;
    schedule.schedules[1].endMinute = 5; // five minutes long
    EXPECT_EQ(QSXClientScheduleWrite(user, password, &schedule), kIOReturnBadArgument);
    EXPECT_EQ(storedNames(served.kernel), (std::vector<std::string> { "item0", "item1" })) << "a refused block deletes nothing";

    // An item the driver rejects is reported, and the items after it still go in.
    schedule = QSXDriverKernel::freshSchedules();
    schedule.numberOfSchedules = 4;
    schedule.schedules[0] = scheduleItem("first", 0x61);
    schedule.schedules[1] = scheduleItem("first", 0x62); // a name in use
    schedule.schedules[2] = scheduleItem("third", 0x63);
    schedule.schedules[3] = scheduleItem("fourth", 0x61); // a uuid in use
    EXPECT_EQ(QSXClientScheduleWrite(user, password, &schedule), kIOReturnBadArgument);
    EXPECT_EQ(storedNames(served.kernel), (std::vector<std::string> { "first", "third" }))
        << "everything went first, then each item the driver took";

    // Every item taken: success, and the list is exactly the block's.
    schedule.numberOfSchedules = 3;
    std::strcpy(schedule.schedules[1].name, "second");
    TempDir dir;
    const std::string block = recordFile(dir, "block", schedule);
    const std::string admin = kAdmin, adminPassword = kAdminPassword;
    // Run as another user so that the password is checked even when this process is root.
    const std::vector<std::string> lines
        = asOtherUser({ "write:" + admin + ":wrong:" + block, "write:" + admin + ":" + adminPassword + ":" + block });
    EXPECT_EQ(lines, (std::vector<std::string> { code(kIOReturnNotPrivileged), code(KERN_SUCCESS) }));
    EXPECT_EQ(storedNames(served.kernel), (std::vector<std::string> { "first", "second", "third" }));
}

// ---- Records through the data objects -----------------------------------------------------------------

TEST(ClientLibRecords, AUserAddedByTheDataObjectLogsInWithItsPassword)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a whole record with new users is written by root";
    ServedDriver served(dataWithUsers());
    ASSERT_TRUE(served.kernel.ok());
    QSXDataObject object;
    // The object has to start from the stored record, since writeToDriver sends the whole of it.
    // The users already there go back with it and so keep their logins, which is checked below for
    // the administrator.
    ASSERT_EQ(object.readFromDriver(), KERN_SUCCESS);
    EXPECT_EQ(object.qsxdata()->numberOfUsers, 3);
    const std::string password = "Jose\xCC\x81-pw"; // decomposed: stored and checked precomposed
    object.addUser("dora", &password);
    ASSERT_EQ(object.qsxdata()->numberOfUsers, 4);
    ASSERT_EQ(object.writeToDriver(nullptr, nullptr), KERN_SUCCESS);

    bool isAdmin = true;
    // The stored password was given as "e" followed by the combining accent (bytes CC 81), and
    // this login uses the single character "é" (bytes C3 A9). They match only because both are
    // brought to the same form before they are compared.
    EXPECT_EQ(QSXClientAuthenticate("dora", "Jos\xC3\xA9-pw", &isAdmin), KERN_SUCCESS);
    EXPECT_FALSE(isAdmin);
    EXPECT_EQ(QSXClientAuthenticate(kAdmin, kAdminPassword, &isAdmin), KERN_SUCCESS) << "the stored passwords stay";

    QSXDataObject status;
    ASSERT_EQ(status.statusFromDriver(), KERN_SUCCESS);
    QSXScheduleObject schedules;
    EXPECT_EQ(schedules.readFromDriver(), KERN_SUCCESS);
    EXPECT_TRUE(schedules.schedules().empty());
}

// ---- Flags and values ------------------------------------------------------------------------------

TEST(ClientLibFlags, EachReaderAnswersItsOwnField)
{
    struct Seed {
        std::uint8_t inUse, enforced, changed, skip, reboot;
    };
    // The policy flags count only while a policy is in use; a thawed start keeps the restart flag.
    for (const Seed& seed : { Seed { 1, 0, 1, 1, 1 }, Seed { 1, 1, 0, 0, 0 } }) {
        // The casts make the flags print as numbers, since a std::uint8_t is streamed as a
        // character.
        SCOPED_TRACE(::testing::Message() << int(seed.enforced) << int(seed.changed) << int(seed.skip) << int(seed.reboot));
        QSXData data = QSXDriverKernel::freshData();
        data.bootHow = 2;
        data.policyInUse = seed.inUse;
        data.policyEnforced = seed.enforced;
        data.policyChanged = seed.changed;
        data.skipRestartWarning = seed.skip;
        data.rebootNeededInFrozenState = seed.reboot;
        ServedDriver served(data);
        ASSERT_TRUE(served.kernel.ok());
        using Reader = kern_return_t (*)(bool*);
        // Between the two seeds every flag except policyInUse takes both values, and
        // policyEnforced runs opposite to the other three, so a reader that always gives one
        // answer fails in one of the rounds.
        const std::tuple<const char*, Reader, bool> readers[] = {
            { "IsPolicyInUse", QSXClientIsPolicyInUse, seed.inUse != 0 },
            { "IsPolicyEnforced", QSXClientIsPolicyEnforced, seed.enforced != 0 },
            { "IsPolicyChanged", QSXClientIsPolicyChanged, seed.changed != 0 },
            { "GetSkipRestartWarning", QSXClientGetSkipRestartWarning, seed.skip != 0 },
            { "IsRebootNeededInFrozenState", QSXClientIsRebootNeededInFrozenState, seed.reboot != 0 },
        };
        for (const auto& [name, reader, expected] : readers) {
            // Starts as the opposite of the expected value, so a reader that succeeds without
            // writing is caught.
            bool flag = !expected;
            EXPECT_EQ(reader(&flag), KERN_SUCCESS) << name;
            EXPECT_EQ(flag, expected) << name;
        }
        std::uint64_t value = 0;
        // One value is read through each of the two getters: the boot state as seeded above, and
        // the version of the record.
        EXPECT_EQ(QSXClientPDBGetValue(QSXPDBValueBootHow, &value), KERN_SUCCESS);
        EXPECT_EQ(value, 2u);
        EXPECT_EQ(QSXClientPDBGetStatus(QSXPDBValueVersion, &value), KERN_SUCCESS);
        EXPECT_EQ(value, 12u);
    }
}

TEST(ClientLibFlags, WritersSetTheStoredFields)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "these flags are set by root";
    QSXData data = dataWithUsers();
    // Started thawed for the sake of rebootNeededInFrozenState, which is kept only on a thawed
    // start.
    data.bootHow = 2;
    data.globalKVSize = 500;
    data.createKVOnFirstRun = 1;
    data.sizeOfUserKV = 100;
    data.createUserKVOnFirstRun = 1;
    data.mapUsersOnFirstRun = 1;
    ServedDriver served(data);
    ASSERT_TRUE(served.kernel.ok());

    struct Writer {
        const char* name;
        std::function<kern_return_t(bool)> set;
        // A pointer to the member that the writer should change, so one loop can check each writer
        // against its own field of the stored record.
        std::uint8_t QSXData::*field;
    };
    // The order counts: policyInUse comes first, because the other policy flags count only while a
    // policy is in use. The lambdas fit functions with more parameters to the one signature.
    // SetPolicyChanged goes without credentials, as root may, while PDBSetValue needs them from
    // root too.
    const Writer writers[] = {
        { "SetPolicyInUse", QSXClientSetPolicyInUse, &QSXData::policyInUse },
        { "SetPolicyEnforced", QSXClientSetPolicyEnforced, &QSXData::policyEnforced },
        { "SetPolicyChanged", [](bool f) { return QSXClientSetPolicyChanged(nullptr, nullptr, f); }, &QSXData::policyChanged },
        { "SetSkipRestartWarning", QSXClientSetSkipRestartWarning, &QSXData::skipRestartWarning },
        { "SetRebootNeededInFrozenState", QSXClientSetRebootNeededInFrozenState, &QSXData::rebootNeededInFrozenState },
        { "PDBSetValue with credentials",
            [](bool f) { return QSXClientPDBSetValue(kAdmin, kAdminPassword, QSXPDBValueHideThawedIcon, f); },
            &QSXData::hideThawedIcon },
    };
    // True comes first, so that the second round has set flags to clear.
    for (bool flag : { true, false }) {
        for (const Writer& writer : writers) {
            EXPECT_EQ(writer.set(flag), KERN_SUCCESS) << writer.name << " " << flag;
            EXPECT_EQ(served.kernel.storedData().*writer.field, flag ? 1 : 0) << writer.name << " " << flag;
        }
    }

    // The three steps were seeded as 1 above, so a 0 in the stored record shows that each call did
    // its work.
    EXPECT_EQ(QSXClientClearGlobalKeepvaultCreate(), KERN_SUCCESS);
    EXPECT_EQ(QSXClientClearUserKeepvaultCreate(), KERN_SUCCESS);
    EXPECT_EQ(QSXClientClearMapUsers(), KERN_SUCCESS);
    const QSXData stored = served.kernel.storedData();
    EXPECT_EQ(stored.createKVOnFirstRun, 0);
    EXPECT_EQ(stored.createUserKVOnFirstRun, 0);
    EXPECT_EQ(stored.mapUsersOnFirstRun, 0);
    EXPECT_EQ(stored.globalKVSize, 500u) << "clearing a first-run step keeps its size";
}

TEST(ClientLibFlags, FreezeAndThawTakeTheirCount)
{
    ServedDriver served(dataWithUsers());
    ASSERT_TRUE(served.kernel.ok());
    const char* user = ::geteuid() == 0 ? nullptr : kAdmin;
    const char* password = ::geteuid() == 0 ? nullptr : kAdminPassword;
    EXPECT_EQ(QSXClientSetThawed(user, password, 3), KERN_SUCCESS);
    // A copy taken at this moment, which does not follow later calls, so it is fetched again after
    // each change.
    QSXData stored = served.kernel.storedData();
    // The three calls go through three boot states: 1 with the given count, 2 together with the
    // lockout flag, and back to 0. Frozen comes last, since the record starts frozen and a 0 at
    // the beginning would prove nothing.
    EXPECT_EQ(stored.bootHow, 1u);
    EXPECT_EQ(stored.howManyTimes, 3);
    EXPECT_EQ(QSXClientSetThawedLockoutUser(user, password), KERN_SUCCESS);
    stored = served.kernel.storedData();
    EXPECT_EQ(stored.bootHow, 2u);
    EXPECT_EQ(stored.lockoutUser, 1);
    EXPECT_EQ(QSXClientSetFrozen(user, password), KERN_SUCCESS);
    EXPECT_EQ(served.kernel.storedData().bootHow, 0u);
}

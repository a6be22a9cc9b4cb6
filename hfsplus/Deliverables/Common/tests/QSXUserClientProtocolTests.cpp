// The user client's contract seen from both ends: every call the client library makes, as it reaches the
// driver, against the driver's own method table and the sizes its handlers take. The library and the
// driver each build their side from QSXUserClientProtocol.h; this shows that what one sends is what the
// other checks, selector by selector.
#include "QSXClientLib.h"
#include "QSXDataObject.h"
#include "QSXDriverKernel.h"
#include "QSXUserClientProtocol.h"

#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

using qsx::testing::QSXDriverKernel;
using qsx::testing::ScopedEnv;

namespace {

const char* const kAdmin = "ada";
const char* const kAdminPassword = "secret";

using MethodCall = QSXDriverKernel::MethodCall;

// A stored record with one product user, the administrator.
QSXData dataWithAdministrator()
{
    QSXDataObject object;
    const QSXData fresh = QSXDriverKernel::freshData();
    std::memcpy(object.qsxdata(), &fresh, sizeof(QSXData));
    const std::string password = kAdminPassword;
    object.addUser(kAdmin, &password);
    return *object.qsxdata();
}

QSXScheduleItem scheduleItem(const char* name, std::uint8_t seed)
{
    QSXScheduleItem item {};
    item.dayOfWeek = 0x02;
    item.startHour = 1;
    item.endHour = 2;
    std::memset(item.uuid, seed, sizeof(item.uuid));
    std::strncpy(item.name, name, sizeof(item.name));
    return item;
}

std::string shapeText(const MethodCall& call)
{
    return "selector " + std::to_string(call.selector) + " (" + std::to_string(call.scalarInputCount) + " scalars, "
        + std::to_string(call.structureInputSize) + " bytes in; " + std::to_string(call.scalarOutputCount)
        + " scalars, " + std::to_string(call.structureOutputSize) + " bytes out)";
}

} // namespace

// Each library call runs against the driver with arguments it accepts, and every method call it makes
// is held against the driver's table entry for that selector: the same scalar counts, a structure
// exactly where the table takes one, and an answer that is not the refusal of a wrong shape. Then the
// driver is asked directly whether it would take one byte more or less, or one scalar more: it must
// refuse, so the size the library sends is the one size the driver takes.
TEST(QSXUserClientProtocol, EveryLibraryCallHasTheShapeOfTheDriversMethodTable)
{
    ASSERT_EQ(::geteuid(), 0u) << "the library authenticates only callers that are not root";
    QSXDriverKernel kernel(dataWithAdministrator(), QSXDriverKernel::freshSchedules());
    ASSERT_TRUE(kernel.ok());
    ScopedEnv env("QSX_KERNEL_SOCKET", kernel.socketPath());
    ASSERT_EQ(QSXDriverKernel::methodTableSize(), static_cast<std::uint32_t>(kQSXNumberOfMethods));

    const char* u = kAdmin;
    const char* p = kAdminPassword;
    QSXData data {};
    QSXSchedule schedule {};
    const QSXScheduleItem item = scheduleItem("nightly", 1);
    QSXScheduleItem edited = item;
    std::strncpy(edited.name, "nightly, later", sizeof(edited.name));
    QSXSchedule block {};
    block.version = kQSXDataVersion;
    block.numberOfSchedules = 1;
    block.schedules[0] = item;
    const QSXMaintenance noWindow {};
    QSXMaintenance window {};
    QSXVolumeList volumes {};
    QSXVolumeEntry volume {};
    std::strncpy(volume.bsd_name, kernel.volumeBSDName().c_str(), sizeof(volume.bsd_name));
    volume.isFrozen = 1;
    QSXUserList users {};
    QSXUserList replacement {};
    QSXUserEntry carol {};
    std::memset(carol.uuid, 0xC0, sizeof(carol.uuid));
    std::strncpy(carol.name, "carol", sizeof(carol.name));
    std::strncpy(carol.password, "carolpw", sizeof(carol.password));
    QSXKeepvaultList keepvaults {};
    QSXKeepvaultEntry keepvault {};
    keepvault.sizeInMB = 100;
    std::strncpy(keepvault.name, "carol", sizeof(keepvault.name));
    QSXKeepvaultEntry resized = keepvault;
    resized.sizeInMB = 200;
    std::uint64_t value = 0;
    std::uint32_t reply = 0;
    bool flag = false;
    bool isAdmin = false;

    // In an order in which each call finds what it needs: the schedule exists before it is edited,
    // the user before its Keepvault.
    const std::vector<std::tuple<const char*, std::function<kern_return_t()>>> calls = {
        { "Authenticate", [&] { return QSXClientAuthenticate(u, p, &isAdmin); } },
        { "SendReceiveMessage", [&] { return QSXClientSendReceiveMessage(kQSXStatusQueryFreezeState, &reply); } },
        { "PDBStatus", [&] { return QSXClientPDBStatus(&data); } },
        { "PDBRead", [&] { return QSXClientPDBRead(&data); } },
        { "PDBWrite", [&] { return QSXClientPDBWrite(u, p, &data); } },
        { "ScheduleAdd", [&] { return QSXClientScheduleAdd(u, p, &item); } },
        { "ScheduleEdit", [&] { return QSXClientScheduleEdit(u, p, &edited); } },
        { "ScheduleRead", [&] { return QSXClientScheduleRead(&schedule); } },
        { "ScheduleDelete", [&] { return QSXClientScheduleDelete(u, p, &edited); } },
        { "ScheduleWrite", [&] { return QSXClientScheduleWrite(u, p, &block); } },
        { "DeactivateAllSchedules", [&] { return QSXClientDeactivateAllSchedules(); } },
        { "ScheduleDeleteAll", [&] { return QSXClientScheduleDeleteAll(u, p); } },
        { "ScheduleScriptHasRun", [&] { return QSXClientScheduleScriptHasRun(); } },
        { "SetMaintenance", [&] { return QSXClientSetMaintenance(&noWindow); } },
        { "GetMaintenance", [&] { return QSXClientGetMaintenance(&window); } },
        { "SetThawed", [&] { return QSXClientSetThawed(u, p, 3); } },
        { "SetFrozen", [&] { return QSXClientSetFrozen(u, p); } },
        { "VolumesRead", [&] { return QSXClientVolumesRead(&volumes); } },
        { "VolumesStatus", [&] { return QSXClientVolumesStatus(&volumes); } },
        { "VolumeSetState", [&] { return QSXClientVolumeSetState(u, p, &volume); } },
        { "UserAdd", [&] { return QSXClientUserAdd(u, p, &carol); } },
        { "UserEdit", [&] { return QSXClientUserEdit(u, p, &carol); } },
        { "KeepvaultAdd", [&] { return QSXClientKeepvaultAdd(u, p, &keepvault); } },
        { "KeepvaultResize", [&] { return QSXClientKeepvaultResize(u, p, &resized); } },
        { "KeepvaultsGet", [&] { return QSXClientKeepvaultsGet(&keepvaults); } },
        { "KeepvaultDelete", [&] { return QSXClientKeepvaultDelete(u, p, &resized); } },
        { "UserDelete", [&] { return QSXClientUserDelete(u, p, &carol); } },
        { "UsersGet", [&] { return QSXClientUsersGet(&users); } },
        { "UsersReplace",
            [&] {
                // The list as read back carries no password: the administrator's goes in as a stored record.
                replacement = users;
                QSXPassword record {};
                EXPECT_TRUE(QSXMakePasswordRecord(kAdminPassword, &record));
                std::memcpy(replacement.entries[0].password, &record, sizeof(record));
                return QSXClientUsersReplace(&replacement);
            } },
        { "PDBGetStatus", [&] { return QSXClientPDBGetStatus(QSXPDBValueVersion, &value); } },
        { "PDBGetValue", [&] { return QSXClientPDBGetValue(QSXPDBValueVersion, &value); } },
        { "PDBSetValue", [&] { return QSXClientPDBSetValue(u, p, QSXPDBValueHideThawedIcon, 1); } },
        { "IsRebootNeededInFrozenState", [&] { return QSXClientIsRebootNeededInFrozenState(&flag); } },
        { "SetPolicyInUse", [&] { return QSXClientSetPolicyInUse(true); } },
    };

    // Refused for the state, after its shape was taken: no maintenance window runs.
    const std::map<std::string, kern_return_t> answeredOtherwise = { { "ScheduleScriptHasRun", kIOReturnNotWritable } };

    std::set<std::uint32_t> reached;
    std::map<std::uint32_t, MethodCall> shapeBySelector;
    kernel.takeCalls();
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        const auto otherwise = answeredOtherwise.find(name);
        EXPECT_EQ(call(), otherwise == answeredOtherwise.end() ? KERN_SUCCESS : otherwise->second);
        const std::vector<MethodCall> received = kernel.takeCalls();
        EXPECT_FALSE(received.empty()) << "the call reached no method";
        for (const MethodCall& sent : received) {
            SCOPED_TRACE(shapeText(sent));
            ASSERT_LT(sent.selector, QSXDriverKernel::methodTableSize());
            const QSXDriverKernel::MethodEntry entry = QSXDriverKernel::methodTableEntry(sent.selector);
            EXPECT_TRUE(entry.served) << "the library calls a selector the driver does not serve";
            EXPECT_EQ(sent.scalarInputCount, entry.scalarInputCount);
            EXPECT_EQ(sent.scalarOutputCount, entry.scalarOutputCount);
            EXPECT_EQ(sent.structureInputSize != 0, entry.takesStructureIn);
            EXPECT_EQ(sent.structureOutputSize != 0, entry.givesStructureOut);
            EXPECT_NE(sent.status, kIOReturnBadArgument) << "the driver refused what the library sent";
            const auto [known, inserted] = shapeBySelector.emplace(sent.selector, sent);
            if (!inserted) {
                EXPECT_EQ(shapeText(known->second), shapeText(sent)) << "one selector sent in two shapes";
            }
            reached.insert(sent.selector);
        }
    }

    // Every selector the driver serves is reached by some library call, but for the whole-block
    // schedule methods (the library goes item by item) and the reboot request the driver answers as
    // unsupported.
    const std::set<std::uint32_t> notCalledByTheLibrary
        = { kQSXScheduleRead, kQSXScheduleWrite, kQSXSetRebootForMaintenance };
    for (std::uint32_t selector = 0; selector < QSXDriverKernel::methodTableSize(); ++selector) {
        if (!QSXDriverKernel::methodTableEntry(selector).served || notCalledByTheLibrary.count(selector))
            continue;
        EXPECT_TRUE(reached.count(selector)) << "selector " << selector << " is reached by no library call";
    }

    // The open and close selectors change the connection, not a record: they are left out.
    for (const auto& [selector, sent] : shapeBySelector) {
        if (selector == kQSXOpenUserClient || selector == kQSXCloseUserClient)
            continue;
        SCOPED_TRACE(shapeText(sent));
        std::vector<MethodCall> wrong;
        MethodCall moreScalars = sent;
        ++moreScalars.scalarInputCount;
        wrong.push_back(moreScalars);
        for (int delta : { -1, 1 }) {
            if (sent.structureInputSize) {
                MethodCall in = sent;
                in.structureInputSize += delta;
                wrong.push_back(in);
            }
            if (sent.structureOutputSize) {
                MethodCall out = sent;
                out.structureOutputSize += delta;
                wrong.push_back(out);
            }
        }
        for (const MethodCall& shape : wrong)
            EXPECT_EQ(kernel.callUnopened(shape), kIOReturnBadArgument) << "the driver took " << shapeText(shape);
    }
}

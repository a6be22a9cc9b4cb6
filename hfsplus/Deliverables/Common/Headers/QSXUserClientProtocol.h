#pragma once
// The contract between the freeze driver's user client and everything that calls it from user space:
// the selectors of its method table, what each method takes and gives, the queries of the status
// method and the registry properties the driver publishes. The driver builds its method table from
// this declaration and the client library sends what it says; both include it, so a change made here
// reaches both sides or fails to build.
//
// Model. A method takes a number of 64-bit scalars and at most one record (a structure of exactly its
// record's size), and gives back a number of scalars and at most one record. QSXMethod declares one
// method by its selector, its scalar counts and its record types (QSXNoRecord where a direction
// carries none); QSXUserClientMethods lists every selector of the table in order, reserved ones
// included, and QSXMethodOf<selector> finds a method's declaration.
//
// The driver's table declares a record as variable in size and its handler tests the exact size (so
// that it answers in the order every handler keeps); a direction without a record is declared empty.
// A call of the wrong shape is answered kIOReturnBadArgument; a reserved selector kIOReturnUnsupported.
//
// Plain C++ without a kernel or user-space type: the driver and the user side include it alike.
#include "QSXData.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <utility>

// ---- Selectors -------------------------------------------------------------------------------------

enum QSXClientSelector : std::uint32_t {
    kQSXOpenUserClient = 0,
    kQSXCloseUserClient = 1,
    kQSXReserved2 = 2,
    kQSXStatus = 3,
    kQSXScheduleRead = 4,
    kQSXScheduleWrite = 5,
    kQSXClientPDBRead = 6,
    kQSXClientPDBStatus = 7,
    kQSXClientPDBWrite = 8,
    kQSXClientAuthenticate = 9,
    kQSXSetMaintenance = 10,
    kQSXDeactivateAllSchedules = 11,
    kQSXReserved12 = 12,
    kQSXSetRebootForMaintenance = 13,
    kQSXScheduleGet = 14,
    kQSXScheduleAdd = 15,
    kQSXScheduleEdit = 16,
    kQSXScheduleDelete = 17,
    kQSXScheduleDeleteAll = 18,
    kQSXScheduleScriptHasRun = 19,
    kQSXGetMaintenance = 20,
    kQSXSetFrozen = 21,
    kQSXSetThawed = 22,
    kQSXVolumesRead = 23,
    kQSXVolumesStatus = 24,
    kQSXVolumeSetState = 25,
    kQSXUsersGet = 26,
    kQSXUsersReplace = 27,
    kQSXUserEdit = 28,
    kQSXUserAdd = 29,
    kQSXUserDelete = 30,
    kQSXPDBGetStatus = 31,
    kQSXPDBGetValue = 32,
    kQSXPDBSetValue = 33,
    kQSXKeepvaultsGet = 34,
    kQSXKeepvaultAdd = 35,
    kQSXKeepvaultResize = 36,
    kQSXKeepvaultDelete = 37,
    kQSXNumberOfMethods = 38,
};

// ---- Scalar values with a meaning of their own -----------------------------------------------------

// Queries of kQSXStatus.
inline constexpr std::uint64_t kQSXStatusQueryFreezeState = 0x100; // answers 1 frozen, 2 thawed
inline constexpr std::uint64_t kQSXStatusQueryMaintenance = 0x100001; // answers 1 while a window runs

// The count of kQSXSetThawed that thaws until changed and locks the product users out.
inline constexpr std::uint32_t kQSXThawedLockoutUsersCount = 9999;

// ---- Registry ----------------------------------------------------------------------------------------

// The class the client library matches the master driver by.
inline constexpr const char* kDriversIOKitClassName = "com_tessaril_driver_QSXDriver";

// Properties of the driver and of the media it serves.
inline constexpr const char* kQSXStatusProperty = "com.tessaril.quiescor.status";
inline constexpr const char* kQSXPDBProperty = "PDB";
inline constexpr const char* kQSXPDBNo = "No";
inline constexpr const char* kQSXPDBYes = "Yes";
inline constexpr const char* kQSXPbdProperty = "com.tessaril.quiescor.pbd";
inline constexpr const char* kQSXMasterProperty = "com.tessaril.quiescor.master"; // also the resource name
inline constexpr const char* kQSXCloudProperty = "com.tessaril.quiescor.cloud";
inline constexpr const char* kQSXCloudEnforcedProperty = "com.tessaril.quiescor.cloud.enforced";
inline constexpr const char* kQSXScriptHasRunProperty = "com.tessaril.quiescor.scriptHasRun";
inline constexpr const char* kQSXFirstRunProperty = "com.tessaril.quiescor.firstrun";
inline constexpr const char* kQSXFrozenProperty = "com.tessaril.quiescor.frozen";
inline constexpr const char* kQSXRecognisedProperty = "com.tessaril.quiescor";

// Entries of the status dictionary (kQSXStatusProperty).
inline constexpr const char* kQSXStatusFrozen = "Frozen";
inline constexpr const char* kQSXStatusInMaintenance = "In Maintenance";
inline constexpr const char* kQSXStatusShowIcon = "Show Icon";
inline constexpr const char* kQSXStatusBadgeVolumes = "Badge Volumes";
inline constexpr const char* kQSXStatusRestartOnLogOut = "Restart On Log Out";
inline constexpr const char* kQSXStatusVersion = "Version";
inline constexpr const char* kQSXStatusArdInfoField = "ARD Info Field";
inline constexpr std::uint32_t kQSXStatusVersionValue = 12;

// ---- Methods ---------------------------------------------------------------------------------------

// The record of a direction that carries none.
struct QSXNoRecord { };

template<typename Record> inline constexpr std::uint32_t kQSXRecordSize = sizeof(Record);
template<> inline constexpr std::uint32_t kQSXRecordSize<QSXNoRecord> = 0;

template<QSXClientSelector Selector, std::uint32_t ScalarsIn, typename RecordIn, std::uint32_t ScalarsOut,
    typename RecordOut, bool Served = true>
struct QSXMethod {
    static constexpr QSXClientSelector selector = Selector;
    static constexpr std::uint32_t scalarInputCount = ScalarsIn;
    static constexpr std::uint32_t scalarOutputCount = ScalarsOut;
    using InRecord = RecordIn;
    using OutRecord = RecordOut;
    static constexpr std::uint32_t structureInputSize = kQSXRecordSize<RecordIn>;
    static constexpr std::uint32_t structureOutputSize = kQSXRecordSize<RecordOut>;
    // False for a reserved selector: the table holds no handler for it.
    static constexpr bool served = Served;
};

template<QSXClientSelector Selector>
using QSXReservedMethod = QSXMethod<Selector, 0, QSXNoRecord, 0, QSXNoRecord, false>;

// Every selector of the table, in order. Columns: selector, scalars in, record in, scalars out,
// record out. One method a line:
// clang-format off
using QSXUserClientMethods = std::tuple<
    QSXMethod<kQSXOpenUserClient, 0, QSXNoRecord, 0, QSXNoRecord>,
    QSXMethod<kQSXCloseUserClient, 0, QSXNoRecord, 0, QSXNoRecord>,
    QSXReservedMethod<kQSXReserved2>,
    QSXMethod<kQSXStatus, 1, QSXNoRecord, 1, QSXNoRecord>, // query in, answer out
    QSXMethod<kQSXScheduleRead, 0, QSXNoRecord, 0, QSXSchedule>,
    QSXMethod<kQSXScheduleWrite, 0, QSXSchedule, 0, QSXNoRecord>,
    QSXMethod<kQSXClientPDBRead, 0, QSXNoRecord, 0, QSXData>,
    QSXMethod<kQSXClientPDBStatus, 0, QSXNoRecord, 0, QSXData>,
    QSXMethod<kQSXClientPDBWrite, 0, QSXData, 0, QSXNoRecord>,
    QSXMethod<kQSXClientAuthenticate, 0, QSXAuthRequest, 1, QSXNoRecord>, // 1 out: administrator
    QSXMethod<kQSXSetMaintenance, 0, QSXMaintenance, 0, QSXNoRecord>,
    QSXMethod<kQSXDeactivateAllSchedules, 0, QSXNoRecord, 0, QSXNoRecord>,
    QSXReservedMethod<kQSXReserved12>,
    QSXMethod<kQSXSetRebootForMaintenance, 1, QSXNoRecord, 0, QSXNoRecord>, // answered unsupported
    QSXMethod<kQSXScheduleGet, 1, QSXNoRecord, 0, QSXScheduleItem>,         // index in
    QSXMethod<kQSXScheduleAdd, 0, QSXScheduleItem, 0, QSXNoRecord>,
    QSXMethod<kQSXScheduleEdit, 0, QSXScheduleItem, 0, QSXNoRecord>,
    QSXMethod<kQSXScheduleDelete, 0, QSXScheduleItem, 0, QSXNoRecord>,
    QSXMethod<kQSXScheduleDeleteAll, 0, QSXNoRecord, 0, QSXNoRecord>,
    QSXMethod<kQSXScheduleScriptHasRun, 0, QSXNoRecord, 0, QSXNoRecord>,
    QSXMethod<kQSXGetMaintenance, 0, QSXNoRecord, 0, QSXMaintenance>,
    QSXMethod<kQSXSetFrozen, 0, QSXNoRecord, 0, QSXNoRecord>,
    QSXMethod<kQSXSetThawed, 1, QSXNoRecord, 0, QSXNoRecord>, // restart count in
    QSXMethod<kQSXVolumesRead, 0, QSXNoRecord, 0, QSXVolumeList>,
    QSXMethod<kQSXVolumesStatus, 0, QSXNoRecord, 0, QSXVolumeList>,
    QSXMethod<kQSXVolumeSetState, 0, QSXVolumeEntry, 0, QSXNoRecord>,
    QSXMethod<kQSXUsersGet, 0, QSXNoRecord, 0, QSXUserList>,
    QSXMethod<kQSXUsersReplace, 0, QSXUserList, 0, QSXNoRecord>,
    QSXMethod<kQSXUserEdit, 0, QSXUserEntry, 0, QSXNoRecord>,
    QSXMethod<kQSXUserAdd, 0, QSXUserEntry, 0, QSXNoRecord>,
    QSXMethod<kQSXUserDelete, 0, QSXUserEntry, 0, QSXNoRecord>,
    QSXMethod<kQSXPDBGetStatus, 1, QSXNoRecord, 1, QSXNoRecord>, // value id in, value out
    QSXMethod<kQSXPDBGetValue, 1, QSXNoRecord, 1, QSXNoRecord>,  // value id in, value out
    QSXMethod<kQSXPDBSetValue, 2, QSXNoRecord, 0, QSXNoRecord>,  // value id and value in
    QSXMethod<kQSXKeepvaultsGet, 0, QSXNoRecord, 0, QSXKeepvaultList>,
    QSXMethod<kQSXKeepvaultAdd, 0, QSXKeepvaultEntry, 0, QSXNoRecord>,
    QSXMethod<kQSXKeepvaultResize, 0, QSXKeepvaultEntry, 0, QSXNoRecord>,
    QSXMethod<kQSXKeepvaultDelete, 0, QSXKeepvaultEntry, 0, QSXNoRecord>>;
// clang-format on

template<QSXClientSelector Selector> using QSXMethodOf = std::tuple_element_t<Selector, QSXUserClientMethods>;

// One method's shape as plain numbers, for tables built at compile time and for tests.
struct QSXMethodShape {
    std::uint32_t scalarInputCount;
    std::uint32_t structureInputSize;
    std::uint32_t scalarOutputCount;
    std::uint32_t structureOutputSize;
    bool served;
};

namespace qsx::userclient_detail {

template<typename... Methods> constexpr std::array<QSXMethodShape, sizeof...(Methods)> shapes(std::tuple<Methods...>*)
{
    return { QSXMethodShape { Methods::scalarInputCount, Methods::structureInputSize, Methods::scalarOutputCount,
        Methods::structureOutputSize, Methods::served }... };
}

template<typename... Methods, std::size_t... Index>
constexpr bool inSelectorOrder(std::tuple<Methods...>*, std::index_sequence<Index...>)
{
    return ((static_cast<std::size_t>(Methods::selector) == Index) && ...);
}

} // namespace qsx::userclient_detail

// The shape of every selector, indexed by selector.
inline constexpr std::array<QSXMethodShape, kQSXNumberOfMethods> kQSXMethodShapes
    = qsx::userclient_detail::shapes(static_cast<QSXUserClientMethods*>(nullptr));

// The list holds each selector once, at its own index: QSXMethodOf and the driver's table rely on it.
static_assert(std::tuple_size_v<QSXUserClientMethods> == kQSXNumberOfMethods);
static_assert(qsx::userclient_detail::inSelectorOrder(
    static_cast<QSXUserClientMethods*>(nullptr), std::make_index_sequence<kQSXNumberOfMethods>()));

// The records that cross whole, at the sizes the data file and the callers were built for: a record
// that grows or shrinks changes the wire for every caller already in the field.
static_assert(kQSXMethodShapes[kQSXClientPDBRead].structureOutputSize == 4096);
static_assert(kQSXMethodShapes[kQSXClientPDBWrite].structureInputSize == 4096);
static_assert(kQSXMethodShapes[kQSXScheduleRead].structureOutputSize == 8192);
static_assert(kQSXMethodShapes[kQSXScheduleGet].structureOutputSize == 576);
static_assert(kQSXMethodShapes[kQSXClientAuthenticate].structureInputSize == 160);
static_assert(kQSXMethodShapes[kQSXSetMaintenance].structureInputSize == 16);
static_assert(kQSXMethodShapes[kQSXVolumesRead].structureOutputSize == 4096);
static_assert(kQSXMethodShapes[kQSXVolumeSetState].structureInputSize == 16);
static_assert(kQSXMethodShapes[kQSXUsersGet].structureOutputSize == 4096);
static_assert(kQSXMethodShapes[kQSXUserEdit].structureInputSize == 180);
static_assert(kQSXMethodShapes[kQSXKeepvaultsGet].structureOutputSize == 4096);
static_assert(kQSXMethodShapes[kQSXKeepvaultAdd].structureInputSize == 40);

// The data file on raw media.
#include "QSXDriver.h"

// The error code tells the cases apart: kIOReturnNotFound for the search, kIOReturnInternalError
// for the data block, kIOReturnNotReady for the schedules. No output record is filled, so the
// status must be checked before one is used.
IOReturn com_tessaril_driver_QSXDriver::findPDB() { return kIOReturnNotFound; }
IOReturn com_tessaril_driver_QSXDriver::qsxReadPDB(QSXData*, bool) { return kIOReturnInternalError; }
IOReturn com_tessaril_driver_QSXDriver::qsxWritePDB(const QSXData*) { return kIOReturnInternalError; }
IOReturn com_tessaril_driver_QSXDriver::qsxScheduleRead(QSXSchedule*) { return kIOReturnNotReady; }
IOReturn com_tessaril_driver_QSXDriver::qsxScheduleWrite(const QSXSchedule*) { return kIOReturnNotReady; }
IOReturn com_tessaril_driver_QSXDriver::qsxReadStaticPDB(QSXData*) { return kIOReturnInternalError; }
IOReturn com_tessaril_driver_QSXDriver::getStaticPDB(QSXData*) { return kIOReturnInternalError; }

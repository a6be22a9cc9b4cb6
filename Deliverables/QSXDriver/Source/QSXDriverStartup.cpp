// Start-up of one instance: role, data block, tables, gate, status.
#include "QSXDriver.h"

// Initialisation, start and teardown go to com_tessaril_driver_QSXBlockStorageDriver, and its
// results are passed back unchanged. The static members are one set for all instances, so whatever
// one disk's driver records there is seen by the others.
OSDefineMetaClassAndStructors(com_tessaril_driver_QSXDriver, com_tessaril_driver_QSXBlockStorageDriver);

IOLock* com_tessaril_driver_QSXDriver::m_sSharedVolListLock = nullptr;
// Volatile does not make an increment atomic; instances that start at the same time need an atomic
// operation or a lock to count correctly.
volatile SInt32 com_tessaril_driver_QSXDriver::m_sSharedDriverCount = 0;
UInt32 com_tessaril_driver_QSXDriver::m_sSharedDriverFinished = 0;
// Valid indexes run from 0 to 29, so m_sSharedVolListCount must not pass 30.
SharedVolumeEntry com_tessaril_driver_QSXDriver::m_sSharedVolList[30] = {};
UInt32 com_tessaril_driver_QSXDriver::m_sSharedVolListCount = 0;
volatile UInt64 com_tessaril_driver_QSXDriver::m_startTime = 0;

bool com_tessaril_driver_QSXDriver::init(OSDictionary* properties) { return com_tessaril_driver_QSXBlockStorageDriver::init(properties); }
bool com_tessaril_driver_QSXDriver::handleStart(IOService* provider) { return com_tessaril_driver_QSXBlockStorageDriver::handleStart(provider); }
void com_tessaril_driver_QSXDriver::free() { com_tessaril_driver_QSXBlockStorageDriver::free(); }
// The cast from void* checks nothing: the argument must be a pointer to this very class.
void com_tessaril_driver_QSXDriver::performThreadedStart(void* driver) { static_cast<com_tessaril_driver_QSXDriver*>(driver)->qsxStart(); }
void com_tessaril_driver_QSXDriver::qsxStart() { }
void com_tessaril_driver_QSXDriver::doMasterSetup() { }
void com_tessaril_driver_QSXDriver::doApprenticeSetup() { }
void com_tessaril_driver_QSXDriver::handleMaintenance() { }
IOReturn com_tessaril_driver_QSXDriver::doBootThawedForStuff() { return kIOReturnInternalError; }
void com_tessaril_driver_QSXDriver::publishDefaultStatus() { }
void com_tessaril_driver_QSXDriver::resetSharedState() { }

// Root media and volume discovery.
#include "QSXDriver.h"

// The root search answers kIOReturnNotFound, while arming the discovery and handling a
// notification both answer true. Waiting for volumes returns at once with 0.
IOReturn com_tessaril_driver_QSXDriver::findBSDRoot() { return kIOReturnNotFound; }
// Callers must test for null before they hand the dictionary on.
OSDictionary* com_tessaril_driver_QSXDriver::diskMatching(const char*, char*, int) { return nullptr; }
bool com_tessaril_driver_QSXDriver::volumeNotificationHandler(void*, void*, IOService*, IONotifier*) { return true; }
void com_tessaril_driver_QSXDriver::recordSupportedVolume(IOMedia*) { }
void com_tessaril_driver_QSXDriver::volumeWatchdogFired(OSObject*, IOTimerEventSource*) { }
void com_tessaril_driver_QSXDriver::addRemoveVolumes(QSXData*) { }
void com_tessaril_driver_QSXDriver::addToSharedVolumeList() { }
bool com_tessaril_driver_QSXDriver::armVolumeDiscovery() { return true; }
UInt64 com_tessaril_driver_QSXDriver::waitForVolumes(UInt32) { return 0; }

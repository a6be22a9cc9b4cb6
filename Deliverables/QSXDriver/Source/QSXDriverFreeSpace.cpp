// The free-space build and the Keepvault extents.
#include "QSXDriver.h"

void com_tessaril_driver_QSXDriver::getFreeSpaceFromHFSPlusVolumesV2(FSTVector*) { }
void com_tessaril_driver_QSXDriver::doKeepvaultProcedures(FreezeMeTbl*) { }

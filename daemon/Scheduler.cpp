// The maintenance scheduler: the next window, its start timer, wake event and warning.
#include "daemon/QuiescorDaemon.h"

namespace qsx::quiescord {

void QuiescorDaemon::scheduleMaintenancePeriod() { }
void QuiescorDaemon::unscheduleMaintenancePeriod() { }
void QuiescorDaemon::startMaintenanceTimer() { }
void QuiescorDaemon::stopMaintenanceTimer() { }

} // namespace qsx::quiescord

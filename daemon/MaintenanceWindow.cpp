// The maintenance window after the restart: its run, its end and the refreeze.
#include "daemon/QuiescorDaemon.h"

namespace qsx::quiescord {

void QuiescorDaemon::performMaintenance(const Value&) { }

} // namespace qsx::quiescord

// qsx-qsxcontrol-driver [--bundle PATH] [--timeout SECONDS] STEP...
//
// QSXControl as its program runs it, with a person's actions played from the command line: the same
// script runner as the APFS administration application's qsx-app-driver (its steps and their words
// are described there), started around QSXControl's runApplication instead. Pass
// --bundle "/Applications/Tessaril/QSXControl.app".
#include "hfsplus/legacy-admin-app/views/Application.h"

// The runner calls qsx::app::runApplication; here that name stands for QSXControl's.
#define runApplication runQSXControlApplication
#include "apfs/admin-app/tests/driver/AppDriver.cpp"
#undef runApplication

namespace qsx::app {

int runQSXControlApplication(int argc, char** argv) { return qsx::control::runApplication(argc, argv); }

} // namespace qsx::app

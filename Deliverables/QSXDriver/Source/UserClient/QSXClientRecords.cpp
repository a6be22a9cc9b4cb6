// Selectors 3 to 20: the status query, the data block, the schedules and the maintenance window.
#include "QSXClient.h"
#include "QSXDriver.h"

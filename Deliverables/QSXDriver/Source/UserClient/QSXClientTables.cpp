// Selectors 21 to 37: the freeze state, volumes, users, single values and Keepvaults.
#include "QSXClient.h"
#include "QSXDriver.h"

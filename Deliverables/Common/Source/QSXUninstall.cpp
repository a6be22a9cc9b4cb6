#include "QSXUninstall.h"

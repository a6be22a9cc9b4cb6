#include "QSXClientLib.h"

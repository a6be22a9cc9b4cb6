#include "QSXRestart.h"

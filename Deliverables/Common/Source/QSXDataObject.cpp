#include "QSXDataObject.h"

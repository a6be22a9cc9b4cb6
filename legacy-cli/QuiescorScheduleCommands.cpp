#include "Quiescor.h"

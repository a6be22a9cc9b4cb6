#pragma once
#include "AboutValues.h"

namespace qsx::app {
using qsx::AboutValues;
using qsx::aboutValues;
} // namespace qsx::app

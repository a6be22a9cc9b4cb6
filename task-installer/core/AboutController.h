#pragma once
#include "AboutValues.h"

namespace qsx::tasks {
using qsx::AboutValues;
using qsx::aboutValues;
} // namespace qsx::tasks

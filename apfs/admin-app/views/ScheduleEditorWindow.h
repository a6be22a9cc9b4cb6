#pragma once
// The schedule editor window, opened application-modal by the schedule list.
#include "apfs/admin-app/core/ScheduleEditing.h"

#include <memory>

class QWidget;

namespace qsx::app {

// A launcher whose editor windows are made once, over `parent`, and kept for every later run.
std::unique_ptr<ScheduleEditorLauncher> makeScheduleEditorLauncher(QWidget* parent);

} // namespace qsx::app

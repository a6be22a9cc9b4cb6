#pragma once
// How the schedule list opens the schedule editor: an application-modal window given the record to
// edit, the listed records (for the name and overlap checks and the scripts in use) and the
// authorization for adding and deleting scripts. `done` runs once, later, with the response (1 OK,
// 0 Cancel) and the record as the editor left it.
#include "apfs/admin-app/core/SFAuthorization.h"
#include "platform/core/Value.h"

#include <functional>
#include <memory>
#include <string>

namespace qsx::app {

struct ScheduleEditRequest {
    Dictionary schedule;
    Array schedules;
    std::shared_ptr<SFAuthorization> scriptAuthorization;
    std::string title; // "Add Schedule" or "Edit Schedule", localized
};

class ScheduleEditorLauncher {
public:
    virtual ~ScheduleEditorLauncher() = default;
    virtual void runEditor(const ScheduleEditRequest& request, std::function<void(int response, Dictionary schedule)> done) = 0;
};

} // namespace qsx::app

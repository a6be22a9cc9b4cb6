/*
 * Supplies a launcher that opens no window and returns the request's own schedule with code 0.
 */
#include "admin-app/views/ScheduleEditorWindow.h"

#include "platform/dispatch/Queue.h"

namespace qsx::app {
namespace {

class PendingEditor final : public ScheduleEditorLauncher {
public:
    void runEditor(const ScheduleEditRequest& request, std::function<void(int, Dictionary)> done) override
    {
        // Copies the schedule, because the request reference may be dead when the main queue runs
        // done.
        dispatch::Queue::main().async([schedule = request.schedule, done = std::move(done)] { done(0, schedule); });
    }
};

} // namespace

std::unique_ptr<ScheduleEditorLauncher> makeScheduleEditorLauncher(QWidget*)
{
    return std::make_unique<PendingEditor>();
}

} // namespace qsx::app

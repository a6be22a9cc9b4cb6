/*
 * Turns calls on the RootTasks interface into privileged tasks and brings their outcomes back as
 * plain codes and values. A call fetches the authorization through the stored callback, sends its
 * request, waits for the task to finish and then reads the return code or a result from it. The
 * order matters, since the outcome is read from the task after the wait. The object keeps nothing
 * but the callback between calls.
 */
#include "hfsplus/legacy-admin-app/core/KeepvaultRootTasks.h"

#include "hfsplus/legacy-admin-app/core/PrivilegedTask.h"

namespace qsx::control {

namespace {

class PrivilegedRootTasks final : public RootTasks {
public:
    explicit PrivilegedRootTasks(std::function<AuthorizationOpaqueRef*()> authorization)
        : m_authorization(std::move(authorization))
    {
    }

    std::uint32_t keepvaultTask(QSXPrivilegeCommand command, const Dictionary& entry) override
    {
        // Asked for again at each request, so a reference that changes between calls is picked up.
        AuthorizationRef authorization = m_authorization();
        std::uint32_t sent = 0;
        std::unique_ptr<QSXPrivilegedTask> task;
        if (command == kQSXPrivilegeCommandCreateKeepvault) {
            auto create = std::make_unique<QSXPrivilegedTaskCreateKeepvault>();
            sent = create->createKeepvaultWithAuthorization(authorization, entry);
            task = std::move(create);
        } else if (command == kQSXPrivilegeCommandDeleteKeepvault) {
            auto remove = std::make_unique<QSXPrivilegedTaskDeleteKeepvault>();
            sent = remove->deleteKeepvaultWithAuthorization(authorization, entry);
            // The concrete task is needed for its own send method; afterwards the base pointer
            // lets the three commands share the wait below. Commands other than create and delete
            // are sent as a resize.
            task = std::move(remove);
        } else {
            auto resize = std::make_unique<QSXPrivilegedTaskResizeKeepvault>();
            sent = resize->resizeKeepvaultWithAuthorization(authorization, entry);
            task = std::move(resize);
        }
        // A nonzero code from sending ends the call here, without waiting for the task.
        if (sent != 0)
            return sent;
        task->waitUntilFinished();
        return task->returnCode();
    }

    std::uint32_t getMappings(Array* records) override
    {
        QSXPrivilegedTaskGetMappings task;
        task.getMappingsWithAuthorization(m_authorization());
        task.waitUntilFinished();
        const std::uint32_t code = task.returnCode();
        // *records is written on success only, and a reply without a list gives an empty array. On
        // failure the caller's array stays as it was.
        if (code == kQSXPrivilegeReturnSuccess) {
            const Value* list = task.getResult(kQSXPrivilegeReturnCodeGetMappingKey);
            *records = list && list->array() ? *list->array() : Array {};
        }
        return code;
    }

    std::optional<std::int64_t> doMappings(const Dictionary& request) override
    {
        QSXPrivilegedTaskGetMappings task;
        // The send code and the daemon's mapping result share one return value; nullopt is kept
        // for a reply with no numeric result.
        if (const std::uint32_t sent = task.doMappingsWithAuthorization(m_authorization(), Value(request)); sent != 0)
            return sent;
        task.waitUntilFinished();
        const Value* result = task.getResult(kQSXPrivilegeReturnCodeDoMappingKey);
        if (!result || !result->isNumber())
            return std::nullopt;
        return result->int64Value();
    }

private:
    std::function<AuthorizationOpaqueRef*()> m_authorization;
};

} // namespace

std::unique_ptr<RootTasks> makePrivilegedRootTasks(std::function<AuthorizationOpaqueRef*()> authorization)
{
    return std::make_unique<PrivilegedRootTasks>(std::move(authorization));
}

} // namespace qsx::control

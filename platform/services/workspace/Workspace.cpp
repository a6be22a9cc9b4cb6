#include "platform/services/workspace/WorkspaceBackend.h"

#include "platform/core/BackendSlot.h"
#include "platform/services/workspace/WorkspaceHost.h"

namespace qsx::workspace {

namespace {

// No process of the machine serves the workspace to others: each process has its own host.
BackendSlot<WorkspaceBackend>& slot()
{
    static BackendSlot<WorkspaceBackend> s([] { return std::make_shared<WorkspaceHost>(); });
    return s;
}

} // namespace

void setBackend(std::shared_ptr<WorkspaceBackend> b)
{
    slot().set(std::move(b));
}

std::shared_ptr<WorkspaceBackend> backend()
{
    return slot().get();
}

Result<void> registerApplication(const Application& app)
{
    return backend()->registerApplication(app);
}

std::optional<Application> applicationAtPath(std::string_view path)
{
    return backend()->applicationAtPath(path);
}

std::optional<Application> applicationWithBundleIdentifier(std::string_view bundleIdentifier)
{
    return backend()->applicationWithBundleIdentifier(bundleIdentifier);
}

std::vector<Application> runningApplications()
{
    return backend()->runningApplications();
}

Result<pid_t> launchApplication(std::string_view path)
{
    return backend()->launchApplication(path);
}

bool openURL(const Url& url)
{
    return backend()->openURL(url);
}

void beep()
{
    backend()->beep();
}

QuitResult quitApplication(std::string_view bundleIdentifier)
{
    return backend()->quitApplication(bundleIdentifier);
}

void noteFileSystemChanged(std::string_view path)
{
    backend()->noteFileSystemChanged(path);
}

} // namespace qsx::workspace

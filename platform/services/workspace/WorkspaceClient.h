#pragma once
// The workspace of a booted machine: every call goes to platformd's workspace server
// (WorkspaceProtocol.h), so that the processes of the machine share one registry.
//
// When the server cannot be reached, a call does not pretend it worked: registering and launching give
// the connection's error, a lookup finds nothing, openURL is false, quitApplication answers -609
// "Connection is invalid." (the application was not asked), and beep / noteFileSystemChanged log it.
#include "platform/services/workspace/WorkspaceBackend.h"

#include <memory>

namespace qsx {
class XpcConnection;
}

namespace qsx::workspace {

inline constexpr int kQuitConnectionInvalid = -609;

class WorkspaceClient final : public WorkspaceBackend {
public:
    WorkspaceClient();
    ~WorkspaceClient() override;
    WorkspaceClient(const WorkspaceClient&) = delete;
    WorkspaceClient& operator=(const WorkspaceClient&) = delete;

    Result<void> registerApplication(const Application& app) override;
    std::optional<Application> applicationAtPath(std::string_view path) override;
    std::optional<Application> applicationWithBundleIdentifier(std::string_view bundleIdentifier) override;
    std::optional<Application> applicationNamed(std::string_view name) override;
    std::vector<Application> runningApplications() override;
    Result<pid_t> launchApplication(std::string_view pathOrName) override;
    bool openURL(const Url& url) override;
    void beep() override;
    QuitResult quitApplication(std::string_view bundleIdentifier) override;
    void noteFileSystemChanged(std::string_view path) override;

    // The machine's hooks (root or the machine's owner only): the answer the application gives when
    // asked to quit (errorNumber 0 clears it), and marking it running or not without a program.
    Result<void> scriptQuit(const std::string& bundleIdentifier, const QuitResult& result);
    Result<void> setRunning(const std::string& bundleIdentifier, bool running);
    // Every registered application, in the order of their paths.
    Result<std::vector<Application>> applications();

private:
    std::shared_ptr<XpcConnection> m_connection;
};

} // namespace qsx::workspace

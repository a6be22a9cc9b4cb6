/*
 * Serves the schedule editor's work on the Scripts folder. Listing and checking scripts read the
 * file system directly, while adding and deleting run as privileged tasks that share one
 * authorization reference, made on first use and freed with the object. The add and delete calls
 * block until their task ends and report its return code through the callback. Whether a script
 * may be used depends on its owner, group and mode.
 */
#include "hfsplus/legacy-admin-app/core/ScheduleScripts.h"

#include "hfsplus/legacy-admin-app/core/PrivilegedTask.h"
#include "hfsplus/legacy-admin-app/core/Strings.h"

#include "QSXPrivilegeCommand.h"

#include "platform/core/Files.h"
#include "platform/services/authorization/Authorization.h"
#include "platform/services/workspace/Workspace.h"

#include <algorithm>
#include <cctype>

namespace qsx::control {

namespace {

std::string scriptPath(const std::string& name) { return std::string(kQSXScriptsFolderPath) + "/" + name; }

// A file URL with the characters a URL cannot hold escaped.
std::string fileUrl(const std::string& path, bool folder)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string url = "file://";
    for (unsigned char c : path) {
        if (std::isalnum(c) || std::string_view("/-._~").find(static_cast<char>(c)) != std::string_view::npos) {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += kHex[c >> 4];
            url += kHex[c & 0xF];
        }
    }
    if (folder && url.back() != '/')
        url += '/';
    return url;
}

class DaemonScriptServices final : public ScriptServices {
public:
    explicit DaemonScriptServices(std::shared_ptr<DriverAccess> driver) : m_driver(std::move(driver)) { }
    ~DaemonScriptServices() override
    {
        if (m_auth)
            AuthorizationFree(m_auth, kAuthorizationFlagDefaults);
    }

    // A folder that cannot be listed gives an empty result, the same as a folder without scripts.
    std::vector<ScriptFile> scripts() override
    {
        std::vector<ScriptFile> out;
        auto names = files::listFolder(kQSXScriptsFolderPath);
        if (!names.ok())
            return out;
        for (const std::string& name : names.value()) {
            // Hidden entries such as .DS_Store are not scripts.
            if (name.empty() || name.front() == '.')
                continue;
            auto status = files::status(scriptPath(name));
            if (status.ok() && status.value().isFolder())
                continue;
            // An entry whose status cannot be read is still listed, but as not usable, so the user
            // sees that it exists.
            out.push_back({ name,
                status.ok() && isUsableScript(status.value().uid, status.value().gid, status.value().permissions()) });
        }
        // Compares bytes, so capitals come first: "Zip" sorts before "backup".
        std::sort(out.begin(), out.end(), [](const ScriptFile& a, const ScriptFile& b) { return a.name < b.name; });
        return out;
    }

    // No driver found counts as frozen: nothing may change the folder then.
    bool frozen() override { return m_driver->masterIsFrozen().value_or(true); }

    // Folders and other special files answer false, and so does a path whose status cannot be
    // read.
    bool isFile(const std::string& path) override
    {
        auto status = files::status(path);
        return status.ok() && status.value().type == files::FileType::Regular;
    }

    void addScript(const std::string& path, std::function<void(int)> done) override
    {
        QSXPrivilegedTaskScriptManagement task;
        task.addScriptWithAuthorization(authorization(), Value(path));
        // The wait makes the return code final before it is read. It also means that done runs
        // before this method returns, on the caller's thread, so the caller must be ready for the
        // callback during the call.
        task.waitUntilFinished();
        done(static_cast<int>(task.returnCode()));
    }

    void deleteScript(const std::string& name, std::function<void(int)> done) override
    {
        QSXPrivilegedTaskScriptManagement task;
        // Takes the bare name within the Scripts folder, where addScript takes the full path of
        // the file to bring in.
        task.deleteScriptWithAuthorization(authorization(), Value(name));
        task.waitUntilFinished();
        done(static_cast<int>(task.returnCode()));
    }

    bool reveal(const std::string& name, std::string* error) override
    {
        // Checked first because opening the folder would succeed even when the script itself is
        // gone.
        auto status = files::status(scriptPath(name));
        if (!status.ok()) {
            *error = errorDescription(status.error());
            return false;
        }
        // The file browser shows the Scripts folder; the platform has no call that selects one item.
        if (!workspace::openURL(Url { fileUrl(kQSXScriptsFolderPath, true) })) {
            *error = localized("The Scripts folder could not be shown.");
            return false;
        }
        return true;
    }

private:
    // Empty (no rights) and made at the first script task: each task obtains its own right on it, and
    // the rights obtained serve the later tasks of the same editor.
    AuthorizationRef authorization()
    {
        // A failed creation leaves the reference null, so the next task tries again; the current
        // task is then handed null and its return code tells the outcome.
        if (!m_auth
            && AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &m_auth) != errAuthorizationSuccess)
            m_auth = nullptr;
        return m_auth;
    }

    std::shared_ptr<DriverAccess> m_driver;
    AuthorizationRef m_auth = nullptr;
};

} // namespace

bool isUsableScript(std::uint32_t uid, std::uint32_t gid, std::uint32_t permissions)
{
    // The mode is compared for equality, not tested for bits: 0775 is refused because the group
    // could write, and 0700 is refused too.
    return uid == 0 && gid == 0 && permissions == 0755;
}

std::unique_ptr<ScriptServices> makeDaemonScriptServices(std::shared_ptr<DriverAccess> driver)
{
    return std::make_unique<DaemonScriptServices>(std::move(driver));
}

} // namespace qsx::control

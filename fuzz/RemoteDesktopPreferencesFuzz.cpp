// fuzz-libs: qsxpreferences qsxworkspace qsxcore
// fuzz-sources: apfs/task-installer/core/TaskTemplateMerging.cpp apfs/task-installer/core/RemoteDesktop.cpp apfs/task-installer/core/TaskTemplateScript.cpp
// Remote Desktop's preferences file (its sandboxed container's) as the task installer reads, merges
// and writes it back: the user's own file, in whatever shape Remote Desktop or anyone else left it.
// The merge may only add: a file it wrote reads back as a dictionary whose saved tasks hold every
// APFS template by name, and installing again finds nothing to change and leaves the file as it is.
// The HFS+ merge runs over the result as well.
#include "fuzz/FuzzSupport.h"
#include "apfs/task-installer/core/RemoteDesktop.h"
#include "apfs/task-installer/core/TaskTemplateMerging.h"
#include "platform/core/Bundle.h"
#include "platform/services/workspace/WorkspaceHost.h"

#include <cstdlib>

using namespace qsx;
using namespace qsx::tasks;

namespace {

constexpr const char* kHome = "/Users/fuzz";

std::vector<std::uint8_t> contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

// The installer's bundle (its source resources seen as a bundle's Contents), a home folder, and
// Remote Desktop installed and not running; the APFS templates' names.
const std::vector<std::string>& setUp()
{
    static const std::vector<std::string> names = [] {
        const auto top = std::filesystem::path(__FILE__).parent_path().parent_path();
        const auto bundle = std::filesystem::path(fuzz::Scratch::path()) / "QuiescorTasks.app";
        std::error_code ec;
        std::filesystem::create_directories(bundle, ec);
        std::filesystem::create_directory_symlink(top / "apfs/task-installer/resources", bundle / "Contents", ec);
        Bundle::setMainForTesting(bundle.string());
        ::setenv("HOME", kHome, 1);
        auto host = std::make_shared<workspace::WorkspaceHost>();
        if (!host->registerApplication({ "/Applications/Remote Desktop.app", kARDBundleIdentifier, "Remote Desktop" }))
            fuzz::broken("cannot register Remote Desktop");
        workspace::setBackend(host);
        std::vector<std::string> found;
        auto templates = readPropertyListFile((bundle / "Contents/Resources/QuiescorAPFSTasks.plist").string());
        if (!templates || !templates->array())
            fuzz::broken("the APFS templates cannot be read");
        for (const Value& task : *templates->array())
            if (const Value* name = task.find("name"); name && name->string())
                found.push_back(*name->string());
        return found;
    }();
    return names;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::vector<std::string>& names = setUp();
    const std::string file
        = fuzz::Scratch::path() + std::string(kHome) + std::string(kARDSandboxedPreferencesPath).substr(1);
    fuzz::putFile(file, { data, size });

    TaskInstaller installer(Bundle::main(), [](const ErrorObject&) {});
    InstallerInputs inputs;
    inputs.installAPFS = true;
    inputs.useQSPassword = (size % 2) == 1;
    inputs.passwordForApfs = "pa\"ss$`w\\ord";
    InstallerOutcome outcome;
    if (installer.installQSXTasksForAPFS(inputs, outcome)) {
        const auto written = contents(file);
        auto plist = readPropertyList(std::span<const std::uint8_t>(written));
        if (!plist || !plist->dictionary())
            fuzz::broken("the installer left a preferences file it cannot read");
        const Value* saved = plist->find("SavedTasks");
        if (!saved || !saved->array())
            fuzz::broken("the installer left no saved tasks");
        for (const std::string& name : names) {
            bool held = false;
            for (const Value& task : *saved->array())
                held = held
                    || (task.find("name") && task.find("name")->string() && *task.find("name")->string() == name);
            if (!held)
                fuzz::broken("a template missing from the saved tasks", name);
        }
        InstallerOutcome again;
        if (!installer.installQSXTasksForAPFS(inputs, again) || contents(file) != written)
            fuzz::broken("installing the APFS tasks a second time changed the file");
    }

    InstallerInputs hfs;
    hfs.installHFSPlus = true;
    hfs.username = "admin";
    hfs.password = "pw\"$";
    InstallerOutcome hfsOutcome;
    (void)installer.installQSXTasksForHFSPlus(hfs, hfsOutcome);
    return 0;
}

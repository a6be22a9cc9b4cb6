// fuzz-libs: apfs-common qsxcore
// fuzz-sources: apfs/Deliverables/QSXSecurityPlugin/QSXSecurityPlugin/LockOutText.cpp
// The status-info file as the login window's lock-out screen reads it every second while a maintenance
// window keeps users out: quiescord writes it, but the screen must cope with whatever a damaged or
// foreign file holds. The line it shows is empty unless "status" is a number from 1 to 6, and a line
// that names the update or script shows the file's name as it is, never read as a format.
#include "fuzz/FuzzSupport.h"
#include "apfs/Deliverables/QSXSecurityPlugin/QSXSecurityPlugin/LockOutText.h"
#include "apfs/apfs-common/QSXConstants.h"
#include "platform/core/Bundle.h"

using namespace qsx;

namespace {

// The plug-in's own bundle: its source resources seen as a bundle's Contents.
const Bundle& pluginBundle()
{
    static const Bundle bundle = [] {
        const auto top = std::filesystem::path(__FILE__).parent_path().parent_path();
        const auto folder = std::filesystem::path(fuzz::Scratch::path()) / "QuiescorSecurityPlugin.bundle";
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        std::filesystem::create_directory_symlink(
            top / "apfs/Deliverables/QSXSecurityPlugin/QSXSecurityPlugin/resources", folder / "Contents", ec);
        return Bundle(folder.string());
    }();
    return bundle;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const Bundle& bundle = pluginBundle();
    fuzz::putFile(fuzz::Scratch::path() + kQSXUpdateStatusInfoPath, { data, size });
    const std::string line = securityplugin::currentStatusLine(bundle);

    auto plist = readPropertyList(std::span<const std::uint8_t>(data, size));
    const Value* status = plist ? plist->find("status") : nullptr;
    const bool known = status && status->isNumber() && status->int64Value() >= 1 && status->int64Value() <= 6;
    if (!known) {
        if (!line.empty())
            fuzz::broken("a status line for no status of the six", line);
        return 0;
    }
    if (line.empty())
        fuzz::broken("no status line for a known status");
    const Value* name = plist->find("name");
    const std::int64_t s = status->int64Value();
    if ((s == 2 || s == 3 || s == 6) && name && name->string() && line.find(*name->string()) == std::string::npos)
        fuzz::broken("a status line that does not show the name as it is", line);
    return 0;
}

// fuzz-libs: qsxauthorization
// authd's rules database (/private/var/db/auth.db.plist) as authd reads it when it starts: a damaged or
// hand-edited file decides every right's definition. Whatever the file holds, a caller who is nobody's
// administrator, has no console session and no agent to ask, gets a right without credentials exactly
// when its definition's class is "allow", or it names rules and every one it names is "allow"; a right
// the file does not define is never given so.
#include "fuzz/FuzzSupport.h"
#include "platform/services/authorization/AuthorizationHost.h"

using namespace qsx;
using namespace qsx::authorization;

namespace {

bool allowsEveryone(const Value& definition)
{
    const Value* ruleClass = definition.find("class");
    const std::string text = ruleClass && ruleClass->string() ? *ruleClass->string() : std::string();
    const Value* names = definition.find("rule");
    if (!names || !(text.empty() || text == "rule"))
        return text == "allow";
    if (const auto* one = names->string())
        return *one == "allow";
    const auto* many = names->array();
    if (!many || many->empty())
        return false;
    for (const Value& name : *many)
        if (!name.string() || *name.string() != "allow")
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::putFile(fuzz::Scratch::path() + kRightsDatabasePath, { data, size });
    auto accounts = std::make_shared<StaticAccounts>();
    accounts->addUser("eve", 501, "eve-pass", {});
    accounts->addUser("ada", 502, "ada-pass", { "admin" });
    auto host = std::make_shared<AuthorizationHost>(accounts);
    auto eve = host->connect({ 501, 4242, std::nullopt });
    Handle handle = 0;
    if (eve->create({}, {}, kAuthorizationFlagDefaults, &handle) != errAuthorizationSuccess)
        fuzz::broken("a reference cannot be made");

    std::vector<std::string> names { kConsoleLoginRight, "com.tessaril.apfs.quiescor.thaw", "system.privilege.admin" };
    if (auto plist = readPropertyList(std::span<const std::uint8_t>(data, size)))
        if (const Value* rights = plist->find("rights"); rights && rights->dictionary())
            for (const auto& [name, definition] : *rights->dictionary())
                if (!name.empty() && names.size() < 24)
                    names.push_back(name);
    for (const std::string& name : names) {
        AuthorizationRights granted;
        const OSStatus status = eve->copyRights(handle, { AuthorizationItem { name, {}, 0 } }, {},
            kAuthorizationFlagExtendRights | kAuthorizationFlagInteractionAllowed, &granted);
        Value definition;
        const bool defined = eve->rightGet(name, &definition) == errAuthorizationSuccess;
        const bool allowed = defined && allowsEveryone(definition);
        if ((status == errAuthorizationSuccess) != allowed)
            fuzz::broken(allowed ? "a right allowed to everyone was refused" : "a right was given without credentials", name);
    }
    (void)eve->free(handle, kAuthorizationFlagDefaults);
    return 0;
}

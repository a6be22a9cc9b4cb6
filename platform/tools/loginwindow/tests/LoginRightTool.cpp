// qsx-login-right MECHANISM...: puts the mechanisms, in the order given, into the console login right
// just before its "loginwindow:login" entry. Run as root inside a machine (authd lets root write the
// rights). Exits 0 when the right was written, 1 otherwise.
#include "platform/services/authorization/Authorization.h"

#include <algorithm>
#include <cstdio>

using namespace qsx;

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: qsx-login-right MECHANISM...\n");
        return 1;
    }
    constexpr const char* kRight = "system.login.console";
    Value definition;
    if (OSStatus s = AuthorizationRightGet(kRight, &definition); s != 0 || !definition.find("mechanisms")
        || !definition.find("mechanisms")->array()) {
        std::fprintf(stderr, "qsx-login-right: cannot read %s (%d)\n", kRight, s);
        return 1;
    }
    Array mechanisms = *definition.find("mechanisms")->array();
    auto at = std::find(mechanisms.begin(), mechanisms.end(), Value("loginwindow:login"));
    for (int i = 1; i < argc; ++i)
        at = std::next(mechanisms.insert(at, Value(argv[i])));
    (*definition.dictionary())["mechanisms"] = Value(std::move(mechanisms));
    AuthorizationRef ref = nullptr;
    if (OSStatus s = AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &ref); s != 0) {
        std::fprintf(stderr, "qsx-login-right: AuthorizationCreate: %d\n", s);
        return 1;
    }
    const OSStatus s = AuthorizationRightSet(ref, kRight, definition);
    AuthorizationFree(ref, kAuthorizationFlagDefaults);
    if (s != 0) {
        std::fprintf(stderr, "qsx-login-right: AuthorizationRightSet: %d\n", s);
        return 1;
    }
    return 0;
}

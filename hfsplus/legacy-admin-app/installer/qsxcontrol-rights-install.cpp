// qsxcontrol-rights-install FSROOT: run by `machine install` on an HFS+ machine's volume (mounted at
// FSROOT, the machine down). Adds the rights of QSXControl's root tasks that the machine's rights
// database lacks, so that the application's first launch does not ask an administrator to register
// them one by one; rights already there are left as they are.
#include "hfsplus/legacy-admin-app/core/Rights.h"

#include "platform/services/authorization/AuthorizationHost.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: qsxcontrol-rights-install FSROOT\n");
        return 64;
    }
    const std::string database = std::string(argv[1]) + qsx::authorization::kRightsDatabasePath;
    auto added = qsx::control::addLegacyRightsToDatabaseFile(database);
    if (!added) {
        std::fprintf(stderr, "qsxcontrol-rights-install: %s\n", added.error().localizedDescription().c_str());
        return 1;
    }
    return 0;
}

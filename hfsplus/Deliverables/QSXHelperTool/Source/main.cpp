#include "hfsplus/Deliverables/QSXHelperTool/Source/QSXMountKeepvaults.h"
#include "hfsplus/Deliverables/QSXHelperTool/Source/QSXPrivilegedConnection.h"

#include "platform/core/Process.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    qsx::makeProcessNonDumpable();
    const int status = argc == 2 && std::strcmp(argv[1], qsx::helperd::kQSXMountKeepvaultsArgument) == 0
        ? qsx::helperd::QSXMountKeepvaultsAtBoot()
        : qsx::helperd::QSXHelperToolRun();
    // A worker may still be inside a task routine's child wait when the loop ends; nothing is left to
    // write, so the statics are not torn down under it.
    std::fflush(nullptr);
    std::_Exit(status);
}

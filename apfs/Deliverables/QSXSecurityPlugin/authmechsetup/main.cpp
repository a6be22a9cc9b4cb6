// authmechsetup: puts the login-window maintenance mechanism into the console login right. It takes no
// arguments and prints nothing; its exit status is 0 whatever happened, so that the installation that
// runs it never stops on it (a right it cannot change is left as it was).
#include "QSXMaintenanceMechanism.h"
#include "platform/core/Process.h"

int main()
{
    qsx::makeProcessNonDumpable();
    qsx::insertMaintenanceMechanism();
    return 0;
}

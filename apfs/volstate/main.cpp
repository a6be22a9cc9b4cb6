// volstate: exit status 1 when an internal data volume is frozen or waiting to become thawed, 0
// otherwise. Prints nothing and takes no arguments; failures go to the default log.
#include "apfs/volstate/VolumeState.h"
#include "platform/core/Process.h"

int main()
{
    qsx::makeProcessNonDumpable();
    return qsx::volstate::volstateMain();
}

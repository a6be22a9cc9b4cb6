// Quiescor Mac, the administration application.
#include "apfs/admin-app/views/Application.h"
#include "platform/core/Process.h"

int main(int argc, char** argv)
{
    qsx::makeProcessNonDumpable();
    return qsx::app::runApplication(argc, argv);
}

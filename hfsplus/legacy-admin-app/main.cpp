// QSXControl, the HFS+ generation's administration application.
#include "hfsplus/legacy-admin-app/views/Application.h"
#include "platform/core/Process.h"

int main(int argc, char** argv)
{
    qsx::makeProcessNonDumpable();
    return qsx::control::runApplication(argc, argv);
}

// Quiescor Mac, the administration application.
#include "apfs/admin-app/views/Application.h"

int main(int argc, char** argv)
{
    return qsx::app::runApplication(argc, argv);
}

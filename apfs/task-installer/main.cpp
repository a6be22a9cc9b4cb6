// QuiescorTasks: puts the product's Remote Desktop tasks into Remote Desktop's saved tasks.
#include "apfs/task-installer/views/Application.h"
#include "platform/core/Process.h"

int main(int argc, char** argv)
{
    qsx::makeProcessNonDumpable();
    return qsx::tasks::runApplication(argc, argv);
}

// QuiescorTasks: puts the product's Remote Desktop tasks into Remote Desktop's saved tasks.
#include "apfs/task-installer/views/Application.h"

int main(int argc, char** argv)
{
    return qsx::tasks::runApplication(argc, argv);
}

// quiescor: administers an HFS+ computer's freeze from scripts.
#include "Quiescor.h"
#include "platform/core/Process.h"

int main(int argc, char** argv)
{
    qsx::makeProcessNonDumpable();
    return quiescor::processCommandLine(argc, argv);
}

// The softwareupdate stand-in: records each call and answers as the machine's tool script says.
#include "platform/tools/common/ToolStandIn.h"

int main(int argc, char** argv)
{
    return qsx::tools::runStandIn("softwareupdate", argc, argv);
}

// A stand-in for the tests of the stand-in framework: answers from its script, and otherwise runs a
// built-in behaviour that shows it ran (prints its arguments, exits 3).
#include "platform/tools/common/ToolStandIn.h"

#include <cstdio>

int main(int argc, char** argv)
{
    return qsx::tools::runStandIn("example", argc, argv, [](const qsx::tools::StandInCall& call) {
        std::printf("built-in");
        for (const auto& a : call.arguments)
            std::printf(" %s", a.c_str());
        std::printf("\n");
        return 3;
    });
}

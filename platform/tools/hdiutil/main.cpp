// hdiutil: the disk-image tool of a simulated Mac (Hdiutil.h says what it does). As every tool stand-in
// it records its calls and answers from the machine's tool script when one says so.
#include "platform/tools/common/ToolStandIn.h"
#include "platform/tools/hdiutil/Hdiutil.h"

#include <cstdio>

int main(int argc, char** argv)
{
    return qsx::tools::runStandIn("hdiutil", argc, argv, [](const qsx::tools::StandInCall& call) {
        qsx::hdiutil::Output output;
        const int status = qsx::hdiutil::run(call.arguments, output);
        std::fwrite(output.out.data(), 1, output.out.size(), stdout);
        std::fwrite(output.err.data(), 1, output.err.size(), stderr);
        return status;
    });
}

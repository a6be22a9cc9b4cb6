// fuzz-libs: qsxtoolstandin
// A tool stand-in's script as the stand-in reads it (any property list in the machine's state folder).
// The stand-in answers from a script only after validateToolScript accepts it and then reaches into it
// without further checks, so what passes must be a script setToolScript stores and that, read back
// from its file, passes again.
#include "fuzz/FuzzSupport.h"
#include "platform/tools/common/ToolStandIn.h"

using namespace qsx;
using namespace qsx::tools;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto script = readPropertyList(std::span<const std::uint8_t>(data, size));
    if (!script || !validateToolScript(*script))
        return 0;
    const std::string& state = fuzz::Scratch::path();
    // A script that cannot be written as XML (a NUL in a string, a date XML cannot spell) is refused.
    if (!setToolScript(state, "fuzz", *script))
        return 0;
    auto stored = readPropertyListFile(toolScriptPath(state, "fuzz"));
    if (!stored)
        fuzz::broken("a stored script cannot be read back");
    if (auto valid = validateToolScript(*stored); !valid)
        fuzz::broken("a stored script no longer passes", valid.error().localizedDescription());
    return 0;
}

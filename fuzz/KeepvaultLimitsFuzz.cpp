// fuzz-libs: QSXCommon
// What the Keepvault resize reads from hdiutil resize -limits -plist: the tool's standard output, any
// bytes at all, of which only the "content-min-length" of a dictionary is taken. Whatever it printed
// must end in nil or in that very value, never in a crash or in a value the output does not hold.
#include "fuzz/FuzzSupport.h"
#include "QSXKeepvaultTasks.h"

using namespace qsx;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view output = fuzz::text({ data, size });
    const Value minimum = contentMinLengthOf(output);
    auto plist = readPropertyList(output);
    const Value* held = plist && plist->dictionary() ? plist->find("content-min-length") : nullptr;
    if (minimum.isNil() != (held == nullptr))
        fuzz::broken("a minimum where the output holds none, or none where it holds one", minimum.description());
    if (held && !(minimum == *held))
        fuzz::broken("a minimum other than the output's", minimum.description());
    return 0;
}

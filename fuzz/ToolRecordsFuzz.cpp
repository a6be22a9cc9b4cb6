// fuzz-libs: qsxtoolstandin
// A tool stand-in's records file, as readToolRecords reads it. Every call of a stand-in appends to it,
// whoever makes the call, so a record may be torn, foreign or hostile: the reader answers the whole
// records it finds, each as it was stored.
#include "fuzz/FuzzSupport.h"
#include "platform/tools/common/ToolStandIn.h"

using namespace qsx;
using namespace qsx::tools;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string& state = fuzz::Scratch::path();
    fuzz::putFile(toolRecordsPath(state, "fuzz"), { data, size });
    auto records = readToolRecords(state, "fuzz");
    if (!records)
        fuzz::broken("a records file that exists cannot be read", records.error().localizedDescription());
    for (const ToolRecord& r : *records) {
        if (!r.value.isDictionary())
            fuzz::broken("a record that is not a dictionary was read");
        const Value* arguments = r.value.find("arguments");
        std::size_t strings = 0;
        if (arguments && arguments->array())
            for (const Value& a : *arguments->array())
                strings += a.string() ? 1 : 0;
        if (r.arguments.size() != strings)
            fuzz::broken("a record's arguments are not the strings it holds");
    }
    return 0;
}

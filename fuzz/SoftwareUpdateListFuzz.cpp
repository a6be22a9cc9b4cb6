// fuzz-libs: qsxcore
// fuzz-sources: apfs/daemon/SoftwareUpdateParser.cpp
// The listing of softwareupdate --list, as the daemon reads it with parseUpdateListData. The tool's
// output decides which updates are installed as root, so whatever it prints must end in a list of
// whole entries (a name and a title, each one line of text, and a boolean), never in a crash or a
// walk that does not end.
#include "fuzz/FuzzSupport.h"
#include "apfs/daemon/SoftwareUpdate.h"

#include <algorithm>

using namespace qsx;
using namespace qsx::quiescord;

namespace {

bool oneLineOfText(const Value* v)
{
    return v && v->string() && !v->string()->empty() && v->string()->find_first_of("\r\n") == std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const Data input(data, data + size);
    const Array entries = SoftwareUpdateListOperation::parseUpdateListData(input);
    // Every entry starts at a marker of its own, and a marker takes two bytes.
    if (entries.size() > size / 2)
        fuzz::broken("more entries than the text has markers");
    for (const Value& e : entries) {
        if (!e.isDictionary() || e.dictionary()->size() != 3)
            fuzz::broken("an entry is not a dictionary of three keys", e.description());
        if (!oneLineOfText(e.find(kSoftwareUpdateNameKey)) || !oneLineOfText(e.find(kSoftwareUpdateDisplayNameKey)))
            fuzz::broken("an entry's name or title is not one line of text", e.description());
        const Value* restart = e.find(kSoftwareUpdateRequiresRestartKey);
        if (!restart || !restart->isBoolean())
            fuzz::broken("an entry's restart flag is not a boolean", e.description());
    }
    if (SoftwareUpdateListOperation::parseUpdateListData(input) != entries)
        fuzz::broken("the same listing read twice gave two answers");
    return 0;
}

// fuzz-libs: qsxlaunchd
// The hand-over text launchd leaves in a job's environment, as checkIn() reads it. A job trusts every
// entry it decodes to name one descriptor above the standard ones, of a known kind, under a name without
// separators; what decodes must write back to text that decodes to the same entries.
#include "fuzz/FuzzSupport.h"
#include "platform/services/launchd/Launchd.h"

#include <set>

using namespace qsx;
using namespace qsx::launchd;

namespace {

bool same(const std::vector<HandOverEntry>& a, const std::vector<HandOverEntry>& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].kind != b[i].kind || a[i].name != b[i].name || a[i].fd != b[i].fd)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The environment cannot hold a NUL: what follows one never reaches the job.
    std::string text(fuzz::text({ data, size }));
    text = text.substr(0, text.find('\0'));
    auto entries = decodeHandOver(text);
    if (!entries)
        return 0;
    std::set<int> seen;
    for (const auto& e : *entries) {
        if (e.kind != 'M' && e.kind != 'S')
            fuzz::broken("an entry of an unknown kind was accepted");
        if (e.fd < 3 || !seen.insert(e.fd).second)
            fuzz::broken("a standard or repeated descriptor was accepted", std::to_string(e.fd));
        if (e.name.empty() || e.name.find_first_of("\t\n") != std::string::npos)
            fuzz::broken("a name that is empty or holds a separator was accepted", e.name);
    }
    auto again = decodeHandOver(encodeHandOver(*entries));
    if (!again || !same(*again, *entries))
        fuzz::broken("the written hand-over does not read back as the same entries");
    return 0;
}

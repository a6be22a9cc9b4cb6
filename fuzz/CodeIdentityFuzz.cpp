// fuzz-libs: qsxipc
// The identity an executable declares (its ELF image, as declaredIdentityFromElfImage reads it) and the
// requirement text a product trusts peers by. Every offset and size in an image is the image's own
// claim, so the parser must stay inside the bytes; an identity it finds is what decides trust, so it
// must be printable text of a sane length. The same bytes are also read as a requirement, which must
// name a team a known identity can match.
#include "fuzz/FuzzSupport.h"
#include "platform/ipc/CodeIdentity.h"

#include <cstring>
#include <memory>

using namespace qsx;
using namespace qsx::ipc;

namespace {

bool printable(const std::string& s)
{
    if (s.empty() || s.size() > 255)
        return false;
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // An image of exactly the input's size, so that a read past its end is caught.
    auto image = std::make_unique<std::uint8_t[]>(size ? size : 1);
    if (size)
        std::memcpy(image.get(), data, size);
    auto identity = declaredIdentityFromElfImage({ image.get(), size });
    if (identity) {
        if (!printable(identity->identifier) || !printable(identity->teamId))
            fuzz::broken("an identity that is not printable text was read", identity->description());
        if (!identity->known())
            fuzz::broken("a note was read as an unknown identity");
    }

    auto requirement = CodeRequirement::compile(fuzz::text({ data, size }));
    if (!requirement)
        return 0;
    if (requirement->teamId().empty())
        fuzz::broken("a requirement without a team was compiled");
    CodeIdentity unknown;
    if (requirement->isSatisfiedBy(unknown))
        fuzz::broken("the unknown identity satisfies a requirement", requirement->teamId());
    CodeIdentity ofTeam { "com.example.peer", requirement->teamId(), {} };
    if (!requirement->isSatisfiedBy(ofTeam))
        fuzz::broken("an identity of the required team does not satisfy the requirement", requirement->teamId());
    return 0;
}

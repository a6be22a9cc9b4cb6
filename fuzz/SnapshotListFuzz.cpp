// fuzz-libs: qsxdisk
// A buffer filled by fs_snapshot_list, as product code decodes it with parseSnapshotList. The buffer's
// entries carry their own lengths and offsets, so a damaged or hostile listing must never make the
// decoder read outside the buffer or outside the entry that holds a field.
// Input: byte 0 picks the attributes asked for (bit 0 name, bit 1 creation time, bit 2 returned
// attributes), byte 1 the entry count (0-255), then the buffer.
#include "fuzz/FuzzSupport.h"
#include "platform/services/disk/Snapshots.h"

#include <cstring>
#include <memory>

using namespace qsx;
using namespace qsx::disk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    AttrList attrs;
    if (data[0] & 1)
        attrs.commonattr |= ATTR_CMN_NAME;
    if (data[0] & 2)
        attrs.commonattr |= ATTR_CMN_CRTIME;
    if (data[0] & 4)
        attrs.commonattr |= ATTR_CMN_RETURNED_ATTRS;
    const int count = data[1];
    // A buffer of exactly the listing's size, so that a read past its end is caught.
    const std::size_t length = size - 2;
    auto buffer = std::make_unique<std::uint8_t[]>(length);
    if (length)
        std::memcpy(buffer.get(), data + 2, length);
    auto entries = parseSnapshotList(attrs, buffer.get(), length, count);
    if (entries.size() > static_cast<std::size_t>(count))
        fuzz::broken("more entries were decoded than the listing holds");
    for (const auto& e : entries) {
        if (e.name && e.name->size() >= length)
            fuzz::broken("a name longer than the listing was decoded");
        if (e.name && !(attrs.commonattr & ATTR_CMN_NAME))
            fuzz::broken("a name was decoded that was not asked for");
        if (e.created && !(attrs.commonattr & ATTR_CMN_CRTIME))
            fuzz::broken("a creation time was decoded that was not asked for");
    }
    return 0;
}

// fuzz-libs: qsxdisk
// The disk world's records file (state/disk/disk.plist) as every process serving a machine loads it
// before a change: a damaged file must never read as an empty world, which the next change would save
// over every volume and snapshot record. A file that reads must be a dictionary with its Containers and
// Volumes, and what it reads as must write back as a file that reads as the same world: saved twice
// over, the bytes agree.
#include "fuzz/FuzzSupport.h"
#include "platform/services/disk/DiskStateStore.h"

using namespace qsx;
using namespace qsx::disk;

namespace {

std::vector<std::uint8_t> contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

Result<DiskState> loadFrom(const DiskStateStore& store)
{
    auto lock = store.lock();
    if (!lock)
        fuzz::broken("the disk world cannot be locked");
    return store.load();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string base = fuzz::Scratch::path() + "/state";
    const DiskStateStore given(base + "/disk"), first(base + "/first"), second(base + "/second");
    for (const auto* store : { &given, &first, &second })
        std::filesystem::create_directories(store->directory());
    fuzz::putFile(given.file(), { data, size });

    auto state = loadFrom(given);
    if (!state)
        return 0;
    auto plist = readPropertyList(std::span<const std::uint8_t>(data, size));
    const Value* containers = plist ? plist->find("Containers") : nullptr;
    const Value* volumes = plist ? plist->find("Volumes") : nullptr;
    if (!containers || !containers->array() || !volumes || !volumes->array())
        fuzz::broken("a file without its containers and volumes read as a disk world");

    if (!first.save(*state))
        return 0;
    auto again = loadFrom(first);
    if (!again)
        fuzz::broken("a disk world as saved does not read back");
    if (!second.save(*again))
        fuzz::broken("a disk world read back cannot be saved");
    if (contents(first.file()) != contents(second.file()))
        fuzz::broken("a disk world saved, read and saved again changed");
    return 0;
}

// hfsmount [--read-only] [--partition N] <image> <mountpoint>: serves the HFS+ volume of a disk image
// (the whole image, or partition N of its partition map) at a host folder, in the foreground, until
// SIGTERM or SIGINT arrives or the folder is unmounted. Exits 0 after a clean unmount; 1 on any error,
// with the reason on standard error.
#include "platform/core/Errors.h"
#include "platform/hfs/BlockDevice.h"
#include "platform/hfs/PartitionMap.h"
#include "platform/hfs/Volume.h"
#include "platform/hfs/fuse/FuseServer.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int fail(const std::string& what, const qsx::ErrorObject& error)
{
    std::fprintf(stderr, "hfsmount: %s: %s\n", what.c_str(), qsx::errorDescription(error).c_str());
    return 1;
}

int usage()
{
    std::fprintf(stderr, "usage: hfsmount [--read-only] [--partition N] <image> <mountpoint>\n");
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    using namespace qsx::hfs;
    bool readOnly = false;
    std::uint32_t partition = 0;
    std::vector<std::string> operands;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--read-only") {
            readOnly = true;
        } else if (a == "--partition" && i + 1 < argc) {
            char* end = nullptr;
            const unsigned long n = std::strtoul(argv[++i], &end, 10);
            if (!end || *end != '\0' || n == 0 || n > 0xFFFFFFFFul)
                return usage();
            partition = static_cast<std::uint32_t>(n);
        } else if (!a.empty() && a[0] == '-') {
            return usage();
        } else {
            operands.push_back(a);
        }
    }
    if (operands.size() != 2)
        return usage();
    const std::string& image = operands[0];
    const std::string& mountPoint = operands[1];

    auto device = openImageFile(image, !readOnly);
    if (!device)
        return fail(image, device.error());
    if (partition != 0) {
        auto map = readPartitionMap(**device);
        if (!map)
            return fail(image, map.error());
        const Partition* found = nullptr;
        for (const auto& p : map->partitions)
            if (p.index == partition)
                found = &p;
        if (!found)
            return fail(image, qsx::posixError(qsx::DarwinErrno::kENOENT, "no partition " + std::to_string(partition)));
        device = openImageFile(image, !readOnly, found->offset, found->size);
        if (!device)
            return fail(image, device.error());
    }
    auto volume = Volume::open(**device, !readOnly);
    if (!volume)
        return fail(image, volume.error());

    FuseMountOptions options;
    options.readOnly = readOnly;
    if (auto served = FuseServer::run(**volume, mountPoint, options); !served)
        return fail(mountPoint, served.error());
    return 0;
}

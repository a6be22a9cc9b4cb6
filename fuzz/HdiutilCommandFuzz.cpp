// fuzz-libs: qsxhdiutil qsxhdixwire qsxcore
// hdiutil's command line and the answers it reads from the kernel's disk-image controller, as any caller
// or kernel could give them. The input is split at NULs into arguments. Whatever the parser accepts must
// hold together (a size that is one, a mode of permission bits, one operand); the kernel's answers and
// the names of disks decode only into what their encoders make.
#include "fuzz/FuzzSupport.h"
#include "platform/kerneld/HDIXProtocol.h"
#include "platform/tools/hdiutil/HdiutilCommand.h"

using namespace qsx;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text = fuzz::text({ data, size });
    std::vector<std::string> arguments;
    for (std::size_t at = 0; at <= text.size() && arguments.size() < 64;) {
        const std::size_t end = std::min(text.find('\0', at), text.size());
        arguments.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    auto parsed = hdiutil::parseCommand(arguments);
    if (auto* command = std::get_if<hdiutil::Command>(&parsed)) {
        if (auto* create = std::get_if<hdiutil::CreateCommand>(&command->action)) {
            if (create->size == 0 || create->size >= (1ull << 63) || create->mode > 07777 || create->image.empty())
                fuzz::broken("create accepted what it cannot make");
        }
        if (auto* resize = std::get_if<hdiutil::ResizeCommand>(&command->action); resize && resize->limits == resize->size.has_value())
            fuzz::broken("resize accepted both -limits and -size, or neither");
    } else {
        (void)hdiutil::usage(std::get<hdiutil::ParseError>(parsed).verb);
    }
    for (const std::string& argument : arguments)
        (void)hdiutil::parseSize(argument);

    const std::span<const std::uint8_t> bytes(data, size);
    if (auto reply = hdix::decodeAttachReply(bytes)) {
        const std::string again = hdix::encodeAttachReply(*reply);
        if (again != text)
            fuzz::broken("an attach reply does not encode back to its bytes");
    }
    if (auto path = hdix::canonicalMachinePath(bytes)) {
        if (path->empty() || (*path)[0] != '/' || path->find("/../") != std::string::npos || path->find("//") != std::string::npos
            || path->ends_with("/..") || (path->size() > 1 && path->back() == '/'))
            fuzz::broken("a canonical path is not canonical", *path);
        auto twice = hdix::canonicalMachinePath({ reinterpret_cast<const std::uint8_t*>(path->data()), path->size() });
        if (!twice || *twice != *path)
            fuzz::broken("a canonical path changes when made canonical again", *path);
    }
    if (auto disk = hdix::wholeDiskName(text); disk && !disk->starts_with("disk"))
        fuzz::broken("a disk name that does not name a disk", *disk);
    return 0;
}

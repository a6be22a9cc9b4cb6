/*
 * Carries one hdiutil command line from its arguments to its exit status. run parses the
 * arguments, and std::visit passes the command to create, attach, detach or resize. create and
 * resize work on the image file itself, while attach and detach each send one request to the
 * kernel through callController. These four append to the caller's Output, and when one of them
 * fails it returns through failed, which writes the error line and gives status 1.
 */
#include "platform/tools/hdiutil/Hdiutil.h"

#include "platform/core/Errors.h"
#include "platform/core/PropertyList.h"
#include "platform/iokit/IOKitLib.h"
#include "platform/kerneld/HDIXProtocol.h"
#include "platform/tools/hdiutil/DiskImage.h"
#include "platform/tools/hdiutil/HdiutilCommand.h"

#include <unistd.h>

#include <cstdio>

namespace qsx::hdiutil {

namespace {

// Takes the most specific text there is: the debug description, then the text of a POSIX code,
// then the general description.
std::string reasonOf(const ErrorObject& error)
{
    if (const Value* debug = find(error.userInfo, kDebugDescriptionErrorKey); debug && debug->string())
        return *debug->string();
    // The code is a Darwin number, and some of those differ from the host's (ENOTEMPTY is 66 on
    // Darwin, 39 on Linux), so the host's strerror could name another error.
    if (error.domain == kPOSIXErrorDomain)
        return darwinStrerror(static_cast<int>(error.code));
    return error.localizedDescription();
}

std::string kernelReason(IOReturn status)
{
    switch (status) {
    case kIOReturnNotPrivileged:
        return "Permission denied: only root attaches and detaches disk images";
    case kIOReturnNotFound:
        return "No such file or directory";
    case kIOReturnBusy:
        return "Resource busy";
    case kIOReturnUnsupported:
        return "no mountable file systems";
    case kIOReturnBadArgument:
        return "Invalid argument";
    case kIOReturnTimeout:
        return "the disk did not appear in time";
    case kIOReturnNoDevice:
        return "the kernel cannot be reached";
    default: {
        char text[48];
        std::snprintf(text, sizeof text, "the kernel answered 0x%08x", static_cast<unsigned>(status));
        return text;
    }
    }
}

// The path as the machine sees it: relative ones from the current folder.
std::string absolute(const std::string& path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    std::string cwd(4096, '\0');
    // getcwd fails when the folder is gone or its path does not fit the buffer; the path is then
    // taken from the root.
    if (!::getcwd(cwd.data(), cwd.size()))
        return "/" + path;
    // The string still has all 4096 characters, so it is cut at the NUL getcwd wrote; otherwise
    // the path added next would follow the padding.
    cwd.resize(std::char_traits<char>::length(cwd.c_str()));
    // In "/tmp", "a.dmg" becomes "/tmp/a.dmg"; at the root the separator is left out, or the
    // result would start with two slashes.
    return cwd == "/" ? "/" + path : cwd + "/" + path;
}

// Calls one method of the disk-image controller's user client; the status, and the structure it gave.
IOReturn callController(std::uint32_t selector, std::uint64_t flags, const std::string& input, std::string& output)
{
    io_service_t service = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching(hdix::kControllerClass));
    if (service == MACH_PORT_NULL)
        return kIOReturnNoDevice;
    io_connect_t connect = MACH_PORT_NULL;
    IOReturn status = IOServiceOpen(service, mach_task_self(), 0, &connect);
    // The service is released before the status is looked at, so the early return below does not
    // leak it.
    IOObjectRelease(service);
    if (status != kIOReturnSuccess)
        return status;
    // outputSize goes in as the room in the buffer and comes back as the length of the reply, so
    // the buffer must have its full size before the call.
    output.assign(hdix::kHDIXMaxReply, '\0');
    std::size_t outputSize = output.size();
    std::uint32_t scalarsOut = 0;
    status = IOConnectCallMethod(connect, selector, &flags, 1, input.data(), input.size(), nullptr, &scalarsOut,
        output.data(), &outputSize);
    IOServiceClose(connect);
    IOObjectRelease(connect);
    // After a failure the caller gets an empty reply. After a success the padding is cut off, and
    // min keeps a reported length from growing the string past the buffer.
    output.resize(status == kIOReturnSuccess ? std::min(outputSize, output.size()) : 0);
    return status;
}

int failed(Output& output, const std::string& verb, const std::string& reason)
{
    output.err += "hdiutil: " + verb + ": " + reason + "\n";
    return 1;
}

int create(const Command& command, const CreateCommand& c, Output& output)
{
    // The parser takes any -fs name, so it is checked here, before createImage touches a file. The
    // comparison is exact: "hfs+" is refused.
    if (c.fileSystem != "HFS+")
        return failed(output, command.verb, "the file system " + c.fileSystem + " is not supported; HFS+ is");
    NewImage image;
    image.path = c.image;
    image.size = c.size;
    image.volumeName = c.volumeName;
    image.rootOwner = c.uid.value_or(::geteuid());
    image.rootGroup = c.gid.value_or(::getegid());
    image.rootMode = c.mode;
    image.overwrite = c.overwrite;
    if (auto made = createImage(image); !made)
        return failed(output, command.verb, reasonOf(made.error()));
    // c.image already has its extension, so a create of "lab1" reports the path ending in
    // "lab1.dmg".
    if (!command.quiet)
        output.out += "created: " + absolute(c.image) + "\n";
    return 0;
}

int attach(const Command& command, const AttachCommand& c, Output& output)
{
    std::uint64_t flags = 0;
    if (c.ignoreOwners)
        flags |= hdix::kHDIXAttachIgnoreOwners;
    if (c.noBrowse)
        flags |= hdix::kHDIXAttachNoBrowse;
    std::string reply;
    // The kernel does not share this process's current folder, so it gets the full path; the error
    // message keeps the path as it was typed.
    const IOReturn status = callController(hdix::kHDIXAttach, flags, absolute(c.image), reply);
    if (status != kIOReturnSuccess)
        return failed(output, command.verb, c.image + ": " + kernelReason(status));
    auto attached = hdix::decodeAttachReply({ reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size() });
    if (!attached)
        return failed(output, command.verb, "the kernel's answer cannot be read");
    if (!command.quiet)
        output.out += "/dev/" + attached->bsdName + "\t\t" + attached->mountPoint + "\n";
    return 0;
}

int detach(const Command& command, const DetachCommand& c, Output& output)
{
    // A target that names a disk is sent as that disk's name. Anything else is taken as a path and
    // made absolute.
    const auto disk = hdix::wholeDiskName(c.target);
    std::string reply;
    const IOReturn status = callController(hdix::kHDIXDetach, c.force ? hdix::kHDIXDetachForce : 0,
        disk ? *disk : absolute(c.target), reply);
    if (status != kIOReturnSuccess)
        return failed(output, command.verb, c.target + ": " + kernelReason(status));
    if (!command.quiet)
        output.out += "\"" + reply + "\" ejected.\n";
    return 0;
}

int resize(const Command& command, const ResizeCommand& c, Output& output)
{
    // A given size means a resize, which prints nothing on success even without -quiet. Without
    // one, the parser has made sure that -limits was given.
    if (c.size) {
        if (auto resized = resizeImage(c.image, *c.size); !resized)
            return failed(output, command.verb, reasonOf(resized.error()));
        return 0;
    }
    auto limits = imageLimits(c.image);
    if (!limits)
        return failed(output, command.verb, reasonOf(limits.error()));
    // Both forms count 512-byte sectors, as the real tool does: a reader multiplies by 512.
    const auto sectors = [](std::uint64_t bytes) { return bytes / 512; };
    if (!c.plist) {
        output.out += std::to_string(sectors(limits->minimum)) + "\t" + std::to_string(sectors(limits->current)) + "\t"
            + std::to_string(sectors(limits->maximum)) + "\n";
        return 0;
    }
    const Dictionary plist { { "content-min-length", sectors(limits->minimum) }, { "content-length", sectors(limits->current) },
        { "content-max-length", sectors(limits->maximum) } };
    auto bytes = writePropertyList(plist, PropertyListFormat::Xml);
    if (!bytes)
        return failed(output, command.verb, reasonOf(bytes.error()));
    output.out.append(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    return 0;
}

} // namespace

int run(const std::vector<std::string>& arguments, Output& output)
{
    auto parsed = parseCommand(arguments);
    if (auto* error = std::get_if<ParseError>(&parsed)) {
        // The verb is empty when it is missing or unknown. Its part of the line is then left out
        // ("hdiutil: no verb"), and usage lists all the verbs.
        output.err += "hdiutil: " + (error->verb.empty() ? std::string() : error->verb + ": ") + error->reason + "\n";
        output.err += usage(error->verb);
        return 1;
    }
    const Command& command = std::get<Command>(parsed);
    return std::visit(
        [&](const auto& action) {
            using T = std::decay_t<decltype(action)>;
            // The last branch takes what is left, ResizeCommand. Another type added to the variant
            // would land there and not compile until it gets a branch of its own.
            if constexpr (std::is_same_v<T, CreateCommand>)
                return create(command, action, output);
            else if constexpr (std::is_same_v<T, AttachCommand>)
                return attach(command, action, output);
            else if constexpr (std::is_same_v<T, DetachCommand>)
                return detach(command, action, output);
            else
                return resize(command, action, output);
        },
        command.action);
}

} // namespace qsx::hdiutil

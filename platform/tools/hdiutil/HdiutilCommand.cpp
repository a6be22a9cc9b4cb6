/*
 * Reads a command line into a typed Command, or into a ParseError with the reason. parseCommand
 * works in two passes: the first sorts the arguments into options and operands by the verb's table
 * in verbOptions, and the second turns the option texts into the fields of that verb's command.
 * The first problem found ends the parse. Nothing here opens a file or asks the system, so a
 * command that parses can still fail when it runs.
 */
#include "platform/tools/hdiutil/HdiutilCommand.h"

#include <algorithm>
#include <map>
#include <set>

namespace qsx::hdiutil {

namespace {

// Empty text is refused, and so are signs, spaces and prefixes, which std::stoull would accept or
// throw on. Callers check with this before they convert.
bool allDigits(const std::string& text, bool octal = false)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [octal](char c) { return c >= '0' && c <= (octal ? '7' : '9'); });
}

// A decimal id a uid_t or gid_t holds, -1 (no id) excluded.
std::optional<std::uint32_t> parseId(const std::string& text)
{
    // Ten digits are enough for 4294967295, and the length limit also keeps stoull from
    // overflowing and throwing.
    if (!allDigits(text) || text.size() > 10)
        return std::nullopt;
    const std::uint64_t value = std::stoull(text);
    if (value >= 0xFFFFFFFFull)
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// Looks at the last path component only, so a dot in a folder name does not count: "/a.b/lab1"
// becomes "/a.b/lab1.dmg", while "/a.b/big.img" stays as it is.
std::string withImageExtension(const std::string& image)
{
    const std::size_t slash = image.rfind('/');
    const std::string name = slash == std::string::npos ? image : image.substr(slash + 1);
    // A leading dot starts a hidden name, not an extension.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return image + ".dmg";
    return image;
}

enum class Kind { Flag, Value };

// The options each verb takes, and whether each takes a value.
const std::map<std::string, std::map<std::string, Kind>>& verbOptions()
{
    static const std::map<std::string, Kind> attach { { "-owners", Kind::Value }, { "-kernel", Kind::Flag },
        { "-nobrowse", Kind::Flag }, { "-notremovable", Kind::Flag }, { "-quiet", Kind::Flag } };
    static const std::map<std::string, Kind> detach { { "-force", Kind::Flag }, { "-quiet", Kind::Flag } };
    // Built once and returned by reference: parseCommand compares an iterator from one call with
    // end() from another, which is valid only within the same map.
    static const std::map<std::string, std::map<std::string, Kind>> options {
        { "create",
            { { "-size", Kind::Value }, { "-mode", Kind::Value }, { "-fs", Kind::Value }, { "-ov", Kind::Flag },
                { "-uid", Kind::Value }, { "-gid", Kind::Value }, { "-volName", Kind::Value }, { "-quiet", Kind::Flag } } },
        { "attach", attach },
        { "mount", attach },
        { "detach", detach },
        { "unmount", detach },
        { "resize", { { "-size", Kind::Value }, { "-limits", Kind::Flag }, { "-plist", Kind::Flag }, { "-quiet", Kind::Flag } } },
    };
    return options;
}

} // namespace

std::optional<std::uint64_t> parseSize(const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    std::uint64_t unit = 1;
    std::string digits = text;
    switch (text.back()) {
    case 'k':
    case 'K':
        unit = 1ull << 10;
        break;
    case 'm':
    case 'M':
        unit = 1ull << 20;
        break;
    case 'g':
    case 'G':
        unit = 1ull << 30;
        break;
    default:
        break;
    }
    // Only a known suffix is removed. In "10q" the letter stays among the digits and the next
    // check refuses it.
    if (unit != 1)
        digits.pop_back();
    // The largest number of 19 digits is below 2^64, so stoull cannot throw.
    if (!allDigits(digits) || digits.size() > 19)
        return std::nullopt;
    const std::uint64_t number = std::stoull(digits);
    constexpr std::uint64_t kLargest = 1ull << 63;
    // Dividing the limit avoids a product that overflows. With k the bound is 2^63 / 1024 =
    // 9007199254740992: that number is refused, and one less gives 2^63 - 1024.
    if (number == 0 || number >= kLargest / unit)
        return std::nullopt;
    return number * unit;
}

std::string usage(const std::string& verb)
{
    static const std::map<std::string, std::string> forms {
        { "create", "hdiutil create -size SIZE [-mode OCTAL] [-fs HFS+] [-ov] [-uid N] [-gid N] [-volName NAME] [-quiet] IMAGE\n" },
        { "attach", "hdiutil attach [-owners on|off] [-kernel] [-nobrowse] [-notremovable] [-quiet] IMAGE\n" },
        { "mount", "hdiutil mount [-owners on|off] [-kernel] [-nobrowse] [-notremovable] [-quiet] IMAGE\n" },
        { "detach", "hdiutil detach [-force] [-quiet] MOUNTPOINT|DEVICE\n" },
        { "unmount", "hdiutil unmount [-force] [-quiet] MOUNTPOINT|DEVICE\n" },
        { "resize", "hdiutil resize -size SIZE [-quiet] IMAGE\nhdiutil resize -limits [-plist] [-quiet] IMAGE\n" },
    };
    if (auto form = forms.find(verb); form != forms.end())
        return "Usage: " + form->second;
    std::string text = "Usage: hdiutil <verb> <options>\n<verb> is one of:\n";
    // Written out as a list because the map would give the verbs in alphabetical order.
    for (const char* name : { "create", "attach", "mount", "detach", "unmount", "resize" })
        text += std::string("  ") + name + "\n";
    return text;
}

std::variant<Command, ParseError> parseCommand(const std::vector<std::string>& arguments)
{
    if (arguments.empty())
        return ParseError { "", "no verb" };
    const std::string& verb = arguments[0];
    auto known = verbOptions().find(verb);
    if (known == verbOptions().end())
        return ParseError { "", "unknown verb " + verb };
    auto fail = [&](std::string reason) { return ParseError { verb, std::move(reason) }; };

    std::map<std::string, std::string> given; // option -> value ("" for a flag)
    std::vector<std::string> operands;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Operands may stand before, between or after the options. An empty argument counts as an
        // operand and is refused after the loop.
        if (argument.empty() || argument[0] != '-') {
            operands.push_back(argument);
            continue;
        }
        auto option = known->second.find(argument);
        if (option == known->second.end())
            return fail("unknown option " + argument);
        if (given.contains(argument))
            return fail("option " + argument + " given twice");
        if (option->second == Kind::Value) {
            if (i + 1 >= arguments.size())
                return fail("option " + argument + " needs a value");
            // The next argument is taken as the value whatever it looks like, even with a leading
            // dash: "-uid -1" fails later as an invalid uid, not as an unknown option.
            given[argument] = arguments[++i];
        } else {
            given[argument] = "";
        }
    }
    if (operands.size() != 1 || operands[0].empty())
        return fail(operands.empty() ? "no image given" : "one image at a time");

    Command command;
    command.verb = verb;
    command.quiet = given.contains("-quiet");
    const std::string& operand = operands[0];
    // Null means the option was not given, which is different from an empty value. The pointer
    // leads into given and lasts as long as this call.
    auto value = [&](const char* option) -> const std::string* {
        auto it = given.find(option);
        return it == given.end() ? nullptr : &it->second;
    };

    if (verb == "create") {
        CreateCommand c;
        const std::string* size = value("-size");
        if (!size)
            return fail("-size is required");
        auto bytes = parseSize(*size);
        if (!bytes)
            return fail("invalid size " + *size);
        c.size = *bytes;
        if (const std::string* mode = value("-mode")) {
            // The length is checked before stoul runs, so the conversion cannot overflow. Five
            // digits leave room for a leading zero: "01777" passes, while "17777" is above 07777
            // and is refused.
            if (!allDigits(*mode, true) || mode->size() > 5 || std::stoul(*mode, nullptr, 8) > 07777)
                return fail("invalid mode " + *mode);
            c.mode = static_cast<mode_t>(std::stoul(*mode, nullptr, 8));
        }
        // Both pairs must have one type for this list, which holds because uid_t and gid_t are the
        // same integer type. option + 1 drops the dash for the message: "invalid uid -1".
        for (auto [option, field] : { std::pair { "-uid", &c.uid }, std::pair { "-gid", &c.gid } }) {
            if (const std::string* id = value(option)) {
                auto parsed = parseId(*id);
                if (!parsed)
                    return fail(std::string("invalid ") + (option + 1) + " " + *id);
                *field = *parsed;
            }
        }
        if (const std::string* fs = value("-fs"))
            c.fileSystem = *fs;
        if (const std::string* name = value("-volName")) {
            if (name->empty())
                return fail("an empty volume name");
            c.volumeName = *name;
        }
        c.overwrite = given.contains("-ov");
        c.image = withImageExtension(operand);
        command.action = std::move(c);
    } else if (verb == "attach" || verb == "mount") {
        AttachCommand c;
        if (const std::string* owners = value("-owners")) {
            if (*owners != "on" && *owners != "off")
                return fail("-owners takes on or off, not " + *owners);
            c.ignoreOwners = *owners == "off";
        }
        c.noBrowse = given.contains("-nobrowse");
        c.image = operand;
        command.action = std::move(c);
    } else if (verb == "detach" || verb == "unmount") {
        // The target is kept as typed; whether it is a mount point or a device is decided when the
        // command runs.
        command.action = DetachCommand { given.contains("-force"), operand };
    } else {
        ResizeCommand c;
        c.limits = given.contains("-limits");
        c.plist = given.contains("-plist");
        const std::string* size = value("-size");
        // The two sides are equal when both options are given or neither is, so this one test
        // refuses both cases and c.limits picks the message.
        if (c.limits == (size != nullptr))
            return fail(c.limits ? "-limits takes no -size" : "-size or -limits is required");
        if (c.plist && !c.limits)
            return fail("-plist goes with -limits");
        // With -limits the size stays absent, and that is how the resize command knows to report
        // the limits.
        if (size) {
            auto bytes = parseSize(*size);
            if (!bytes)
                return fail("invalid size " + *size);
            c.size = *bytes;
        }
        c.image = operand;
        command.action = std::move(c);
    }
    return command;
}

} // namespace qsx::hdiutil

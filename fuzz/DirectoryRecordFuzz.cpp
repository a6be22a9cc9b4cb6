// fuzz-libs: qsxdirectory
// A record file of the local directory, as every lookup reads it (the node's files are shared by every
// process of the machine, so a record may be damaged or written by hand). Input: byte 0 picks a user
// (even) or a group (odd) record, the rest is the record file. Lookups answer a record of the name
// asked for or an error, nobody becomes root (uid 0) or wheel (gid 0) by an id that is not 0, and
// changing one attribute keeps the others as they were read.
#include "fuzz/FuzzSupport.h"
#include "platform/core/PathMapper.h"
#include "platform/services/directory/Directory.h"

using namespace qsx;
using namespace qsx::directory;

namespace {

constexpr const char* kUserName = "fuzzuser";
constexpr const char* kGroupName = "fuzzgroup";

// Attributes whose values survive being written again as they are (strings and data).
bool plain(const Array& values)
{
    for (const Value& v : values)
        if (!v.string() && !v.data())
            return false;
    return true;
}

// Whether the record's first value of `attribute` spells 0.
bool spellsZero(RecordType type, const char* name, const char* attribute)
{
    auto r = Directory::record(type, name);
    auto text = r ? r->firstString(attribute) : std::nullopt;
    if (!text)
        return false;
    std::string_view digits = *text;
    if (digits.starts_with('-'))
        digits.remove_prefix(1);
    return !digits.empty() && digits.find_first_not_of('0') == std::string_view::npos;
}

void checkChange(RecordType type, const char* name)
{
    auto before = Directory::record(type, name);
    if (!before)
        return;
    if (before->name != name || before->type != type)
        fuzz::broken("a lookup answered another record", before->name);
    if (!Directory::setAttribute(type, name, kRealName, Array { Value(std::string("Changed By Fuzz")) }))
        return;
    auto after = Directory::record(type, name);
    if (!after)
        fuzz::broken("a record cannot be read after one of its attributes changed", name);
    if (after->firstString(kRealName) != std::optional<std::string>("Changed By Fuzz"))
        fuzz::broken("the changed attribute did not keep its new value", name);
    for (const auto& [attribute, values] : before->attributes) {
        if (attribute == kRealName || !plain(values))
            continue;
        auto it = after->attributes.find(attribute);
        if (it == after->attributes.end() || !Value(it->second).identical(Value(values)))
            fuzz::broken("changing one attribute changed another", attribute);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    static const bool once = [] {
        fuzz::Scratch::path();
        Directory::setHashIterationsForTesting(1);
        return true;
    }();
    (void)once;
    const bool group = data[0] & 1;
    const std::string macPath = std::string("/private/var/db/dslocal/nodes/Default/") + (group ? "groups/" : "users/")
        + (group ? kGroupName : kUserName) + ".plist";
    auto path = PathMapper::map(macPath);
    if (!path)
        fuzz::broken("the directory has no place");
    fuzz::putFile(*path, { data + 1, size - 1 });

    if (group) {
        if (auto g = Directory::group(kGroupName); g && g->name != kGroupName)
            fuzz::broken("a group lookup answered another group", g->name);
        if (auto g = Directory::group(kGroupName)) {
            if (g->gid == 0 && !spellsZero(RecordType::Groups, kGroupName, kPrimaryGroupID))
                fuzz::broken("a group has gid 0 by an id that is not 0");
            (void)Directory::group(g->gid);
        }
        (void)Directory::groups();
        (void)Directory::isMember("root", kGroupName);
        checkChange(RecordType::Groups, kGroupName);
    } else {
        if (auto u = Directory::user(kUserName); u && u->name != kUserName)
            fuzz::broken("a user lookup answered another user", u->name);
        if (auto u = Directory::user(kUserName)) {
            if (u->uid == 0 && !spellsZero(RecordType::Users, kUserName, kUniqueID))
                fuzz::broken("a user is root by an id that is not 0");
            if (u->gid == 0 && !spellsZero(RecordType::Users, kUserName, kPrimaryGroupID))
                fuzz::broken("a user's group is wheel by an id that is not 0");
            (void)Directory::user(u->uid);
        }
        (void)Directory::users();
        (void)Directory::isMember(kUserName, "staff");
        (void)Directory::query(RecordType::Users, kUniqueID, "501");
        checkChange(RecordType::Users, kUserName);
    }
    return 0;
}

/*
 * Keeps a user's reported folder places beside the wanted ones and works out the moves between
 * them. The constructor copies the recognised parts of a report into m_mapping and then freezes
 * them as m_original; the setters change only m_mapping and the ticks in m_enabled. The displayed
 * getters and setters translate between stored paths and menu values, taking the short name from
 * the mapping. isEqualToOriginal and moveRequest compare the two dictionaries. The plan functions
 * at the end read a plan and derive a home from it, leaving it to the caller to apply that home.
 */
#include "hfsplus/legacy-admin-app/core/MappingModel.h"

#include "hfsplus/legacy-admin-app/core/UserManagement.h"

#include "QSXUserMapping.h"

#include <algorithm>

namespace qsx::control {

namespace {

// Keys copied from the record as they stand. The part locations are not among them, because the
// constructor accepts those only after checking their paths.
constexpr const char* kRecordKeys[] = {
    kQSXMappingUserIconKey,
    kQSXMappingLongNameKey,
    kQSXMappingShortNameKey,
    kQSXMappingIsAdminKey,
    kQSXMappingHomeDirectoryKey,
    kQSXMappingOriginalHomeDirectoryKey,
    kQSXMappingOriginalNodeNameKey,
    kQSXMappingUniqueIDKey,
    kQSXMappingPrimaryGroupIDKey,
};

std::optional<std::string> stringAt(const Dictionary& dictionary, const std::string& key)
{
    const Value* value = find(dictionary, key);
    if (!value || !value->string())
        return std::nullopt;
    return *value->string();
}

std::string lastComponent(const std::string& path)
{
    const auto parts = pathComponents(path);
    return parts.empty() ? std::string() : parts.back();
}

bool isSafariOrFirefox(const std::string& key)
{
    return key == "_iSafariBookmarksLocation" || key == "_iFirefoxBookmarksLocation";
}

Dictionary move(const std::string& source, const std::string& destination)
{
    return Dictionary { { kQSXMappingSourceKey, source }, { kQSXMappingDestinationKey, destination } };
}

} // namespace

const MappingPart* mappingPart(const std::string& key)
{
    for (const MappingPart& part : kMappingParts)
        if (key == part.key)
            return &part;
    return nullptr;
}

// An absolute path has "/" as its first component, so in "/Volumes/Data/Users/ann" index 2 is the
// volume and the size is 5. The index and size tests in this file rely on that.
std::vector<std::string> pathComponents(const std::string& path)
{
    std::vector<std::string> parts;
    std::size_t at = 0;
    if (!path.empty() && path[0] == '/') {
        parts.emplace_back("/");
        at = 1;
    }
    while (at < path.size()) {
        // min turns npos into the end of the path, so the last piece needs no special case. Empty
        // pieces are skipped: "/a//b/" gives "/", "a", "b".
        const std::size_t end = std::min(path.find('/', at), path.size());
        if (end > at)
            parts.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

UserMapping::UserMapping(const Dictionary& record)
{
    for (const char* key : kRecordKeys)
        if (const Value* value = find(record, key))
            m_mapping[key] = *value;
    const std::string s = stringOf(record, kQSXMappingShortNameKey);
    const auto home = stringAt(record, kQSXMappingHomeDirectoryKey);
    // Parts are read only for a home on the boot volume. This is also the one place that sets
    // m_canBePartiallyMapped, which setHomeFolder checks later.
    if (home && *home == "/Users/" + s) {
        m_canBePartiallyMapped = true;
        bool anyPart = false;
        for (const MappingPart& part : kMappingParts) {
            const auto value = stringAt(record, part.key);
            if (!value)
                continue;
            const auto parts = pathComponents(*value);
            const bool inKeepvault = *value == "/Volumes/" + s + part.sub;
            // For ann, "/Volumes/Data/ann/Documents" splits into five components and matches with
            // parts[2] as "Data". The size test must come first, since it makes parts[2] valid. A
            // path of another form is dropped, and the part then counts as not moved.
            const bool onVolume = parts.size() >= 5 && *value == "/Volumes/" + parts[2] + "/" + s + part.sub;
            if (!inKeepvault && !onVolume)
                continue;
            m_mapping[part.key] = *value;
            m_enabled[part.key] = true;
            anyPart = true;
        }
        // One recognised part is enough to make the home partially mapped.
        m_mapping[kMappingHomeKey] = anyPart ? std::string(kMappingPartially) : *home;
    } else if (home) {
        const auto parts = pathComponents(*home);
        // Takes a whole home on a volume, such as "/Volumes/Data/Users/ann". With other homes
        // kMappingHomeKey is not set here, and moveRequest refuses to move a user whose original
        // mapping lacks it.
        if (*home == "/Volumes/" + s + "/Users/" + s
            || (parts.size() == 5 && parts[1] == "Volumes" && parts[3] == "Users" && parts[4] == s))
            m_mapping[kMappingHomeKey] = *home;
    }
    // Has to come last, so that the comparison starts from the derived home and parts as well as
    // the copied keys.
    m_original = m_mapping;
}

std::string UserMapping::shortName() const { return stringOf(m_mapping, kQSXMappingShortNameKey); }
std::string UserMapping::longName() const { return stringOf(m_mapping, kQSXMappingLongNameKey); }

// The presence of either key decides; their values are not looked at.
bool UserMapping::isMobile() const
{
    return find(m_mapping, kQSXMappingOriginalHomeDirectoryKey) || find(m_mapping, kQSXMappingOriginalNodeNameKey);
}

std::optional<std::string> UserMapping::homeFolder() const { return stringAt(m_mapping, kMappingHomeKey); }

// nullopt removes the wanted home, after which moveRequest gives no moves.
void UserMapping::setHomeFolder(const std::optional<std::string>& home)
{
    if (!home) {
        m_mapping.erase(kMappingHomeKey);
        return;
    }
    if (*home == kMappingPartially && !m_canBePartiallyMapped)
        return;
    m_mapping[kMappingHomeKey] = *home;
}

bool UserMapping::isPartiallyMapped() const { return homeFolder() == std::string(kMappingPartially); }

std::string UserMapping::displayedHome() const
{
    const std::string s = shortName();
    const auto home = homeFolder();
    if (!home || *home == "/Users/" + s)
        return kMappingBootVolume;
    // Tested before the general volume form, which would otherwise show the user's own Keepvault
    // as "/Volumes/ann".
    if (*home == "/Volumes/" + s + "/Users/" + s)
        return kMappingUserKeepvault;
    if (*home == kMappingPartially)
        return kMappingPartially;
    const auto parts = pathComponents(*home);
    if (parts.size() > 3)
        return "/Volumes/" + parts[2];
    return kMappingBootVolume;
}

// The reverse of displayedHome. A value that is none of the fixed texts is taken as a volume, and
// its last component is used: "/Volumes/Data" gives "/Volumes/Data/Users/ann" for ann.
void UserMapping::setDisplayedHome(const std::string& value)
{
    const std::string s = shortName();
    if (value == kMappingBootVolume)
        setHomeFolder("/Users/" + s);
    else if (value == kMappingUserKeepvault)
        setHomeFolder("/Volumes/" + s + "/Users/" + s);
    else if (value == kMappingPartially)
        setHomeFolder(std::string(kMappingPartially));
    else
        setHomeFolder("/Volumes/" + lastComponent(value) + "/Users/" + s);
}

std::string UserMapping::displayedPart(const std::string& key) const
{
    const MappingPart* part = mappingPart(key);
    const auto value = stringAt(m_mapping, key);
    if (!part || !isPartiallyMapped() || !value)
        return kMappingNotMapped;
    const std::string s = shortName();
    const auto parts = pathComponents(*value);
    // The two bookmark parts have a location that differs from their sub, so they are compared as
    // whole paths rather than by component.
    if (isSafariOrFirefox(key)) {
        // "/Users/ann/Library/Safari" has five components too. Without this test it would pass the
        // size check below and be shown as "/Volumes/ann".
        if (*value == "/Users/" + s + part->location)
            return kMappingNotMapped;
        if (*value == "/Volumes/" + s + part->sub)
            return kMappingUserKeepvault;
        if (parts.size() < 5)
            return kMappingNotMapped;
        return "/Volumes/" + parts[2];
    }
    if (parts.size() < 4)
        return kMappingNotMapped;
    if (parts[1] == "Users" && parts[2] == s)
        return kMappingNotMapped;
    // The own Keepvault has the short name as its volume, as in "/Volumes/ann/Music". On another
    // volume the short name comes one place later, as in "/Volumes/Data/ann/Music", which the next
    // test requires.
    if (parts[1] == "Volumes" && parts[2] == s)
        return kMappingUserKeepvault;
    if (parts[1] != "Volumes" || parts[3] != s)
        return kMappingNotMapped;
    return "/Volumes/" + parts[2];
}

// Not Mapped erases the key instead of storing the boot path, because isEqualToOriginal and
// plannedHome take a present key as a moved part. The tick in m_enabled is left alone, so callers
// set it separately.
void UserMapping::setDisplayedPart(const std::string& key, const std::string& value)
{
    const MappingPart* part = mappingPart(key);
    if (!part)
        return;
    const std::string s = shortName();
    if (value == kMappingNotMapped)
        m_mapping.erase(key);
    else if (value == kMappingUserKeepvault)
        m_mapping[key] = "/Volumes/" + s + part->sub;
    else
        m_mapping[key] = "/Volumes/" + lastComponent(value) + "/" + s + part->sub;
}

// Ticks stay stored while the home is not partially mapped, but they read as false until it is
// again.
bool UserMapping::partEnabled(const std::string& key) const
{
    if (!isPartiallyMapped())
        return false;
    const Value* value = find(m_enabled, key);
    return value && value->boolValue();
}

void UserMapping::setPartEnabled(const std::string& key, bool enabled) { m_enabled[key] = enabled; }

bool UserMapping::isEqualToOriginal() const
{
    if (m_mapping == m_original)
        return true;
    const std::string bootHome = "/Users/" + shortName();
    const auto wanted = stringAt(m_mapping, kMappingHomeKey);
    const auto original = stringAt(m_original, kMappingHomeKey);
    // A partially mapped home lies on the boot volume, so it agrees with "/Users/ann" and the
    // parts compared below decide. Partially mapped with no part chosen thus equals an untouched
    // boot home. It is tried in both directions.
    const auto agree = [&](const std::optional<std::string>& a, const std::optional<std::string>& b) {
        return a && b && *a == kMappingPartially && *b == bootHome;
    };
    if (!(wanted && original && *wanted == *original) && !agree(wanted, original) && !agree(original, wanted))
        return false;
    for (const MappingPart& part : kMappingParts) {
        const Value* a = find(m_mapping, part.key);
        const Value* b = find(m_original, part.key);
        if (!a && !b)
            continue;
        if (a && b && *a == *b)
            continue;
        return false;
    }
    return true;
}

// Builds a dictionary of source and destination pairs, keyed by part or by kMappingHomeKey for the
// whole home. Sources come from m_original, where the folders are now, and destinations from the
// wanted mapping.
std::optional<Dictionary> UserMapping::moveRequest() const
{
    const std::string s = shortName();
    const auto wanted = stringAt(m_mapping, kMappingHomeKey);
    // The reported home path is needed as a source; the wanted-home key may hold the
    // partiallyMapped marker instead of a path.
    const auto home = stringAt(m_original, kQSXMappingHomeDirectoryKey);
    // A home not recognised at reading is not moved, whatever the menus say since.
    if (!wanted || !home || !find(m_original, kMappingHomeKey))
        return std::nullopt;
    Dictionary request;
    const auto add = [&request](const std::string& key, const std::string& source, const std::string& destination) {
        // Dropping equal pairs leaves the request empty when nothing moves, which the end of the
        // method turns into nullopt.
        if (source != destination)
            request[key] = move(source, destination);
    };
    const auto bootLocation = [&s](const MappingPart& part) { return "/Users/" + s + part.location; };
    // Every part that was moved goes to the same place below the new home.
    const auto partsInto = [&](const std::string& base) {
        for (const MappingPart& part : kMappingParts)
            if (const auto value = stringAt(m_original, part.key))
                add(part.key, *value, base + part.location);
    };
    const std::string keepvaultHome = "/Volumes/" + s + "/Users/" + s;
    if (*wanted == kMappingPartially) {
        for (const MappingPart& part : kMappingParts) {
            const std::string source = stringAt(m_original, part.key).value_or(bootLocation(part));
            const auto value = stringAt(m_mapping, part.key);
            // A part that is unticked or has no chosen place goes home. If ann's Documents are at
            // "/Volumes/ann/Documents" and get unticked, they move to "/Users/ann/Documents"; if
            // they were there already, add drops the pair.
            const std::string destination = partEnabled(part.key) && value ? *value : bootLocation(part);
            add(part.key, source, destination);
        }
    } else if (*wanted == "/Users/" + s) {
        // When the home never left the boot volume, only its moved parts come back; otherwise the
        // home moves as a whole.
        if (*home == *wanted)
            partsInto("/Users/" + s);
        else
            add(kMappingHomeKey, *home, *wanted);
    } else if (*wanted == keepvaultHome) {
        if (*home == *wanted)
            return std::nullopt;
        add(kMappingHomeKey, *home, *wanted);
        // Parts that were moved out earlier are not inside the old home, so they need moves of
        // their own to join it at the new place.
        partsInto(keepvaultHome);
    } else {
        if (*home == *wanted)
            return std::nullopt;
        add(kMappingHomeKey, *home, *wanted);
        const auto parts = pathComponents(*wanted);
        if (parts.size() == 5 && parts[1] == "Volumes")
            partsInto("/Volumes/" + parts[2] + "/Users/" + s);
    }
    if (request.empty())
        return std::nullopt;
    return request;
}

// Works on the raw record, without building a UserMapping. For ann, "/Volumes/ann/Documents"
// counts and "/Volumes/Data/ann/Documents" does not.
bool mapsIntoOwnKeepvault(const Dictionary& record)
{
    const std::string s = stringOf(record, kQSXMappingShortNameKey);
    if (stringOf(record, kQSXMappingHomeDirectoryKey) == "/Volumes/" + s + "/Users/" + s)
        return true;
    for (const MappingPart& part : kMappingParts)
        if (stringOf(record, part.key) == "/Volumes/" + s + part.sub)
            return true;
    return false;
}

MappingPlan parseMappingPlan(const Dictionary& plist)
{
    // Missing keys leave the defaults, so a class without its flag is not mapped. A place that is
    // not a number is ignored and stays 0.
    const auto readClass = [&plist](const char* flag, const char* where, const char* partition) {
        MappingPlanClass c;
        if (const Value* value = find(plist, flag))
            c.mapped = value->boolValue();
        if (const Value* value = find(plist, where); value && value->isNumber())
            c.where = static_cast<int>(value->int64Value());
        c.partition = stringOf(plist, partition);
        return c;
    };
    MappingPlan plan;
    plan.admins = readClass("_bAdminUsersMapped", "_iAdminUsersMappedWhere", "_sAdminUsersPartition");
    plan.standard = readClass("_bStandardUsersMapped", "_iStandardUsersMappedWhere", "_sStandardUsersPartition");
    plan.mobile = readClass("_bMobileUsersMapped", "_iMobileUsersMappedWhere", "_sMobileUsersPartition");
    return plan;
}

std::optional<std::string> plannedHome(
    const MappingPlan& plan, const UserMapping& user, const std::vector<std::string>& volumes)
{
    const Dictionary& mapping = user.mapping();
    const Value* admin = find(mapping, kQSXMappingIsAdminKey);
    const MappingPlanClass* c = nullptr;
    // Mobile is tested first, so a mobile account that is also an administrator follows the mobile
    // class.
    if (user.isMobile())
        c = &plan.mobile;
    else if (admin && admin->boolValue())
        c = &plan.admins;
    else if (!admin)
        c = &plan.standard;
    if (!c || !c->mapped)
        return std::nullopt;
    // Parts already placed on their own are left as they are; the plan does not override them.
    for (const MappingPart& part : kMappingParts)
        if (find(mapping, part.key))
            return std::nullopt;
    const std::string s = user.shortName();
    if (c->where == 4001 || c->where == 4002)
        return "/Volumes/" + s + "/Users/" + s;
    // The partition must be among the given volume names. "Data" then gives
    // "/Volumes/Data/Users/ann" for ann.
    if (std::find(volumes.begin(), volumes.end(), c->partition) != volumes.end())
        return "/Volumes/" + c->partition + "/Users/" + s;
    return std::nullopt;
}

} // namespace qsx::control

/*
 * Translates between the fixed-size records exchanged with the driver and the dictionaries that
 * callers show and edit. A QSXDataObject holds one settings record and a QSXScheduleObject one
 * schedule record; getters build fresh dictionaries from the record and setters write dictionaries
 * back into it. Setters change memory only, so an edit runs as readFromDriver, then the setters,
 * then writeToDriver, which hands over the whole settings record. A switch missing from a
 * dictionary is stored as off, so callers pass complete dictionaries, not just the changes.
 * Passwords enter as salted hashes, and the getters do not return the hash.
 */
#include "QSXDataObject.h"

#include "platform/core/Text.h"
#include "platform/core/Uuid.h"
#include "platform/services/disk/DiskArbitration.h"
#include "platform/services/disk/DiskTypes.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace {

// PBKDF2 iteration count. The same password and salt give another hash under another count, so
// whatever checks a stored record has to use this number too.
constexpr int kPasswordRounds = 75187;
// Longest part of a composed password that enters the hash, in bytes rather than characters: of
// 200 ASCII characters the first 128 count.
constexpr std::size_t kPasswordBytes = 128;
constexpr std::uint64_t kUserKeepvaultType = 100;

// ---- Reading dictionaries: a missing key reads as 0, false or "" ----

std::uint64_t number(const qsx::Dictionary& dict, const char* key)
{
    const auto found = dict.find(key);
    // A value of the wrong kind is treated like a missing key, so callers need no error path but
    // cannot tell a stored 0 from an absent one.
    return found != dict.end() && found->second.isNumber() ? found->second.uint64Value() : 0;
}

bool flag(const qsx::Dictionary& dict, const char* key)
{
    const auto found = dict.find(key);
    return found != dict.end() && found->second.isNumber() && found->second.boolValue();
}

const std::string* text(const qsx::Dictionary& dict, const char* key)
{
    const auto found = dict.find(key);
    // Null stands for a missing key as well as for a value that is not text, which lets callers
    // choose their own fallback.
    return found != dict.end() ? found->second.string() : nullptr;
}

// ---- Fixed-size text fields ----

std::string fieldText(const char* field, std::size_t size) { return std::string(field, ::strnlen(field, size)); }

// Text that a name field can hold as it was typed: well-formed UTF-8 without control characters.
bool plausibleName(const std::string& utf8)
{
    if (!qsx::isWellFormedUtf8(utf8))
        return false;
    return std::none_of(utf8.begin(), utf8.end(), [](char c) {
        // Plain char may be signed. Without the cast a byte such as 0xC3, the start of "é", would
        // compare as negative, fall below 0x20 and rule out names with accents.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

// An entry holds a Keepvault when it has a name and a size.
bool inUse(const UsrKvSpc& entry) { return entry.name[0] != 0 && entry.sizeInMB != 0; }

// An entry the list shows: in use, with a name that is no damaged bytes (the list is shown and edited
// as text).
bool listedKeepvault(const UsrKvSpc& entry) { return inUse(entry) && plausibleName(fieldText(entry.name, sizeof(entry.name))); }

// At most `limit` bytes of `utf8`, never ending inside a character: the rest of a cut character goes
// too, so the field always holds whole characters.
std::size_t wholeCharacters(const std::string& utf8, std::size_t limit)
{
    // find() returns npos, the largest size_t, when there is no NUL, so it then drops out of the
    // minimum. A NUL inside the string ends the text there, as it would in the field.
    std::size_t length = std::min({ utf8.size(), limit, utf8.find('\0') });
    // Only a cut string needs backing up. With "aé" (61 C3 A9) and a limit of 2, the byte at index
    // 2 is a continuation byte, so length drops to 1; index 1 holds the lead byte C3, and the loop
    // stops with just "a".
    if (length < utf8.size())
        while (length > 0 && (static_cast<unsigned char>(utf8[length]) & 0xC0) == 0x80)
            --length;
    return length;
}

// Writes `utf8` into a field of `size` bytes, whole characters only and always terminated.
void setField(char* field, std::size_t size, const std::string& utf8)
{
    // Clearing the whole field first supplies the terminator and removes the tail of a longer
    // earlier text. The copy is limited to size - 1, so size must be at least 1.
    std::memset(field, 0, size);
    std::memcpy(field, utf8.data(), wholeCharacters(utf8, size - 1));
}

// An element that is no dictionary reads as an empty one.
const qsx::Dictionary& asDictionary(const qsx::Value& value)
{
    // Static because a reference to it is returned. In the other case the reference points into
    // `value`, which must outlive its use.
    static const qsx::Dictionary empty;
    const qsx::Dictionary* dict = value.dictionary();
    return dict ? *dict : empty;
}

std::string uuidText(const std::uint8_t* bytes) { return qsx::Uuid::fromRaw(bytes).string(); }

// The field must have room for 16 bytes; nothing here checks it.
void setUuid(std::uint8_t* field, const qsx::Uuid& uuid) { std::memcpy(field, uuid.bytes().data(), 16); }

// The path of a "DAVolumePath" value: a file URL or a plain path.
std::string volumePath(const qsx::Value& value)
{
    std::string path;
    if (const qsx::Url* url = value.url())
        path = url->text;
    else if (const std::string* s = value.string())
        path = *s;
    if (path.rfind("file://", 0) == 0)
        path.erase(0, 7);
    // The size test keeps the root as "/" instead of emptying it, and the boot drive test in
    // addDiskArbitration compares with exactly that.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// What Disk Arbitration knows of one volume, added to its dictionary.
void addDiskArbitration(const qsx::disk::DASessionRef& session, const std::string& bsdName, qsx::Dictionary& drive)
{
    namespace disk = qsx::disk;
    // Each early return leaves the dictionary as drives() filled it, so a volume unknown to Disk
    // Arbitration is still listed.
    if (!session || bsdName.empty())
        return;
    const auto da = disk::DADiskCreateFromBSDName(session, bsdName);
    const auto description = da ? disk::DADiskCopyDescription(da) : std::nullopt;
    if (!description)
        return;
    // Returns a pointer into `description`, or null for an absent key. Each use below also checks
    // the kind of value, so an unexpected one leaves its key unset.
    const auto get = [&](const char* key) -> const qsx::Value* {
        const auto found = description->find(key);
        return found != description->end() ? &found->second : nullptr;
    };
    // drives() has already put the BSD name here; only a volume name that is not empty replaces
    // it.
    if (const qsx::Value* name = get(disk::kDADiskDescriptionVolumeNameKey); name && name->string() && !name->string()->empty())
        drive["_name"] = *name->string();
    if (const qsx::Value* protocol = get(disk::kDADiskDescriptionDeviceProtocolKey); protocol && protocol->string())
        drive["drive_type"] = *protocol->string();
    // The sense is inverted: an internal device is one that cannot be detached.
    if (const qsx::Value* internal = get(disk::kDADiskDescriptionDeviceInternalKey); internal && internal->isBoolean())
        drive["detatchable_drive"] = !internal->boolValue();
    if (const qsx::Value* removable = get(disk::kDADiskDescriptionMediaRemovableKey); removable && removable->isBoolean())
        drive["removable_media"] = removable->boolValue();
    if (const qsx::Value* writable = get(disk::kDADiskDescriptionMediaWritableKey); writable && writable->isBoolean())
        drive["writable"] = writable->boolValue();
    // The key is added only for the volume mounted at the root. For other volumes it is absent,
    // not false.
    if (const qsx::Value* path = get(disk::kDADiskDescriptionVolumePathKey); path && volumePath(*path) == "/")
        drive["bootDrive"] = true;
}

// A user entry filled from its dictionary (the entry is cleared first); false when a password was
// given and its record could not be made.
bool fillUser(User& user, const qsx::Dictionary& dict)
{
    // The steps below rely on this clearing: whatever the dictionary does not supply, the password
    // record included, ends up zero rather than keeping the slot's former content.
    std::memset(&user, 0, sizeof(user));
    if (const std::string* name = text(dict, "name"))
        setField(user.name, sizeof(user.name), qsx::toNFC(*name));
    user.isAdmin = flag(dict, "isAdmin") ? 1 : 0;
    // An absent key means a new user, who gets a fresh UUID. A key that is present but does not
    // parse leaves the UUID all zero, so no new identity is made up for it.
    if (dict.contains("uuid")) {
        const std::string* uuid = text(dict, "uuid");
        if (const auto parsed = uuid ? qsx::Uuid::parse(*uuid) : std::nullopt)
            setUuid(user.uuid, *parsed);
    } else {
        setUuid(user.uuid, qsx::Uuid::generate());
    }
    // Without a password the record stays zero and the call still succeeds; an earlier password in
    // this slot is not carried over.
    if (const std::string* password = text(dict, "password"))
        return QSXMakePasswordRecord(*password, &user.password);
    return true;
}

} // namespace

// Fills the record with a new random salt and the PBKDF2-HMAC-SHA1 hash of the password. Returns
// false if either OpenSSL call fails, and the salt may already have been overwritten by then.
bool QSXMakePasswordRecord(const std::string& password, QSXPassword* record)
{
    // Composing first makes "é" typed as one character and as "e" plus a combining accent give the
    // same bytes, and so the same hash for a given salt.
    const std::string composed = qsx::toNFC(password);
    // The password ends at its first NUL or after 128 bytes, whichever comes first. This cap also
    // keeps the cast to int below in range.
    const std::size_t length = std::min({ composed.size(), kPasswordBytes, composed.find('\0') });
    if (RAND_bytes(record->salt, sizeof(record->salt)) != 1)
        return false;
    if (PKCS5_PBKDF2_HMAC_SHA1(composed.data(), static_cast<int>(length), record->salt, sizeof(record->salt),
            kPasswordRounds, sizeof(record->hash), record->hash)
        != 1)
        return false;
    // Written last, so after a failure the type still holds what the caller left there. For
    // fillUser and addUser that is zero, since both clear the entry beforehand.
    std::memcpy(record->type, kPBKDF2HashType, sizeof(record->type));
    return true;
}

// ---- QSXDataObject ---------------------------------------------------------------------------------

QSXDataObject::QSXDataObject()
{
    // Fields not set below start as zero, which the getters report as off, 0 or an empty list.
    std::memset(&_data, 0, sizeof(_data));
    _data.version = kQSXDataVersion;
    _data.bootHow = 0;
    _data.howManyTimes = 1;
    _data.firstRun = 1;
}

// Returns the general settings under the keys setThawData reads. policyEnforced is an exception:
// it is reported here, but setThawData ignores it and setWebAgentData resets it.
qsx::Dictionary QSXDataObject::thawData() const
{
    return {
        { "bootHow", static_cast<std::uint64_t>(_data.bootHow) },
        { "howManyTimes", static_cast<std::uint64_t>(_data.howManyTimes) },
        { "hideFrozenIcon", _data.hideFrozenIcon != 0 },
        { "hideThawedIcon", _data.hideThawedIcon != 0 },
        { "restartInsteadOfLogoff", _data.restartInsteadOfLogoff != 0 },
        { "dontBadgeFrozenPartitions", _data.dontBadgeFrozenPartitions != 0 },
        { "version", static_cast<std::uint64_t>(_data.version) },
        { "firstRun", static_cast<std::uint64_t>(_data.firstRun) },
        // The record keeps 0 for off and 1-4 for the field; the dictionary a switch and a 0-based field.
        { "ardInfoFieldStatus", _data.ardInfoField != 0 },
        { "ardInfoField", static_cast<std::uint64_t>(_data.ardInfoField ? _data.ardInfoField - 1 : 0) },
        { "policyEnforced", _data.policyEnforced != 0 },
    };
}

// Replaces the general settings. The version and firstRun values in the dictionary are not used;
// both fields are set to fixed values.
void QSXDataObject::setThawData(const qsx::Dictionary& settings)
{
    _data.bootHow = static_cast<std::uint32_t>(number(settings, "bootHow"));
    // The narrowing to 16 bits comes before the zero test, so a missing key, 0 and 65536, which
    // wraps to 0, all end up as 1.
    const auto times = static_cast<std::uint16_t>(number(settings, "howManyTimes"));
    _data.howManyTimes = times ? times : 1;
    _data.hideFrozenIcon = flag(settings, "hideFrozenIcon");
    _data.hideThawedIcon = flag(settings, "hideThawedIcon");
    _data.restartInsteadOfLogoff = flag(settings, "restartInsteadOfLogoff");
    _data.dontBadgeFrozenPartitions = flag(settings, "dontBadgeFrozenPartitions");
    _data.version = kQSXDataVersion;
    _data.firstRun = 1;
    // The reverse of the mapping in thawData: switch on with field 2 is stored as 3 and read back
    // as 2. With the switch off the chosen field is not kept, and thawData then reports field 0.
    _data.ardInfoField = flag(settings, "ardInfoFieldStatus") ? static_cast<std::uint8_t>(number(settings, "ardInfoField") + 1) : 0;
    _data.tagUserKeepvaultWithIcon = 0;
}

qsx::Array QSXDataObject::users() const
{
    qsx::Array users;
    // The count comes from the record, which the driver can fill, so it is capped to keep the loop
    // inside the table.
    const int count = std::min<int>(_data.numberOfUsers, kQSXMaxUsers);
    for (int i = 0; i < count; ++i) {
        const User& user = _data.users[i];
        qsx::Dictionary dict {
            { "name", fieldText(user.name, sizeof(user.name)) },
            { "isAdmin", user.isAdmin != 0 },
            { "uuid", uuidText(user.uuid) },
        };
        if (user.password.salt[0] != 0)
            dict["passwordsalt"] = "Not empty";
        users.push_back(std::move(dict));
    }
    return users;
}

// Replaces the whole user table; users past kQSXMaxUsers are dropped. False means that at least
// one password record could not be made, yet all the accepted users are still stored and counted.
bool QSXDataObject::setUsers(const qsx::Array& users)
{
    const std::size_t count = std::min<std::size_t>(users.size(), kQSXMaxUsers);
    bool passwordsMade = true;
    // fillUser has to stand to the left of &&. The other way round, one failure would
    // short-circuit the later calls and leave their entries unfilled.
    for (std::size_t i = 0; i < count; ++i)
        passwordsMade = fillUser(_data.users[i], asDictionary(users[i])) && passwordsMade;
    // The entries past the users in use stay all zero, as the driver keeps them.
    for (std::size_t i = count; i < kQSXMaxUsers; ++i)
        std::memset(&_data.users[i], 0, sizeof(User));
    _data.numberOfUsers = static_cast<std::uint16_t>(count);
    return passwordsMade;
}

qsx::Array QSXDataObject::drives() const
{
    // One session for the whole list; without Disk Arbitration the record's own fields still come.
    const qsx::disk::DASessionRef session = qsx::disk::DASessionCreate();
    qsx::Array drives;
    for (const VolInfo& volume : _data.volume) {
        // A slot without a name counts as empty and is left out. Later volumes move up, so a
        // position in the list need not equal the slot number.
        if (volume.apple_name[0] == 0)
            continue;
        const std::string bsdName = fieldText(volume.bsd_name, sizeof(volume.bsd_name));
        qsx::Dictionary drive {
            { "bsd_sub_name", bsdName },
            { "pm_name", fieldText(volume.apple_name, sizeof(volume.apple_name)) },
            { "isFrozen", volume.isFrozen != 0 },
            { "pdb_drive", volume.pdb_drive != 0 },
            { "pdb_volume", volume.pdb_volume != 0 },
            { "uuid", uuidText(volume.uuid) },
            { "_name", bsdName },
            { "disk_image", "Disk" },
        };
        // Runs after the record's own fields are in place because it may replace "_name" and add
        // further keys.
        addDiskArbitration(session, bsdName, drive);
        drives.push_back(std::move(drive));
    }
    return drives;
}

// Writes the volumes by list position; items past kQSXMaxVolumes are ignored.
void QSXDataObject::setDrives(const qsx::Array& drives)
{
    const std::size_t count = std::min<std::size_t>(drives.size(), kQSXMaxVolumes);
    for (std::size_t i = 0; i < count; ++i) {
        const qsx::Dictionary& dict = asDictionary(drives[i]);
        VolInfo& volume = _data.volume[i];
        const std::string* bsdName = text(dict, "bsd_sub_name");
        setField(volume.bsd_name, sizeof(volume.bsd_name), bsdName ? *bsdName : std::string());
        // A missing name is stored as an empty one, and drives() then treats the slot as unused.
        const std::string* name = text(dict, "pm_name");
        setField(volume.apple_name, sizeof(volume.apple_name), name ? *name : std::string());
        volume.isFrozen = flag(dict, "isFrozen");
        volume.pdb_drive = flag(dict, "pdb_drive");
        volume.pdb_volume = flag(dict, "pdb_volume");
        const std::string* uuid = text(dict, "uuid");
        if (const auto parsed = uuid ? qsx::Uuid::parse(*uuid) : std::nullopt)
            setUuid(volume.uuid, *parsed);
    }
}

// The sizes are returned even when their switch is off, so a caller must look at the switch to
// know whether a Keepvault is wanted.
qsx::Dictionary QSXDataObject::globalKeepvault() const
{
    return {
        { "_gKeepvault", _data.hasGlbKeepvault != 0 },
        { "_gKeepvaultSize", static_cast<std::uint64_t>(_data.globalKVSize) },
        { "_LoggingKeepvault", _data.hasLogSpace != 0 },
        { "_LoggingKeepvaultSize", static_cast<std::uint64_t>(_data.logSpaceSize) },
        { "_createUserKVOnFirstRun", _data.createUserKVOnFirstRun != 0 },
        { "_sizeOfUserKV", static_cast<std::uint64_t>(_data.sizeOfUserKV) },
        { "_createKVOnFirstRun", _data.createKVOnFirstRun != 0 },
    };
}

void QSXDataObject::setGlobalKeepvault(const qsx::Dictionary& settings)
{
    // A Keepvault of no size is no Keepvault.
    const auto globalSize = static_cast<std::uint32_t>(number(settings, "_gKeepvaultSize"));
    // Size 0 turns the switch off whatever the dictionary says. The size itself is kept either
    // way: 2048 with the switch off is stored as 0 and 2048, so the chosen size is not lost.
    _data.hasGlbKeepvault = globalSize ? flag(settings, "_gKeepvault") : 0;
    _data.globalKVSize = globalSize;
    const auto logSize = static_cast<std::uint32_t>(number(settings, "_LoggingKeepvaultSize"));
    _data.hasLogSpace = logSize ? flag(settings, "_LoggingKeepvault") : 0;
    _data.logSpaceSize = logSize;
    _data.createUserKVOnFirstRun = flag(settings, "_createUserKVOnFirstRun");
    _data.sizeOfUserKV = static_cast<std::uint32_t>(number(settings, "_sizeOfUserKV"));
    _data.createKVOnFirstRun = flag(settings, "_createKVOnFirstRun");
}

qsx::Array QSXDataObject::userKeepvaults() const
{
    qsx::Array keepvaults;
    for (const UsrKvSpc& entry : _data.userKeepvault) {
        if (!listedKeepvault(entry))
            continue;
        // "_type" and "_status" are constants for the list; setUserKeepvaults does not read them
        // back.
        keepvaults.push_back(qsx::Dictionary {
            { "_keepvaultName", fieldText(entry.name, sizeof(entry.name)) },
            { "_size", static_cast<std::uint64_t>(entry.sizeInMB) },
            { "_type", kUserKeepvaultType },
            { "_status", std::uint64_t { 0 } },
        });
    }
    return keepvaults;
}

void QSXDataObject::setUserKeepvaults(const qsx::Array& keepvaults)
{
    // The table as read. An entry the list cannot show was never offered for editing: it keeps its
    // slot and its bytes. A listed entry that comes back with its name and size unchanged keeps its
    // bytes too (a name filling all 32 bytes would otherwise lose its last one, and with it the image
    // it names); only new and edited entries are written from their dictionaries.
    UsrKvSpc before[kQSXMaxKeepvaults];
    // The copy is needed because slots are overwritten while later items are still being looked
    // up. If A and B come back as B, A, slot 0 receives B first, and A can then be found only
    // here.
    std::memcpy(before, _data.userKeepvault, sizeof before);
    bool hidden[kQSXMaxKeepvaults] = {};
    // Marks entries already matched, so that two Keepvaults with the same name and size each get
    // back their own bytes instead of the first one's twice.
    bool taken[kQSXMaxKeepvaults] = {};
    for (int i = 0; i < kQSXMaxKeepvaults; ++i)
        hidden[i] = inUse(before[i]) && !listedKeepvault(before[i]);
    // Finds the listed entry that matches an incoming item by name and size, and claims it. Null
    // means the item is new or was edited.
    auto asRead = [&](const std::string& name, std::uint32_t size) -> const UsrKvSpc* {
        for (int i = 0; i < kQSXMaxKeepvaults; ++i) {
            if (taken[i] || !listedKeepvault(before[i]) || before[i].sizeInMB != size
                || fieldText(before[i].name, sizeof(before[i].name)) != name)
                continue;
            taken[i] = true;
            return &before[i];
        }
        return nullptr;
    };

    int slot = 0;
    // Moves `slot` past hidden entries and tells whether a slot is left. With slot 1 hidden, the
    // first three items go to slots 0, 2 and 3.
    auto nextFree = [&] {
        while (slot < kQSXMaxKeepvaults && hidden[slot])
            ++slot;
        return slot < kQSXMaxKeepvaults;
    };
    for (const qsx::Value& value : keepvaults) {
        const qsx::Dictionary& dict = asDictionary(value);
        const auto size = static_cast<std::uint32_t>(number(dict, "_size"));
        // Skipped before a slot is claimed, so an item without a size leaves no gap in the table.
        if (size == 0)
            continue;
        // The table is full, counting the hidden entries that keep their slots; the remaining
        // items are dropped.
        if (!nextFree())
            break;
        UsrKvSpc& entry = _data.userKeepvault[slot++];
        const std::string* name = text(dict, "_keepvaultName");
        if (const UsrKvSpc* read = name ? asRead(*name, size) : nullptr) {
            // Copies the whole entry, not just the name and size, so an unchanged Keepvault stays
            // identical byte for byte even if it moves to another slot.
            entry = *read;
            continue;
        }
        setField(entry.name, sizeof(entry.name), name ? *name : std::string());
        entry.sizeInMB = size;
    }
    // Clears what is left of the former list, since a shorter list would otherwise keep deleted
    // entries at its end. Hidden entries are passed over here as well.
    for (int i = slot; i < kQSXMaxKeepvaults; ++i)
        if (!hidden[i])
            std::memset(&_data.userKeepvault[i], 0, sizeof(UsrKvSpc));
}

qsx::Dictionary QSXDataObject::webAgentData() const
{
    return { { "policyChanged", _data.policyChanged != 0 }, { "policyInUse", _data.policyInUse != 0 } };
}

// Takes only policyChanged from the dictionary. The other policy and restart fields are reset on
// each call, including policyInUse, which webAgentData reports.
void QSXDataObject::setWebAgentData(const qsx::Dictionary& settings)
{
    _data.policyChanged = flag(settings, "policyChanged");
    _data.policyInUse = 0;
    _data.policyEnforced = 0;
    _data.skipRestartWarning = 0;
    _data.rebootNeededInFrozenState = 0;
}

// Appends one user with a new UUID. Nothing is returned: when the table is full, the password is
// null or its record cannot be made, the user count stays as it was.
void QSXDataObject::addUser(const std::string& name, const std::string* password)
{
    if (_data.numberOfUsers >= kQSXMaxUsers)
        return;
    User& user = _data.users[_data.numberOfUsers];
    std::memset(&user, 0, sizeof(user));
    setField(user.name, sizeof(user.name), qsx::toNFC(name));
    // Evaluated before the count goes up, so the user added to an empty table becomes the
    // administrator and later ones do not.
    user.isAdmin = _data.numberOfUsers == 0;
    setUuid(user.uuid, qsx::Uuid::generate());
    // The count rises only once the entry is complete, so users() never lists a half-filled user
    // from here.
    if (password && QSXMakePasswordRecord(*password, &user.password)) {
        ++_data.numberOfUsers;
        return;
    }
    // A user that is not counted leaves no trace: entries past the users in use stay all zero.
    std::memset(&user, 0, sizeof(user));
}

// Sets only the name of the volume in the given slot, cut to fit the field; its other fields keep
// their values.
void QSXDataObject::addThawedVolume(const std::string& name, unsigned index)
{
    // The index is unsigned, so a negative number passed by a caller arrives as a very large one
    // and is turned away here too.
    if (index >= static_cast<unsigned>(kQSXMaxVolumes))
        return;
    setField(_data.volume[index].apple_name, sizeof(_data.volume[index].apple_name), name);
}

kern_return_t QSXDataObject::writeToDriver(const char* user, const char* password) const
{
    return QSXClientPDBWrite(user, password, &_data);
}

kern_return_t QSXDataObject::readFromDriver() { return QSXClientPDBRead(&_data); }

// Passes the same record as readFromDriver, so setter changes not yet written may be replaced by
// either call.
kern_return_t QSXDataObject::statusFromDriver() { return QSXClientPDBStatus(&_data); }

// ---- QSXScheduleObject -----------------------------------------------------------------------------

QSXScheduleObject::QSXScheduleObject()
{
    std::memset(&_data, 0, sizeof(_data));
    _data.version = kQSXDataVersion;
}

qsx::Array QSXScheduleObject::schedules() const
{
    qsx::Array schedules;
    // A count beyond the table marks the record as unusable, and the list comes back empty. This
    // differs from users(), which caps the count and shows what fits.
    if (_data.numberOfSchedules > kQSXMaxSchedules)
        return schedules;
    for (int i = 0; i < _data.numberOfSchedules; ++i) {
        const QSXScheduleItem& item = _data.schedules[i];
        // Minutes outside 5 to 999 mean no warning, and the list then shows 5 as the value to
        // start from: 3 is reported as off with 5, while 15 is reported as on with 15.
        const bool warns = item.warningMinutes >= 5 && item.warningMinutes <= 999;
        // Times are given as minutes since midnight, so 22:30 becomes 22 * 60 + 30 = 1350. Whether
        // a script runs is not stored separately here but follows from the script name being
        // filled in.
        schedules.push_back(ScheduleItemDictionary {
            { kScheduleItemNameKey, fieldText(item.name, sizeof(item.name)) },
            { kScheduleItemStartTimeKey, static_cast<std::uint64_t>(item.startHour * 60 + item.startMinute) },
            { kScheduleItemEndTimeKey, static_cast<std::uint64_t>(item.endHour * 60 + item.endMinute) },
            { kScheduleItemDayOfWeekKey, static_cast<std::uint64_t>(item.dayOfWeek) },
            { kScheduleItemActivateScheduleKey, item.active != 0 },
            { kScheduleItemInstallUpdatesKey, item.installUpdates != 0 },
            { kScheduleItemOnceOnlyKey, item.onceOnly != 0 },
            { kScheduleItemShutdownAfterKey, item.shutdownAfter != 0 },
            { kScheduleItemTakeoverMachineKey, item.takeOverMachine != 0 },
            { kScheduleItemMessageKey, fieldText(item.message, sizeof(item.message)) },
            { kScheduleItemScriptNameKey, fieldText(item.scriptName, sizeof(item.scriptName)) },
            { kScheduleItemRunScriptKey, item.scriptName[0] != 0 },
            { kScheduleItemUUIDKey, uuidText(item.uuid) },
            { kScheduleItemWarnUserKey, warns },
            { kScheduleItemWarningMinutesKey, static_cast<std::uint64_t>(warns ? item.warningMinutes : 5) },
        });
    }
    return schedules;
}

void QSXScheduleObject::setSchedules(const qsx::Array& schedules)
{
    // The record is rebuilt from nothing, so items past the new count are zero and no earlier
    // schedule remains.
    std::memset(&_data, 0, sizeof(_data));
    _data.version = kQSXDataVersion;
    // The record holds ten items; more are never passed, and are left out rather than miscounted.
    const std::size_t count = std::min<std::size_t>(schedules.size(), kQSXMaxSchedules);
    _data.numberOfSchedules = static_cast<std::uint16_t>(count);
    // An element that is not a dictionary still takes its place as an item filled from an empty
    // one, which keeps the stored count and the items in step.
    for (std::size_t i = 0; i < count; ++i)
        qsxScheduleItemFill(asDictionary(schedules[i]), &_data.schedules[i]);
}

kern_return_t QSXScheduleObject::readFromDriver() { return QSXClientScheduleRead(&_data); }

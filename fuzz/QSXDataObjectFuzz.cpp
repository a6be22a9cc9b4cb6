// fuzz-libs: QSXCommon
// The records as the driver hands them to user space (4096 bytes of data block, then 8192 of
// schedules; a short input leaves the rest as a new object has it), turned into the dictionaries the
// tool and the application show, and those written back into fresh records. Nothing in the records is
// trusted: counts, names without terminators and sizes are the driver's claims. The lists must stay
// inside their tables, and what the setters make of the lists must read back as lists of the same
// length. Volumes are left out: their list asks Disk Arbitration about each one.
#include "fuzz/FuzzSupport.h"
#include "QSXDataObject.h"

#include <cstring>

using qsx::fuzz::broken;

namespace {

void checkNames(const qsx::Array& list, const char* key, std::size_t limit, const char* what)
{
    for (const qsx::Value& element : list) {
        const qsx::Dictionary* dict = element.dictionary();
        if (!dict)
            broken(what, "an element that is no dictionary");
        const qsx::Value* name = element.find(key);
        if (!name || !name->string() || name->string()->size() > limit)
            broken(what, "a name past its field");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    QSXDataObject object;
    std::memcpy(object.qsxdata(), bytes, std::min(size, sizeof(QSXData)));
    QSXScheduleObject schedules;
    if (size > sizeof(QSXData))
        std::memcpy(schedules.qsxschedule(), bytes + sizeof(QSXData), std::min(size - sizeof(QSXData), sizeof(QSXSchedule)));

    const qsx::Array users = object.users();
    if (users.size() > kQSXMaxUsers)
        broken("users", "more than the record holds");
    checkNames(users, "name", 32, "users");
    const qsx::Array keepvaults = object.userKeepvaults();
    if (keepvaults.size() > kQSXMaxKeepvaults)
        broken("user Keepvaults", "more than the record holds");
    checkNames(keepvaults, "_keepvaultName", 32, "user Keepvaults");
    const qsx::Array items = schedules.schedules();
    if (items.size() > kQSXMaxSchedules)
        broken("schedules", "more than the record holds");
    checkNames(items, "_scheduleName", 32, "schedules");

    // Users without a "password" key keep their stored passwords: no derivation runs here.
    QSXDataObject copy;
    copy.setThawData(object.thawData());
    copy.setUsers(users);
    copy.setGlobalKeepvault(object.globalKeepvault());
    copy.setUserKeepvaults(keepvaults);
    copy.setWebAgentData(object.webAgentData());
    if (copy.users().size() != users.size())
        broken("users", "written back as another count");
    if (copy.userKeepvaults().size() != keepvaults.size())
        broken("user Keepvaults", "written back as another count");
    const std::uint8_t field = copy.qsxdata()->ardInfoField;
    const qsx::Dictionary settings = copy.thawData();
    if (settings.at("ardInfoFieldStatus").boolValue() != (field != 0))
        broken("settings", "the Remote Desktop field switch does not follow the field");

    QSXScheduleObject scheduleCopy;
    scheduleCopy.setSchedules(items);
    if (scheduleCopy.schedules().size() != items.size())
        broken("schedules", "written back as another count");
    return 0;
}

/*
 * Puts the schedule write into a settings save: writeSchedules goes to the attached ScheduleList,
 * or to the inner neighbours while none is attached. The constructor replaces each null argument
 * with a working default, so the other methods call their members without checking them. The two
 * factories at the end give either a set with the client library's driver or a wrapper around
 * neighbours that already exist.
 */
#include "hfsplus/legacy-admin-app/core/ScheduleNeighbours.h"

#include "hfsplus/legacy-admin-app/core/ScheduleScripts.h"

#include "platform/core/Errors.h"

namespace qsx::control {

namespace {

// Holds no schedules and accepts no change: a settings window given no driver for its schedules.
class NoScheduleDriver final : public ScheduleDriver {
public:
    // Emptied rather than left alone, so that entries the caller already held do not pass for
    // schedules read from a driver.
    int readSchedules(Array* schedules) override
    {
        schedules->clear();
        return 0;
    }
    int readBlock(QSXSchedule*) override { return 0; }
    // Changes answer an error, unlike the reads, so an entry that could not be stored is reported
    // and not taken as saved.
    int addSchedule(const Credentials&, const QSXScheduleItem&) override { return kIOReturnUnsupported; }
    int editSchedule(const Credentials&, const QSXScheduleItem&) override { return kIOReturnUnsupported; }
    int deleteSchedule(const Credentials&, const QSXScheduleItem&) override { return kIOReturnUnsupported; }
};

} // namespace

ScheduleNeighbours::ScheduleNeighbours(
    std::shared_ptr<SettingsNeighbours> inner, std::shared_ptr<ScheduleDriver> driver, ScriptServicesFactory scripts)
    : m_inner(inner ? std::move(inner) : std::make_shared<SettingsNeighbours>())
    , m_driver(driver ? std::move(driver) : std::make_shared<NoScheduleDriver>())
    , m_scripts(scripts ? std::move(scripts) : ScriptServicesFactory(makeDaemonScriptServices))
{
}

std::unique_ptr<ScriptServices> ScheduleNeighbours::makeScriptServices(std::shared_ptr<DriverAccess> driver) const
{
    return m_scripts(std::move(driver));
}

int ScheduleNeighbours::writeSchedules(const Credentials& login, bool* changed)
{
    if (!m_list)
        return m_inner->writeSchedules(login, changed);
    return m_list->writeToDriver(login, changed);
}

std::shared_ptr<ScheduleNeighbours> clientLibraryScheduleNeighbours()
{
    return std::make_shared<ScheduleNeighbours>(nullptr, makeClientLibraryScheduleDriver());
}

std::shared_ptr<ScheduleNeighbours> scheduleNeighbours(std::shared_ptr<SettingsNeighbours> given)
{
    // The cast gives null for a null pointer as well as for another type, so both reach the
    // constructor, which then supplies its defaults, among them the driver without schedules.
    if (auto already = std::dynamic_pointer_cast<ScheduleNeighbours>(given))
        return already;
    return std::make_shared<ScheduleNeighbours>(std::move(given));
}

} // namespace qsx::control

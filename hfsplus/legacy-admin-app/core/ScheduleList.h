#pragma once
// The Schedules tab's logic: the list of maintenance schedules as read from the driver (at most 10),
// the add, edit, remove and on/off rules, the write of the changes one schedule at a time (deletions
// first, then edits and additions) and the list handed to the settings export and import.
//
// Each entry is a ScheduleItemDictionary with "_status": 1 as read, 2 new, 3 changed, 4 to delete
// (then held in the deletions, not the list). A write keeps what the driver refused: a failed add or
// edit keeps its status and a failed delete stays pending, so the next Apply sends them again; the
// write answers the first failure, not the last call's code.
#include "hfsplus/legacy-admin-app/core/AppServices.h"
#include "hfsplus/legacy-admin-app/core/Credentials.h"

#include "QSXData.h"
#include "QSXScheduleRules.h"

#include "platform/core/Value.h"

#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qsx::control {

inline constexpr const char* kScheduleStatusKey = "_status";
enum ScheduleStatus : int { kScheduleAsRead = 1, kScheduleNew = 2, kScheduleChanged = 3, kScheduleDeleted = 4 };
inline constexpr std::size_t kScheduleListLimit = 10;

// The driver's schedule calls, as the list makes them; the real one goes through the client library.
class ScheduleDriver {
public:
    virtual ~ScheduleDriver() = default;
    // The schedules as ScheduleItemDictionary entries (without "_status").
    virtual int readSchedules(Array* schedules) = 0;
    // The stored block, into a zeroed record.
    virtual int readBlock(QSXSchedule* block) = 0;
    virtual int addSchedule(const Credentials& login, const QSXScheduleItem& item) = 0;
    virtual int editSchedule(const Credentials& login, const QSXScheduleItem& item) = 0;
    virtual int deleteSchedule(const Credentials& login, const QSXScheduleItem& item) = 0;
};

std::shared_ptr<ScheduleDriver> makeClientLibraryScheduleDriver();

// The record sent for an entry: all zero, then the common library's fill, the one the command-line
// tool's records and the data object agree with (strings cut on a character boundary, a warning
// without minutes is 5, a uuid taken only when it parses).
QSXScheduleItem scheduleRecord(const Dictionary& entry);

// A time of day in the locale's short style. A time, not a date: on a day the clocks change, 02:30
// still reads 02:30. "" past 23:59.
std::string scheduleTimeText(std::uint64_t minutes);
// The locale's short time format, without seconds.
QString scheduleTimeFormat();

// The conflict alert's informative text for the schedule `other`.
std::string scheduleConflictText(const Dictionary& other);

// The editor as the list runs it: `schedule` is null to add. `done` gets the edited schedule, or
// nullopt when cancelled.
class ScheduleEditorRunner {
public:
    virtual ~ScheduleEditorRunner() = default;
    virtual void run(const std::string& title, const Dictionary* schedule, const Array& list,
        std::function<void(std::optional<Dictionary>)> done)
        = 0;
};

// One of the five icons of a row's summary.
struct SummaryIcon {
    std::string image;
    std::string tooltip;
};

class ScheduleList {
public:
    ScheduleList(std::shared_ptr<ScheduleDriver> driver, Prompter& prompter, ScheduleEditorRunner& editor);

    // Called on every change that the window must save; and when the list's rows change.
    void setMarkEdited(std::function<void()> markEdited) { m_markEdited = std::move(markEdited); }
    void setListChanged(std::function<void()> listChanged) { m_listChanged = std::move(listChanged); }

    // In stored order.
    const Array& schedules() const { return m_schedules; }
    const Array& deletedSchedules() const { return m_deleted; }
    void setSchedules(Array schedules);
    bool allowLocalChanges() const { return m_allowLocalChanges; }
    void setAllowLocalChanges(bool allow) { m_allowLocalChanges = allow; }

    // The rows as shown: sorted by name. Each holds the index into schedules().
    std::vector<std::size_t> displayOrder() const;

    int readFromDriver();
    // Deletions, then edits and additions; *changed when the driver's schedules changed. The first
    // failure is the result; what failed stays pending.
    int writeToDriver(const Credentials& login, bool* changed);

    // Actions on stored indexes.
    void add();
    void edit(std::size_t index);
    void remove(std::vector<std::size_t> indexes);
    // The row's checkbox; false when it was refused (a conflict: the entry is off again).
    bool setActive(std::size_t index, bool on);

    Array exportSchedules() const;
    void importSchedules(const Array& schedules);

    // Cell texts.
    static std::string frequencyText(const Dictionary& entry);
    static std::string daysText(const Dictionary& entry);
    static std::string startText(const Dictionary& entry);
    static std::string endText(const Dictionary& entry);
    static std::array<SummaryIcon, 5> summary(const Dictionary& entry);

private:
    void changed();
    void edited();

    std::shared_ptr<ScheduleDriver> m_driver;
    Prompter& m_prompter;
    ScheduleEditorRunner& m_editor;
    std::function<void()> m_markEdited;
    std::function<void()> m_listChanged;
    Array m_schedules;
    Array m_deleted;
    bool m_allowLocalChanges = true;
};

} // namespace qsx::control

#pragma once
// Two small system functions of QSXControl: whether the startup volume lies on a CoreStorage logical
// volume (then the driver cannot protect it), and the processes of a command name.
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qsx::control {

// True only when the startup volume's media carries the boolean "CoreStorage" true; every failure
// gives false.
bool QSXRootIsCoreStorage();

// One process of the process table: its id and command name (at most 16 bytes).
struct ProcessEntry {
    pid_t pid = 0;
    std::string command;
};
// The process table, or the errno of the failed read.
using ProcessTable = std::function<std::optional<std::vector<ProcessEntry>>(int* error)>;
// /proc of this machine.
ProcessTable systemProcessTable();

// 0: found (the ids in `pids`, *count of them); -1 none; -2 a missing argument or no capacity; -3 the
// table could not be read (*error); -5 more matches than `capacity`. Command names compare over at
// most 16 bytes.
int GetAllPIDsForProcessName(const char* name, pid_t* pids, std::size_t capacity, std::size_t* count, int* error,
    const ProcessTable& table = systemProcessTable());
// The id of the one process of that name; -1 when there is none or more than one.
pid_t GetPIDForProcessName(const char* name, const ProcessTable& table = systemProcessTable());

} // namespace qsx::control

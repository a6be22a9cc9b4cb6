#pragma once
// Login records ("utmpx"): who is logged in where.
//
// The records live in "/private/var/run/utmpx" (through the path mapper): a property list array of
// dictionaries {"type", "user", "id", "line", "pid", "host", "time"}, written whole and atomically, so a
// reader sees the records before or after a change, never half of one. Readers take a snapshot when
// iteration starts (setutxent, or the first getutxent), as the C functions read a file.
//
//     sessions::setutxent();
//     while (const sessions::Utmpx* u = sessions::getutxent())
//         if (u->type == sessions::USER_PROCESS && equalsIgnoringCase(u->line, "console")) ++n;
//     sessions::endutxent();
//
// The iteration state is per thread. A missing or unreadable file reads as no records (logged when
// unreadable).
#include "platform/core/Date.h"
#include "platform/core/Result.h"

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qsx::sessions {

// Record types, with Darwin's numbers.
inline constexpr short EMPTY = 0;
inline constexpr short BOOT_TIME = 2;
inline constexpr short INIT_PROCESS = 5;
inline constexpr short LOGIN_PROCESS = 6;
inline constexpr short USER_PROCESS = 7;
inline constexpr short DEAD_PROCESS = 8;
inline constexpr short SHUTDOWN_TIME = 11;

inline constexpr const char* kUtmpxPath = "/private/var/run/utmpx";

struct Utmpx {
    short type = EMPTY;
    std::string user; // ut_user
    std::string id;   // ut_id
    std::string line; // ut_line, e.g. "console", "ttys000"
    pid_t pid = 0;
    std::string host;
    Date time;
    friend bool operator==(const Utmpx&, const Utmpx&) = default;
};

void setutxent();
// The next record, or nullptr at the end; valid until the next call on this thread.
const Utmpx* getutxent();
void endutxent();

// All records now.
std::vector<Utmpx> readUtmpx();
// Writes `entry`: replaces the record with the same line (and, for process records, the same id), or
// appends it. A DEAD_PROCESS entry removes the process records of its line and id (of its line when
// its id is empty).
Result<void> pututxline(const Utmpx& entry);
// Forgets every record, as a Mac empties /var/run when it starts: nobody is logged in at boot (and a
// volume reverted to a snapshot may bring back the file of a time when users were).
Result<void> clearLoginRecords();
// The USER_PROCESS records whose line is "console" (any case).
std::vector<Utmpx> consoleUsers();

} // namespace qsx::sessions

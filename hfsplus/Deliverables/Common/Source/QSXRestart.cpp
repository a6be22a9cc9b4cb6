#include "QSXRestart.h"

#include "platform/core/Files.h"
#include "platform/services/launchd/Launchd.h"

void RestartMachine()
{
    // The request an application makes for the user at the console: platformd answers once the restart
    // is queued, before any job is stopped, and running applications may still hold it up. A refusal
    // is not the caller's business; the caller goes on as if the request had been sent.
    (void)qsx::launchd::requestRestartFromConsoleUser();
}

std::uint64_t GetFreeSpaceOnBootVolume()
{
    auto bytes = qsx::files::freeSpace("/");
    // Callers divide this into megabytes: an unreadable volume counts as a full one.
    return bytes ? *bytes : 0;
}

#include "apfs/daemon/QuiescorDaemon.h"

#include "platform/core/PathMapper.h"
#include "platform/core/Process.h"
#include "platform/dispatch/SignalSource.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

int main()
{
    qsx::makeProcessNonDumpable();
    // Before any thread exists, so that SIGTERM reaches the signal source and no thread takes it.
    if (qsx::dispatch::blockSignalsAtStart({ SIGTERM }) != 0)
        return qsx::quiescord::kExitCannotIgnoreSigterm;
    const int status = qsx::quiescord::QuiescorDaemon::sharedDaemon().run();
    // A SIGTERM can end the run loop while a worker queue still runs a block (the mount-time check of a
    // volume that just appeared): destroying this program's statics under it garbled its log records and
    // aborted the daemon. Every write it makes is atomic, so ending without the destructors loses nothing.
    std::fflush(nullptr);
    std::_Exit(status);
}

#include "daemon/QuiescorDaemon.h"

#include "platform/core/PathMapper.h"
#include "platform/dispatch/SignalSource.h"

#include <csignal>

int main()
{
    // Before any thread exists, so that SIGTERM reaches the signal source and no thread takes it.
    if (qsx::dispatch::blockSignalsAtStart({ SIGTERM }) != 0)
        return qsx::quiescord::kExitCannotIgnoreSigterm;
    return qsx::quiescord::QuiescorDaemon::sharedDaemon().run();
}

#pragma once
// Starting a thread without the risk of an abort: std::thread throws when the system has no thread
// left to give (a process at its thread or memory limit), and a throw on a detached path ends the
// process. Everything in the platform that starts threads on demand goes through here, so that running
// out of threads is an error its caller handles.
#include "platform/core/Result.h"

#include <functional>
#include <thread>

namespace qsx::dispatch {

// A running thread executing `fn`, or NSPOSIXErrorDomain EAGAIN (or the errno the system gave) when
// none could be started.
Result<std::thread> startThread(std::function<void()> fn);

} // namespace qsx::dispatch

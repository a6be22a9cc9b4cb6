#pragma once
// What the registry's source files share and nothing outside them uses: the registry lock, the roots,
// the list of published services and the change signal that kernel waits sleep on.
#include "platform/kernel/iokit/IOService.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qsx::kernel::registry {

// Guards every plane link, the id table and the published-service list. Held only for short, non-
// blocking work; never while a subclass's virtual method or a handler runs.
std::mutex& lock();

// Plane roots. The registry root lives for the process; the service root and the device-tree root
// exist while a kernel is booted (null otherwise).
IORegistryEntry* root();
IOService* serviceRoot();
void setServiceRoot(IOService* service);      // retains; null releases
IORegistryEntry* deviceTreeRoot();
void setDeviceTreeRoot(IORegistryEntry* entry); // retains; null releases
IOService* resources();
void setResources(IOService* service);        // retains; null releases

// The published, active services in registry-id order, each retained in the array; the caller
// releases it.
OSArray* copyPublishedServices();
// Called with lock() held. A service that terminate has already marked inactive is refused (false):
// terminate looks for it in the list under the same lock, so it would never be taken out again.
bool addPublishedLocked(IOService* service);
// False when the service was not listed; true means the caller now owns the list's reference.
bool removePublishedLocked(IOService* service);

// The change signal: every publication, termination, resource and property change bumps it and wakes
// the waiters. waitForChange sleeps (kernel wait) until the generation differs from `seen` or the
// absolute kernel deadline passes; returns false on timeout or when the kernel shuts down.
uint64_t generation();
void signalChange();
bool waitForChange(uint64_t seen, uint64_t deadline);

// Runs `work` on a kernel thread and waits for it; on a kernel thread, runs it directly. A test's own
// thread does not hold the virtual kernel clock back, so a kernel lock it holds could let the clock
// jump past a deadline while a kernel thread waits for that lock; kernel work started from such a
// thread goes through here so that only kernel threads hold kernel locks.
void runOnKernelThread(const std::function<void()>& work);

// While set, kernel waits for services give up at once (shutdown).
void setShuttingDown(bool down);
bool shuttingDown();

// Service state the registry's files share (IOService.cpp).
bool isMatchable(const IOService* service); // published and active
bool isMatched(const IOService* service);   // its driver matching has finished
void setMatched(IOService* service);
// Driver matching brackets each start with these, so that terminate waits for a start in progress.
void beginStart(IOService* service);
void endStart(IOService* service, bool started);

// Driver matching for a newly published service (DriverMatching.cpp).
void startDriverMatching(IOService* service);
// Waits until every driver matching and start thread has ended.
void joinMatchingThreads();

// Notifications (Notifications.cpp). Queue the events of a service for the armed notifiers.
// queuePublished lists the service and queues its event, or does neither and returns false when the
// service was terminated meanwhile.
bool queuePublished(IOService* service, bool firstTime);
void queueMatched(IOService* service);
void queueTerminated(IOService* service);
// Starts and stops the notification thread (boot and shutdown); stop delivers what is queued first.
void startNotifications();
void stopNotifications();

// Class name and its superclasses, for "IOProviderClass".
bool isKindOfClassNamed(const OSObject* object, const char* className);

} // namespace qsx::kernel::registry

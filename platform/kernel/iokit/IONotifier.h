#pragma once
// Matching notifications: a handler called for each service that matches a dictionary when it is
// published, matched or terminated.
//
// Model. IOService::addMatchingNotification arms a notifier and returns it. Handlers run on the kernel's
// notification thread, one at a time, in the order the events happened, never under a registry lock:
// a handler may set properties, publish resources, arm or remove notifiers. The notification thread
// runs concurrently with the threads that start drivers, so a driver waiting inside its start step
// still receives the notifications of the services published meanwhile.
//
// Types:
//   gIOFirstPublishNotification  once per service: for matching services already published when the
//                                notifier is armed and for those published later;
//   gIOPublishNotification       each time a matching service is published (registerService),
//                                including those already published when armed;
//   gIOMatchedNotification       when a matching service's driver matching has finished (already
//                                matched services included when armed); gIOFirstMatchNotification once
//                                per service of those;
//   gIOTerminatedNotification    when a matching service is terminated.
//
// remove() stops further calls and releases the notifier; it does not return while a handler of this
// notifier is running on another thread (the target may be freed right after remove() returns). Called
// from inside the notifier's own handler it returns at once. disable() holds calls back (events are
// dropped, not queued), enable() lets them through again.
#include "platform/kernel/libkern/OSObject.h"

class IONotifier;
class IOService;
class OSSymbol;

typedef bool (*IOServiceMatchingNotificationHandler)(void* target, void* refCon, IOService* newService,
    IONotifier* notifier);

extern const OSSymbol* gIOPublishNotification;      // "IOServicePublish"
extern const OSSymbol* gIOFirstPublishNotification; // "IOServiceFirstPublish"
extern const OSSymbol* gIOMatchedNotification;      // "IOServiceMatched"
extern const OSSymbol* gIOFirstMatchNotification;   // "IOServiceFirstMatch"
extern const OSSymbol* gIOTerminatedNotification;   // "IOServiceTerminate"

class IONotifier : public OSObject {
    OSDeclareAbstractStructors(IONotifier);

public:
    virtual void remove() = 0;
    // Returns whether the notifier was enabled.
    virtual bool disable() = 0;
    // `was` is what disable() returned: enable(true) re-enables, enable(false) leaves it disabled.
    virtual void enable(bool was) = 0;
};

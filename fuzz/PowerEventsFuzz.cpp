// fuzz-libs: qsxpower
// The scheduled power events file as the power host loads it when it starts. A damaged file reads as
// an empty list, and what the host loads must be a list it could have made itself: ordered by time,
// of times that are numbers, of event types it knows, of owners within the string limit, and no more
// events than it allows.
#include "fuzz/FuzzSupport.h"
#include "platform/services/power/PowerHost.h"

#include <cmath>

using namespace qsx;
using namespace qsx::power;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string file = PowerHost::eventsFileIn(fuzz::Scratch::path() + "/state");
    fuzz::putFile(file, { data, size });
    auto host = PowerHost::create(file);
    auto backend = host->backendFor(PowerHost::localCaller());
    auto list = backend->copyScheduledPowerEvents();
    if (!list)
        fuzz::broken("the scheduled power events cannot be had");
    if (list->size() > kMaxScheduledPowerEvents)
        fuzz::broken("more scheduled power events were loaded than the host allows", std::to_string(list->size()));
    std::optional<Date> previous;
    for (const Value& event : *list) {
        const Value* time = event.find(kIOPMPowerEventTimeKey);
        const Value* owner = event.find(kIOPMPowerEventAppNameKey);
        const Value* type = event.find(kIOPMPowerEventTypeKey);
        if (!time || !time->date() || !owner || !owner->string() || !type || !type->string())
            fuzz::broken("a scheduled power event without its time, owner or type", event.description());
        if (!std::isfinite(time->date()->seconds))
            fuzz::broken("a scheduled power event at a time that is not a number", event.description());
        if (previous && *time->date() < *previous)
            fuzz::broken("the scheduled power events are out of order");
        previous = *time->date();
        if (owner->string()->size() > kMaxPowerStringLength)
            fuzz::broken("a scheduled power event with an owner beyond the string limit");
        bool known = false;
        for (const char* t : { kIOPMAutoWake, kIOPMAutoPowerOn, kIOPMAutoWakeOrPowerOn, kIOPMAutoSleep, kIOPMAutoShutdown, kIOPMAutoRestart })
            known = known || *type->string() == t;
        if (!known)
            fuzz::broken("a scheduled power event of a type the host does not know was loaded", *type->string());
    }
    // Every event listed can be cancelled by what the list says of it (one is enough: each cancel
    // rewrites the file).
    if (!list->empty()) {
        const Value& first = list->front();
        if (backend->cancelScheduledPowerEvent(*first.find(kIOPMPowerEventTimeKey)->date(), *first.find(kIOPMPowerEventAppNameKey)->string(),
                *first.find(kIOPMPowerEventTypeKey)->string())
            != kIOReturnSuccess)
            fuzz::broken("a listed scheduled power event cannot be cancelled", first.description());
    }
    return 0;
}

#include "Quiescor.h"

#include <cstdio>

// Placeholders until the schedule and script commands land in this file: they answer as unknown words.
namespace quiescor {
namespace {
CommandResult notBuilt(CommandContext& context)
{
    std::printf("INVALID COMMAND: %s\n", context.command.c_str());
    return kExitRefused;
}
} // namespace
CommandResult processAddSchedule(CommandContext& c) { return notBuilt(c); }
CommandResult processEditSchedule(CommandContext& c) { return notBuilt(c); }
CommandResult processActivateSchedule(CommandContext& c) { return notBuilt(c); }
CommandResult processDeactivateSchedule(CommandContext& c) { return notBuilt(c); }
CommandResult processRemoveSchedule(CommandContext& c) { return notBuilt(c); }
CommandResult processRemoveAllSchedules(CommandContext& c) { return notBuilt(c); }
CommandResult processDeleteScript(CommandContext& c) { return notBuilt(c); }
CommandResult processDeleteAllScripts(CommandContext& c) { return notBuilt(c); }
} // namespace quiescor

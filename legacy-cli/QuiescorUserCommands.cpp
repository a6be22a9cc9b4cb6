/*
 * Adding, deleting and editing users share one helper, which reports the command as invalid and
 * changes nothing in the context.
 */
#include "Quiescor.h"

#include <cstdio>

namespace quiescor {
namespace {
CommandResult notBuilt(CommandContext& context)
{
    // Goes to stdout, not stderr.
    std::printf("INVALID COMMAND: %s\n", context.command.c_str());
    return kExitRefused;
}
} // namespace
CommandResult processAddUser(CommandContext& c) { return notBuilt(c); }
CommandResult processDeleteUser(CommandContext& c) { return notBuilt(c); }
CommandResult processEditUser(CommandContext& c) { return notBuilt(c); }
} // namespace quiescor

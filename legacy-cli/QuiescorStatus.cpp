#include "Quiescor.h"

#include <cstdio>

// Placeholder until the status report lands in this file: it answers as an unknown word.
namespace quiescor {
CommandResult processStatus(CommandContext& context)
{
    std::printf("INVALID COMMAND: %s\n", context.command.c_str());
    return kExitRefused;
}
} // namespace quiescor

/*
 * Every command line gets kExitBadArgument back; neither parameter is read.
 */
#include "Quiescor.h"

int quiescor::processCommandLine(int, char**) { return kExitBadArgument; }

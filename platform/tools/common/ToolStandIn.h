#pragma once
// The common body of the system-tool stand-ins (softwareupdate, pkgutil, profiles, shutdown, ...).
//
// A stand-in records every call and answers as the machine's script for that tool says. Its main is:
//
//     int main(int argc, char** argv) { return qsx::tools::runStandIn("profiles", argc, argv); }
//
// or, for a tool with behaviour of its own (shutdown asks platformd for a restart):
//
//     return qsx::tools::runStandIn("shutdown", argc, argv, [](const qsx::tools::StandInCall& call) { ...; return 0; });
//
// Files, in the machine's state folder (QSX_MACHINE_STATE, "/.qsx" inside a booted machine; a temporary
// folder in tests):
//   tools/                root's, 0755: only root writes scripts and root's records;
//   tools/<name>.plist    the script (a property list), written by setToolScript;
//   tools/<name>.records  root's calls: one XML property-list document per call, appended whole under an
//                         exclusive lock, so concurrent calls all keep their record;
//   tools/users/          01733: each other user's calls go to a file of that user's own,
//                         users/<name>.<uid>.records, which nobody else can change or read.
// Every file is opened relative to the tools folder and never through a link; a stand-in never changes
// a file's mode. A tools folder that users other than root could change is not used at all (the
// stand-in refuses, as below). A user's calls count for that user's answers, never for root's.
//
// A record is a dictionary: "arguments" (array of strings, argv without the program name), "time" (date
// on the machine clock), "uid", "pid" (integers), "rule" (index of the rule that answered, -1 for the
// script's own top level, -2 when no script answered) and "response" (index in that rule's responses).
//
// The script is a dictionary:
//   "rules"      optional array of rules, tried in order; the first whose "arguments" (an array of
//                strings) is a prefix of the call's arguments answers. A rule without "arguments"
//                matches every call.
//   otherwise    the script's top level is itself a rule that matches every call not matched above.
// A rule answers with "responses" (an array of responses: the first matching call gets the first, the
// second call the second, ...; after the last, the last repeats), or with response keys of its own.
// Calls are counted per rule since the script was last set. A response is a dictionary of:
//   "stdout", "stderr"  text written at once (default: none);
//   "delay"             seconds on the machine clock to wait after writing, before ending; a clock
//                       advance ends it at once (default 0);
//   "exit"              exit status 0..255 (default 0);
//   "signal"            end by this signal instead of exiting: a name ("SIGINT" or "INT") or a number
//                       1..15 (the numbers both systems share);
//   "after"             false: the answer is the whole call, the tool's own step after an answer (see
//                       AfterAnswer) does not run (default true). Tests of a caller that must not
//                       restart their host machine use it.
// A rule or top level with no response keys and no "responses" does not answer: the next candidate is
// tried. A call that nothing answers runs the tool's built-in behaviour if it has one, else exits 0
// silently. A signal sent to the stand-in while it waits takes its default action (SIGINT kills it), as
// it would kill the real tool.
//
// Without QSX_MACHINE_STATE, with a script that cannot be read, or with a tools folder or root's records
// file it cannot trust (see above), the stand-in records nothing, writes the reason to standard error and
// exits 70 (EX_SOFTWARE): a stand-in never falls back to a host tool. A user's own records file is
// different: anyone may add to the users' folder, so what is found under the user's name there may be
// another user's; a call that cannot record there writes why to standard error and runs unrecorded.
#include "platform/core/Date.h"
#include "platform/core/Result.h"
#include "platform/core/Value.h"

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace qsx::tools {

// One call of a stand-in as its built-in behaviour sees it.
struct StandInCall {
    std::string name;                   // the tool, e.g. "shutdown"
    std::vector<std::string> arguments; // argv without the program name
    std::string stateDir;               // QSX_MACHINE_STATE
};

// Runs the tool's built-in behaviour; returns the exit status.
using BuiltInBehaviour = std::function<int(const StandInCall&)>;

// What the tool does once a call has been answered with an exit status, whoever answered it (the
// script, the built-in behaviour or the silent default): gets that status, returns the final one. A
// call the script ends by a signal, or that a signal kills while it waits, never gets here.
// (softwareupdate restarts the machine after an install asked to restart that succeeded.)
using AfterAnswer = std::function<int(const StandInCall&, int status)>;

// The whole stand-in: records the call, then answers by the script, else by `builtIn`, else exits 0;
// then `after`, when given, decides the final status. Returns the exit status for main() (a scripted
// signal ends the process before returning).
int runStandIn(const std::string& name, int argc, char** argv, const BuiltInBehaviour& builtIn = {},
    const AfterAnswer& after = {});

// Replaces the tool's script (written whole and atomically). A nil `script` removes it. The script is
// checked first: EINVAL with the reason under "NSDebugDescription" for a shape the stand-in would not
// understand, or for a tool name that is not a plain file name. Calls are counted afresh from here on.
Result<void> setToolScript(const std::string& stateDir, const std::string& name, const Value& script);

// Checks a script as setToolScript does, without writing it.
Result<void> validateToolScript(const Value& script);

struct ToolRecord {
    std::vector<std::string> arguments;
    Date time;
    uid_t uid = 0;
    pid_t pid = 0;
    int rule = -2;
    int response = 0;
    Value value; // the whole record as stored
};

// Every recorded call of the tool, oldest first; empty when it was never called. Other users' calls
// are included when the caller may list them (root); their "uid" is the owner of the file they are in.
Result<std::vector<ToolRecord>> readToolRecords(const std::string& stateDir, const std::string& name);

// The calls of several tools in the order they were made, each as the tool's name followed by its
// arguments, for callers that wait for each call before making the next. Their times may tie (a stopped
// machine clock), but their process ids rise modulo pid_max: the calls span a short stretch of numbers,
// and the widest gap between them, counted round the circle, is where the numbering wrapped.
Result<std::vector<std::vector<std::string>>> readToolCallsInOrder(const std::string& stateDir, const std::vector<std::string>& names);

// The files of a tool (host paths): <stateDir>/tools/<name>.plist and .records.
std::string toolScriptPath(const std::string& stateDir, const std::string& name);
std::string toolRecordsPath(const std::string& stateDir, const std::string& name);

} // namespace qsx::tools

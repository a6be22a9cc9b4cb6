#pragma once
// Where a test run keeps the template machine its end-to-end tests copy.
//
// ctest starts the template's setup, every end-to-end test and the template's clean-up as its own
// children, so the parent's pid names the run: each run has its folder "run-<pid>" under one base
// folder of the build tree, and two runs on one tree (or a run and a test started by hand from a shell
// that made its own template) never touch each other's template. A run cut short leaves its folder
// behind; the next setup removes the folders of runs whose process is gone.
//
// Error contract: removal is best effort and reports nothing; a template that cannot be found shows
// as a failed copy in the test that needs it.
#include <string>
#include <sys/types.h>

namespace qsx::test {

// The template folder of the run whose process is `run`.
std::string templateOfRun(const std::string& base, pid_t run);
// The template folder of the run this process belongs to.
std::string templateOfThisRun(const std::string& base);
// Removes the template folders under `base` of runs that have ended; other entries stay.
void removeTemplatesOfEndedRuns(const std::string& base);

} // namespace qsx::test
